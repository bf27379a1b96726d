// The listener and the LPT port on the real window, through the scripted
// driver: the mode order per cycle, the signal, the start and stop buttons,
// port changes, the saved port at show time, and the tear-down.
#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "DlgTabSearch.h"
#include "SystemBackends.h"
#include "LoaderFixture.h"
#include "UiQueue.h"
#include "WinThread.h"

using namespace par1284;

namespace {

// Exact lines compared against the memo's text; while a listener idles in its signal wait,
// kWaiting is the last line, as several tests check through Log().back().
const QString kWaiting = QStringLiteral("Waiting for IRD signal");
const QString kPortOpen = QStringLiteral("Port Open Successfully");

// Adds helpers that drive one listener cycle through the scripted driver: hold the signal read,
// release it with a chosen status, and tell which of the two thread buttons is offered.
class ListenerTest : public LoaderWindowTest {
 protected:
  // Shows the window with the saved port 1 and waits for the first signal wait.
  void StartListening() {
    // The read is held before Start so the listener's first signal read stays pending; the assert
    // ends the test at once if no wait appears.
    InstallDriver();
    script->Hold(Code::ReadBlock);
    Start();
    ASSERT_TRUE(WaitingForSignal());
  }
  // Completes the signal read with `status`.
  void Signal(std::uint16_t status = kStatusOk) {
    // The length 1024 matches the signal read's length checked in the first test; the status
    // chooses the branch the listener takes, a plain wake-up by default or kStatusShortRead in the
    // download test.
    ASSERT_TRUE(script->Release(Code::ReadBlock, Reply{0, status, 1024}));
  }
  // A download of a file of `size` bytes whose first block write is held.
  void DownloadHeldAtItsFirstBlock(std::size_t size) {
    // Order matters: the file is pasted while the listener waits, and the write is held before the
    // signal is released, so the download stops on its first block and WaitHeld confirms it got
    // there.
    StartListening();
    PasteIntoFileBox(MakeFile("first.bin", size));
    script->Hold(Code::WriteBlock);
    Signal();
    ASSERT_TRUE(script->WaitHeld(Code::WriteBlock));
  }
  // A button counts as offered only when it is both visible and enabled, since the two properties
  // are set apart.
  bool FineThreadShown() const { return form->KillButton->isVisible() && form->KillButton->isEnabled(); }
  bool AvviaThreadShown() const {
    return form->StartButton->isVisible() && form->StartButton->isEnabled();
  }
};

TEST_F(ListenerTest, EachCycleSetsBothModesBeforeItsSignalWait) {
  StartListening();
  // With the default FirstMode 0 and FinalMode 2, the first cycle records exactly that pair before
  // it waits.
  EXPECT_EQ(Modes(), (std::vector<int>{0, 2}));
  const auto reads = script->Requests(Code::ReadBlock);
  ASSERT_EQ(reads.size(), 1u);
  // The signal read is issued overlapped with a 1024-byte buffer; the stop tests expect it to be
  // cancelled, counted by CancelledCount.
  EXPECT_TRUE(reads[0].overlapped);
  EXPECT_EQ(reads[0].length, 1024u);
  EXPECT_EQ(Log(), (QStringList{kPortOpen, kWaiting}));
  EXPECT_TRUE(FineThreadShown());
  EXPECT_FALSE(form->StartButton->isVisible());
  EXPECT_EQ(form->StatusPanel(1)->text(), "Compatible") << "the mode shown when the port opened";
  // One step nicer than the program, unless that already is the nicest.
  errno = 0;
  // errno is cleared first because getpriority may rightly return -1. Worked: at nice 0 the
  // listener runs below normal; at nice 19 there is no lower step, so it stays normal.
  const bool nicest = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())) >= 19;
  EXPECT_EQ(win::GetThreadPriority(form->ThreadId),
            nicest ? win::THREAD_PRIORITY_NORMAL : win::THREAD_PRIORITY_BELOW_NORMAL);

  // No file open: the download's error line, its mode reset, and a new wait.
  Signal();
  ASSERT_TRUE(WaitingForSignal());
  ASSERT_TRUE(LogEndsWith("Error!!! Download Started without opening file!!"));
  // Read as 0,2 for the first cycle, 2 for the wake-up's final mode, 0,2 for the download's reset
  // and 0,2 for the next cycle's pair.
  EXPECT_EQ(Modes(), (std::vector<int>{0, 2, 2, 0, 2, 0, 2}));
  EXPECT_TRUE(script->Requests(Code::WriteBlock).empty());
}

TEST_F(ListenerTest, CompattaTurnsTheModeOrderAtTheNextCycle) {
  StartListening();
  // The swap changes only the stored pair; the wait already under way set 0,2, so the new order
  // shows from the next cycle, and ClearRecord lets Modes start at the signal.
  form->BitBtn1Click();
  EXPECT_EQ(form->FirstMode, 2);
  EXPECT_EQ(form->FinalMode, 0);
  script->ClearRecord();
  Signal();
  ASSERT_TRUE(WaitingForSignal());
  // The wake-up's final mode, the download's reset and the next cycle's pair.
  EXPECT_EQ(Modes(), (std::vector<int>{0, 2, 0, 2, 0}));
  form->BitBtn2Click();
  EXPECT_EQ(form->FirstMode, 0);
  EXPECT_EQ(form->FinalMode, 2);
}

TEST_F(ListenerTest, SignalWithStatusSixDownloadsTheOpenFile) {
  StartListening();
  const QString path = MakeFile("flash.bin", 100000);
  PasteIntoFileBox(path);
  ASSERT_NE(form->FileHandle, win::INVALID_HANDLE_VALUE);
  Signal(kStatusShortRead);
  ASSERT_TRUE(WaitingForSignal());
  ASSERT_TRUE(WaitUntil([&] { return Log() == QStringList{kWaiting}; }));
  // Worked: with the 65531-byte blocks the other tests use, 100000 bytes take two writes, 65531
  // and then 34469.
  EXPECT_EQ(script->Requests(Code::WriteBlock).size(), 2u);
  // Recorded at the head of the recent files.
  EXPECT_EQ(QString::fromStdString(LoaderSettings().ReadString("File History", "1", "")), path);
  EXPECT_EQ(form->ComboBoxFName->itemText(0), path);
  EXPECT_EQ(form->ComboBoxFName->currentText(), path);
}

TEST_F(ListenerTest, FailedSignalWaitBeginsTheNextCycle) {
  StartListening();
  // A nonzero first field is a failed request; the cycle starts over with only a new mode pair and
  // no new log line.
  ASSERT_TRUE(script->Release(Code::ReadBlock, Reply{ERROR_GEN_FAILURE}));
  ASSERT_TRUE(WaitingForSignal());
  EXPECT_EQ(Modes(), (std::vector<int>{0, 2, 0, 2}));
  EXPECT_EQ(Log(), (QStringList{kPortOpen, kWaiting}));
}

TEST_F(ListenerTest, FineThreadStopsTheListenerAndAvviaThreadStartsANewOne) {
  StartListening();
  form->KillButton->click();
  EXPECT_FALSE(form->ListenerRuns());
  EXPECT_FALSE(form->ThreadRunning);
  // Exactly one cancel: the held signal read is ended rather than left pending when the listener
  // stops.
  EXPECT_EQ(script->CancelledCount(), 1) << "the signal wait was not ended";
  EXPECT_TRUE(AvviaThreadShown());
  EXPECT_FALSE(form->KillButton->isVisible());
  // The first tab stop stays the file box after the buttons swap, as the hand-over needs.
  EXPECT_EQ(win::FirstDlgTabItem(form.get()), form->ComboBoxFName);

  script->ClearRecord();
  form->StartButton->click();
  // ClearRecord clears the driver's record but not the log; the restart adds a wait line and no
  // port line, since the port stays open across the stop.
  EXPECT_EQ(Log(), (QStringList{kPortOpen, kWaiting, kWaiting}));
  EXPECT_TRUE(FineThreadShown());
  EXPECT_FALSE(form->StartButton->isVisible());
  EXPECT_EQ(win::FirstDlgTabItem(form.get()), form->ComboBoxFName);
  ASSERT_TRUE(WaitingForSignal());
  EXPECT_EQ(Modes(), (std::vector<int>{0, 2}));
}

TEST_F(ListenerTest, ListenerThatCannotBeCreatedIsALogLine) {
  StartListening();
  form->KillButton->click();
  // The hook makes the next thread creation fail; it is reset right after so later starts in the
  // test run are not refused.
  win::SetThreadCreateHook([] { return false; });
  form->StartButton->click();
  win::SetThreadCreateHook(nullptr);
  ASSERT_GE(Log().size(), 2);
  // The critical line comes last, right after a wait line, and the window is left stopped with
  // Avvia Thread offered again.
  EXPECT_EQ(Log()[Log().size() - 2], kWaiting);
  EXPECT_TRUE(Log().back().startsWith("CRITICAL ERROR!! - Cannot start listener thread"))
      << Log().back().toStdString();
  EXPECT_FALSE(form->ThreadRunning);
  EXPECT_FALSE(form->ListenerRuns());
  EXPECT_TRUE(AvviaThreadShown());
}

// A stop in the middle of a download: the cut's block goes out before the
// port does anything else, and nothing more of the download follows.
struct StopCase {
  const char* name;
  std::function<void(TMainForm&)> stop;
  bool restarts;
  // Lets gtest print a case by its name instead of dumping the struct's bytes.
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class ListenerStop : public ListenerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ListenerStop, MarksTheCutFirstAndSendsNoFurtherBlockOrLine) {
  const StopCase& c = GetParam();
  // Worked: 4 * 65531 bytes are four full blocks, so a stop after the first leaves three unsent,
  // and exactly two writes are expected: the first block and the cut's marker.
  ASSERT_NO_FATAL_FAILURE(DownloadHeldAtItsFirstBlock(4 * 65531));
  ASSERT_TRUE(WaitUntil([&] { return Log().contains("Starting Download!"); }));
  // Progress and request count are taken before the stop so anything the stop adds can be told
  // apart.
  const int position = form->ProgressBar->value();
  const auto before = script->Requests().size();
  // The hold is lifted before the stop so the cut's write is not held as the first block was.
  script->Hold(Code::WriteBlock, false);
  c.stop(*form);
  // The log is taken right after the stop; the two event passes let queued updates from the
  // listener arrive, and the log must still be unchanged.
  const QStringList log = Log();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  const auto requests = script->Requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_TRUE(IsCutMarker(requests[before])) << "the port did something before the cut was marked";
  EXPECT_EQ(script->Requests(Code::WriteBlock).size(), 2u) << "a block after the stop";
  EXPECT_EQ(Log(), log);
  // A restart ends on the new listener's wait line; a plain stop leaves the download's start line
  // as the last one.
  EXPECT_EQ(Log().back(), c.restarts ? kWaiting : QStringLiteral("Starting Download!"));
  EXPECT_EQ(form->ProgressBar->value(), position);
  if (c.restarts) {
    // The new listener's first requests follow the mark.
    ASSERT_TRUE(WaitingForSignal(1));
    // The request right after the marker is a mode set from the new listener's first cycle, so
    // nothing of the old download slipped in between.
    EXPECT_EQ(script->Requests()[before + 1].code, Code::SetMode);
  } else {
    // Exactly one request after the snapshot: the marker and nothing more.
    EXPECT_EQ(script->Requests().size(), before + 1) << "a request after the stop";
  }
}

// The name lambda makes each case's test name end in its StopCase name.
INSTANTIATE_TEST_SUITE_P(
    Stops, ListenerStop,
    ::testing::Values(StopCase{"FineThread", [](TMainForm& f) { f.KillButton->click(); }, false},
                      StopCase{"FineThreadThenAvviaThread",
                               [](TMainForm& f) {
                                 f.KillButton->click();
                                 f.StartButton->click();
                               },
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListenerTest, WindowClosedDuringADownloadMarksTheCutBeforeThePortCloses) {
  ASSERT_NO_FATAL_FAILURE(DownloadHeldAtItsFirstBlock(4 * 65531));
  const auto before = script->Requests().size();
  script->Hold(Code::WriteBlock, false);
  form.reset();
  std::vector<Code> after;
  for (const auto& r : script->Requests()) after.push_back(r.code);
  // The cast turns the size into the iterator's signed difference type for the arithmetic.
  after.erase(after.begin(), after.begin() + static_cast<long>(before));
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(IsCutMarker(script->Requests()[before]));
  // After the held first block, destruction sends only the marker, then the release and close of
  // the port.
  EXPECT_EQ(after, (std::vector<Code>{Code::WriteBlock, Code::ReleasePort, Code::CloseLptPort}));
}

TEST_F(ListenerTest, FileBoxChangeDuringADownloadStopsItBeforeItReadsAnotherFile) {
  ASSERT_NO_FATAL_FAILURE(DownloadHeldAtItsFirstBlock(3 * 65531));
  const QString second = MakeFile("second.bin", 3 * 65531);
  // The second file is pasted while the first download is held, so the listener finds a different
  // open file when its write returns.
  PasteIntoFileBox(second);
  ASSERT_NE(form->FileHandle, win::INVALID_HANDLE_VALUE);
  script->Hold(Code::WriteBlock, false);
  ASSERT_TRUE(script->Release(Code::WriteBlock));
  ASSERT_TRUE(WaitingForSignal(1));
  ASSERT_TRUE(LogEndsWith("Error!!! Input file changed during download!!"));
  // The first block, then the cut's block before the mode reset.
  const auto writes = script->Requests(Code::WriteBlock);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(IsCutMarker(writes[1]));
  const auto requests = script->Requests();
  // The mode set after the marker shows the cut is sent before the download's mode reset.
  const auto marker = std::find_if(requests.begin(), requests.end(), IsCutMarker);
  ASSERT_NE(marker + 1, requests.end());
  EXPECT_EQ((marker + 1)->code, Code::SetMode);
  EXPECT_EQ(form->windowTitle(), "Comunicazione parallela " + second);

  // The next signal sends the new file whole, and marks nothing.
  script->ClearRecord();
  Signal();
  ASSERT_TRUE(WaitingForSignal());
  ASSERT_TRUE(WaitUntil([&] { return Log() == QStringList{kWaiting}; }));
  // Worked: 3 * 65531 bytes give three full-block writes and no marker, so the new file goes out
  // whole.
  EXPECT_EQ(script->Requests(Code::WriteBlock).size(), 3u);
}

TEST_F(ListenerTest, StoreFailureDuringTheHistoryUpdateIsLoggedAndTheDownloadGoesOn) {
  StartListening();
  PasteIntoFileBox(MakeFile("flash.bin", 1000));
  // Another program keeps the store locked for the whole download.
  reg::TRegistry other;
  // The update object on another registry keeps the store locked until it is reset after the wait,
  // so the whole download runs under the lock.
  auto locked = std::make_unique<reg::TRegUpdate>(other);
  Signal();
  ASSERT_TRUE(WaitingForSignal());
  locked.reset();
  ASSERT_TRUE(WaitUntil([&] { return Log() == QStringList{kWaiting}; }));
  // 1000 bytes fit in one block, so one write shows the download went on despite the failed
  // history write.
  EXPECT_EQ(script->Requests(Code::WriteBlock).size(), 1u);
  // With "?" as the default, an empty result is not the default coming back; the list stays empty
  // to match the store.
  EXPECT_EQ(LoaderSettings().ReadString("File History", "1", "?"), "");
  EXPECT_EQ(form->ComboBoxFName->count(), 0) << "the list shows what the store does not hold";
}

// "Fine Thread" pressed while the recent files shift: the slots hold all of
// the shift or none of it, and the drop-down list shows what they hold.
TEST_F(ListenerTest, StopDuringTheHistoryShiftKeepsTheSlotsWholeAndTheListInStep) {
  const std::vector<std::string> before{"a", "b", "c", "d", "e"};
  {
    // The braces end the settings object before the window reads the store, seeded with five slots
    // a to e.
    auto settings = LoaderSettings();
    for (std::size_t i = 0; i < before.size(); ++i)
      settings.WriteString("File History", std::to_string(i + 1), before[i]);
  }
  StartListening();
  const QString file = MakeFile("x.bin", 1000);
  PasteIntoFileBox(file);
  // pressed guards a single click: exchange returns false only on the first write of slot "2".
  std::atomic<bool> pressed{false}, clicking{false};
  // The click goes to the UI thread through a queue whose lock the thread
  // sanitizer sees (it cannot see Qt's).
  win::UiQueue ui;
  // The destructor clears the hook even when an assert returns early, since the hook captures
  // locals by reference.
  const struct ResetHook {
    ~ResetHook() { reg::SetWriteHook(nullptr); }
  } resetHook;
  // The hook runs on the thread writing the store; at slot "2", midway through the shift, it posts
  // the click, waits up to 20000 ms for it to begin, then 50 ms more so the stop overlaps the rest
  // of the shift.
  reg::SetWriteHook([&](const reg::TRegWrite& w) {
    if (w.Name != "2" || pressed.exchange(true)) return;
    ui.Post([&] {
      clicking = true;
      form->KillButton->click();
    });
    // The stop's first step follows the click at once; the shift goes on
    // after it.
    for (int i = 0; i < 20000 && !clicking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  Signal();
  // Both are needed: the click happened and the listener has ended.
  ASSERT_TRUE(WaitUntil([&] { return pressed && !form->ListenerRuns(); }));
  reg::SetWriteHook(nullptr);
  QCoreApplication::processEvents();

  std::vector<std::string> held;
  QStringList stored;
  for (int n = 1; n <= 5; ++n) {
    held.push_back(LoaderSettings().ReadString("File History", std::to_string(n), "?"));
    if (!held.back().empty()) stored << QString::fromStdString(held.back());
  }
  // Worked: a full shift puts the new file in slot 1, a to d in slots 2 to 5, and drops e.
  const std::vector<std::string> all{file.toStdString(), "a", "b", "c", "d"};
  EXPECT_TRUE(held == before || held == all) << stored.join(", ").toStdString();
  QStringList list;
  // The list must hold the non-empty slots in slot order, whichever outcome the store kept.
  for (int i = 0; i < form->ComboBoxFName->count(); ++i) list << form->ComboBoxFName->itemText(i);
  EXPECT_EQ(list, stored);
}

// ---- port changes ---------------------------------------------------------------

TEST_F(ListenerTest, PortChangeWhileWaitingMovesTheListenerToTheNewPort) {
  StartListening();
  script->ClearRecord();
  // Item index 1 is port 2; item index i stands for port i+1, as the stored "2" shows.
  form->SetLptItemIndex(1);
  ASSERT_TRUE(WaitingForSignal());
  const auto requests = script->Requests();
  // The old wait ended first, then release and close, then the new port.
  const std::vector<Code> expected = {Code::ReleasePort, Code::CloseLptPort, Code::Configure,
                                      Code::OpenLptPort, Code::AcquirePort,  Code::GetMode,
                                      Code::SetMode,     Code::SetMode,      Code::GetMode,
                                      Code::ReadBlock};
  EXPECT_EQ(Codes(), expected);
  EXPECT_EQ(script->CancelledCount(), 1);
  // The release goes to the old port 1 and the open, the fourth request, to port 2.
  EXPECT_EQ(requests[0].port, 1);
  EXPECT_EQ(requests[3].port, 2);
  EXPECT_EQ(LoaderSettings().ReadString("Config", "Lpt Port", ""), "2");
  EXPECT_EQ(form->LptPort, 2);
  EXPECT_EQ(Log(), (QStringList{kPortOpen, kWaiting}));
  EXPECT_TRUE(FineThreadShown());
  // One driver handle left: the old port's was closed before the new one opened.
  EXPECT_EQ(par1284::OpenDriverHandles(), 1);
}

TEST_F(ListenerTest, PortChangeToAPortThatFailsStoresItAndShowsAvviaThread) {
  InstallDriver({3});
  script->Hold(Code::ReadBlock);
  Start();
  ASSERT_TRUE(WaitingForSignal());
  // Index 2 selects port 3, whose open fails here; the choice is still saved as "3".
  form->SetLptItemIndex(2);
  EXPECT_FALSE(form->ListenerRuns());
  EXPECT_EQ(LoaderSettings().ReadString("Config", "Lpt Port", ""), "3");
  EXPECT_EQ(Log().back(), "CRITICAL ERROR!! - Cannot Open Lpt Port");
  EXPECT_TRUE(AvviaThreadShown());
  EXPECT_FALSE(form->KillButton->isVisible());
  EXPECT_FALSE(form->PortOpen);
  // A failed open leaves no driver handle behind, and the listener does not start.
  EXPECT_EQ(par1284::OpenDriverHandles(), 0) << "the failed open left the driver open";
  EXPECT_EQ(win::FirstDlgTabItem(form.get()), form->ComboBoxFName);
}

TEST_F(ListenerTest, ListenerWithoutAnOpenPortCyclesUntilStopped) {
  InstallDriver({3});
  SavePort("3");
  Start();
  ASSERT_FALSE(form->PortOpen);
  // Started by hand with no port: every request is refused and the cycle
  // goes on at once, showing the failed mode query, until it is stopped.
  form->StartButton->click();
  ASSERT_TRUE(form->ListenerRuns());
  ASSERT_TRUE(WaitUntil([&] { return form->StatusPanel(1)->text() == "ERR"; }));
  // The panel is blanked so the next "ERR" can only come from a later cycle's mode query.
  form->StatusPanel(1)->setText("");
  // Still cycling: the next mode query shows again.
  ASSERT_TRUE(WaitUntil([&] { return form->StatusPanel(1)->text() == "ERR"; }));
  form->KillButton->click();
  EXPECT_FALSE(form->ListenerRuns());
  EXPECT_TRUE(AvviaThreadShown());
  EXPECT_EQ(Log().back(), kWaiting);
  // No signal read is issued while no port is open; the cycle stops at its refused requests.
  EXPECT_TRUE(script->Requests(Code::ReadBlock).empty()) << "a request reached a closed driver";
}

TEST_F(ListenerTest, ClickOnTheSelectedPortDoesNothing) {
  StartListening();
  script->ClearRecord();
  auto* lpt1 = form->LptGroup->findChild<QAbstractButton*>("Lpt1");
  ASSERT_TRUE(lpt1->isChecked());
  // Clicking the radio that is already checked must not move the listener or send any request.
  lpt1->click();
  EXPECT_TRUE(form->ListenerRuns());
  EXPECT_TRUE(script->Requests().empty());
}

TEST_F(ListenerTest, ExitWhileWaitingStopsTheListenerBeforeTheRelease) {
  struct Watching : ScriptedDriver {
    int heldAtRelease = -1;
    int cancelledAtRelease = -1;
    Reply Execute(const Request& r, std::stop_token stop) override {
      if (r.code == Code::ReleasePort) {
        // A zero timeout checks at once whether the signal read is still held; 0 is expected
        // because the wait was cancelled before the release.
        heldAtRelease = WaitHeld(Code::ReadBlock, 1, std::chrono::milliseconds(0)) ? 1 : 0;
        cancelledAtRelease = CancelledCount();
      }
      return ScriptedDriver::Execute(r, stop);
    }
  };
  auto watching = std::make_shared<Watching>();
  script = watching;
  StartListening();
  const QString path = MakeFile("flash.bin", 10);
  PasteIntoFileBox(path);
  form.reset();
  EXPECT_EQ(watching->heldAtRelease, 0);
  EXPECT_EQ(watching->cancelledAtRelease, 1);
  const auto codes = Codes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[codes.size() - 2], Code::ReleasePort);
  EXPECT_EQ(codes.back(), Code::CloseLptPort);
  // The input file was closed too.
  const win::HANDLE again = win::CreateFileA(path, win::GENERIC_READ, 0, win::OPEN_EXISTING,
                                             win::FILE_ATTRIBUTE_NORMAL);
  EXPECT_NE(again, win::INVALID_HANDLE_VALUE);
  win::CloseHandle(again);
}

// ---- the saved port at show time ---------------------------------------------

struct SavedPortCase {
  const char* saved;
  // For a saved value out of range, the selection is clamped as the cases show.
  int selected;         // item index, -1 for none
  int opened;           // port opened, 0 for none
  const char* stored;   // "Lpt Port" afterwards
};

class SavedPort : public LoaderWindowTest, public ::testing::WithParamInterface<SavedPortCase> {};

TEST_P(SavedPort, SelectsItsItemAndOpensItsPort) {
  const SavedPortCase c = GetParam();
  InstallDriver();
  script->Hold(Code::ReadBlock);
  SavePort(c.saved);
  Start();
  EXPECT_EQ(form->LptItemIndex(), c.selected);
  EXPECT_EQ(LoaderSettings().ReadString("Config", "Lpt Port", ""), c.stored);
  if (c.opened == 0) {
    EXPECT_TRUE(script->Requests().empty());
    EXPECT_TRUE(Log().isEmpty());
    EXPECT_FALSE(form->ListenerRuns());
    EXPECT_FALSE(form->KillButton->isVisible());
    EXPECT_FALSE(form->StartButton->isVisible());
    return;
  }
  ASSERT_TRUE(WaitingForSignal());
  const auto opens = script->Requests(Code::OpenLptPort);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].port, c.opened);
  EXPECT_EQ(opens[0].openValue, 1);
  EXPECT_EQ(script->Requests(Code::Configure).at(0).configValue, 592u);
  EXPECT_EQ(Log(), (QStringList{kPortOpen, kWaiting}));
  EXPECT_TRUE(form->KillButton->isVisible());
  EXPECT_TRUE(form->PortOpen);
}

// Worked: "0" and "-3" select nothing, open nothing and stay stored; "1" and "2" select items 0
// and 1; "7" selects the last item, opens port 3 and is stored as "3".
INSTANTIATE_TEST_SUITE_P(Ports, SavedPort,
                         ::testing::Values(SavedPortCase{"0", -1, 0, "0"},
                                           SavedPortCase{"-3", -1, 0, "-3"},
                                           SavedPortCase{"1", 0, 1, "1"},
                                           SavedPortCase{"2", 1, 2, "2"},
                                           SavedPortCase{"7", 2, 3, "3"}));

// With no driver installed, the show logs the two lines and offers neither thread button.
TEST_F(LoaderWindowTest, WithoutTheDriverNoListenerStarts) {
  Start();
  EXPECT_EQ(Log(), (QStringList{"CRITICAL ERROR!! - EcpDriver cannot start",
                                "Cannot find file par1284.vxd"}));
  EXPECT_FALSE(form->ListenerRuns());
  EXPECT_FALSE(form->KillButton->isVisible());
  EXPECT_FALSE(form->StartButton->isVisible());
}

TEST_F(LoaderWindowTest, FailedOpenClosesWhatItOpenedAndLogsTheDriversReason) {
  // A port backend that says why it refuses, as the ppdev one does.
  struct Explaining : ScriptedDriver {
    Code explained{};
    std::string reason;
    Reply Execute(const Request& r, std::stop_token stop) override {
      if (r.code == explained && !reason.empty()) ReportFailureText(reason);
      return ScriptedDriver::Execute(r, stop);
    }
  };
  auto explaining = std::make_shared<Explaining>();
  script = explaining;
  struct Case {
    Code failing;
    const char* line;
    std::vector<Code> closing;
    std::string reason;  // empty: the backend gives none
  } cases[] = {
      {Code::OpenLptPort, "CRITICAL ERROR!! - Cannot Open Lpt Port", {},
       "/dev/parport1: open failed: No such file or directory (error 2)"},
      {Code::AcquirePort, "CRITICAL ERROR!! - Cannot Acquire Port", {Code::CloseLptPort},
       "/dev/parport0: claim failed: Device or resource busy (error 16)"},
      {Code::OpenLptPort, "CRITICAL ERROR!! - Cannot Open Lpt Port", {}, ""},
  };
  InstallDriver();
  SavePort("0");
  Start();
  // A reason given for a request that failed before is not this open's.
  ReportFailureText("stale reason");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failing));
    form->Memo1->setPlainText("before");
    script->ClearRecord();
    // The busy status makes the chosen step refuse while the earlier steps succeed.
    script->QueueReply(c.failing, Reply{0, kStatusBusy});
    explaining->explained = c.failing;
    explaining->reason = c.reason;
    // The port is set directly so OpenPort tries LPT1 although the saved port is "0".
    form->LptPort = 1;
    EXPECT_FALSE(form->OpenPort());
    EXPECT_FALSE(form->PortOpen);
    QStringList expected{"before", c.line};
    if (!c.reason.empty()) expected << QString::fromStdString(c.reason);
    EXPECT_EQ(Log(), expected);
    const auto codes = Codes();
    // Skips Configure and the open, and the acquire when that is the failing step, leaving only
    // what the failure closed. Worked: a failed acquire records Configure, Open, Acquire, Close,
    // so three are skipped and Close remains.
    EXPECT_EQ(std::vector<Code>(codes.begin() + 2 + (c.failing == Code::AcquirePort), codes.end()),
              c.closing);
    EXPECT_EQ(par1284::OpenDriverHandles(), 0);
  }
}

// The machine's own ports: LPT2 is /dev/parport1, which a machine without a
// second parallel port (or without ppdev) does not have.
TEST_F(LoaderWindowTest, PortThatIsNotThereIsLoggedWithItsDeviceAndReason) {
  // The test needs the second port to be missing, so it skips on machines that have it.
  if (QFile::exists("/dev/parport1")) GTEST_SKIP() << "this machine has /dev/parport1";
  par1284::InstallSystemBackends();
  SavePort("2");
  Start();
  EXPECT_FALSE(form->PortOpen);
  const QStringList log = Log();
  ASSERT_EQ(log.size(), 2) << log.join('\n').toStdString();
  EXPECT_EQ(log[0], "CRITICAL ERROR!! - Cannot Open Lpt Port");
  EXPECT_TRUE(log[1].startsWith("/dev/parport1: open failed: ")) << log[1].toStdString();
  // Error 2 is the no-such-file errno, carried in the logged reason.
  EXPECT_TRUE(log[1].contains("(error 2)")) << log[1].toStdString();
}

TEST_F(LoaderWindowTest, CloseWithAFailedReleaseClosesNothing) {
  ASSERT_NO_FATAL_FAILURE(OpenLpt1WithoutListener());
  script->ClearRecord();
  script->QueueReply(Code::ReleasePort, Reply{0, kStatusNotAcquired});
  // A refused release leaves the port open and closes nothing; the second call meets no queued
  // failure, and the port closes.
  form->ClosePort();
  EXPECT_EQ(Codes(), std::vector<Code>{Code::ReleasePort});
  EXPECT_TRUE(form->PortOpen);
  form->ClosePort();
  EXPECT_FALSE(form->PortOpen);
}

TEST_F(LoaderWindowTest, PortModeNamesAndErr) {
  ASSERT_NO_FATAL_FAILURE(OpenLpt1WithoutListener());
  // Mode values 0, 1 and 2 have names; any other value, a bad status or a failed request shows
  // "ERR".
  const std::pair<Reply, const char*> cases[] = {{Reply{0, 0, 0}, "Compatible"},
                                                 {Reply{0, 0, 1}, "EPP"},
                                                 {Reply{0, 0, 2}, "ECP"},
                                                 {Reply{0, 0, 3}, "ERR"},
                                                 {Reply{0, kStatusIoError, 2}, "ERR"},
                                                 {Reply{ERROR_GEN_FAILURE}, "ERR"}};
  for (const auto& [reply, text] : cases) {
    script->QueueReply(Code::GetMode, reply);
    form->StatusButton->click();
    EXPECT_EQ(form->StatusPanel(1)->text(), text);
  }
}

TEST_F(LoaderWindowTest, HiddenButtonsOpenThePortAndSendTheSignalBlock) {
  InstallDriver();
  script->Hold(Code::ReadBlock);
  SavePort("0");
  Start();
  form->LptPort = 1;
  form->OpenButton->click();
  ASSERT_TRUE(WaitingForSignal());
  EXPECT_EQ(Log(), (QStringList{kPortOpen, kWaiting}));
  // A uniform fill lets the test match the sent block against the data of the last signal read.
  std::vector<std::byte> fill(1024, std::byte{0x3C});
  ASSERT_TRUE(script->Release(Code::ReadBlock, Reply{0, 0, 1024}, fill));
  ASSERT_TRUE(WaitingForSignal());
  form->SendButton->click();
  const auto writes = script->Requests(Code::WriteBlock);
  ASSERT_EQ(writes.size(), 1u);
  // Unlike the signal read, the hidden send is not overlapped.
  EXPECT_FALSE(writes[0].overlapped);
  EXPECT_EQ(writes[0].bytes, fill) << "the block of the last signal read";
  // A second open moves the listener as a port change does.
  form->OpenButton->click();
  // A second open while listening moves the listener as a port change does and leaves one driver
  // handle.
  ASSERT_TRUE(WaitingForSignal());
  EXPECT_TRUE(form->ListenerRuns());
  EXPECT_EQ(par1284::OpenDriverHandles(), 1);
}

TEST_F(LoaderWindowTest, IndicatorGrowsToFifteenDashesThenRestartsOnTheOtherSide) {
  SavePort("0");
  Start();
  QLabel* panel = form->StatusPanel(0);
  struct Tick {
    int count;
    QString text;
    Qt::Alignment side;
  } ticks[] = {{1, "-", Qt::AlignLeft},
               {15, QString(15, '-'), Qt::AlignLeft},
               {16, "-", Qt::AlignRight},
               {30, QString(15, '-'), Qt::AlignRight},
               {31, "-", Qt::AlignLeft}};
  int done = 0;
  for (const Tick& t : ticks) {
    // done carries over between rows, so each row adds only the ticks between its count and the
    // last one.
    for (; done < t.count; ++done) form->Timer1Timer();
    SCOPED_TRACE(t.count);
    EXPECT_EQ(panel->text(), t.text);
    EXPECT_EQ(panel->alignment() & Qt::AlignHorizontal_Mask, t.side);
  }
}

TEST_F(LoaderWindowTest, ShowCentresTheWindowAndExitClosesIt) {
  SavePort("0");
  Start();
  ASSERT_NE(form->screen(), nullptr);
  const QPoint centre = form->screen()->availableGeometry().center();
  // Two pixels of slack allow for the rounding of halved odd sizes when centring.
  EXPECT_LE((form->frameGeometry().center() - centre).manhattanLength(), 2);
  form->FileExit();
  EXPECT_FALSE(form->isVisible());
}

}  // namespace
