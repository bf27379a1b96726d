#pragma once
// On X11 a program asks for the clipboard with the time of the last event it
// saw, and the owner refuses a request older than its own claim ("too old").
// A loader that sat minimised while the writer took the clipboard would
// paste nothing. BringDesktopTimeUpToDate makes `window`'s program see a
// fresh event first, so its next clipboard request carries the current time.
// Elsewhere (no X11 display) it does nothing.
class QWidget;

namespace win {

// True when the program now holds a current time (or needs none).
bool BringDesktopTimeUpToDate(QWidget* window);

}  // namespace win
