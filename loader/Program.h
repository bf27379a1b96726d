#pragma once
// The loader's program entry over an application object that exists: runs
// `prepare` (the port backends), makes the window, runs it until it is
// closed, and shows an error that ends the start-up in a box captioned with
// the application title. Returns 0.

#include <functional>

class QApplication;

int WinMain(QApplication& app, const std::function<void()>& prepare = {});
