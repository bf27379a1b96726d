// The listener: on its own thread it takes the port through its two modes,
// waits for the receiver's signal and downloads the open file, until stopped.
#include <QPlainTextEdit>
#include <QPushButton>
#include <chrono>
#include <cstring>
#include <system_error>

#include "Main.h"
#include "WinThread.h"

std::uint32_t ListenThreadProc(void* /*parameter*/) {
  MainForm->ListenLoop();
  return 0;
}

bool TMainForm::Stopping() const {
  return stopRequested_ && !uiQueue_.OnUiThread();
}

void TMainForm::ChangeMode(std::int32_t mode) {
  if (Stopping()) return;
  RequestSlot slot;
  if (Driver->SetMode(static_cast<std::uint16_t>(mode), slot, 1)) Driver->WaitRequest(slot);
}

void TMainForm::ResetPortMode() {
  ChangeMode(FirstMode);
  ChangeMode(FinalMode);
}

bool TMainForm::WaitForSignal() {
  if (Stopping()) return false;
  RequestSlot signal;
  if (!Driver->ReadBlock(signalBuffer_.data(), kSignalLength, signal, 1)) return false;
  if (!Driver->WaitRead(signal)) return false;
  std::lock_guard lock(ioMutex_);
  std::memcpy(IoBuffer.data(), signalBuffer_.data(), kSignalLength);
  return true;
}

void TMainForm::ListenLoop() {
  // A failed start or wait begins the next cycle at once.
  while (!Stopping()) {
    ChangeMode(FirstMode);
    ChangeMode(FinalMode);
    ShowPortMode();
    if (!WaitForSignal()) continue;
    ChangeMode(FinalMode);
    ShowPortMode();
    DownloadFile();
  }
}

void TMainForm::StartButtonClick() {
  AddLogLine(QStringLiteral("Waiting for IRD signal"));
  // At most one listener.
  StopListener();
  stopRequested_ = false;
  listenerEnded_ = false;
  {
    std::lock_guard lock(updatesMutex_);
    listenerStopped_ = false;
  }
  try {
    ThreadHandle = win::CreateThread(
        [this] {
          ListenThreadProc(nullptr);
          listenerEnded_ = true;
        },
        &ThreadId);
  } catch (const std::system_error& e) {
    AddLogLine(QStringLiteral("CRITICAL ERROR!! - Cannot start listener thread: ") +
               QString::fromLocal8Bit(e.what()));
    ShowListenerButtons(false);
    return;
  }
  ThreadRunning = true;
  win::SetThreadPriority(ThreadId, win::THREAD_PRIORITY_BELOW_NORMAL);
  ShowListenerButtons(true);
}

void TMainForm::KillButtonClick() {
  ThreadRunning = false;
  StopListener();
  ShowListenerButtons(false);
}

void TMainForm::StopListener(bool reopen) {
  if (!ThreadHandle.joinable()) return;
  stopRequested_ = true;
  {
    // Updates queued before this still show; none after.
    std::lock_guard lock(updatesMutex_);
    listenerStopped_ = true;
  }
  // A request may start between a cancel and the listener's next look at the
  // stop, so cancel until it has ended.
  while (!listenerEnded_) {
    Driver->CancelRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ThreadHandle.join();
  // Sent here, where no cancel follows it, and before the port does anything
  // else: a mode change, a new listener's wait, a close.
  MarkCutDownload(reopen);
}

void TMainForm::ShowListenerButtons(bool running) {
  KillButton->setEnabled(running);
  KillButton->setVisible(running);
  StartButton->setEnabled(!running);
  StartButton->setVisible(!running);
}
