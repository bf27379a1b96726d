#pragma once
// The window system over the programs' window sockets (see WindowServer.h):
// the real backend of WindowSystem, with the contract WinApi.h states.
//
// Handles are made here, one for each window or control met, from a counter
// that never goes back, so a handle never names anything else later. Each
// records the socket of the window, the identity of the process serving it
// (its id and start time) and the control within it.

#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ProcessIdentity.h"
#include "WinApi.h"
#include "WindowWire.h"

namespace win {

class SocketWindows : public WindowSystem {
 public:
  struct Timeouts {
    std::chrono::milliseconds windowShown{10000};  // for a started program's window
    std::chrono::milliseconds answer{10000};  // for a window to handle a message
  };
  SocketWindows();
  explicit SocketWindows(Timeouts timeouts);

  unsigned WinExec(const QString& path, unsigned showCmd) override;
  HWND WaitForStartedWindow() override;
  bool WaitForWindowEnd(HWND window, std::chrono::milliseconds timeout) override;
  bool CloseWindow(HWND window) override;
  bool IsWindow(HWND window) override;
  HWND GetNextDlgTabItem(HWND dialog, HWND control, bool previous) override;
  std::intptr_t SendMessageA(HWND window, unsigned message, std::uintptr_t wParam,
                             std::intptr_t lParam) override;
  void SetClipboardText(const QString& text) override;

  // Beside the writer's needs, for looking at a window from outside.
  bool IsIconic(HWND window);
  QString GetWindowTextA(HWND window);
  std::optional<ProcessIdentity> ProcessOf(HWND window);
  // Takes the window served at `socketPath` by the running process
  // `process`; 0 when it does not serve there.
  HWND AttachWindow(const std::string& socketPath, const ProcessIdentity& process);

 private:
  struct Target {
    std::string socket;
    ProcessIdentity process;
    std::uint64_t control = 0;
    QString program;  // for the messages
  };
  std::optional<Target> Find(HWND window);
  HWND NewHandle(Target target);
  // Asks the window over its socket, with the serving process checked, and
  // waits for the answer; none when the window is gone. Throws
  // std::runtime_error when it does not answer in time.
  std::optional<wire::Reply> Ask(const Target& target, const wire::Request& request);

  Timeouts timeouts_;
  std::mutex mutex_;  // the table, for a caller beside the UI thread
  std::map<HWND, Target> targets_;
  HWND nextHandle_ = 0x1000;
  std::optional<ProcessIdentity> started_;
  QString startedProgram_;
};

}  // namespace win
