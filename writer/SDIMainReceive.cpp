#include <QCheckBox>
#include <QTimer>
#include <vector>

#include "ComPort.h"
#include "SDIMain.h"
#include "ui_SDIMain.h"

namespace {

const char kFreezeHint[] =
    "You turned on receiver but the software don't freeze it. If you want to freeze it next "
    "time you turn on without selecting a file, select the option \"Always freeze\" from "
    "configuration...";
const char kDelayHint[] = "Something goes wrong on writing data: maybe increase \"Send comand delay\"...";
const char kWriteDone[] = "Now your receiver can start a new download...";

}  // namespace

void TMardelForm::WireReceiveHandlers() {
  // An error in the handler (a failed read or reply) is shown like any other
  // handler's; the port's event thread goes on.
  Dec->OnRxChar = [this](QObject* sender, int count) {
    win::Guarded([&] { DecRxChar(sender, count); });
  };
}

void TMardelForm::DecRxChar(QObject*, std::int32_t count) {
  std::vector<std::uint8_t> buffer(count > 0 ? count : 0);
  const std::int32_t size = count > 0 ? Dec->Read(buffer.data(), count) : 0;
  const std::uint8_t* chunk = buffer.data();

  const std::int32_t row = FindRxPattern(chunk, size);

  TPageLog& log = GetFileKindLog();
  log.SetColor(ColorTeal);

  if (row >= 0) {
    const TCommandEntry& pattern = *RxPatterns[row];
    if (row == rxStartString) {
      WriterState = wsIdle;
      // A new session of the receiver: nothing armed before acts any more.
      NoteChange(TWriteChange::ReceiverRestarted);
      log.Clear();
    }
    if (WriterState != wsIdle) {
      // Dropped, but the receiver is still talking to the write.
      if (WriterState == wsWriting) RestartSilenceLimit();
      return;
    }
    log.Add(EntryLogLine(pattern, ui->CheckBox1->isChecked()));
    if (ui->CheckBox5->isChecked()) {
      for (std::int32_t i = 0; i < pattern.ReplyCount; ++i) SendCommand(pattern.FirstReply + i);
      if (row == rxFreezeAck) {
        WriterState = wsReady;
        // Inside another write's start (its loader's start lets port events
        // run) a second start would send a second update command; that
        // start sees the new state and gives way instead.
        if (!starting_) StartWriting();
      }
    } else {
      log.Add(kFreezeHint);
    }
    return;
  }

  const int n = log.Count();
  if (WriterState != wsWriting) {
    log.Add(FormatData(chunk, size));
    return;
  }

  if (ui->CheckBox1->isChecked()) {
    log.Add(FormatData(chunk, size));
    rxKeywords_.Begin(RxText);
    RxText += MakePrintable(chunk, size);
    rxKeywords_.End(RxText);
  } else {
    // The chunk continues the log's last line. Taking that line and deleting
    // it leaves RxText the only holder of its text, so the append need not
    // copy it, however long a line without line feeds has grown.
    const QString text = MakePrintable(chunk, size);
    RxText = n > 0 ? log.Line(n - 1) : QString();
    if (n > 0) log.Delete(n - 1);
    rxKeywords_.Begin(RxText);
    RxText += text;
    rxKeywords_.End(RxText);
    // What came before the chunk was a line: only the chunk can hold line feeds.
    log.AddWithPlainStart(RxText, RxText.size() - text.size());
    // The next chunk's RxText starts after the last line feed: the log's last line.
    const qsizetype lastLf = text.lastIndexOf(QChar('\n'));
    rxKeywords_.KeepFrom(log.Line(log.Count() - 1), lastLf < 0 ? 0 : RxText.size() - text.size() + lastLf + 1);
  }

  // RxText's keywords, searched where it grew.
  auto holds = [this](const char* keyword) { return rxKeywords_.Holds(QLatin1String(keyword)); };
  if (holds("Download started") && Timer2->isActive()) Timer2->stop();
  if (holds("Memory Alocation") && !Timer2->isActive()) ledger_.Arm(*Timer2);
  if (holds("C04") || holds("C24")) {
    writeHolds_ = false;
    const TWriteTicket ended = ledger_.Ticket();
    // 1. A loader that does not answer is ended; the write ends all the same.
    const std::exception_ptr closeError = CloseOrEndLoader();
    // The close let port events run: a receiver that started over meanwhile
    // has a new session, whose timers and state are not this write's.
    if (!ledger_.HoldsForWrite(ended)) {
      if (closeError) std::rethrow_exception(closeError);
      return;
    }
    // 2.
    Timer2->stop();
    Timer3->stop();
    // 3.
    log.SetColor(ColorBlue);
    // 4.
    if (holds("Failed to write")) log.Add(kDelayHint);
    // 5.
    log.Add(kWriteDone);
    // 6.
    if (ActiveToolBar) ActiveToolBar->setEnabled(true);
    // 7.
    EnableWriteButtons();
    if (closeError) std::rethrow_exception(closeError);
    return;
  }
  RestartSilenceLimit();
}
