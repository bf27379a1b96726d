// Modem lines on a device that has them: TComPort over the termios backend on
// a pseudo-terminal, with a scripted UART standing in for the line ioctls.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "ModemLines.h"
#include "PortTrace.h"
#include "TermiosDevice.h"

namespace comport {
namespace {

using testing::PortTrace;

// The lines of a UART. WaitChange blocks in a real system call, as TIOCMIWAIT
// does, so that only the watcher's wake-up signal or a line change ends it.
class ScriptedUart : public ModemLineIo {
 public:
  ScriptedUart() { EXPECT_EQ(pipe(pipe_), 0); }
  ~ScriptedUart() override {
    close(pipe_[0]);
    close(pipe_[1]);
  }

  enum class WaitMode { Blocks, Fails, ReturnsAtOnce };
  void SetWaitMode(WaitMode mode, int err = 0) {
    std::lock_guard lock(m_);
    mode_ = mode;
    err_ = err;
  }
  // The lines take `lines`; each one that changed counts once.
  void Set(unsigned lines) {
    {
      std::lock_guard lock(m_);
      for (int i = 0; i < 4; ++i)
        if ((lines ^ lines_) & kOrder[i]) ++counts_.counts[i];
      lines_ = lines;
    }
    Changed();
  }
  // `line` goes and comes back before anyone looks.
  void Pulse(unsigned line) {
    {
      std::lock_guard lock(m_);
      for (int i = 0; i < 4; ++i)
        if (line & kOrder[i]) counts_.counts[i] += 2;
    }
    Changed();
  }
  int Waits() const { return waits_; }
  int Interrupted() const { return interrupted_; }
  bool Waiting() const { return waiting_ > 0; }

  int Get(int, unsigned* lines) override {
    std::lock_guard lock(m_);
    *lines = lines_;
    return 0;
  }
  int Counts(int, LineCounts* counts) override {
    std::lock_guard lock(m_);
    *counts = counts_;
    return 0;
  }
  int WaitChange(int) override {
    ++waits_;
    WaitMode mode;
    int err;
    {
      std::lock_guard lock(m_);
      mode = mode_;
      err = err_;
    }
    if (mode == WaitMode::Fails) return err;
    if (mode == WaitMode::ReturnsAtOnce) return 0;
    pollfd p{pipe_[0], POLLIN, 0};
    ++waiting_;
    const int r = poll(&p, 1, 20000);
    --waiting_;
    if (r < 0 && errno == EINTR) {
      ++interrupted_;
      return EINTR;
    }
    EXPECT_EQ(r, 1) << "a line watcher was never woken";
    char byte;
    EXPECT_EQ(read(pipe_[0], &byte, 1), 1);
    return 0;
  }

 private:
  static constexpr unsigned kOrder[4] = {kLineCTS, kLineDSR, kLineRing, kLineRLSD};
  void Changed() { EXPECT_EQ(write(pipe_[1], "c", 1), 1); }

  std::mutex m_;
  unsigned lines_ = 0;
  LineCounts counts_;
  WaitMode mode_ = WaitMode::Blocks;
  int err_ = 0;
  int pipe_[2] = {-1, -1};
  std::atomic<int> waits_{0};
  std::atomic<int> waiting_{0};
  std::atomic<int> interrupted_{0};
};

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
  ScriptedUart uart;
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
    ScriptedUart::WaitMode mode;
    int err;
    int waits;
  } cases[] = {
      {"not supported", ScriptedUart::WaitMode::Fails, ENOTTY, 1},
      {"invalid", ScriptedUart::WaitMode::Fails, EINVAL, 1},
      {"returns at once", ScriptedUart::WaitMode::ReturnsAtOnce, 0, TermiosDevice::kIdleWakeLimit},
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
