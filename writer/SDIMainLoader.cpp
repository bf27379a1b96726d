#include <QTimer>
#include <stdexcept>

#include "SDIMain.h"

namespace {

// Where the button press lands in the file box, from its top-left corner.
constexpr std::intptr_t kPressX = 25;
constexpr std::intptr_t kPressY = 30;
// WinExec reports success with a value above this.
constexpr unsigned kWinExecLastError = 31;

}  // namespace

void TMardelForm::WireLoaderHandlers() {
  // Never earlier than its interval: the hand-over must not overtake the
  // update command.
  Timer1->setTimerType(Qt::PreciseTimer);
  connect(Timer1, &QTimer::timeout, this, [this] {
    // A failed hand-over shows an error box, and the timer keeps ticking while
    // it is open; one box at a time, the next tick tries again.
    if (handingOver_) return;
    handingOver_ = true;
    win::Guarded([&] { Timer1Timer(Timer1); });
    handingOver_ = false;
  });
}

void TMardelForm::StartLoader() {
  const QString path = AppDir + QStringLiteral("Jaq_par");
  win::WindowSystem& windows = win::Windows();
  const unsigned result = windows.WinExec(path, win::SW_SHOWMINIMIZED);
  // Taking the foreground window after a failed start would make some other
  // window the loader: the path would be pasted into it and it would be closed.
  if (result <= kWinExecLastError)
    throw std::runtime_error(
        QStringLiteral("Cannot start %1 (win error code: %2)").arg(path).arg(result).toStdString());
  CompanionWnd = windows.GetForegroundWindow();
  windows.CloseWindow(CompanionWnd);
  Timer1->start();
}

void TMardelForm::Timer1Timer(QObject*) {
  win::WindowSystem& windows = win::Windows();
  windows.SetClipboardText(OpenDialogFileName);
  const win::HWND fileBox = windows.GetNextDlgTabItem(CompanionWnd, 0, false);
  windows.SendMessageA(fileBox, win::WM_LBUTTONDOWN, win::MK_LBUTTON, kPressX | (kPressY << 16));
  windows.SendMessageA(fileBox, win::WM_PASTE, 0, 0);
  Timer1->stop();
}

void TMardelForm::CloseLoader() {
  // No loader was ever started: nothing to ask of the window system.
  if (CompanionWnd == 0) return;
  win::WindowSystem& windows = win::Windows();
  if (!windows.IsWindow(CompanionWnd)) return;
  windows.SendMessageA(CompanionWnd, win::WM_CLOSE, 0, 0);
}
