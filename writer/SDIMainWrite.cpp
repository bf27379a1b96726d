#include <QCheckBox>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <exception>
#include <utility>

#include "SDIMain.h"
#include "ui_SDIMain.h"

namespace {

const char kFrozenNoFile[] =
    "Now your receiver is freeze. Select a file to download and when ready push the program "
    "button...";
const char kRefused[] = "Select a file to download and when ready press the program button...";
const char kNoFile[] = "Select a file to write in receiver...";
const char kFirmwareWarning[] =
    "In this way you will write firmware of your receiver: read notes in help before doing "
    "it.\nLoading incorrect file CAN STOP your receiver\nWould you continue?";
const char kWatchdog[] =
    "Receiver cannot continue download. Check cable connection and return receiver on...";
const char kEraseRefused[] = "A download is running: wait for its end before erasing the receiver...";
const char kProgramRefused[] =
    "A download is running: wait for its end before writing the receiver again...";
const char kAnswerDropped[] =
    "Nothing was written: the receiver, the port or the chosen file changed while the question "
    "was open. Press the program button to write...";
const char kStartOvertaken[] =
    "Nothing was written: the receiver started over while the write was starting. Press the "
    "program button to write...";
const char kStartPortChanged[] =
    "Nothing was written: the port was closed while the write was starting. Press the program "
    "button to write...";
const char kStartSwitchedOff[] =
    "Nothing was written: the receiver was switched off while the write was starting. Press the "
    "program button to write...";
const char kStartWindowClosed[] =
    "Nothing was written: the window was closed while the write was starting...";

const char* OvertakenStartLine(TWriteChange reason) {
  switch (reason) {
    case TWriteChange::WindowClosed: return kStartWindowClosed;
    case TWriteChange::PortChanged: return kStartPortChanged;
    case TWriteChange::ReceiverSwitchedOff: return kStartSwitchedOff;
    default: return kStartOvertaken;
  }
}

// The longest send delay waited, whatever the setting holds: the wait blocks
// the window.
constexpr std::int32_t kLongestSendDelay = 10000;

}  // namespace

void TMardelForm::WireWriteHandlers() {
  for (QToolButton* button : {ui->ToolButton16, ui->ToolButton17, ui->ToolButton18})
    connect(button, &QToolButton::clicked, this,
            [this, button] { win::Guarded([&] { ToolButton16Click(button); }); });
  for (QToolButton* button : {ui->ToolButton19, ui->ToolButton24, ui->ToolButton28})
    connect(button, &QToolButton::clicked, this,
            [this, button] { win::Guarded([&] { ToolButton19Click(button); }); });
  // A coarse timer this long is rounded to whole seconds, and a restart within
  // the same second would not move its end.
  Timer2->setTimerType(Qt::PreciseTimer);
  // A tick of an earlier write's timer, or of one stopped meanwhile, does nothing.
  connect(Timer2, &QTimer::timeout, this, [this] {
    if (ledger_.Due(*Timer2)) win::Guarded([&] { Timer2Timer(Timer2); });
  });
  // A receiver silent during the write: ended as a download that did not begin.
  Timer3->setTimerType(Qt::PreciseTimer);
  connect(Timer3, &QTimer::timeout, this, [this] {
    if (ledger_.Due(*Timer3)) win::Guarded([&] { Timer2Timer(Timer3); });
  });
}

QWidget* TMardelForm::ToolBarOfPage(int page) const {
  QWidget* bars[] = {ui->ToolBar1, ui->ToolBar2, ui->ToolBar3};
  return bars[page >= 0 && page <= 2 ? page : lastWritePage_];
}

void TMardelForm::StartWriting() {
  // A closed window starts no write: its loader would outlive the window.
  if (ledger_.Closed()) return;
  TPageLog& log = GetFileKindLog();

  QString question;
  std::int32_t command = -1;
  const QString path = OpenDialogFileName;
  switch (FileKind) {
    case fkFlash:
      question = "You are writing FLASH with file\n" + path + ".\nWould you continue?";
      ActiveToolBar = ui->ToolBar1;
      command = txFlashUpdate;
      break;
    case fkFirmware:
      question = "You are writing FIRMWARE\n" + path + ".\nWould you continue?";
      ActiveToolBar = ui->ToolBar2;
      command = txFirmwareUpdate;
      break;
    case fkEeprom:
      question = "You are writing EEPROM\n" + path + ".\nWould you continue?";
      ActiveToolBar = ui->ToolBar3;
      command = txEepromUpdate;
      break;
    case fkErase:
      question = "You are erasing FLASH and EEPROM. Would you continue?";
      ActiveToolBar = ToolBarOfPage(ui->PageControl1->currentIndex());
      command = txCleanup;
      break;
    default:
      // Nothing chosen to write: the receiver just waits, frozen.
      log.Add(kFrozenNoFile);
      EnableWriteButtons();
      return;
  }

  const TWriteTicket asked = ledger_.Ticket();
  int answer = win::IDYES;
  if (ui->CheckBox3->isChecked())
    answer = win::MessageBoxA(this, question, QStringLiteral("Attention"),
                              win::MB_ICONWARNING | win::MB_YESNO);
  // Port events and timers run while the question is open: the answer is
  // void when what it was asked about changed meanwhile.
  if (!ledger_.Holds(asked)) {
    LogDroppedAnswer(log);
    return;
  }

  if (answer != win::IDYES) {
    EnableWriteButtons();
    log.Add(kRefused, ColorBlue);
    return;
  }

  WriterState = wsWriting;
  // Stops every timer of the write before.
  NoteChange(TWriteChange::WriteBegan);
  writeHolds_ = true;
  const std::optional<TWriteTicket> outer = std::exchange(starting_, ledger_.Ticket());
  ActiveToolBar->setEnabled(false);
  RxText.clear();
  bool loaderStarted = false;
  try {
    if (command != txCleanup) {
      StartLoader();
      loaderStarted = true;
      if (StillStarting())
        // A plain wait: no timer tick and no received byte is handled meanwhile.
        win::Sleep(std::uint32_t(std::clamp(DelayValue(), 0, kLongestSendDelay)));
    }
    // The loader's start lets port events run: the receiver may have started
    // over, the port closed or the window with it, and none of them may get
    // this write's command.
    if (!StillStarting()) {
      const TWriteChange reason = ledger_.VoidedBy(*starting_);
      starting_ = outer;
      AbandonOvertakenStart(loaderStarted);
      log.Add(OvertakenStartLine(reason), ColorBlue);
      return;
    }
    SendCommand(command);
    starting_ = outer;
    ledger_.Arm(*Timer3);
  } catch (...) {
    starting_ = outer;
    // A write that could not start would otherwise hold the page and its
    // toolbar locked with nothing left to end it.
    AbandonWriteStart(loaderStarted);
    throw;
  }
}

void TMardelForm::NoteChange(TWriteChange change) {
  if (!ledger_.Note(change) || change == TWriteChange::FileChosen ||
      !std::exchange(writeHolds_, false))
    return;
  // The write it overtook has nothing left to end it: its toolbar is free
  // again, and without a port nobody can say the receiver is ready.
  if (ActiveToolBar) ActiveToolBar->setEnabled(true);
  if (change == TWriteChange::PortChanged && WriterState == wsWriting) DisableWriteButtons();
}

void TMardelForm::LogDroppedAnswer(TPageLog& log) { log.Add(kAnswerDropped, ColorBlue); }

void TMardelForm::CloseStartsLoader() {
  Timer1->stop();
  // A close that fails is shown; the start is undone all the same.
  win::Guarded([&] {
    if (const std::exception_ptr error = CloseOrEndLoader()) std::rethrow_exception(error);
  });
}

void TMardelForm::AbandonWriteStart(bool loaderStarted) {
  writeHolds_ = false;
  // Only this start's own loader: an erase started beside a running write
  // must leave that write's loader alone.
  if (loaderStarted) CloseStartsLoader();
  if (ActiveToolBar) ActiveToolBar->setEnabled(true);
  EnableWriteButtons();
}

void TMardelForm::AbandonOvertakenStart(bool loaderStarted) {
  writeHolds_ = false;
  // The receiver's state is what it said meanwhile: ready only when it froze
  // again.
  const bool frozen = WriterState == wsReady;
  if (loaderStarted) CloseStartsLoader();
  if (ActiveToolBar) ActiveToolBar->setEnabled(true);
  if (frozen) EnableWriteButtons();
}

void TMardelForm::EnableWriteButtons() {
  WriterState = wsReady;
  for (QToolButton* button : {ui->ToolButton16, ui->ToolButton17, ui->ToolButton18,
                              ui->ToolButton19, ui->ToolButton24, ui->ToolButton28})
    button->setEnabled(true);
}

void TMardelForm::DisableWriteButtons() {
  WriterState = wsIdle;
  for (QToolButton* button : {ui->ToolButton16, ui->ToolButton17, ui->ToolButton18,
                              ui->ToolButton19, ui->ToolButton24, ui->ToolButton28})
    button->setEnabled(false);
}

void TMardelForm::ToolButton16Click(QObject* sender) {
  TPageLog& log = GetActiveLog();
  log.SetColor(ColorBlue);

  const QString name = sender ? sender->objectName() : QString();
  std::int32_t kind;
  const char* wrongKind;
  if (name == QLatin1String("ToolButton16")) {
    kind = fkFlash;
    wrongKind = "You haven't select a file to load in FLASH. First select a valid file...";
  } else if (name == QLatin1String("ToolButton17")) {
    kind = fkFirmware;
    wrongKind = "You haven't select a file to load in FIRMWARE. First select a valid file...";
  } else if (name == QLatin1String("ToolButton18")) {
    kind = fkEeprom;
    wrongKind = "You haven't select a file to load in E2PROM. First select a valid file...";
  } else {
    return;
  }

  // The update command would land in the middle of the running download, and
  // a new loader would replace the one that sends it.
  if (WriterState == wsWriting) {
    log.Add(kProgramRefused);
    return;
  }
  if (OpenDialogFileName.isEmpty()) {
    log.Add(kNoFile);
    return;
  }
  if (FileKind != kind) {
    log.Add(wrongKind);
    return;
  }
  if (kind == fkFirmware) {
    const TWriteTicket asked = ledger_.Ticket();
    if (win::MessageBoxA(this, kFirmwareWarning, QStringLiteral("Attention"),
                         win::MB_ICONWARNING | win::MB_YESNO) != win::IDYES)
      return;
    if (!ledger_.Holds(asked)) {
      LogDroppedAnswer(GetActiveLog());
      return;
    }
  }
  StartWriting();
}

void TMardelForm::ToolButton19Click(QObject*) {
  // The cleanup command would land in the middle of the running download.
  if (WriterState == wsWriting) {
    GetActiveLog().Add(kEraseRefused, ColorBlue);
    return;
  }
  const std::int32_t saved = FileKind;
  FileKind = fkErase;
  try {
    StartWriting();
  } catch (...) {
    FileKind = saved;
    throw;
  }
  FileKind = saved;
}

void TMardelForm::Timer2Timer(QObject*) {
  // 1.
  TPageLog& log = GetActiveLog();
  log.SetColor(ColorBlue);
  // 2. to 6.
  EndStalledWrite(log, kWatchdog);
}

void TMardelForm::EndStalledWrite(TPageLog& log, const QString& line) {
  const TWriteTicket ticket = ledger_.Ticket();
  const std::exception_ptr closeError = CloseOrEndLoader();
  // The close let the port's hand-offs run: a write that ended meanwhile, or
  // one that a change overtook, is not this one's to end.
  if (ledger_.HoldsForWrite(ticket) && writeHolds_) {
    writeHolds_ = false;
    log.SetColor(ColorBlue);
    log.Add(line);
    if (ActiveToolBar) ActiveToolBar->setEnabled(true);
    // A hand-over still due would paste into the closed loader.
    Timer1->stop();
    Timer2->stop();
    Timer3->stop();
    EnableWriteButtons();
  }
  if (closeError) std::rethrow_exception(closeError);
}

void TMardelForm::RestartSilenceLimit() {
  if (Timer2->isActive()) Timer3->stop();
  else ledger_.Arm(*Timer3);
}
