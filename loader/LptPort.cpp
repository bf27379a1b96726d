// The LPT port: open and close through the driver, the port group, the first
// selection of the saved port, the status bar, the hidden buttons and the
// tear-down in order.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cstring>

#include "Main.h"

namespace {
constexpr std::uint32_t kDriverConfiguration = 592;
constexpr int kIndicatorLength = 15;
}  // namespace

bool TMainForm::OpenPort() {
  PortOpen = false;
  if (!Driver->OpenDriver()) {
    AddLogLine(QStringLiteral("CRITICAL ERROR!! - EcpDriver cannot start"));
    AddLogLine(QStringLiteral("Cannot find file par1284.vxd"));
    return false;
  }
  Driver->Configure(kDriverConfiguration);
  if (!TakeLptPort()) {
    // What this open opened is closed again.
    Driver->CloseDriver();
    return false;
  }
  ClearLog();
  AddLogLine(QStringLiteral("Port Open Successfully"));
  ShowPortMode();
  PortOpen = true;
  return true;
}

bool TMainForm::TakeLptPort() {
  par1284::TakeFailureText();  // a reason left from before is not this one's
  if (!Driver->OpenLptPort(static_cast<std::uint16_t>(LptPort), 1)) {
    AddLogLine(QStringLiteral("CRITICAL ERROR!! - Cannot Open Lpt Port"));
    LogDriverReason();
    return false;
  }
  if (!Driver->AcquirePort()) {
    AddLogLine(QStringLiteral("CRITICAL ERROR!! - Cannot Acquire Port"));
    LogDriverReason();
    Driver->CloseLptPort();
    return false;
  }
  return true;
}

void TMainForm::LogDriverReason() {
  // The device and the system's reason, which the line before does not name.
  if (const std::string reason = par1284::TakeFailureText(); !reason.empty())
    AddLogLine(QString::fromLocal8Bit(reason.c_str()));
}

void TMainForm::ClosePort() {
  if (!Driver || !Driver->ReleasePort()) return;
  Driver->CloseLptPort();
  Driver->CloseDriver();
  PortOpen = false;
}

void TMainForm::ShowPortMode() {
  if (Stopping()) return;
  std::uint16_t mode = 0;
  const bool known = Driver->GetMode(mode) != 0;
  static const char* const kNames[] = {"Compatible", "EPP", "ECP"};
  ShowModeText(known && mode < 3 ? QString::fromLatin1(kNames[mode]) : QStringLiteral("ERR"));
}

void TMainForm::LptGroupClick() {
  if (ThreadRunning) KillButtonClick();
  ClosePort();
  if (const int index = LptItemIndex(); index >= 0) {
    LptPort = index + 1;
    RegIni->WriteInteger("Config", "Lpt Port", LptPort);
  }
  if (OpenPort() && !ThreadRunning) StartButtonClick();
}

void TMainForm::FormShow() {
  ClearLog();
  SetLptItemIndex(LptPort - 1);
}

void TMainForm::Timer1Timer() {
  if (StatusText.size() < kIndicatorLength) {
    StatusText += QLatin1Char('-');
  } else {
    StatusText = QStringLiteral("-");
    indicatorRight_ = !indicatorRight_;
    ShowIndicator(indicatorRight_);
  }
  StatusPanel(0)->setText(StatusText);
}

void TMainForm::ShowIndicator(bool right) {
  StatusPanel(0)->setAlignment((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
}

void TMainForm::FormDestroy() {
  // Also a listener whose stop came another way: none may outlive the port.
  if (ThreadRunning || ListenerRuns()) StopListener(false);
  ClosePort();
  Driver.reset();
  {
    std::lock_guard lock(fileMutex_);
    CloseInputFile();
  }
  FileBuffer.reset();
  RegIni.reset();
}

void TMainForm::StatusButtonClick() { ShowPortMode(); }

void TMainForm::OpenButtonClick() {
  // Opening again closes the driver under a running listener: stop it first.
  if (ThreadRunning) KillButtonClick();
  if (OpenPort() && !ThreadRunning) StartButtonClick();
}

void TMainForm::SendButtonClick() {
  // A copy: the listener's next signal read may fill IoBuffer meanwhile.
  std::array<std::uint8_t, kSignalLength> block{};
  {
    std::lock_guard lock(ioMutex_);
    std::memcpy(block.data(), IoBuffer.data(), kSignalLength);
  }
  RequestSlot reply;
  Driver->WriteBlock(block.data(), kSignalLength, reply, 0);
}

void TMainForm::BitBtn1Click() {
  FinalMode = 0;
  FirstMode = 2;
}

void TMainForm::BitBtn2Click() {
  FinalMode = 2;
  FirstMode = 0;
}
