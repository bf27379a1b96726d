/*
 * Tests the writer's program and erase buttons and the writes the receiver starts by itself, all
 * run against the scripted port and the fake window system of WriteFixture. A table of operations
 * drives each button through its questions and checks the answers given, the command written, the
 * writer state, the toolbar taken and the page and colour of each log line. The tests after it
 * cover refusals, the freeze acknowledgement starting a write, the send delay, the timed hand-over
 * of the file to the loader, the watchdog and writes that cannot start. The message box hook of
 * the fixture records each box in `boxes` and answers from `answers` in order.
 */
#include <cerrno>
#include <thread>

#include "WriteFixture.h"

namespace {

// Ready uses this path, and Question builds its texts from it, so both must stay the same path.
const QString kPath = "/img/image.bin";
// Logged in blue on a page when a write question is answered No.
const char kRefused[] = "Select a file to download and when ready press the program button...";
// Shown before any firmware write, even with "Confirm data loading" off.
const char kFirmwareWarning[] =
    "In this way you will write firmware of your receiver: read notes in help before doing "
    "it.\nLoading incorrect file CAN STOP your receiver\nWould you continue?";

// One button press: the setup before it, the boxes it must show and what it must leave behind.
struct Operation {
  const char* name;
  std::int32_t fileKind;  // the current file's kind
  // Also indexes the program and erase button arrays: 0 is FLASH, 1 Firmware, 2 EEPROM.
  int page;               // the page shown, whose button is clicked
  bool erase;
  bool confirm;           // "Confirm data loading"
  // Answers given to the boxes in order; `questions` must match the boxes' texts in the same
  // order.
  std::vector<int> answers;
  std::vector<QString> questions;
  // When true, `command` is the only thing written and `echo` is the only log line, in navy.
  bool proceeds;
  QByteArray command;
  const char* echo;
  // For example 2 means ToolBar3.
  int toolbar;  // index of ActiveToolBar
};

// Any kind other than the three file kinds, such as fkErase, gets the erase question.
QString Question(std::int32_t kind) {
  switch (kind) {
    case fkFlash: return "You are writing FLASH with file\n" + kPath + ".\nWould you continue?";
    case fkFirmware: return "You are writing FIRMWARE\n" + kPath + ".\nWould you continue?";
    case fkEeprom: return "You are writing EEPROM\n" + kPath + ".\nWould you continue?";
  }
  // The erase question does not name the file.
  return "You are erasing FLASH and EEPROM. Would you continue?";
}

// The erase rows use files of other pages (EraseNo has a FLASH file on page 1), so they check that
// the toolbar follows the page shown and that FileKind is put back. EraseYes has no file at all,
// since an erase needs none.
const Operation kOperations[] = {
    {"FlashYes", fkFlash, 0, false, true, {win::IDYES}, {Question(fkFlash)}, true, kFlashUpdate,
     "Sending flash updating string...", 0},
    {"FlashNo", fkFlash, 0, false, true, {win::IDNO}, {Question(fkFlash)}, false, {}, nullptr, 0},
    {"FlashUnconfirmed", fkFlash, 0, false, false, {}, {}, true, kFlashUpdate,
     "Sending flash updating string...", 0},
    {"EepromYes", fkEeprom, 2, false, true, {win::IDYES}, {Question(fkEeprom)}, true,
     kEepromUpdate, "Sending eeprom updating string...", 2},
    {"EepromNo", fkEeprom, 2, false, true, {win::IDNO}, {Question(fkEeprom)}, false, {}, nullptr,
     2},
    {"EepromUnconfirmed", fkEeprom, 2, false, false, {}, {}, true, kEepromUpdate,
     "Sending eeprom updating string...", 2},
    {"FirmwareYes", fkFirmware, 1, false, true, {win::IDYES, win::IDYES},
     {kFirmwareWarning, Question(fkFirmware)}, true, kFirmwareUpdate,
     "Sending firmware updating string...", 1},
    {"FirmwareNo", fkFirmware, 1, false, true, {win::IDYES, win::IDNO},
     {kFirmwareWarning, Question(fkFirmware)}, false, {}, nullptr, 1},
    {"FirmwareUnconfirmedStillWarns", fkFirmware, 1, false, false, {win::IDYES},
     {kFirmwareWarning}, true, kFirmwareUpdate, "Sending firmware updating string...", 1},
    {"EraseYes", fkNone, 0, true, true, {win::IDYES}, {Question(fkErase)}, true, kCleanup,
     "Sending cleanup string...", 0},
    {"EraseNo", fkFlash, 1, true, true, {win::IDNO}, {Question(fkErase)}, false, {}, nullptr, 1},
    {"EraseUnconfirmed", fkEeprom, 1, true, false, {}, {}, true, kCleanup,
     "Sending cleanup string...", 1},
};

// One instance of the fixture for each row of kOperations.
class Operations : public WriteFixture, public ::testing::WithParamInterface<Operation> {};

TEST_P(Operations, QuestionsStateAndCommand) {
  const Operation& op = GetParam();
  // CheckBox3 is "Confirm data loading": off skips the write question but not the firmware
  // warning.
  Ui().CheckBox3->setChecked(op.confirm);
  // A row with no file gets an empty path, as when nothing was chosen.
  Ready(op.fileKind, op.fileKind == fkNone ? QString() : kPath);
  // Set so that a write that goes ahead is seen to clear it and a refused one to keep it.
  form->RxText = "old";
  ShowPage(op.page);
  // The message box hook takes these in order, one for each box.
  for (int a : op.answers) answers.push_back(a);
  QToolButton* program[] = {Ui().ToolButton16, Ui().ToolButton17, Ui().ToolButton18};
  QToolButton* erase[] = {Ui().ToolButton19, Ui().ToolButton24, Ui().ToolButton28};
  (op.erase ? erase : program)[op.page]->click();

  ASSERT_EQ(boxes.size(), op.questions.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_EQ(boxes[i].text, op.questions[i]);
    EXPECT_EQ(boxes[i].caption, "Attention");
    EXPECT_EQ(boxes[i].type, win::MB_ICONWARNING | win::MB_YESNO);
  }
  QFrame* bars[] = {Ui().ToolBar1, Ui().ToolBar2, Ui().ToolBar3};
  // The writer takes its toolbar before it asks, so the last box already sees the toolbar it
  // takes.
  if (op.confirm) {
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().activeToolBar, bars[op.toolbar]) << "chosen before the question";
  }
  EXPECT_EQ(form->ActiveToolBar, bars[op.toolbar]);
  EXPECT_EQ(form->FileKind, op.fileKind) << "kind is put back after an erase";
  // Only a program write that goes ahead starts the loader and arms Timer1 for the hand-over; an
  // erase writes its command and nothing more.
  const bool loader = op.proceeds && !op.erase;
  EXPECT_EQ(windows.Count("WinExec"), loader ? 1 : 0);
  EXPECT_EQ(form->Timer1->isActive(), loader);
  EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();

  // Lines of the erase and of a refused write go to the page shown.
  const int logPage = op.fileKind >= 0 && !op.erase ? op.fileKind : op.page;
  // A write that goes ahead disables its toolbar and clears RxText before it echoes its command.
  if (op.proceeds) {
    EXPECT_EQ(Written(), op.command);
    EXPECT_EQ(form->WriterState, wsWriting);
    EXPECT_FALSE(bars[op.toolbar]->isEnabled());
    EXPECT_TRUE(form->RxText.isEmpty());
    EXPECT_EQ(Lines(logPage), QStringList({op.echo}));
    EXPECT_EQ(Colours(logPage), std::vector<TColor>({kNavy}));
  } else {
    EXPECT_TRUE(Written().isEmpty());
    EXPECT_EQ(form->WriterState, wsReady);
    EXPECT_TRUE(bars[op.toolbar]->isEnabled());
    EXPECT_TRUE(WriteButtonsEnabled(true));
    EXPECT_EQ(form->RxText, "old");
    EXPECT_EQ(Lines(logPage), QStringList({kRefused}));
    EXPECT_EQ(Colours(logPage), std::vector<TColor>({kBlue}));
  }
  // Every other page's log must stay empty.
  for (int i = 0; i < 3; ++i) {
    if (i == logPage) continue;
    EXPECT_EQ(form->Log(i).Count(), 0) << "page " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, Operations, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

using WriteTest = WriteFixture;

// Each refusal logs one blue line on the button's page, with no box, no write and no loader.
TEST_F(WriteTest, ProgramButtonRefusals) {
  const struct {
    std::int32_t kind;
    QString path;
    int button;
    const char* line;
  } cases[] = {
      {fkNone, "", 0, "Select a file to write in receiver..."},
      {fkFirmware, kPath, 0,
       "You haven't select a file to load in FLASH. First select a valid file..."},
      {fkFlash, kPath, 1,
       "You haven't select a file to load in FIRMWARE. First select a valid file..."},
      {fkFlash, kPath, 2,
       "You haven't select a file to load in E2PROM. First select a valid file..."},
  };
  QToolButton* program[] = {Ui().ToolButton16, Ui().ToolButton17, Ui().ToolButton18};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Logs add up across the loop, so each case starts from an empty one.
    form->Log(c.button).Clear();
    Ready(c.kind, c.path);
    ShowPage(c.button);
    program[c.button]->click();
    EXPECT_EQ(Lines(c.button), QStringList({c.line}));
    EXPECT_EQ(Colours(c.button), std::vector<TColor>({kBlue}));
    EXPECT_EQ(form->WriterState, wsReady);
  }
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(Written().isEmpty());
  EXPECT_EQ(windows.Count("WinExec"), 0);
}

TEST_F(WriteTest, NoToTheFirmwareWarningDoesNothing) {
  Ready(fkFirmware, kPath);
  ShowPage(1);
  answers = {win::IDNO};
  Ui().ToolButton17->click();
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(form->Log(1).Count(), 0);
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_EQ(form->ActiveToolBar, nullptr);
  EXPECT_TRUE(Ui().ToolBar2->isEnabled());
}

// An erase from the EEPROM page with a FLASH file chosen takes ToolBar3 and leaves ToolBar1 alone.
TEST_F(WriteTest, EraseOnAnotherPageThanTheFiles) {
  Ready(fkFlash, kPath);
  ShowPage(2);
  answers = {win::IDYES};
  Ui().ToolButton28->click();
  EXPECT_EQ(form->ActiveToolBar, Ui().ToolBar3);
  EXPECT_FALSE(Ui().ToolBar3->isEnabled());
  EXPECT_TRUE(Ui().ToolBar1->isEnabled());
  EXPECT_EQ(Lines(2), QStringList({"Sending cleanup string..."}));
  EXPECT_EQ(form->FileKind, fkFlash);
  EXPECT_EQ(Written(), kCleanup);
  EXPECT_FALSE(form->Timer1->isActive());
  // The receiver's answer follows the file's page; its end frees the erase's toolbar.
  Receive("Erasing... C04");
  EXPECT_EQ(Lines(0), QStringList({"Erasing... C04", kWriteDone}));
  EXPECT_TRUE(Ui().ToolBar3->isEnabled());
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_TRUE(windows.Sent(win::WM_CLOSE).empty()) << "no loader to close";
}

// With a file chosen and confirmation off, the start string makes the writer send both freeze
// strings and the acknowledgement starts the write, with no button pressed.
TEST_F(WriteTest, FreezeAcknowledgementStartsTheWrite) {
  Ui().CheckBox3->setChecked(false);
  ChooseFile(fkFlash, kPath);
  Receive(kStartString);
  EXPECT_EQ(Written(), kFreezePair);
  Receive(kFreezeAck);
  EXPECT_EQ(form->WriterState, wsWriting);
  EXPECT_EQ(Written(), kFlashUpdate);
  EXPECT_EQ(Lines(0), QStringList({"Received start string...", "Sending command string 1...",
                                   "Sending command string 2...", "Receiver \"freeze\"...",
                                   "Sending flash updating string..."}));
  // Received lines are teal and sent lines navy.
  EXPECT_EQ(Colours(0), std::vector<TColor>({kTeal, kNavy, kNavy, kTeal, kNavy}));
  // The buttons stay as the receiver's switching-on left them until the end.
  EXPECT_TRUE(WriteButtonsEnabled(false));
  Receive("C04");
  EXPECT_TRUE(WriteButtonsEnabled(true));
}

// Confirmation is left as the fixture set it, so the acknowledgement asks first; No refuses the
// write on the EEPROM page.
TEST_F(WriteTest, FreezeAcknowledgementAnsweredNo) {
  ChooseFile(fkEeprom, kPath);
  answers = {win::IDNO};
  Receive(kFreezeAck);
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_TRUE(WriteButtonsEnabled(true));
  EXPECT_EQ(Lines(2), QStringList({"Receiver \"freeze\"...", kRefused}));
  EXPECT_EQ(Colours(2), std::vector<TColor>({kTeal, kBlue}));
}

// A negative delay is taken as a wait of 0 and the write goes ahead.
TEST_F(WriteTest, NegativeDelayWaitsNothing) {
  Ui().CheckBox3->setChecked(false);
  Ui().Spin1->setValue(-5);
  Ready(fkFlash, kPath);
  Ui().ToolButton16->click();
  EXPECT_EQ(Written(), kFlashUpdate);
  EXPECT_TRUE(errors.isEmpty());
}

// ---- timing of a write ----------------------------------------------------------

TEST_F(WriteTest, UpdateCommandGoesBeforeTheHandOver) {
  // The calls are recorded in two steps: during the click, then afterwards with the paste's time,
  // since Timer1 runs the hand-over after the click returns.
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, "/img/my flash.bin");
  std::vector<int> writesAtCall;
  std::vector<std::string> order;
  windows.onCall = [&](const FakeWindows::Call& call) {
    order.push_back(call.what);
    writesAtCall.push_back(int(line->Writes().size()));
  };
  QElapsedTimer clock;
  clock.start();
  Ui().ToolButton16->click();
  qint64 pasteAt = -1;
  windows.onCall = [&](const FakeWindows::Call& call) {
    order.push_back(call.what);
    writesAtCall.push_back(int(line->Writes().size()));
    if (call.message == win::WM_PASTE) pasteAt = clock.elapsed();
  };
  ASSERT_TRUE(WaitFor([&] { return pasteAt >= 0; }));
  // The paste never comes before Timer1's 500 ms interval, counted from the click.
  EXPECT_GE(pasteAt, 500) << "never before Timer1's interval";
  // Start the loader, wait for its window, minimise it, put the path on the clipboard, find its
  // file box, press and paste into it, then read the text back.
  EXPECT_EQ(order, std::vector<std::string>({"WinExec", "WaitForStartedWindow", "CloseWindow",
                                             "SetClipboardText", "GetNextDlgTabItem",
                                             "SendMessageA", "SendMessageA", "GetWindowTextA"}));
  // The first recorded call saw no write and the last saw one: the command is written between the
  // loader's start and its hand-over.
  EXPECT_EQ(writesAtCall.front(), 0) << "the loader starts before the command";
  EXPECT_EQ(writesAtCall.back(), 1) << "the command is written before the hand-over";

  const win::HWND loader = windows.loaders.at(0);
  EXPECT_EQ(form->CompanionWnd, loader);
  EXPECT_TRUE(windows.minimised.count(loader));
  const auto& exec = windows.calls.front();
  EXPECT_EQ(exec.text, form->AppDir + "Jaq_par");
  EXPECT_EQ(exec.message, win::SW_SHOWMINIMIZED);
  const auto press = windows.Sent(win::WM_LBUTTONDOWN);
  ASSERT_EQ(press.size(), 1u);
  EXPECT_EQ(press[0].window, windows.FileBox(loader));
  EXPECT_EQ(press[0].wParam, win::MK_LBUTTON);
  // The press is at x 25 in the low word and y 30 in the high word: 25 | (30 << 16) is 1966105.
  EXPECT_EQ(press[0].lParam, 25 | (30 << 16));
  const auto paste = windows.Sent(win::WM_PASTE);
  EXPECT_EQ(paste[0].window, windows.FileBox(loader));
  EXPECT_EQ(paste[0].wParam, 0u);
  EXPECT_EQ(paste[0].lParam, 0);
  EXPECT_EQ(windows.clipboard, "/img/my flash.bin");
  EXPECT_EQ(windows.pasted[windows.FileBox(loader)], "/img/my flash.bin");
  EXPECT_FALSE(form->Timer1->isActive());
  // One tick per loader start.
  QThread::msleep(600);
  QCoreApplication::processEvents();
  EXPECT_EQ(windows.Sent(win::WM_PASTE).size(), 1u);
}

// The send delay is slept inside the click, so the click returns no sooner than 2000 ms, with the
// command written and Timer1 armed but no tick run yet.
TEST_F(WriteTest, LongDelayHandsOverOnlyAfterTheWait) {
  Ui().CheckBox3->setChecked(false);
  Ui().Spin1->setValue(2000);
  Ready(fkFlash, kPath);
  QElapsedTimer clock;
  clock.start();
  Ui().ToolButton16->click();
  const qint64 returnedAt = clock.elapsed();
  EXPECT_GE(returnedAt, 2000);
  EXPECT_EQ(Written(), kFlashUpdate);
  EXPECT_TRUE(windows.Sent(win::WM_PASTE).empty()) << "no tick during the wait";
  EXPECT_TRUE(form->Timer1->isActive());
  ASSERT_TRUE(WaitFor([&] { return !windows.Sent(win::WM_PASTE).empty(); }));
}

// Bytes fed from another thread during the 600 ms delay are not handled until it ends. They then
// arrive as one chunk, added to the echo line, and arm the watchdog, Timer2.
TEST_F(WriteTest, BytesDuringTheDelayArriveAsOneLaterChunk) {
  Ui().CheckBox3->setChecked(false);
  Ui().Spin1->setValue(600);
  Ready(fkFlash, kPath);
  std::thread receiver([&] {
    QThread::msleep(100);
    line->Feed("Memory ");
    QThread::msleep(200);
    line->Feed("Alocation");
  });
  Ui().ToolButton16->click();
  receiver.join();
  EXPECT_EQ(form->Log(0).Count(), 1) << "nothing handled during the wait";
  ASSERT_TRUE(WaitFor([&] { return line->Pending() == 0; }));
  EXPECT_EQ(Lines(0), QStringList({"Sending flash updating string...Memory Alocation"}));
  EXPECT_TRUE(form->Timer2->isActive());
}

// ---- the watchdog -------------------------------------------------------------

TEST_F(WriteTest, WatchdogExpiryAbandonsTheWrite) {
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  Ui().ToolButton16->click();
  ASSERT_TRUE(WaitFor([&] { return !form->Timer1->isActive(); }));
  Receive("Memory Alocation");
  EXPECT_EQ(form->Timer2->interval(), 30000);
  ExpireWatchdog();
  ASSERT_EQ(windows.Sent(win::WM_CLOSE).size(), 1u);
  EXPECT_EQ(windows.Sent(win::WM_CLOSE)[0].window, windows.loaders[0]);
  EXPECT_EQ(Lines(0).last(), kWatchdogLine);
  EXPECT_EQ(Colours(0).back(), kBlue);
  EXPECT_TRUE(Ui().ToolBar1->isEnabled());
  EXPECT_TRUE(WriteButtonsEnabled(true));
  EXPECT_FALSE(form->Timer2->isActive());
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_EQ(form->RxText, "Sending flash updating string...Memory Alocation") << "kept";
}

// No button is pressed, so the write takes ToolBar1 from its file's kind while page 1 is shown and
// keeps its toolbar.
TEST_F(WriteTest, WatchdogLineGoesToThePageShownWhenTheWriteBegan) {
  // The receiver starts a FLASH write while the Firmware page is shown.
  Ui().CheckBox3->setChecked(false);
  ChooseFile(fkFlash, kPath);
  ShowPage(1);
  Receive(kFreezeAck);
  EXPECT_FALSE(Ui().ToolBar1->isEnabled());
  EXPECT_TRUE(Ui().ToolBar2->isEnabled());
  Receive("Memory Alocation");
  ExpireWatchdog();
  // The watchdog line goes to page 1, the page shown, not to the FLASH page.
  EXPECT_EQ(Lines(1), QStringList({kWatchdogLine}));
  EXPECT_TRUE(Ui().ToolBar1->isEnabled());
}

// ---- a write that cannot start ----------------------------------------------------

TEST_F(WriteTest, FailedUpdateCommandFromAButtonIsShownAndTheWriteUndone) {
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  line->FailNext(comport::ScriptedLine::Call::Write, EIO);
  Ui().ToolButton16->click();
  EXPECT_EQ(errors, QStringList({QString("WriteFile function failed (win error code: %1)").arg(EIO)}));
  EXPECT_EQ(form->Log(0).Count(), 0);
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_TRUE(Ui().ToolBar1->isEnabled());
  EXPECT_TRUE(WriteButtonsEnabled(true));
  EXPECT_FALSE(form->Timer1->isActive()) << "no hand-over for a write that did not start";
  EXPECT_EQ(windows.Sent(win::WM_CLOSE).size(), 1u) << "its loader is closed";
  // The user can try again.
  Ui().ToolButton16->click();
  EXPECT_EQ(Written(), kFlashUpdate);
  EXPECT_EQ(form->WriterState, wsWriting);
}

// When the update command fails after the freeze acknowledgement, the freeze line stays, the state
// goes back to wsReady, nothing is handed over and later bytes are still logged.
TEST_F(WriteTest, FailedUpdateCommandFromTheReceiveHandlerIsShownAndTheWriteUndone) {
  Ui().CheckBox3->setChecked(false);
  ChooseFile(fkEeprom, kPath);
  line->FailNext(comport::ScriptedLine::Call::Write, EIO);
  Receive(kFreezeAck);
  EXPECT_EQ(errors, QStringList({QString("WriteFile function failed (win error code: %1)").arg(EIO)}));
  EXPECT_EQ(Lines(2), QStringList({"Receiver \"freeze\"..."}));
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_TRUE(Ui().ToolBar3->isEnabled());
  EXPECT_FALSE(form->Timer1->isActive());
  // The port goes on delivering.
  Receive("hello");
  EXPECT_EQ(Lines(2).last(), "hello");
}

// An erase from another page during a write is refused with a blue line on that page. The write's
// page, toolbar and file kind are left as they were.
TEST_F(WriteTest, EraseDuringAWriteIsRefusedOnThePageShown) {
  // The Firmware page's toolbar, with its erase button, stays usable.
  ASSERT_NO_FATAL_FAILURE(FlashWriteBegunOnFirmwarePage(kPath));
  Written();
  const auto linesBefore = Lines(0);
  Ui().ToolButton24->click();
  EXPECT_TRUE(Written().isEmpty()) << "no cleanup command in the middle of the download";
  EXPECT_EQ(Lines(1).last(), "A download is running: wait for its end before erasing the receiver...");
  EXPECT_EQ(form->Log(1).LineColor(form->Log(1).Count() - 1), kBlue);
  EXPECT_EQ(Lines(0), linesBefore);
  EXPECT_EQ(form->WriterState, wsWriting);
  EXPECT_EQ(form->ActiveToolBar, Ui().ToolBar1);
  EXPECT_EQ(form->FileKind, fkFlash);
  // The write's own end still gives the writing page its toolbar back.
  Receive("C04");
  EXPECT_TRUE(Ui().ToolBar1->isEnabled());
  EXPECT_EQ(form->WriterState, wsReady);
  // Once it ended, the erase goes.
  Ui().ToolButton24->click();
  EXPECT_EQ(Written(), kCleanup);
}

// A loader start result of 2 is shown as an error with that code. No window is then awaited,
// nothing is written, no loader window is kept and Timer1 is never armed.
TEST_F(WriteTest, LoaderThatCannotStartIsShownAndNothingIsSent) {
  Ui().CheckBox3->setChecked(false);
  Ready(fkFlash, kPath);
  windows.startResult = 2;
  Ui().ToolButton16->click();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0], "Cannot start " + form->AppDir + "Jaq_par (win error code: 2)");
  EXPECT_TRUE(Written().isEmpty());
  EXPECT_EQ(windows.Count("WaitForStartedWindow"), 0) << "no other window is taken for the loader";
  EXPECT_EQ(form->CompanionWnd, 0u);
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_TRUE(Ui().ToolBar1->isEnabled());
  EXPECT_FALSE(form->Timer1->isActive());
}

}  // namespace
