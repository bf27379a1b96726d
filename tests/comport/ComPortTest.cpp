// TComPort over the scripted device: the order of opening and closing, the
// event thread's hand-offs, and the failures.
#include <gtest/gtest.h>

#include <QTimer>
#include <atomic>
#include <cerrno>
#include <thread>

#include "PortTrace.h"
#include "ScriptedDevice.h"

namespace comport {
namespace {

using testing::PortTrace;
using Call = ScriptedLine::Call;

// Each test gets a fresh scripted line shared with the port's device factory, plus a PortTrace
// that records the port's events, LED states, errors and received bytes.
class ComPortTest : public ::testing::Test {
 protected:
  // The factory hands the port a device over this same line, so the test can feed bytes, set modem
  // lines and fail single calls while the port is open.
  ComPortTest() { port.SetDeviceFactory(ScriptedFactory(line)); }
  // Waits until the event thread has taken what the line raised.
  void Settle() { QTest::qWait(50); }

  std::shared_ptr<ScriptedLine> line = std::make_shared<ScriptedLine>();
  TComPort port;
  // Members are built in declaration order, so the trace attaches to a port that already exists.
  PortTrace trace{port};
};

// The expected order is Conn on, then AfterOpen, then one report each for CTS, DSR and RLSD; Ring
// is set on the line yet is neither reported nor lit.
TEST_F(ComPortTest, OpeningReportsConnectionThenAfterOpenThenPresentLines) {
  line->SetLines(kLineCTS | kLineRLSD | kLineRing);
  port.SetPort("/dev/ttyUSB3");
  port.Open();
  EXPECT_TRUE(port.Connected());
  EXPECT_EQ(line->OpenedPort(), "/dev/ttyUSB3");
  // Ring is not part of an opening's reports.
  EXPECT_EQ(trace.events, QStringList({"Conn:on", "AfterOpen", "CTS:on", "DSR:off", "RLSD:on"}));
  EXPECT_EQ(trace.Led(TLedSignal::lsRing).State(), TLedState::lsOff);
  EXPECT_TRUE(trace.errors.isEmpty());
}

// Closing reports the three line LEDs off while the device is still open, then Conn off and
// AfterClose once it has closed; a second Close adds nothing, so five events remain.
TEST_F(ComPortTest, ClosingReportsLinesOffBeforeTheDeviceClosesAndConnectionOffAfter) {
  line->SetLines(kLineDSR);
  port.Open();
  trace.events.clear();
  // Both flags start opposite to the expected outcome, so a handler that never ran fails the
  // checks.
  bool openDuringLineReports = false;
  bool openAtAfterClose = true;
  trace.Led(TLedSignal::lsRLSD).OnChange = [&](QObject*, TLedState) {
    openDuringLineReports = line->IsOpen();
    trace.events << "RLSD:off";
  };
  port.OnAfterClose = [&](QObject*) {
    openAtAfterClose = line->IsOpen();
    trace.events << "AfterClose";
  };
  port.Close();
  EXPECT_EQ(trace.events, QStringList({"CTS:off", "DSR:off", "RLSD:off", "Conn:off", "AfterClose"}));
  EXPECT_TRUE(openDuringLineReports);
  EXPECT_FALSE(openAtAfterClose);
  EXPECT_FALSE(port.Connected());
  port.Close();  // closed: nothing happens
  EXPECT_EQ(trace.events.size(), 5);
}

// One failing opening step with its errno and the exact text expected; the errno shows up as the
// "win error code", for example EBUSY becomes 16.
struct OpenFailureCase {
  Call call;
  int err;
  const char* text;
};

class ComPortOpenFailure : public ComPortTest, public ::testing::WithParamInterface<OpenFailureCase> {};

// The failure raises no events and leaves the device closed; FailNext affects only one call, so
// the Open that follows succeeds.
TEST_P(ComPortOpenFailure, RaisesTheStepsTextAndLeavesTheDeviceClosed) {
  const OpenFailureCase& c = GetParam();
  line->FailNext(c.call, c.err);
  try {
    port.Open();
    FAIL() << "no error";
  } catch (const EComPort& e) {
    EXPECT_EQ(QString::fromLocal8Bit(e.what()), QString(c.text));
    EXPECT_EQ(e.WinCode(), c.err);
  }
  EXPECT_FALSE(port.Connected());
  EXPECT_FALSE(line->IsOpen());
  EXPECT_TRUE(trace.events.isEmpty());
  // The next opening starts afresh.
  port.Open();
  EXPECT_TRUE(port.Connected());
}

// Each case fails a different step of the opening, and the message names that step.
INSTANTIATE_TEST_SUITE_P(
    Steps, ComPortOpenFailure,
    ::testing::Values(OpenFailureCase{Call::Open, EBUSY, "Unable to open com port (win error code: 16)"},
                      OpenFailureCase{Call::Open, ENOENT, "Unable to open com port (win error code: 2)"},
                      OpenFailureCase{Call::SetupQueues, EINVAL, "SetupComm function failed (win error code: 22)"},
                      OpenFailureCase{Call::SetLineSettings, EIO, "SetCommState function failed (win error code: 5)"},
                      OpenFailureCase{Call::SetTimeouts, EINVAL, "SetCommTimeouts failed (win error code: 22)"}));

// The modem status is read after Conn on and AfterOpen were reported, so this failure leaves the
// port connected, and Close must still shut the device.
TEST_F(ComPortTest, UnreadableModemLinesFailTheOpeningAfterAfterOpenAndTheStayOpen) {
  line->FailNext(Call::ModemStatus, EIO);
  try {
    port.Open();
    FAIL() << "no error";
  } catch (const EComPort& e) {
    EXPECT_STREQ(e.what(), "GetCommModemStatus function failed (win error code: 5)");
  }
  EXPECT_EQ(trace.events, QStringList({"Conn:on", "AfterOpen"}));
  EXPECT_TRUE(port.Connected());
  port.Close();
  EXPECT_FALSE(line->IsOpen());
}

TEST_F(ComPortTest, ReadAndWriteFailuresRaiseTheirTextsAndThePortStaysOpen) {
  port.Open();
  char buf[4];
  line->FailNext(Call::Write, EIO);
  // The inner try checks the text and rethrows, so that EXPECT_THROW still sees the exception's
  // type.
  EXPECT_THROW(
      {
        try {
          port.Write("abc", 3);
        } catch (const EComPort& e) {
          EXPECT_STREQ(e.what(), "WriteFile function failed (win error code: 5)");
          throw;
        }
      },
      EComPort);
  line->FailNext(Call::Read, EIO);
  try {
    port.Read(buf, 4);
    ADD_FAILURE() << "no error";
  } catch (const EComPort& e) {
    EXPECT_STREQ(e.what(), "ReadFile function failed (win error code: 5)");
  }
  EXPECT_TRUE(port.Connected());
  // Once the failures are over, a write goes through, and the line holds only "abc", so the failed
  // write put nothing on it.
  EXPECT_EQ(port.Write("abc", 3), 3);
  EXPECT_EQ(line->Written(), "abc");
}

TEST_F(ComPortTest, ReadAndWriteOnAClosedPortFail) {
  char buf[1];
  EXPECT_THROW(port.Read(buf, 1), EComPort);
  EXPECT_THROW(port.Write("x", 1), EComPort);
}

// Bytes raised by the line on the event thread must reach onRx on the test's own thread.
TEST_F(ComPortTest, ReceivedBytesArriveThroughOnRxCharOnTheUiThread) {
  port.Open();
  trace.events.clear();
  std::thread::id handlerThread;
  trace.onRx = [&](const QByteArray&) { handlerThread = std::this_thread::get_id(); };
  line->Feed(QByteArray("AT\r"));
  ASSERT_TRUE(trace.WaitFor([&] { return !trace.received.isEmpty(); }));
  EXPECT_EQ(trace.received, QByteArray("AT\r"));
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
}

// The first handler feeds a second chunk and then runs a nested event loop; a deepest depth of 1
// shows the event thread holds the next chunk until the handler has returned.
TEST_F(ComPortTest, TheEventThreadWaitsUntilTheHandlerRan) {
  port.Open();
  int depth = 0;
  int deepest = 0;
  trace.onRx = [&](const QByteArray& chunk) {
    ++depth;
    deepest = std::max(deepest, depth);
    if (chunk == "1") {
      line->Feed("2");
      // Were the thread not waiting, the second chunk would run in here.
      QTest::qWait(100);
    }
    --depth;
  };
  line->Feed("1");
  ASSERT_TRUE(trace.WaitFor([&] { return trace.received == "12"; }));
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(trace.events.filter("Rx:"), QStringList({"Rx:1", "Rx:2"}));
}

// Everything the "a" handler does lands in a single wake-up: Rx:b comes first, then the lines as
// they stand at the hand-off, so DSR and Ring, already back off, show as off.
TEST_F(ComPortTest, OneWakeUpsEventsRunInOrderAndLinesReadTheirPresentState) {
  port.Open();
  trace.events.clear();
  trace.onRx = [&](const QByteArray& chunk) {
    if (chunk != "a") return;
    // All of this lands in the thread's next wake-up.
    line->Feed("b");
    line->SetLines(kLineCTS | kLineDSR | kLineRLSD | kLineRing);
    line->SetLines(kLineCTS | kLineRLSD);  // DSR and Ring went back off before the hand-off
  };
  line->Feed("a");
  // Settle after six events so that any extra report would show up in the comparison.
  ASSERT_TRUE(trace.WaitFor([&] { return trace.events.size() >= 6; }));
  Settle();
  EXPECT_EQ(trace.events, QStringList({"Rx:a", "Rx:b", "Ring:off", "CTS:on", "DSR:off", "RLSD:on"}));
}

// A pulse leaves DSR where it was, yet every report still raises OnChange, so two identical
// "DSR:on" entries appear.
TEST_F(ComPortTest, EveryLineReportRaisesOnChangeEvenWithoutAChange) {
  line->SetLines(kLineDSR);
  port.Open();
  trace.events.clear();
  line->PulseLine(kLineDSR);
  ASSERT_TRUE(trace.WaitFor([&] { return !trace.events.isEmpty(); }));
  line->PulseLine(kLineDSR);
  ASSERT_TRUE(trace.WaitFor([&] { return trace.events.size() == 2; }));
  EXPECT_EQ(trace.events, QStringList({"DSR:on", "DSR:on"}));
}

// The exception reaches the error list as its text, and the bytes and line changes that follow are
// still delivered.
TEST_F(ComPortTest, AThrowingHandlerReachesTheErrorDisplayAndTheThreadGoesOn) {
  port.Open();
  trace.onRx = [&](const QByteArray& chunk) {
    if (chunk == "x") throw std::runtime_error("handler failed");
  };
  line->Feed("x");
  ASSERT_TRUE(trace.WaitFor([&] { return !trace.errors.isEmpty(); }));
  EXPECT_EQ(trace.errors, QStringList({"handler failed"}));
  line->SetLines(kLineDSR);
  line->Feed("y");
  ASSERT_TRUE(trace.WaitFor([&] { return trace.received == "xy"; }));
  ASSERT_TRUE(trace.WaitFor([&] { return trace.Led(TLedSignal::lsDSR).State() == TLedState::lsOn; }));
}

// Close runs inside the handler; the line change made just before it is never delivered, and the
// next Open starts a new event thread that delivers again.
TEST_F(ComPortTest, AHandlerMayCloseThePortItWasDeliveredBy) {
  port.Open();
  trace.events.clear();
  trace.onRx = [&](const QByteArray&) {
    line->SetLines(kLineDSR);  // pending for the same thread, never delivered
    port.Close();
  };
  line->Feed("z");
  ASSERT_TRUE(trace.WaitFor([&] { return !port.Connected(); }));
  Settle();
  EXPECT_EQ(trace.events, QStringList({"Rx:z", "CTS:off", "DSR:off", "RLSD:off", "Conn:off", "AfterClose"}));
  EXPECT_FALSE(line->IsOpen());
  // The port opens again with a fresh event thread.
  port.Open();
  line->Feed("again");
  ASSERT_TRUE(trace.WaitFor([&] { return trace.received.endsWith("again"); }));
}

// The test waits until the line has no events waiting, then a little longer, so that the hand-off
// has most likely been sent but not yet handled on the UI thread.
TEST_F(ComPortTest, CloseRunsAHandOffThatTheThreadAlreadySent) {
  port.Open();
  trace.events.clear();
  line->Feed("late");
  // Let the thread take the bytes and send its hand-off without the UI
  // thread handling it.
  for (int i = 0; i < 500 && line->EventsWaiting(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Nothing shows when the hand-off went; a thread that took the events has
  // little left to do before it sends it.
  std::this_thread::sleep_for(testtime::Limit(std::chrono::milliseconds(200)));
  // Close must run that pending hand-off before AfterClose, and Settle then confirms it is not
  // delivered a second time.
  port.Close();
  EXPECT_EQ(trace.events.filter("Rx:"), QStringList({"Rx:late"}));
  EXPECT_LT(trace.events.indexOf("Rx:late"), trace.events.indexOf("AfterClose"));
  Settle();
  EXPECT_EQ(trace.events.filter("Rx:").size(), 1);
}

// The RLSD-off handler raises DSR and sleeps while closing is still under way, yet no DSR report
// follows and that LED stays off.
TEST_F(ComPortTest, ALineChangeDuringTheClosingLightsNoLed) {
  port.Open();
  trace.events.clear();
  trace.Led(TLedSignal::lsRLSD).OnChange = [&](QObject*, TLedState) {
    trace.events << "RLSD:off";
    // The thread sees this change while the last off report lets events run.
    line->SetLines(kLineDSR);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  port.Close();
  Settle();
  EXPECT_EQ(trace.events, QStringList({"CTS:off", "DSR:off", "RLSD:off", "Conn:off", "AfterClose"}));
  EXPECT_EQ(trace.Led(TLedSignal::lsDSR).State(), TLedState::lsOff);
}

// The singleShot fires inside the handler's nested loop, so Close runs while the hand-off is still
// waiting; the test only needs the port to end up closed, with no deadlock.
TEST_F(ComPortTest, CloseWhileTheHandOffWaitsInsideAModalLoopDoesNotDeadlock) {
  port.Open();
  // The handler runs a nested event loop (as a message box does) in which the
  // port is closed.
  trace.onRx = [&](const QByteArray&) {
    QTimer::singleShot(0, [&] { port.Close(); });
    QTest::qWait(100);
  };
  line->Feed("q");
  ASSERT_TRUE(trace.WaitFor([&] { return !port.Connected(); }));
  EXPECT_FALSE(line->IsOpen());
}

// An unplugged device gives one ReadFile error, even after 200 ms; the port stays connected until
// Close, reads throw, Close still ends with AfterClose, and reopening fails.
TEST_F(ComPortTest, AVanishedDeviceIsReportedOnceAndThePortStillCloses) {
  port.Open();
  line->Unplug();
  ASSERT_TRUE(trace.WaitFor([&] { return !trace.errors.isEmpty(); }));
  QTest::qWait(200);
  EXPECT_EQ(trace.errors, QStringList({"ReadFile function failed (win error code: 5)"}));
  EXPECT_TRUE(port.Connected());
  char buf[1];
  EXPECT_THROW(port.Read(buf, 1), EComPort);
  trace.events.clear();
  port.Close();
  EXPECT_FALSE(port.Connected());
  EXPECT_EQ(trace.events.back(), "AfterClose");
  // Still unplugged: the next opening fails plainly.
  EXPECT_THROW(port.Open(), EComPort);
}

// Renaming an open port closes it (the first event is CTS off) and opens it again under the new
// name, so the line counts two openings, with AfterClose before AfterOpen.
TEST_F(ComPortTest, RenamingAnOpenPortReopensItUnderTheNewName) {
  port.SetPort("/dev/ttyS0");
  port.Open();
  trace.events.clear();
  port.SetPort("/dev/ttyS1");
  EXPECT_TRUE(port.Connected());
  EXPECT_EQ(line->OpenedPort(), "/dev/ttyS1");
  EXPECT_EQ(line->OpenCount(), 2);
  EXPECT_EQ(trace.events.first(), "CTS:off");
  EXPECT_EQ(trace.events.indexOf("AfterClose") < trace.events.indexOf("AfterOpen"), true);
}

// The LED is lit while its port is open; destroying the port closes the device and clears the
// LED's port to nullptr.
TEST_F(ComPortTest, DestroyingAnOpenPortClosesItAndFreesItsLeds) {
  auto other = std::make_unique<TComPort>();
  other->SetDeviceFactory(ScriptedFactory(line));
  TComLed led;
  led.SetComPort(other.get());
  other->Open();
  EXPECT_EQ(led.State(), TLedState::lsOn);
  other.reset();
  EXPECT_FALSE(line->IsOpen());
  EXPECT_EQ(led.ComPort(), nullptr);
}

}  // namespace
}  // namespace comport
