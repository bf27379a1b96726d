#pragma once
// Windows-API stand-ins used by both programs.
//
// Message boxes and the application's error display go through one place each,
// with a seam so that offscreen tests answer or record them instead of a modal
// window blocking the test.

#include <QString>
#include <cstdint>
#include <functional>
#include <exception>

class QWidget;

namespace win {

// ---- message boxes -------------------------------------------------------
constexpr unsigned MB_OK = 0x0000;
constexpr unsigned MB_YESNO = 0x0004;
constexpr unsigned MB_ICONERROR = 0x0010;
constexpr unsigned MB_ICONQUESTION = 0x0020;
constexpr unsigned MB_ICONWARNING = 0x0030;
constexpr unsigned MB_SYSTEMMODAL = 0x1000;
constexpr int IDOK = 1;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Shows a modal box owned by `owner`. The UI thread keeps handling queued
// events (port hand-offs, timers) while the box is open.
int MessageBoxA(QWidget* owner, const QString& text, const QString& caption, unsigned type);

// Test seam: while set, MessageBoxA calls it instead of showing a box.
using MessageBoxHook =
    std::function<int(QWidget* owner, const QString& text, const QString& caption, unsigned type)>;
void SetMessageBoxHook(MessageBoxHook hook);

// Blocks the calling thread; the message loop does not run meanwhile.
void Sleep(std::uint32_t milliseconds);

// ---- fonts ------------------------------------------------------------------
// The windows were laid out in Tahoma, which Linux desktops rarely have; this
// maps it to the closest narrow font that is there, so captions still fit.
// Call once after the application object exists.
void UseLocalFontStandIns();

// ---- the application's error display -------------------------------------
// Handlers of window messages never let an exception reach Qt's event loop;
// they hand it here. The default shows the message in an error box, and the
// program goes on.
void ShowException(const std::exception& e);
void ShowException(const QString& message);
using ExceptionHook = std::function<void(const QString& message)>;
void SetExceptionHook(ExceptionHook hook);

// Runs `f`, routing any exception to ShowException. Every event handler of the
// windows is wired through this.
template <class F>
void Guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    ShowException(e);
  }
}

// ---- windows of other programs -------------------------------------------
// A handle names one live top-level window of one process; 0 names none.
using HWND = std::uintptr_t;
constexpr unsigned SW_SHOWMINIMIZED = 2;
constexpr unsigned WM_CLOSE = 0x0010;
constexpr unsigned WM_LBUTTONDOWN = 0x0201;
constexpr unsigned WM_PASTE = 0x0302;
constexpr std::uintptr_t MK_LBUTTON = 0x0001;

// The window operations the writer needs of the system. The in-process double
// and the cross-process implementation both sit behind this.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Starts the program file `path` itself (no shell, no arguments); returns a
  // value above 31 on success, an error code otherwise.
  virtual unsigned WinExec(const QString& path, unsigned showCmd) = 0;
  virtual HWND GetForegroundWindow() = 0;
  virtual bool CloseWindow(HWND window) = 0;  // minimises
  virtual bool IsWindow(HWND window) = 0;
  virtual HWND GetNextDlgTabItem(HWND dialog, HWND control, bool previous) = 0;
  virtual std::intptr_t SendMessageA(HWND window, unsigned message, std::uintptr_t wParam,
                                     std::intptr_t lParam) = 0;
  // Sets the clipboard to `text`; throws std::runtime_error("Cannot open clipboard").
  virtual void SetClipboardText(const QString& text) = 0;
};

// The window system in use; never null once set. Tests install a double.
WindowSystem& Windows();
void SetWindowSystem(WindowSystem* system);

}  // namespace win
