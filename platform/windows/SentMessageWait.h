#pragma once
// The wait of a thread that sent a message to another program's window.
//
// On the application's UI thread it keeps handling events other than user
// input: the port's hand-offs, the desktop clipboard's requests (on X11 the
// owner's event loop answers the reader, so a sender that blocked would hang
// the paste it asked for), requests to its own window. Timer ticks of this
// thread that fall into the wait are held back and delivered after the
// outermost wait has ended, each once, from the event loop (see
// DropHeldTickOnRestart in WinApi.h); none runs inside it. Off the UI thread the wait is a
// plain one.

#include <chrono>

namespace win {

// Waits until `fd` can be read or `timeout` has passed; true when readable.
bool WaitReadableServingEvents(int fd, std::chrono::milliseconds timeout);

}  // namespace win
