// What acts later on behalf of a write (its timers, the answers to its
// questions, the rest of its start) acts for that write alone: not once the
// receiver started over, another write began, the port changed or the window
// closed. And a write always ends: a silent receiver, a loader that does not
// answer and a hand-over that another program spoiled end it.
#include <QElapsedTimer>
#include <fcntl.h>
#include <unistd.h>

#include "SentMessageWait.h"
#include "WriteFixture.h"

namespace {

using comport::kLineDSR;
using comport::kLineRLSD;

const QString kPath = "/img/image.bin";
const char kAnswerDropped[] =
    "Nothing was written: the receiver, the port or the chosen file changed while the question "
    "was open. Press the program button to write...";
const char kFrozenAnswerDropped[] =
    "The answer was not taken: a write began, the receiver started over or the port changed "
    "while the question was open...";
const char kWindowClosed[] =
    "Nothing was written: the window was closed while the write was starting...";
const char kPortClosed[] =
    "Nothing was written: the port was closed while the write was starting. Press the program "
    "button to write...";
const char kHandOverLost[] =
    "Nothing was written: the loader's file box does not hold the image handed over (another "
    "program took the clipboard meanwhile). Press the program button to write...";

class Belongs : public WriteFixture {
 protected:
  // The receiver starts over and is frozen again, handed over from inside
  // whatever runs now.
  void RestartAndFreeze() {
    for (const QByteArray& bytes : {kStartString, kFreezeAck}) {
      line->Feed(bytes);
      ASSERT_TRUE(WaitFor([&] { return line->Pending() == 0; }));
    }
  }
  // A FLASH write whose hand-over is done, asked without a question.
  void FlashWriteHandedOver() {
    Ui().CheckBox3->setChecked(false);
    Ready(fkFlash, kPath);
    Ui().ToolButton16->click();
    ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
  }
  int LiveLoaders() const {
    int n = 0;
    for (win::HWND loader : windows.loaders) n += windows.alive.count(loader) > 0;
    return n;
  }
};

// ---- an answer given after the receiver started over ----------------------------

struct RestartInQuestion {
  const char* name;
  bool frozenQuestion;  // the port toggle's question; else the program button's
  std::int32_t state;   // afterwards: what the restarted receiver's own freeze made
  int updates;          // update commands written
  const char* line;     // the last line of the page shown
};
void PrintTo(const RestartInQuestion& c, std::ostream* os) { *os << c.name; }

class AnswerAfterRestart : public Belongs,
                           public ::testing::WithParamInterface<RestartInQuestion> {};

TEST_P(AnswerAfterRestart, IsNotCarriedOut) {
  const RestartInQuestion& c = GetParam();
  Ui().CheckBox3->setChecked(!c.frozenQuestion);
  ChooseFile(fkFlash, kPath);
  int box = 0;
  win::SetMessageBoxHook([&](QWidget*, const QString&, const QString&, unsigned) {
    if (++box > 1) return win::IDNO;  // the restarted receiver's own question
    // The receiver restarts and freezes: its write begins (or asks first).
    RestartAndFreeze();
    if (c.frozenQuestion) {
      line->Feed("Memory Alocation for FLASH... Download started ");
      EXPECT_TRUE(WaitFor([&] { return line->Pending() == 0; }));
    }
    return win::IDYES;
  });
  if (c.frozenQuestion) {
    // The port opens onto a receiver that looks frozen.
    form->Dec->Close();
    line->SetLines(kLineRLSD);
    Ui().ToolButton1->click();
  } else {
    form->EnableWriteButtons();
    Ui().ToolButton16->click();
  }
  EXPECT_EQ(box, c.frozenQuestion ? 1 : 2);
  EXPECT_EQ(form->WriterState, c.state);
  EXPECT_EQ(int(line->TakeWritten().count(kFlashUpdate)), c.updates);
  ASSERT_FALSE(Lines(0).isEmpty());
  EXPECT_EQ(Lines(0).last(), c.line);
  if (c.frozenQuestion) {
    // The download runs on, and its refusals with it.
    EXPECT_FALSE(Ui().ToolBar1->isEnabled());
    Ui().ToolButton19->click();
    EXPECT_TRUE(line->TakeWritten().isEmpty()) << "an erase in the middle of the download";
  }
  EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Belongs, AnswerAfterRestart,
    ::testing::Values(
        RestartInQuestion{"FrozenQuestionDuringTheNewWrite", true, wsWriting, 1,
                          kFrozenAnswerDropped},
        // The restarted receiver's own question was answered No, which made
        // the writer ready as it was when the first was asked.
        RestartInQuestion{"ConfirmationAfterTheSameQuestionAnsweredNo", false, wsReady, 0,
                          kAnswerDropped}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the timers of an earlier write ----------------------------------------------

struct Restart {
  const char* name;
  bool switchedOffAndOn;  // the line states say so before the start string
};
void PrintTo(const Restart& c, std::ostream* os) { *os << c.name; }

class EarlierWrite : public Belongs, public ::testing::WithParamInterface<Restart> {};

TEST_P(EarlierWrite, TimersStopWhenTheReceiverStartsOverAndTheNextWriteRunsOnItsOwn) {
  line->SetLines(kLineDSR | kLineRLSD);
  ASSERT_TRUE(WaitFor([&] { return Ui().ComLed3->State() == comport::TLedState::lsOn; }));
  ASSERT_NO_FATAL_FAILURE(FlashWriteHandedOver());
  Receive("Memory Alocation for FLASH... ");  // and then nothing: no signal came
  ASSERT_TRUE(form->Timer2->isActive());
  if (GetParam().switchedOffAndOn) {
    line->SetLines(0);
    ASSERT_TRUE(WaitFor([&] { return Ui().ComLed5->State() == comport::TLedState::lsOff; }));
    EXPECT_TRUE(form->Timer2->isActive()) << "it ends the write of a receiver switched off";
    line->SetLines(kLineDSR | kLineRLSD);
    ASSERT_TRUE(WaitFor([&] { return Ui().ComLed3->State() == comport::TLedState::lsOn; }));
  }
  Written();
  RestartAndFreeze();
  ASSERT_EQ(Written(), kFreezePair + kFlashUpdate);
  ASSERT_EQ(form->WriterState, wsWriting);
  EXPECT_FALSE(form->Timer2->isActive()) << "the earlier write's watchdog runs into this one";
  EXPECT_TRUE(form->Timer3->isActive());
  ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
  ASSERT_EQ(windows.loaders.size(), 2u);
  EXPECT_EQ(windows.pasted[windows.FileBox(windows.loaders[1])], kPath);
  // The new write's own keyword arms the watchdog anew.
  Receive("Memory Alocation for FLASH... ");
  EXPECT_TRUE(form->Timer2->isActive());
  EXPECT_FALSE(form->Timer3->isActive()) << "the watchdog rules while it runs";
  EXPECT_EQ(form->WriterState, wsWriting);
}

INSTANTIATE_TEST_SUITE_P(Belongs, EarlierWrite,
                         ::testing::Values(Restart{"StartedOver", false},
                                           Restart{"SwitchedOffAndOn", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a loader that does not answer ------------------------------------------------

struct StalledEnd {
  const char* name;
  std::vector<QByteArray> said;  // after the hand-over
  QTimer* TMardelForm::*timer;  // the timer that expires; none: the receiver ends the write
  const char* line;
};
void PrintTo(const StalledEnd& c, std::ostream* os) { *os << c.name; }

class UnansweringLoader : public Belongs, public ::testing::WithParamInterface<StalledEnd> {};

TEST_P(UnansweringLoader, IsEndedAndTheWriteEndsAllTheSame) {
  const StalledEnd& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(FlashWriteHandedOver());
  const win::HWND loader = windows.loaders.at(0);
  windows.unanswering.insert(loader);  // stopped in the middle of the download
  for (const QByteArray& chunk : c.said) Receive(chunk);
  if (c.timer) {
    QTimer* timer = form.get()->*c.timer;
    ASSERT_TRUE(timer->isActive());
    QTimerEvent tick(timer->timerId());
    QCoreApplication::sendEvent(timer, &tick);
  }
  ASSERT_FALSE(Lines(0).isEmpty());
  EXPECT_EQ(Lines(0).last(), c.line);
  EXPECT_EQ(Colours(0).back(), kBlue);
  EXPECT_EQ(endedLoaders, std::vector<win::HWND>{loader});
  EXPECT_EQ(LiveLoaders(), 0);
  EXPECT_FALSE(form->Timer2->isActive());
  EXPECT_FALSE(form->Timer3->isActive());
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_TRUE(Ui().ToolBar1->isEnabled());
  EXPECT_TRUE(WriteButtonsEnabled(true));
  ASSERT_EQ(errors.size(), 1) << "the loader's silence is shown once";
  EXPECT_TRUE(errors[0].startsWith("Jaq_par does not answer")) << errors[0].toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Belongs, UnansweringLoader,
    ::testing::Values(
        StalledEnd{"Watchdog", {"Memory Alocation for FLASH... "}, &TMardelForm::Timer2,
                   kWatchdogLine},
        StalledEnd{"SilenceLimit", {"Memory Alocation for FLASH...\n", "Download started "},
                   &TMardelForm::Timer3, kWatchdogLine},
        StalledEnd{"ReceiversEnd", {"Memory Alocation.\n", "Download started. C042,0"}, nullptr,
                   kWriteDone}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a close inside the start ---------------------------------------------------

struct CloseInStart {
  const char* name;
  bool formerLoader;  // a loader of an earlier write is still open
  std::string when;   // the call of the window system inside which it happens
  unsigned message;
  bool window;        // the window closes; else the port
  const char* line;
};
void PrintTo(const CloseInStart& c, std::ostream* os) { *os << c.name; }

class CloseInsideStart : public Belongs, public ::testing::WithParamInterface<CloseInStart> {};

TEST_P(CloseInsideStart, StopsTheStartAndSaysWhy) {
  const CloseInStart& c = GetParam();
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  win::HWND former = 0;
  if (c.formerLoader) LeaveAWriteWhoseReceiverRestarted(former);
  Written();
  const int starts = windows.Count("WinExec");
  const auto closed = ActInsideCall(c.when, c.message, former, [&] {
    if (c.window) form->close();
    else form->Dec->Close();
  });
  Ui().ToolButton16->click();
  windows.onCall = nullptr;
  ASSERT_TRUE(*closed);
  EXPECT_FALSE(Written().contains(kFlashUpdate)) << "an update command after the close";
  EXPECT_EQ(windows.Count("WinExec") - starts, c.formerLoader ? 0 : 1)
      << "a loader started after the close";
  EXPECT_EQ(LiveLoaders(), 0);
  EXPECT_FALSE(form->Timer1->isActive());
  EXPECT_FALSE(form->Timer3->isActive());
  EXPECT_TRUE(Ui().ToolBar1->isEnabled());
  ASSERT_FALSE(Lines(0).isEmpty());
  EXPECT_EQ(Lines(0).last(), c.line);
  // Nothing starts a write once the window closed: not even a new freeze.
  if (c.window) {
    RestartAndFreeze();
    EXPECT_FALSE(Written().contains(kFlashUpdate));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Belongs, CloseInsideStart,
    ::testing::Values(
        CloseInStart{"WindowWhileTheNewLoaderIsMinimised", false, "CloseWindow", 0, true,
                     kWindowClosed},
        CloseInStart{"WindowWhileTheFormerLoaderCloses", true, "SendMessageA", win::WM_CLOSE,
                     true, kWindowClosed},
        CloseInStart{"PortWhileTheNewLoaderIsMinimised", false, "CloseWindow", 0, false,
                     kPortClosed}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the hand-over's file ------------------------------------------------------

struct HandOver {
  const char* name;
  bool clipboardTaken;  // another program takes the clipboard before the paste
};
void PrintTo(const HandOver& c, std::ostream* os) { *os << c.name; }

class HandOverCheck : public Belongs, public ::testing::WithParamInterface<HandOver> {};

TEST_P(HandOverCheck, TheWriteGoesOnOnlyWithTheImageHandedOver) {
  const bool taken = GetParam().clipboardTaken;
  windows.onCall = [&](const FakeWindows::Call& call) {
    if (taken && call.message == win::WM_LBUTTONDOWN) windows.clipboard = "/home/u/other.txt";
  };
  ASSERT_NO_FATAL_FAILURE(FlashWriteHandedOver());
  windows.onCall = nullptr;
  const win::HWND loader = windows.loaders.at(0);
  EXPECT_EQ(windows.Count("GetWindowTextA"), 1);
  EXPECT_EQ(windows.alive.count(loader) == 0, taken) << "the loader with the wrong file runs on";
  EXPECT_EQ(form->WriterState, taken ? wsReady : wsWriting);
  EXPECT_EQ(Ui().ToolBar1->isEnabled(), taken);
  EXPECT_EQ(form->Timer3->isActive(), !taken);
  ASSERT_FALSE(Lines(0).isEmpty());
  if (taken) {
    EXPECT_EQ(Lines(0).last(), kHandOverLost);
    EXPECT_EQ(Colours(0).back(), kBlue);
  } else {
    EXPECT_FALSE(Lines(0).contains(kHandOverLost));
  }
}

INSTANTIATE_TEST_SUITE_P(Belongs, HandOverCheck,
                         ::testing::Values(HandOver{"ClipboardKept", false},
                                           HandOver{"ClipboardTaken", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a tick held back while a message to the loader waited ---------------------

// The watchdog expires while the hand-over's press waits for the loader; the
// receiver's next text restarts it inside the same wait. The held tick is
// then not due: the watchdog runs its full interval from the restart.
TEST_F(Belongs, WatchdogRestartedWhileItsTickWasHeldRunsItsFullInterval) {
  const int interval = testtime::Ms(300);
  Ui().CheckBox1->setChecked(true);  // every chunk after both keywords restarts it
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  form->Timer2->setInterval(interval);
  int never[2];
  ASSERT_EQ(::pipe(never), 0);
  const auto serve = [&](const auto& done) {
    while (!done()) win::WaitReadableServingEvents(never[0], std::chrono::milliseconds(10));
  };
  QElapsedTimer clock;
  qint64 restartedBefore = -1, closedAt = -1;
  windows.onCall = [&](const FakeWindows::Call& call) {
    if (call.message == win::WM_CLOSE && closedAt < 0) closedAt = clock.elapsed();
    if (call.message != win::WM_LBUTTONDOWN || restartedBefore >= 0) return;
    line->Feed("Memory Alocation for FLASH... Download started ");
    serve([&] { return line->Pending() == 0; });
    ASSERT_TRUE(form->Timer2->isActive());
    clock.start();
    serve([&] { return clock.elapsed() >= 2 * interval; });  // its tick is held now
    restartedBefore = clock.elapsed();
    line->Feed(" 10%");
    serve([&] { return line->Pending() == 0; });
  };
  Ui().ToolButton16->click();
  ASSERT_TRUE(WaitFor([&] { return closedAt >= 0; }, 10000));
  windows.onCall = nullptr;
  ::close(never[0]);
  ::close(never[1]);
  EXPECT_GE(closedAt - restartedBefore, interval) << "a tick held from before the restart ended it";
  EXPECT_EQ(Lines(0).last(), kWatchdogLine);
}

}  // namespace
