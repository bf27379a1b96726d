#pragma once
// Windows-API stand-ins used by both programs.
//
// Message boxes and the application's error display go through one place each,
// with a seam so that offscreen tests answer or record them instead of a modal
// window blocking the test.

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <exception>

class QObject;
class QTimer;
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
// Test seam: while set, Sleep calls it instead of waiting.
using SleepHook = std::function<void(std::uint32_t milliseconds)>;
void SetSleepHook(SleepHook hook);

// ---- timers -----------------------------------------------------------------
// Marks `timer` so that a tick of it that a sent message's wait held back is
// dropped once the timer is stopped or started again before the tick is
// delivered: a restarted watchdog must run its full interval. Unmarked timers
// (Qt's own among them) get their held ticks whatever happened meanwhile; some
// of Qt's rely on that.
void DropHeldTickOnRestart(QTimer& timer);
bool DropsHeldTickOnRestart(const QObject& timer);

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
// A handle names one window (or control) of one live process; 0 names none.
// A handle is never reused: once its window or its process has ended it names
// nothing, never a window that came later.
using HWND = std::uintptr_t;
constexpr unsigned SW_SHOWMINIMIZED = 2;
constexpr unsigned WM_CLOSE = 0x0010;
constexpr unsigned WM_LBUTTONDOWN = 0x0201;
constexpr unsigned WM_PASTE = 0x0302;
constexpr std::uintptr_t MK_LBUTTON = 0x0001;

// The window operations the writer needs of the system. The in-process double
// of the writer's tests and the cross-process backend (SocketWindows, over
// the window sockets each program's main window serves) both sit behind it.
// Every operation is called on the UI thread.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Starts the program file `path` itself (no shell, no arguments, the
  // caller's environment and directory) and hands it `showCmd`, which its
  // main window is shown with. Returns at once: a value above 31 when the
  // program was started, otherwise the reason (2 no such file, 3 no such
  // directory, 5 not executable, 11 not a program). Never throws.
  virtual unsigned WinExec(const QString& path, unsigned showCmd) = 0;

  // The main window of the program the last successful WinExec started, once
  // that program serves it; found by the started process's identity, never
  // by focus. Blocks plainly (no event is handled meanwhile) up to a few
  // seconds; 0 when the program ended or showed no window in that time, and
  // a program that is still running then is ended. 0 as well without a
  // started program, and for every call after the first for one start.
  // Throws std::runtime_error when the runtime directory cannot be used (the
  // started program is ended then too).
  virtual HWND WaitForStartedWindow() = 0;

  // Waits plainly until the process of `window` has ended: true then (and at
  // once for a handle that names nothing), false when `timeout` passed first.
  virtual bool WaitForWindowEnd(HWND window, std::chrono::milliseconds timeout) = 0;

  // Minimises the window; it is not closed. False when it names no window.
  virtual bool CloseWindow(HWND window) = 0;

  // Whether the handle names a window that still exists in the very process
  // it was found in. Does not wait on a busy window.
  virtual bool IsWindow(HWND window) = 0;

  // The first visible, enabled tab-stop control of `dialog`, searched forward
  // from the top of its child windows by the program that owns it (the search
  // enters control parents only). 0 when there is none, when `dialog` names
  // no window, and for any other search (`control` not 0, or `previous`).
  virtual HWND GetNextDlgTabItem(HWND dialog, HWND control, bool previous) = 0;

  // The caption of a window or the text of a control (an edit box: what it
  // holds now), asked of the program that owns it; empty when the handle
  // names no live window. Waits as SendMessageA does and throws as it does.
  virtual QString GetWindowTextA(HWND window) = 0;

  // Delivers the message to the window's UI thread and returns once it was
  // handled there, with the window's result. WM_CLOSE closes the window,
  // WM_LBUTTONDOWN presses the left button at the position in lParam (x low,
  // y high word, from the control's top-left corner; no release follows),
  // WM_PASTE pastes the clipboard's text into an edit control; any other
  // message does nothing. A handle that names no live window (or a window
  // that ends before it answers) does nothing and gives 0.
  // While it waits the caller's UI thread handles every event but user input
  // and timer ticks: the clipboard's requests, queued calls (the serial
  // port's hand-offs) and requests to its own window, so the handlers of
  // those can run inside it. Ticks that fall into the wait are delivered
  // after it. Throws std::runtime_error when the window does not answer
  // within its time-out.
  virtual std::intptr_t SendMessageA(HWND window, unsigned message, std::uintptr_t wParam,
                                     std::intptr_t lParam) = 0;

  // Makes the desktop clipboard hold `text` and nothing else (the former
  // content is dropped). Throws std::runtime_error("Cannot open clipboard")
  // when the clipboard cannot be had.
  virtual void SetClipboardText(const QString& text) = 0;
};

// The window system in use; never null once set. Tests install a double.
WindowSystem& Windows();
void SetWindowSystem(WindowSystem* system);

}  // namespace win
