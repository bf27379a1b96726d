// Writes that overlap with other events: a question open while the receiver
// starts over, a port hand-off inside a message to the loader, a receiver
// that restarts during a write, a delay setting beyond reason.
#include "WriteFixture.h"

namespace {

const QString kPath = "/img/image.bin";

class WriteMends : public WriteFixture {
 protected:
  // Answers every box Yes; the first one also lets `during` run while open.
  void AnswerYesRunningInTheFirstBox(std::function<void()> during) {
    win::SetMessageBoxHook([this, during, first = true](QWidget*, const QString& text,
                                                        const QString&, unsigned) mutable {
      questions << text;
      if (std::exchange(first, false)) during();
      return win::IDYES;
    });
  }
  // The receiver starts over and is frozen again, handed over from inside
  // whatever runs now (a message to the loader lets the port's hand-offs run).
  void RestartAndFreeze() {
    for (const QByteArray& bytes : {kStartString, kFreezeAck}) {
      line->Feed(bytes);
      ASSERT_TRUE(WaitFor([&] { return line->Pending() == 0; }));
    }
  }
  QStringList questions;
};

struct DuringQuestion {
  const char* name;
  std::vector<QByteArray> received;  // while the program button's question is open
  bool alwaysFreeze;
  int loaders;
  int commands;  // update commands written
  std::int32_t state;
};
void PrintTo(const DuringQuestion& c, std::ostream* os) { *os << c.name; }

class QuestionOverlap : public WriteMends, public ::testing::WithParamInterface<DuringQuestion> {};

TEST_P(QuestionOverlap, TheAnswerStartsAWriteOnlyWhenTheWriterIsStillReady) {
  const DuringQuestion& c = GetParam();
  Ui().CheckBox5->setChecked(c.alwaysFreeze);
  Ready(fkFlash, kPath);
  AnswerYesRunningInTheFirstBox([&] {
    for (const QByteArray& bytes : c.received) Receive(bytes);
  });
  Ui().ToolButton16->click();
  EXPECT_EQ(int(windows.loaders.size()), c.loaders);
  EXPECT_EQ(int(Written().count(kFlashUpdate)), c.commands);
  EXPECT_EQ(form->WriterState, c.state);
  if (c.loaders == 1) {
    EXPECT_EQ(form->CompanionWnd, windows.loaders[0]);
  }
  EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    WriteMends, QuestionOverlap,
    ::testing::Values(
        // The receiver restarted and froze again: its acknowledgement began
        // a write (its own question answered Yes); the first answer drops.
        DuringQuestion{"SecondFreezeAcknowledgement", {kStartString, kFreezeAck}, true, 1, 1, wsWriting},
        // The receiver restarted and was not frozen: nobody is ready to write.
        DuringQuestion{"ReceiverRestartedUnfrozen", {kStartString}, false, 0, 0, wsIdle},
        DuringQuestion{"NothingHappened", {}, true, 1, 1, wsWriting}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteMends, FirmwareWarningOpenWhileAWriteBeginsStartsNoSecond) {
  Ui().CheckBox3->setChecked(false);
  Ready(fkFirmware, kPath);
  AnswerYesRunningInTheFirstBox([&] {
    Receive(kStartString);
    Receive(kFreezeAck);
  });
  Ui().ToolButton17->click();
  EXPECT_EQ(windows.loaders.size(), 1u);
  EXPECT_EQ(Written().count(kFirmwareUpdate), 1);
}

TEST_F(WriteMends, ReceiverRestartDuringAWriteClosesTheFormerLoaderBeforeTheNext) {
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  Ui().ToolButton16->click();
  ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
  const win::HWND first = windows.loaders.at(0);
  std::vector<std::string> order;
  windows.onCall = [&](const FakeWindows::Call& call) {
    if (call.what == "WinExec" || call.what == "WaitForWindowEnd" ||
        (call.what == "SendMessageA" && call.message == win::WM_CLOSE))
      order.push_back(call.what + (call.window == first ? "(first)" : ""));
  };
  Receive(kStartString);
  Receive(kFreezeAck);
  EXPECT_EQ(order, std::vector<std::string>(
                       {"SendMessageA(first)", "WaitForWindowEnd(first)", "WinExec"}));
  ASSERT_EQ(windows.loaders.size(), 2u);
  EXPECT_FALSE(windows.alive.count(first));
  EXPECT_EQ(form->CompanionWnd, windows.loaders[1]);
  EXPECT_EQ(form->WriterState, wsWriting);
}

TEST_F(WriteMends, FormerLoaderThatDoesNotEndFailsTheNextWriteStart) {
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  Ui().ToolButton16->click();
  ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
  Written();
  windows.endlessLoaders = true;
  Receive(kStartString);
  Receive(kFreezeAck);
  EXPECT_EQ(errors, QStringList({"The loader started before does not end, so it still holds the "
                                 "image and the port"}));
  EXPECT_EQ(windows.Count("WinExec"), 1);
  EXPECT_EQ(Written(), kFreezePair) << "no update command";
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_TRUE(Ui().ToolBar1->isEnabled());
}

TEST_F(WriteMends, StartedLoaderThatShowsNoWindowUndoesTheWrite) {
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  windows.windowComes = false;
  Ui().ToolButton16->click();
  EXPECT_EQ(errors, QStringList({form->AppDir + "Jaq_par was started but showed no window in time"}));
  EXPECT_EQ(form->CompanionWnd, 0u);
  EXPECT_EQ(windows.Count("CloseWindow"), 0);
  EXPECT_TRUE(Written().isEmpty());
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_TRUE(Ui().ToolBar1->isEnabled());
  EXPECT_FALSE(form->Timer1->isActive());
}

TEST_F(WriteMends, SendDelayIsCappedButTheSettingKeepsItsValue) {
  std::vector<std::uint32_t> waits;
  win::SetSleepHook([&](std::uint32_t ms) { waits.push_back(ms); });
  Ui().CheckBox3->setChecked(false);
  for (int delay : {2147483647, 10001, 10000, 500, -5}) {
    Ui().Spin1->setValue(delay);
    Ready(fkFlash, kPath);
    Ui().ToolButton16->click();
    Receive("C04");
  }
  win::SetSleepHook(nullptr);
  EXPECT_EQ(waits, std::vector<std::uint32_t>({10000, 10000, 10000, 500, 0}));
  Ui().Spin1->setValue(2147483647);
  EXPECT_EQ(form->DelayValue(), 2147483647);
}

TEST_F(WriteMends, EndOfWriteDuringTheWatchdogsCloseMessageEndsItOnce) {
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  Ui().ToolButton16->click();
  ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
  Receive("Memory Alocation");
  // The receiver's end arrives while the watchdog's close message waits for
  // the loader: the port hands it over inside the send.
  bool fed = false;
  windows.onCall = [&](const FakeWindows::Call& call) {
    if (call.message != win::WM_CLOSE || std::exchange(fed, true)) return;
    line->Feed(" C04");
    ASSERT_TRUE(WaitFor([&] { return line->Pending() == 0; }));
  };
  ExpireWatchdog();
  const QStringList lines = Lines(0);
  EXPECT_EQ(lines.count(kWriteDone), 1);
  EXPECT_EQ(lines.count(kWatchdogLine), 0);
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_FALSE(form->Timer2->isActive());
  EXPECT_TRUE(Ui().ToolBar1->isEnabled());
}

TEST_F(WriteMends, WriteBegunDuringTheHandOverKeepsItsOwnHandOver) {
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  bool restarted = false;
  windows.onCall = [&](const FakeWindows::Call& call) {
    if (call.message != win::WM_LBUTTONDOWN || std::exchange(restarted, true)) return;
    // The receiver starts over while the first loader is pressed.
    RestartAndFreeze();
  };
  Ui().ToolButton16->click();
  ASSERT_TRUE(WaitFor([&] { return windows.loaders.size() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return windows.pasted.count(windows.FileBox(windows.loaders[1])); }));
  EXPECT_EQ(windows.pasted[windows.FileBox(windows.loaders[1])], kPath);
  EXPECT_FALSE(form->Timer1->isActive());
  EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
}

}  // namespace

namespace {

TEST_F(WriteMends, NoWriteBeginsWhileTheWindowCloses) {
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  Ui().ToolButton16->click();
  ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
  Written();
  bool restarted = false;
  windows.onCall = [&](const FakeWindows::Call& call) {
    if (call.message != win::WM_CLOSE || std::exchange(restarted, true)) return;
    // The receiver starts over while the closing window's close message waits.
    RestartAndFreeze();
  };
  form->close();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(windows.loaders.size(), 1u) << "a loader started by a closed window";
  EXPECT_FALSE(Written().contains(kFlashUpdate));
  ASSERT_EQ(windows.Sent(win::WM_CLOSE).size(), 1u);
  EXPECT_EQ(windows.Sent(win::WM_CLOSE)[0].window, windows.loaders[0]);
}

}  // namespace
