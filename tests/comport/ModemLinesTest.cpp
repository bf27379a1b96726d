// Modem lines on a device that has them: TComPort over the termios backend on
// a pseudo-terminal, with scripted UART lines standing in for the line ioctls.
#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TestTime.h"
#include "PortTrace.h"
#include "ScriptedModemLines.h"
#include "TermiosDevice.h"

namespace comport {
namespace {

using testing::PortTrace;

class UartLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    port.SetPort(QString::fromLocal8Bit(name));
    port.SetDeviceFactory([this](const QString&) {
      auto device = std::make_unique<TermiosDevice>(uart);
      this->device = device.get();
      return device;
    });
  }
  void TearDown() override {
    port.Close();
    close(master);
    close(slave);
  }
  void Open() {
    port.Open();
    trace.events.clear();
  }

  int master = -1;
  int slave = -1;
  ScriptedModemLines uart;
  TermiosDevice* device = nullptr;
  TComPort port;
  PortTrace trace{port};
};

TEST_F(UartLinesTest, ChangesAreWaitedForAndAPulseShorterThanTheWakeUpStillReports) {
  uart.Set(kLineRLSD);
  Open();
  ASSERT_TRUE(trace.WaitFor([&] { return uart.Waiting(); }));
  EXPECT_TRUE(device->WatchingLines());

  uart.Set(kLineRLSD | kLineDSR);
  ASSERT_TRUE(trace.WaitFor([&] { return trace.events.contains("DSR:on"); }));
  // DSR off and on again before the port looks: the state is the same, the
  // count is not.
  trace.events.clear();
  uart.Pulse(kLineDSR);
  ASSERT_TRUE(trace.WaitFor([&] { return trace.events.contains("DSR:on"); }));
  uart.Set(kLineDSR);
  ASSERT_TRUE(trace.WaitFor([&] { return trace.events.contains("RLSD:off"); }));
  EXPECT_TRUE(device->WatchingLines());
  EXPECT_TRUE(trace.errors.isEmpty());
}

// A change in the instant after the port last looked and before the watcher
// entered its wait wakes nobody: the wait takes the counters as it starts.
// The port's own look must find it soon, not a second later, or a "DSR on"
// after the start string arrives in the middle of the write it started.
TEST_F(UartLinesTest, ChangeBetweenTheLastLookAndTheWatchersWaitIsReportedSoon) {
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> changedAt{0};
  std::atomic<bool> opened{false}, looked{false};
  uart.BeforeNextWait([&] {
    for (int ms = 0; !opened && ms < 5000; ++ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    looked = uart.AwaitCountsReadElsewhere(std::chrono::seconds(5));
    changedAt = Clock::now().time_since_epoch().count();
    uart.Set(kLineDSR);
  });
  Open();
  opened = true;  // the opening's own line reports are done
  ASSERT_TRUE(trace.WaitFor([&] { return trace.events.contains("DSR:on"); }));
  const auto late = Clock::now() - Clock::time_point(Clock::duration(changedAt.load()));
  ASSERT_TRUE(looked) << "the port never looked at the lines";
  EXPECT_TRUE(uart.Waiting()) << "the watcher saw the change after all";
  EXPECT_EQ(uart.Waits(), 1);
  // Measured from before the change; one look interval is the goal, the
  // margin is for a loaded machine, and the old look once a second fails it.
  EXPECT_LT(late, testtime::Limit(std::chrono::milliseconds(10 * TermiosDevice::kLinePollMs)));
}

TEST_F(UartLinesTest, ClosingWakesTheWatcherOutOfItsWait) {
  Open();
  ASSERT_TRUE(trace.WaitFor([&] { return uart.Waiting(); }));
  port.Close();  // returns only once the watcher has ended
  EXPECT_EQ(uart.Interrupted(), 1);
  EXPECT_FALSE(uart.Waiting());
  EXPECT_EQ(trace.events.back(), "AfterClose");
}

TEST_F(UartLinesTest, WhereTheWaitIsRefusedOrReturnsAtOnceTheLinesArePolledWithoutSpinning) {
  const struct {
    const char* name;
    ScriptedModemLines::WaitMode mode;
    int err;
    int waits;
  } cases[] = {
      {"not supported", ScriptedModemLines::WaitMode::Fails, ENOTTY, 1},
      {"invalid", ScriptedModemLines::WaitMode::Fails, EINVAL, 1},
      {"returns at once", ScriptedModemLines::WaitMode::ReturnsAtOnce, 0, TermiosDevice::kIdleWakeLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uart.Set(0);
    uart.SetWaitMode(c.mode, c.err);
    const int waitsBefore = uart.Waits();
    Open();
    ASSERT_TRUE(trace.WaitFor([&] { return !device->WatchingLines(); }));
    uart.Set(kLineDSR);
    ASSERT_TRUE(trace.WaitFor([&] { return trace.events.contains("DSR:on"); }));
    EXPECT_EQ(uart.Waits() - waitsBefore, c.waits);
    port.Close();
  }
}

}  // namespace
}  // namespace comport
