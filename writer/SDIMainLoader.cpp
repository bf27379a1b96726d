#include <QTimer>
#include <chrono>
#include <stdexcept>

#include "SDIMain.h"

namespace {

// Where the button press lands in the file box, from its top-left corner.
constexpr std::intptr_t kPressX = 25;
constexpr std::intptr_t kPressY = 30;
// WinExec reports success with a value above this.
constexpr unsigned kWinExecLastError = 31;
// A loader closed for the next one releases the port and the image as it ends.
constexpr std::chrono::milliseconds kLoaderEnd{5000};

const char kHandOverLost[] =
    "Nothing was written: the loader's file box does not hold the image handed over (another "
    "program took the clipboard meanwhile). Press the program button to write...";

}  // namespace

void TMardelForm::WireLoaderHandlers() {
  // Never earlier than its interval: the hand-over must not overtake the
  // update command.
  Timer1->setTimerType(Qt::PreciseTimer);
  connect(Timer1, &QTimer::timeout, this, [this] {
    // A failed hand-over shows an error box, and the timer keeps ticking while
    // it is open; one box at a time, the next tick tries again.
    if (handingOver_ || !ledger_.Due(*Timer1)) return;
    handingOver_ = true;
    win::Guarded([&] { Timer1Timer(Timer1); });
    handingOver_ = false;
  });
}

void TMardelForm::StartLoader() {
  // 1.
  const QString path = AppDir + QStringLiteral("Jaq_par");
  win::WindowSystem& windows = win::Windows();
  // A loader of this writer that is still open (its write ended without its
  // close: the receiver restarted) holds the image unshared and the port, so
  // the next one could open neither.
  CloseFormerLoader();
  // Its close let port events run; a start overtaken meanwhile starts nothing.
  if (starting_ && !StillStarting()) return;
  // 2.
  const unsigned result = windows.WinExec(path, win::SW_SHOWMINIMIZED);
  // Taking some window after a failed start would make it the loader: the
  // path would be pasted into it and it would be closed.
  if (result <= kWinExecLastError)
    throw std::runtime_error(
        QStringLiteral("Cannot start %1 (win error code: %2)").arg(path).arg(result).toStdString());
  // 3. The started program's own window; a minimised new window is never the
  // foreground one.
  const win::HWND window = windows.WaitForStartedWindow();
  if (window == 0)
    throw std::runtime_error(
        QStringLiteral("%1 was started but showed no window in time").arg(path).toStdString());
  CompanionWnd = window;
  // 4.
  windows.CloseWindow(CompanionWnd);
  // 5.
  ledger_.Arm(*Timer1);
}

void TMardelForm::CloseFormerLoader() {
  if (CompanionWnd == 0) return;
  CloseLoader();
  if (!win::Windows().WaitForWindowEnd(CompanionWnd, kLoaderEnd))
    throw std::runtime_error("The loader started before does not end, so it still holds the "
                             "image and the port");
}

void TMardelForm::Timer1Timer(QObject*) {
  win::WindowSystem& windows = win::Windows();
  const win::HWND loader = CompanionWnd;
  const QString path = OpenDialogFileName;
  const TWriteTicket ticket = ledger_.Ticket();
  // 1. A clipboard that cannot be had leaves the timer on: the next tick tries again.
  windows.SetClipboardText(path);
  // The sends let the port's hand-offs run, so a write may end or begin
  // inside them; one that began has its own hand-over due.
  const auto ours = [&] { return ledger_.HoldsForWrite(ticket); };
  const auto finish = [&] {
    if (ours()) Timer1->stop();
  };
  win::HWND fileBox = 0;
  QString held;
  try {
    // 2.
    fileBox = windows.GetNextDlgTabItem(loader, 0, false);
    // 3.
    windows.SendMessageA(fileBox, win::WM_LBUTTONDOWN, win::MK_LBUTTON, kPressX | (kPressY << 16));
    if (!ours()) return;
    // 4.
    windows.SendMessageA(fileBox, win::WM_PASTE, 0, 0);
    // What the paste gave the loader: another program may have taken the
    // clipboard since step 1.
    if (fileBox != 0 && ours() && writeHolds_) held = windows.GetWindowTextA(fileBox);
  } catch (...) {
    // A loader that does not answer is not asked again at every tick.
    finish();
    throw;
  }
  // 5.
  finish();
  if (fileBox != 0 && ours() && writeHolds_ && held != path) {
    TPageLog& log = GetFileKindLog();
    log.SetColor(ColorBlue);
    EndStalledWrite(log, kHandOverLost);
  }
}

std::exception_ptr TMardelForm::CloseOrEndLoader() {
  const win::HWND loader = CompanionWnd;
  try {
    CloseLoader();
    return nullptr;
  } catch (...) {
    // It is this writer's own child: a window that does not answer must not
    // keep its process, the image and the port.
    if (platform_.EndLoader) platform_.EndLoader(loader);
    return std::current_exception();
  }
}

void TMardelForm::CloseLoader() {
  // No loader was ever started: nothing to ask of the window system.
  if (CompanionWnd == 0) return;
  win::WindowSystem& windows = win::Windows();
  if (!windows.IsWindow(CompanionWnd)) return;
  windows.SendMessageA(CompanionWnd, win::WM_CLOSE, 0, 0);
}
