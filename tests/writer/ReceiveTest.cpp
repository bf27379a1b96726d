/*
 * Tests how the writer form handles chunks that arrive on the serial line. It covers a table of
 * every writer state against each kind of chunk, the routing and hex echo of received text, and
 * failed reads and writes. It also follows a FLASH write's progress text: "Memory Alocation"
 * starts Timer2, "Download started" turns it off and on again, and "C04" or "C24" ends the write.
 * The fixture's Receive, Lines, Colours and Written feed bytes in and read back the logs and what
 * was sent.
 */
#include <QTextBlock>
#include <QTextDocument>
#include <cerrno>

#include "ShownRows.h"
#include "WriteFixture.h"

namespace {

using ReceiveTest = WriteFixture;

// What one chunk does in each writer state, with "Always freeze" on and off.
// The log holds one line "before" when the chunk comes; no file is chosen.
TEST_F(ReceiveTest, StateTable) {
  // The trailing carriage return shows in the log as a space, so this chunk's expected text is
  // "hello ".
  const QByteArray other("hello\r");
  const QString s1 = "Sending command string 1...", s2 = "Sending command string 2...";
  // Each row gives a start state, a chunk and the "Always freeze" setting, then the expected log
  // lines and colours, the bytes sent back and the state afterwards. A start string clears the log
  // in every state. In wsReady and wsWriting the freeze reply and the code-generation message are
  // dropped.
  const struct {
    std::int32_t state;
    QByteArray chunk;
    bool alwaysFreeze;
    QStringList lines;
    std::vector<TColor> colours;
    QByteArray written;
    std::int32_t after;
  } cases[] = {
      {wsIdle, kStartString, true, {"Received start string...", s1, s2}, {kTeal, kNavy, kNavy},
       kFreezePair, wsIdle},
      {wsIdle, kStartString, false, {"Received start string...", kFreezeHint}, {kTeal, kTeal}, {},
       wsIdle},
      {wsIdle, kFreezeAck, true, {"before", "Receiver \"freeze\"...", kFrozenNoFile},
       {kRed, kTeal, kTeal}, {}, wsReady},
      {wsIdle, kFreezeAck, false, {"before", "Receiver \"freeze\"...", kFreezeHint},
       {kRed, kTeal, kTeal}, {}, wsIdle},
      {wsIdle, kCodeGeneration, true, {"before", "Receiver send code generation..."},
       {kRed, kTeal}, {}, wsIdle},
      {wsIdle, kCodeGeneration, false,
       {"before", "Receiver send code generation...", kFreezeHint}, {kRed, kTeal, kTeal}, {},
       wsIdle},
      {wsIdle, other, true, {"before", "hello "}, {kRed, kTeal}, {}, wsIdle},
      {wsIdle, other, false, {"before", "hello "}, {kRed, kTeal}, {}, wsIdle},
      {wsReady, kStartString, true, {"Received start string...", s1, s2}, {kTeal, kNavy, kNavy},
       kFreezePair, wsIdle},
      {wsReady, kStartString, false, {"Received start string...", kFreezeHint}, {kTeal, kTeal},
       {}, wsIdle},
      {wsReady, kFreezeAck, true, {"before"}, {kRed}, {}, wsReady},
      {wsReady, kFreezeAck, false, {"before"}, {kRed}, {}, wsReady},
      {wsReady, kCodeGeneration, true, {"before"}, {kRed}, {}, wsReady},
      {wsReady, kCodeGeneration, false, {"before"}, {kRed}, {}, wsReady},
      {wsReady, other, true, {"before", "hello "}, {kRed, kTeal}, {}, wsReady},
      {wsReady, other, false, {"before", "hello "}, {kRed, kTeal}, {}, wsReady},
      {wsWriting, kStartString, true, {"Received start string...", s1, s2},
       {kTeal, kNavy, kNavy}, kFreezePair, wsIdle},
      {wsWriting, kStartString, false, {"Received start string...", kFreezeHint},
       {kTeal, kTeal}, {}, wsIdle},
      {wsWriting, kFreezeAck, true, {"before"}, {kRed}, {}, wsWriting},
      {wsWriting, kFreezeAck, false, {"before"}, {kRed}, {}, wsWriting},
      {wsWriting, kCodeGeneration, true, {"before"}, {kRed}, {}, wsWriting},
      {wsWriting, kCodeGeneration, false, {"before"}, {kRed}, {}, wsWriting},
      {wsWriting, other, true, {"beforehello "}, {kTeal}, {}, wsWriting},
      {wsWriting, other, false, {"beforehello "}, {kTeal}, {}, wsWriting},
  };
  // Each case resets the log to one red "before" line, empties RxText and sets the state, so no
  // case depends on the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " chunk "
                                    << c.chunk.toHex(' ').toStdString() << " always freeze "
                                    << c.alwaysFreeze);
    form->Log(0).Clear();
    form->Log(0).Add("before", kRed);
    form->RxText.clear();
    form->WriterState = c.state;
    Ui().CheckBox5->setChecked(c.alwaysFreeze);
    Receive(c.chunk);
    EXPECT_EQ(Lines(0), c.lines);
    EXPECT_EQ(Colours(0), c.colours);
    EXPECT_EQ(Written(), c.written);
    EXPECT_EQ(form->WriterState, c.after);
    // RxText holds text only when the state stays wsWriting and a plain chunk came. It then holds
    // the whole echo line that the chunk continued.
    EXPECT_EQ(form->RxText, c.after == wsWriting && c.chunk == other ? "beforehello " : "");
  }
  // None of the 24 cases may raise a message box or a port error.
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(errors.isEmpty());
}

TEST_F(ReceiveTest, FullCommunicationShowsThePatternsBytes) {
  // CheckBox1 is "Show full comunication". Each chunk is then logged with its byte count and hex,
  // and the start string's bytes are bracketed after its message.
  Ui().CheckBox1->setChecked(true);
  Receive(kStartString);
  // The unprintable 0x01 is shown as a dot in the expected line.
  Receive(QByteArray("\x01x", 2));
  EXPECT_EQ(Lines(0).mid(0, 1), QStringList({"Received start string...[AT. (3 bytes: 41 54 0D )]"}));
  EXPECT_EQ(Lines(0).last(), ".x (2 bytes: 01 78 )");
}

TEST_F(ReceiveTest, ReceivedTextGoesToTheFilesPage) {
  // With a firmware file chosen, received text goes to page 1's log even though page 0 is shown.
  ChooseFile(fkFirmware, "/img/fw.bin");
  ShowPage(0);
  Receive("text");
  EXPECT_EQ(Lines(1), QStringList({"text"}));
  EXPECT_EQ(form->Log(0).Count(), 0);
}

TEST_F(ReceiveTest, FreezePairIsWrittenAsTwoWritesInOrder) {
  Receive(kStartString);
  // The two freeze strings must reach the port as separate writes, first string first.
  const auto writes = line->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], QByteArray(kFreezeString1));
  EXPECT_EQ(writes[1], QByteArray(kFreezeString2));
}

TEST_F(ReceiveTest, FailedReadIsShownAndChangesNothing) {
  form->Log(0).Add("before");
  // Only the next read fails. The expected message carries the errno value as its code.
  line->FailNext(comport::ScriptedLine::Call::Read, EIO);
  line->Feed(kStartString);
  ASSERT_TRUE(WaitFor([&] { return !errors.isEmpty(); }));
  EXPECT_EQ(errors, QStringList({QString("ReadFile function failed (win error code: %1)").arg(EIO)}));
  EXPECT_EQ(Lines(0), QStringList({"before"}));
  // The bytes stay in the port and come with the next chunk.
  Receive("x");
  EXPECT_EQ(Lines(0), QStringList({"before", "AT x"}));
}

TEST_F(ReceiveTest, FailedFreezeReplyKeepsWhatWasDoneBeforeIt) {
  form->EnableWriteButtons();
  form->Log(0).Add("before");
  // Failing the first write stops the freeze pair after the start string was logged and the state
  // was reset.
  line->FailNext(comport::ScriptedLine::Call::Write, EIO);
  line->Feed(kStartString);
  ASSERT_TRUE(WaitFor([&] { return !errors.isEmpty(); }));
  EXPECT_EQ(errors.value(0), QString("WriteFile function failed (win error code: %1)").arg(EIO));
  EXPECT_EQ(form->WriterState, wsIdle);
  EXPECT_EQ(Lines(0), QStringList({"Received start string..."}));
  EXPECT_TRUE(Written().isEmpty());  // the second string is not sent either
}

// ---- progress text during a write -------------------------------------------

class ProgressTest : public WriteFixture {
 protected:
  // A FLASH write whose update command has just been sent.
  void StartFlashWrite(bool fullCommunication) {
    // CheckBox3 ("Confirm data loading") is turned off so that clicking ToolButton16 starts the
    // write at once.
    Ui().CheckBox1->setChecked(fullCommunication);
    Ui().CheckBox3->setChecked(false);
    Ready(fkFlash, "/img/flash.bin");
    // Counting the pastes first lets the wait below look only for the paste this click causes.
    const std::size_t pastes = windows.Sent(win::WM_PASTE).size();
    Ui().ToolButton16->click();
    ASSERT_EQ(form->WriterState, wsWriting);
    ASSERT_TRUE(WaitFor([&] { return windows.Sent(win::WM_PASTE).size() > pastes; }));
    // Draining the sent bytes leaves later Written() checks with only what follows the update
    // command.
    Written();
  }
  bool LoaderClosed() { return !windows.Sent(win::WM_CLOSE).empty(); }
};

// In line mode the reply continues the echo line. A keyword split over two chunks is still found,
// and a line feed starts a new search line.
TEST_F(ProgressTest, LineModeContinuesTheEchoLineAndFindsSplitKeywords) {
  StartFlashWrite(false);
  Receive("Memory Alo");
  EXPECT_EQ(Lines(0), QStringList({"Sending flash updating string...Memory Alo"}));
  EXPECT_EQ(Colours(0), std::vector<TColor>({kTeal}));
  EXPECT_FALSE(form->Timer2->isActive());
  Receive("cation\r\n");
  EXPECT_TRUE(form->Timer2->isActive());
  // The watchdog runs for 30000 ms.
  EXPECT_EQ(form->Timer2->interval(), 30000);
  // The carriage return became a space. The line feed ended the line and opened an empty one.
  EXPECT_EQ(Lines(0), QStringList({"Sending flash updating string...Memory Alocation ", ""}));
  EXPECT_EQ(form->RxText, "Sending flash updating string...Memory Alocation \n");
  Receive("Download ");
  EXPECT_TRUE(form->Timer2->isActive()) << "the keyword before the line feed is no longer searched";
  Receive("started");
  EXPECT_FALSE(form->Timer2->isActive());
  // RxText was cut at the line feed, so only this line's text is searched.
  EXPECT_EQ(form->RxText, "Download started");
  EXPECT_EQ(Lines(0).last(), "Download started");
  EXPECT_EQ(form->WriterState, wsWriting);
}

// While a line holds both keywords, each further chunk on it restarts Timer2. Once a line feed
// passes, chunks no longer restart it.
TEST_F(ProgressTest, LineModeBothKeywordsOnOneLineRestartTheWatchdogUntilTheLineEnds) {
  StartFlashWrite(false);
  Receive("Memory Alocation Download started");
  ASSERT_TRUE(form->Timer2->isActive());
  // The sleep lets a restart show up as a larger remaining time.
  QThread::msleep(200);
  const int before = form->Timer2->remainingTime();
  Receive(".");
  EXPECT_TRUE(form->Timer2->isActive());
  EXPECT_GT(form->Timer2->remainingTime(), before) << "restarted";
  Receive("\nnext line");
  EXPECT_EQ(Lines(0).last(), "next line");
  QThread::msleep(200);
  const int later = form->Timer2->remainingTime();
  Receive(" more");
  EXPECT_EQ(form->RxText, "next line more");
  EXPECT_TRUE(form->Timer2->isActive());
  // The new line holds no keyword, so the timer keeps counting down.
  EXPECT_LE(form->Timer2->remainingTime(), later) << "keeps running, not restarted";
}

// With full communication, every chunk gets its own log line and RxText gathers all chunks across
// line feeds. Once both keywords are present, each chunk restarts Timer2.
TEST_F(ProgressTest, FullCommunicationGathersEveryChunkAndRestartsAfterBothKeywords) {
  StartFlashWrite(true);
  Receive("Memory Alocation\r\n");
  EXPECT_TRUE(form->Timer2->isActive());
  QThread::msleep(200);
  const int running = form->Timer2->remainingTime();
  Receive("Downl");
  // A chunk that completes no keyword leaves the running timer alone.
  EXPECT_LE(form->Timer2->remainingTime(), running) << "runs from the chunk that switched it on";
  Receive("oad started\r\n");
  EXPECT_TRUE(form->Timer2->isActive()) << "switched off and on again";
  EXPECT_EQ(form->RxText, "Memory Alocation \nDownload started \n");
  QThread::msleep(200);
  const int before = form->Timer2->remainingTime();
  Receive("x");
  EXPECT_GT(form->Timer2->remainingTime(), before);
  // The first line is the echo of the update command. Each chunk follows with its carriage return
  // and line feed shown as dots.
  EXPECT_EQ(Lines(0), QStringList({"Sending flash updating string...[.C042,5. (8 bytes: 02 43 30 34 32 2C 35 03 )]",
                                   "Memory Alocation.. (18 bytes: 4D 65 6D 6F 72 79 20 41 6C 6F 63 61 74 69 6F 6E 0D 0A )",
                                   "Downl (5 bytes: 44 6F 77 6E 6C )",
                                   "oad started.. (13 bytes: 6F 61 64 20 73 74 61 72 74 65 64 0D 0A )",
                                   "x (1 bytes: 78 )"}));
}

// Each case ends a write with C04 or C24. The state goes to wsReady, Timer2 stops, the newest
// loader window gets one WM_CLOSE, the toolbar and write buttons come back, and kWriteDone is
// logged in blue. kDelayHint comes before it when "Failed to write" is still in the searched text:
// on the same line in line mode, or anywhere before in full mode.
TEST_F(ProgressTest, EndOfWrite) {
  const struct {
    bool full;
    std::vector<QByteArray> chunks;
    bool hint;
  } cases[] = {
      {false, {"Download ok C04"}, false},
      {false, {"Failed to write", " C24"}, true},  // same line
      {true, {"Failed to write\r\n", "C0", "4"}, true},
      {true, {"C2", "4"}, false},
      {false, {"Failed to write\n", "C04"}, false},  // the hint's line has passed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "full " << c.full << " first " << c.chunks[0].toStdString());
    StartFlashWrite(c.full);
    // Clearing the log makes the tail below hold only this case's lines.
    form->Log(0).Clear();
    Receive("Memory Alocation");
    ASSERT_TRUE(form->Timer2->isActive());
    const int closesBefore = int(windows.Sent(win::WM_CLOSE).size());
    for (const QByteArray& chunk : c.chunks) Receive(chunk);
    EXPECT_EQ(form->WriterState, wsReady);
    EXPECT_FALSE(form->Timer2->isActive());
    ASSERT_EQ(int(windows.Sent(win::WM_CLOSE).size()), closesBefore + 1);
    EXPECT_EQ(windows.Sent(win::WM_CLOSE).back().window, windows.loaders.back());
    EXPECT_TRUE(Ui().ToolBar1->isEnabled());
    EXPECT_TRUE(WriteButtonsEnabled(true));
    // The tail is the last two lines when a hint is expected, otherwise the last one.
    QStringList tail = Lines(0).mid(Lines(0).size() - (c.hint ? 2 : 1));
    QStringList expected;
    if (c.hint) expected << kDelayHint;
    expected << kWriteDone;
    EXPECT_EQ(tail, expected);
    const auto colours = Colours(0);
    EXPECT_EQ(colours.back(), kBlue);
    if (c.hint) {
      EXPECT_EQ(colours[colours.size() - 2], kBlue);
    }
  }
}

TEST_F(ProgressTest, AfterTheEndTextIsPlainAndASecondC04DoesNothing) {
  StartFlashWrite(false);
  Receive("C04");
  ASSERT_EQ(form->WriterState, wsReady);
  const int lines = form->Log(0).Count();
  Receive("C04");
  // After the end, a second C04 is only a plain log line, and the loader is closed only once.
  EXPECT_EQ(form->Log(0).Count(), lines + 1);
  EXPECT_EQ(Lines(0).last(), "C04");
  EXPECT_EQ(windows.Sent(win::WM_CLOSE).size(), 1u);
}

TEST_F(ProgressTest, KeywordsAreCaseSensitive) {
  StartFlashWrite(true);
  // Changing the case of any keyword keeps it from matching, so nothing starts or ends.
  for (const char* text : {"memory alocation", "MEMORY ALOCATION", "c04", "c24"}) Receive(text);
  EXPECT_FALSE(form->Timer2->isActive());
  EXPECT_EQ(form->WriterState, wsWriting);
}

TEST_F(ProgressTest, CodeGenerationMessageAloneDoesNotEndTheWriteOneMoreByteDoes) {
  StartFlashWrite(false);
  const QStringList before = Lines(0);
  // Alone, the code-generation message is dropped during a write, as in the state table.
  Receive(kCodeGeneration);
  EXPECT_EQ(form->WriterState, wsWriting);
  EXPECT_EQ(Lines(0), before) << "dropped";
  // With one more byte, the chunk is handled as text, and the write ends.
  Receive(kCodeGeneration + "0");
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_EQ(Lines(0).last(), kWriteDone);
}

TEST_F(ProgressTest, StartStringDuringAWriteStopsItsTimersAndFreesItsToolbarOnly) {
  StartFlashWrite(false);
  Receive("Memory Alocation");
  // A start string during a write resets to idle and sends the freeze pair. It stops both timers
  // but sends no WM_CLOSE.
  Receive(kStartString);
  EXPECT_EQ(form->WriterState, wsIdle);
  EXPECT_FALSE(form->Timer2->isActive());
  EXPECT_FALSE(form->Timer3->isActive());
  EXPECT_TRUE(Ui().ToolBar1->isEnabled()) << "nothing is left to free it";
  EXPECT_TRUE(windows.Sent(win::WM_CLOSE).empty());
  EXPECT_EQ(Written(), kFreezePair);
  EXPECT_EQ(Lines(0), QStringList({"Received start string...", "Sending command string 1...",
                                   "Sending command string 2..."}));
}

// A progress line that only carriage returns redraw grows without end; its
// text is still searched whole, and a keyword split over its last chunks is
// found.
TEST_F(ProgressTest, LineModeLongCarriageReturnLineFindsKeywordsSplitAtItsEnd) {
  StartFlashWrite(false);
  QString expected = "Sending flash updating string...";
  // Tracks the expected line text: each chunk is appended with carriage returns turned into
  // spaces.
  auto receive = [&](const QByteArray& bytes) {
    Receive(bytes);
    expected += QString::fromLatin1(bytes).replace('\r', ' ');
  };
  receive("Memory Alocation");
  ASSERT_TRUE(form->Timer2->isActive());
  // 300 redraws lengthen the line but never end it.
  for (int i = 1; i <= 300; ++i) receive("\rWriting block " + QByteArray::number(i) + " of 300");
  EXPECT_TRUE(form->Timer2->isActive());
  receive("\rDownload sta");
  EXPECT_TRUE(form->Timer2->isActive());
  receive("rted");
  EXPECT_TRUE(form->Timer2->isActive()) << "both keywords on the line: off and on again";
  // Everything stays on one log line, and RxText matches it.
  EXPECT_EQ(Lines(0), QStringList({expected}));
  EXPECT_EQ(form->RxText, expected);
  receive("\rC2");
  EXPECT_EQ(form->WriterState, wsWriting);
  receive("4");
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_EQ(Lines(0), QStringList({expected, kWriteDone}));
  EXPECT_EQ(Colours(0), std::vector<TColor>({kTeal, kBlue}));
  // The wait lasts until the view has caught up. The long line then shows split into rows of
  // TPageLog::kRowLength, followed by the end line.
  ASSERT_TRUE(WaitFor([&] { return form->Log(0).ViewCurrent(); }));
  // The long line in rows, then the end line.
  EXPECT_EQ(Ui().RichEdit1->document()->toPlainText(), (ShownRows(expected) << kWriteDone).join('\n'));
}

TEST_F(ProgressTest, FullCommunicationLongWriteFindsAKeywordSplitOverTheLastChunks) {
  StartFlashWrite(true);
  QString expected;
  for (int i = 1; i <= 300; ++i) {
    // Each block line ends in a carriage return and line feed, which RxText keeps as a space and a
    // line feed.
    Receive("Block " + QByteArray::number(i) + " written\r\n");
    expected += "Block " + QString::number(i) + " written \n";
  }
  Receive("Memory Aloc");
  EXPECT_FALSE(form->Timer2->isActive());
  Receive("ation C");
  // "Memory Alocation" is complete only with this chunk, so Timer2 starts here.
  EXPECT_TRUE(form->Timer2->isActive());
  Receive("0");
  EXPECT_EQ(form->WriterState, wsWriting);
  Receive("4");
  EXPECT_EQ(form->WriterState, wsReady);
  EXPECT_EQ(form->RxText, expected + "Memory Alocation C04");
  // The log holds one echo line, 300 block lines, one line for each of the four keyword chunks,
  // and the end line.
  EXPECT_EQ(Lines(0).size(), 1 + 300 + 4 + 1);
  EXPECT_EQ(Lines(0).last(), kWriteDone);
}

// What a write's text held is not carried into the next write, nor past a
// change of RxText between chunks.
TEST_F(ProgressTest, KeywordsOfAFormerTextDoNotCount) {
  // In both modes the text of a finished write is not searched in the next one.
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "full communication" : "line mode");
    StartFlashWrite(full);
    Receive("Memory Alocation C04");
    ASSERT_EQ(form->WriterState, wsReady);
    StartFlashWrite(full);
    Receive("x");
    EXPECT_EQ(form->WriterState, wsWriting) << "a new write";
    EXPECT_FALSE(form->Timer2->isActive());
    // C24 ends the second write, so the next StartFlashWrite begins from wsReady.
    Receive("C24");
  }
  StartFlashWrite(true);
  Receive("C");
  // Replacing RxText between chunks drops the earlier "C". The search then runs on the new text
  // plus "4".
  form->RxText = "set meanwhile C0";
  Receive("4");
  EXPECT_EQ(form->WriterState, wsReady);
}

}  // namespace
