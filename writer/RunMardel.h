#pragma once
// The writer program as shipped, start-up to end, for Mardel's main and for
// builds that add their own automation around the same window.

#include <chrono>
#include <functional>

#include "SDIMain.h"

struct TMardelHooks {
  // Before the window is made, with the platform it will get.
  std::function<void(TMardelPlatform&)> BeforeWindow;
  // Once the window is shown and serves its socket.
  std::function<void(TMardelForm&)> WindowShown;
  // How long another program's window has to handle a message; 0 as shipped.
  std::chrono::milliseconds answerLimit{0};
};

// Runs the writer until its window closed and the loaders it started ended
// (for a bounded time), then folds the settings log. Returns the exit code.
int RunMardel(int argc, char** argv, const TMardelHooks& hooks = {});
