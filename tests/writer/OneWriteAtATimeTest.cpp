// One write at a time, to its end: what the writer does with a button, a
// file choice, an answer or a freeze that comes while another write runs or
// starts, and with a receiver that never answers its update command.
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "WriteFixture.h"

namespace {

const QString kPath = "/img/image.bin";
const QString kFirmwarePath = "/img/firmware.bin";
const char kProgramRefused[] =
    "A download is running: wait for its end before writing the receiver again...";
const char kChoiceRefused[] =
    "A download is running: wait for its end before choosing another file...";
const char kAnswerDropped[] =
    "Nothing was written: the receiver, the port or the chosen file changed while the question "
    "was open. Press the program button to write...";
const char kStartOvertaken[] =
    "Nothing was written: the receiver started over while the write was starting. Press the "
    "program button to write...";

class OneWrite : public WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    // As the port's toggle leaves them once the port is open.
    for (QToolButton* b : {Ui().ToolButton3, Ui().ToolButton7, Ui().ToolButton11})
      b->setEnabled(true);
  }
  // The receiver starts over and is frozen again; the bytes are handed over
  // from inside whatever runs now.
  void RestartAndFreeze() {
    for (const QByteArray& bytes : {kStartString, kFreezeAck}) {
      line->Feed(bytes);
      ASSERT_TRUE(WaitFor([&] { return line->Pending() == 0; }));
    }
  }
  // The write begun on the Firmware page has begun downloading.
  void FlashWriteWithFirmwarePageShown() {
    ASSERT_NO_FATAL_FAILURE(FlashWriteBegunOnFirmwarePage(kPath));
    Receive("Memory Alocation for FLASH... Download started ");
    ASSERT_TRUE(Ui().ToolBar2->isEnabled());
    Written();
  }

 public:
  void ExpireEarlierWatchdog() {
    QTimerEvent tick(form->Timer2->timerId());
    QCoreApplication::sendEvent(form->Timer2, &tick);
  }
  void ClosePort() { form->Dec->Close(); }
  void ChooseAnotherFlashFile() {
    const QString other = scratch.filePath("other.bin");
    QFile file(other);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(524288, '\0'));
    file.close();
    openDialog = [other] { return other; };
    ShowPage(0);
    form->FileOpen1Execute(Ui().ToolButton3);
  }

 protected:
  QTemporaryDir scratch;
  int LiveLoaders() const {
    int n = 0;
    for (win::HWND loader : windows.loaders) n += windows.alive.count(loader) > 0;
    return n;
  }
};

// ---- buttons and file choices while a download runs ---------------------------

struct DuringDownload {
  const char* name;
  std::function<void(OneWrite&)> act;  // on the Firmware page, shown
  const char* refusal;
};
void PrintTo(const DuringDownload& c, std::ostream* os) { *os << c.name; }

class WhileDownloading : public OneWrite, public ::testing::WithParamInterface<DuringDownload> {
 public:
  void FirmwareProgramButton() {
    // As if the firmware file had been chosen: the button's own checks pass.
    ChooseFile(fkFirmware, kFirmwarePath);
    answers = {win::IDYES};  // the firmware warning, if it came
    Ui().ToolButton17->click();
    answers.clear();
    ChooseFile(fkFlash, kPath);
  }
  void FirmwareFileChoice() {
    openDialog = [] { return kFirmwarePath; };
    answers = {win::IDYES};  // the size question, if it came
    Ui().ToolButton7->click();
    answers.clear();
  }
};

TEST_P(WhileDownloading, IsRefusedOnThePageShownAndTheDownloadGoesOn) {
  ASSERT_NO_FATAL_FAILURE(FlashWriteWithFirmwarePageShown());
  const QStringList flashLog = Lines(0);
  GetParam().act(*this);
  EXPECT_TRUE(boxes.empty()) << "nothing asked: " << boxes.front().text.toStdString();
  EXPECT_TRUE(Written().isEmpty()) << "nothing sent in the middle of the download";
  EXPECT_EQ(windows.loaders.size(), 1u);
  EXPECT_EQ(LiveLoaders(), 1) << "the downloading loader was closed";
  ASSERT_FALSE(Lines(1).isEmpty());
  EXPECT_EQ(Lines(1).last(), GetParam().refusal);
  EXPECT_EQ(Colours(1).back(), kBlue);
  EXPECT_EQ(form->FileKind, fkFlash);
  EXPECT_EQ(form->OpenDialogFileName, kPath);
  EXPECT_EQ(Lines(0), flashLog);
  // The download's text still reaches its own page and ends it there.
  Receive(". End of update C042,0");
  ASSERT_FALSE(Lines(0).isEmpty());
  EXPECT_EQ(Lines(0).last(), kWriteDone);
  EXPECT_EQ(form->WriterState, wsReady);
}

INSTANTIATE_TEST_SUITE_P(
    OneWrite, WhileDownloading,
    ::testing::Values(
        DuringDownload{"ProgramButton", [](OneWrite& t) {
                         static_cast<WhileDownloading&>(t).FirmwareProgramButton();
                       }, kProgramRefused},
        DuringDownload{"FileChoice", [](OneWrite& t) {
                         static_cast<WhileDownloading&>(t).FirmwareFileChoice();
                       }, kChoiceRefused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OneWrite, FileChosenInADialogOpenWhenTheWriteBeganIsRefused) {
  Ui().CheckBox3->setChecked(false);
  ChooseFile(fkFlash, kPath);
  ShowPage(1);
  // The receiver starts over and its freeze begins the FLASH write while the
  // user is still in the Firmware page's open dialog.
  openDialog = [&] {
    RestartAndFreeze();
    return kFirmwarePath;
  };
  answers = {win::IDYES};  // the size question, if it came
  Ui().ToolButton7->click();
  answers.clear();
  EXPECT_EQ(form->WriterState, wsWriting);
  EXPECT_EQ(form->FileKind, fkFlash);
  ASSERT_FALSE(Lines(1).isEmpty());
  EXPECT_EQ(Lines(1).last(), kChoiceRefused);
  ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
  ASSERT_EQ(windows.loaders.size(), 1u);
  EXPECT_EQ(windows.pasted[windows.FileBox(windows.loaders[0])], kPath)
      << "the loader got the image of the update command";
}

// ---- an answer given while other things happened ------------------------------

struct DuringQuestion {
  const char* name;
  std::function<void(OneWrite&)> meanwhile;
  bool written;
};
void PrintTo(const DuringQuestion& c, std::ostream* os) { *os << c.name; }

class AnswerAfter : public OneWrite, public ::testing::WithParamInterface<DuringQuestion> {};

TEST_P(AnswerAfter, IsDroppedOnlyWhenWhatItAnswersChanged) {
  const DuringQuestion& c = GetParam();
  // Write 1 runs with its watchdog on; the receiver restarts and freezes
  // again, and its freeze asks for write 2.
  Ready(fkFlash, kPath);
  answers = {win::IDYES};
  Ui().ToolButton16->click();
  ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
  Receive("Memory Alocation");
  ASSERT_TRUE(form->Timer2->isActive());
  Written();
  bool asked = false;
  win::SetMessageBoxHook([&](QWidget*, const QString&, const QString&, unsigned) {
    asked = true;
    c.meanwhile(*this);
    return win::IDYES;
  });
  Receive(kStartString);
  Receive(kFreezeAck);
  ASSERT_TRUE(asked);
  const QByteArray written = Written();
  if (c.written) {
    EXPECT_EQ(written, kFreezePair + kFlashUpdate);
    EXPECT_EQ(form->WriterState, wsWriting);
    ASSERT_EQ(windows.loaders.size(), 2u);
    EXPECT_EQ(form->CompanionWnd, windows.loaders[1]);
    EXPECT_FALSE(Ui().ToolBar1->isEnabled());
  } else {
    EXPECT_FALSE(written.contains(kFlashUpdate));
    EXPECT_EQ(windows.loaders.size(), 1u);
    ASSERT_FALSE(Lines(0).isEmpty());
    EXPECT_EQ(Lines(0).last(), kAnswerDropped);
  }
  EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    OneWrite, AnswerAfter,
    ::testing::Values(
        DuringQuestion{"EarlierWritesWatchdogExpired", &OneWrite::ExpireEarlierWatchdog, true},
        DuringQuestion{"PortClosed", &OneWrite::ClosePort, false},
        DuringQuestion{"FileChanged", &OneWrite::ChooseAnotherFlashFile, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a freeze inside a write's start ------------------------------------------

struct InsideStart {
  const char* name;
  bool formerLoader;  // a loader of an earlier write is still open
  std::string when;   // the call of the window system inside which the receiver restarts
  unsigned message;
};
void PrintTo(const InsideStart& c, std::ostream* os) { *os << c.name; }

class FreezeInsideStart : public OneWrite, public ::testing::WithParamInterface<InsideStart> {};

TEST_P(FreezeInsideStart, NoSecondUpdateCommandAndTheWriterIsReadyForTheNewFreeze) {
  const InsideStart& c = GetParam();
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  win::HWND former = 0;
  // The EEPROM page's button is still usable beside that write.
  if (c.formerLoader) LeaveAWriteWhoseReceiverRestarted(former);
  const std::int32_t kind = c.formerLoader ? fkEeprom : fkFlash;
  QToolButton* program = c.formerLoader ? Ui().ToolButton18 : Ui().ToolButton16;
  const QByteArray update = c.formerLoader ? kEepromUpdate : kFlashUpdate;
  ChooseFile(kind, kPath);
  ShowPage(kind);
  Written();
  const auto restarted = ActInsideCall(c.when, c.message, former, [&] { RestartAndFreeze(); });
  program->click();
  windows.onCall = nullptr;
  ASSERT_TRUE(*restarted);
  EXPECT_EQ(Written(), kFreezePair) << "no update command for the new freeze yet";
  EXPECT_EQ(LiveLoaders(), 0);
  EXPECT_FALSE(form->Timer1->isActive());
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_TRUE(program->isEnabled());
  ASSERT_FALSE(Lines(kind).isEmpty());
  EXPECT_EQ(Lines(kind).last(), kStartOvertaken);
  // The new freeze gets its one write.
  program->click();
  EXPECT_EQ(Written(), update);
  EXPECT_EQ(LiveLoaders(), 1);
  EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    OneWrite, FreezeInsideStart,
    ::testing::Values(InsideStart{"WhileTheNewLoaderIsMinimised", false, "CloseWindow", 0},
                      InsideStart{"WhileTheFormerLoaderCloses", true, "SendMessageA",
                                  win::WM_CLOSE}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a receiver that falls silent ---------------------------------------------

struct SilenceCase {
  const char* name;
  bool erase;
  std::vector<QByteArray> said;  // what the receiver says after the update command
  bool ends;                     // the silence then ends the write
};
void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class Silence : public OneWrite, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(Silence, EndsTheWriteUnlessTheWatchdogRuns) {
  const SilenceCase& c = GetParam();
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  EXPECT_FALSE(form->Timer3->isActive());
  (c.erase ? Ui().ToolButton19 : Ui().ToolButton16)->click();
  ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
  EXPECT_EQ(form->Timer3->interval(), 30000);
  ASSERT_TRUE(form->Timer3->isActive()) << "runs from the update command";
  for (const QByteArray& chunk : c.said) Receive(chunk);
  EXPECT_EQ(form->Timer3->isActive(), c.ends);
  if (!c.ends) {
    // The watchdog runs instead, by its own keyword rules.
    EXPECT_TRUE(form->Timer2->isActive());
    EXPECT_EQ(form->WriterState, wsWriting);
    return;
  }
  QTimerEvent tick(form->Timer3->timerId());
  QCoreApplication::sendEvent(form->Timer3, &tick);
  ASSERT_FALSE(Lines(0).isEmpty());
  EXPECT_EQ(Lines(0).last(), kWatchdogLine);
  EXPECT_EQ(Colours(0).back(), kBlue);
  EXPECT_EQ(LiveLoaders(), 0);
  EXPECT_FALSE(form->Timer3->isActive());
  EXPECT_FALSE(form->Timer2->isActive());
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_TRUE(Ui().ToolBar1->isEnabled());
  EXPECT_TRUE(WriteButtonsEnabled(true));
}

INSTANTIATE_TEST_SUITE_P(
    OneWrite, Silence,
    ::testing::Values(SilenceCase{"Silent", false, {}, true},
                      SilenceCase{"SilentErase", true, {}, true},
                      SilenceCase{"SilentAfterOneByte", false, {"x"}, true},
                      SilenceCase{"SilentAfterLineNoise", false, {"\r\n"}, true},
                      SilenceCase{"SilentAfterTheErasesText", true, {"Erasing FLASH and EEPROM... "},
                                  true},
                      // The watchdog was switched off again on a later line.
                      SilenceCase{"SilentOnceTheDownloadStarted", false,
                                  {"Memory Alocation for FLASH...\n", "Download started "}, true},
                      SilenceCase{"WatchdogRuns", false, {"Memory Alocation"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OneWrite, SilenceLimitCountsNoByteThatCameBeforeTheUpdateCommand) {
  Ui().CheckBox3->setChecked(false);
  Ui().Spin1->setValue(100);
  Ready(fkFlash, kPath);
  // A byte comes while the window waits the send delay: it is handed over
  // only after the command went.
  win::SetSleepHook([&](std::uint32_t) { line->Feed("x"); });
  Ui().ToolButton16->click();
  win::SetSleepHook(nullptr);
  ASSERT_TRUE(WaitFor([&] { return line->Pending() == 0; }));
  EXPECT_TRUE(form->Timer3->isActive()) << "the receiver has not answered the command yet";
}

// Each byte starts the limit anew: a tick of the limit armed before the
// receiver's last byte is not due any more.
TEST_F(OneWrite, EachByteStartsTheSilenceLimitAnew) {
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  QElapsedTimer sinceByte;
  Ui().ToolButton16->click();
  ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
  form->Timer3->setInterval(testtime::Ms(400));  // runs anew from here
  for (int i = 0; i < 3; ++i) {
    sinceByte.start();  // before the byte: a lower bound of the limit's new start
    Receive("x");
    ASSERT_TRUE(WaitFor([&] { return sinceByte.elapsed() >= testtime::Ms(200); }));
    if (form->WriterState != wsWriting) break;
  }
  ASSERT_TRUE(WaitFor([&] { return form->WriterState == wsReady; }));
  EXPECT_GE(sinceByte.elapsed(), testtime::Ms(400)) << "the limit ran from an earlier byte";
  EXPECT_EQ(Lines(0).last(), kWatchdogLine);
}

TEST_F(OneWrite, SilenceLimitRunsNotForAStartThatWasOvertaken) {
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  windows.onCall = [&](const FakeWindows::Call& call) {
    if (call.what == "CloseWindow") RestartAndFreeze();
  };
  Ui().ToolButton16->click();
  windows.onCall = nullptr;
  EXPECT_FALSE(form->Timer3->isActive());
}

}  // namespace
