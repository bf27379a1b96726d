// TComPort over the termios backend, on a pseudo-terminal pair: the port opens
// the slave by its name, the test plays the receiver on the master.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <QFile>
#include <QTemporaryDir>
#include <thread>

#include "PortTrace.h"
#include "TermiosDevice.h"

namespace comport {
namespace {

using testing::PortTrace;

// Aborts the test program when a step hangs instead of waiting for ctest's
// time-out.
class HangGuard {
 public:
  explicit HangGuard(const char* what) : thread_([this, what] {
      std::unique_lock lock(mutex_);
      const auto limit = testtime::Limit(std::chrono::seconds(10));
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        fprintf(stderr, "hung: %s\n", what);
        std::abort();
      }
    }) {}
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    slaveName = QString::fromLocal8Bit(name);
    port.SetPort(slaveName);
  }
  void TearDown() override {
    port.Close();
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  void MasterWrite(const QByteArray& bytes) {
    ASSERT_EQ(write(master, bytes.constData(), static_cast<size_t>(bytes.size())), bytes.size());
  }
  QByteArray MasterRead(int want) {
    QByteArray got;
    while (got.size() < want) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, testtime::Ms(5000)) <= 0) break;
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<int>(n));
    }
    return got;
  }

  int master = -1;
  int slave = -1;
  QString slaveName;
  TComPort port;
  PortTrace trace{port};
};

QByteArray AllByteValues(int times) {
  QByteArray bytes;
  for (int t = 0; t < times; ++t)
    for (int i = 0; i < 256; ++i) bytes.append(static_cast<char>(i));
  return bytes;
}

TEST_F(PtyTest, OpeningAppliesTheLineSettings) {
  port.Open();
  termios tio {};
  ASSERT_EQ(tcgetattr(slave, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), B19200);
  EXPECT_EQ(cfgetispeed(&tio), B19200);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  // CLOCAL: the receiver dropping RLSD when switched off must not hang up
  // the port. HUPCL: closing drops DTR, as closing the port does on Windows.
  EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL | HUPCL), static_cast<tcflag_t>(CREAD | CLOCAL | HUPCL));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
}

TEST_F(PtyTest, APseudoTerminalReportsItsModemLinesOff) {
  port.Open();
  EXPECT_EQ(trace.events, QStringList({"Conn:on", "AfterOpen", "CTS:off", "DSR:off", "RLSD:off"}));
  EXPECT_TRUE(trace.errors.isEmpty());
}

TEST_F(PtyTest, BytesFromTheReceiverArriveIntactAsChunks) {
  port.Open();
  const QByteArray sent = AllByteValues(8);
  // The rest only once the first piece came, so a slow event thread cannot
  // find everything at once.
  MasterWrite(sent.left(200));
  ASSERT_TRUE(trace.WaitFor([&] { return trace.received.size() >= 200; }));
  std::thread writer([&] {
    for (int i = 200; i < sent.size(); i += 200) {
      const QByteArray piece = sent.mid(i, 200);
      ASSERT_EQ(write(master, piece.constData(), static_cast<size_t>(piece.size())), piece.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(trace.WaitFor([&] { return trace.received.size() >= sent.size(); }));
  writer.join();
  EXPECT_EQ(trace.received, sent);
  EXPECT_GT(trace.events.filter("Rx:").size(), 1);
}

TEST_F(PtyTest, BytesToTheReceiverArriveIntact) {
  port.Open();
  const QByteArray sent = AllByteValues(4);
  EXPECT_EQ(port.Write(sent.constData(), static_cast<int>(sent.size())), sent.size());
  EXPECT_EQ(MasterRead(static_cast<int>(sent.size())), sent);
}

TEST_F(PtyTest, UnreadBytesAreReportedAgainOnlyWhenMoreArrive) {
  port.Open();
  int reports = 0;
  port.OnRxChar = [&](QObject*, int) { ++reports; };  // reads nothing
  MasterWrite("abc");
  ASSERT_TRUE(trace.WaitFor([&] { return reports == 1; }));
  QTest::qWait(200);
  EXPECT_EQ(reports, 1);
  MasterWrite("d");
  ASSERT_TRUE(trace.WaitFor([&] { return reports == 2; }));
  EXPECT_EQ(port.InputCount(), 4);
}

struct OpenErrorCase {
  const char* path;  // nullptr: the pty's slave while another port holds it
  const char* text;
};

class PtyOpenError : public PtyTest, public ::testing::WithParamInterface<OpenErrorCase> {};

TEST_P(PtyOpenError, RaisesUnableToOpenWithTheErrorNumber) {
  TComPort holder;
  if (!GetParam().path) {
    holder.SetPort(slaveName);
    holder.Open();
  } else {
    port.SetPort(GetParam().path);
  }
  try {
    port.Open();
    FAIL() << "opened";
  } catch (const EComPort& e) {
    EXPECT_STREQ(e.what(), GetParam().text);
  }
  EXPECT_FALSE(port.Connected());
  EXPECT_TRUE(trace.events.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PtyOpenError,
    ::testing::Values(OpenErrorCase{nullptr, "Unable to open com port (win error code: 16)"},
                      OpenErrorCase{"/dev/no-such-tty", "Unable to open com port (win error code: 2)"},
                      OpenErrorCase{"no-such-tty", "Unable to open com port (win error code: 2)"},
                      // No port chosen: a missing port, not the directory /dev/.
                      OpenErrorCase{"", "Unable to open com port (win error code: 2)"},
                      OpenErrorCase{"/dev/null", "Unable to open com port (win error code: 25)"}));

// A device the user may not open (not in the group dialout): 13. As root no
// file mode stops an open, but a read-only sysfs attribute still refuses one
// for writing.
TEST_F(PtyTest, APortWithoutPermissionRaisesUnableToOpenWith13) {
  QTemporaryDir dir;
  QString path = dir.filePath("ttyUSB0");
  if (getuid() == 0) {
    path = "/sys/kernel/uevent_seqnum";
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (fd >= 0 || err != EACCES) GTEST_SKIP() << "nothing here refuses root with EACCES";
  } else {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(file.setPermissions({}));
  }
  port.SetPort(path);
  try {
    port.Open();
    FAIL() << "opened";
  } catch (const EComPort& e) {
    EXPECT_STREQ(e.what(), "Unable to open com port (win error code: 13)");
  }
  EXPECT_FALSE(port.Connected());
}

TEST_F(PtyTest, AnOpenPortHoldsTheTtyExclusivelyUntilItCloses) {
  // Read back, since as root the kernel lets a second opener through anyway.
  int exclusive = -1;
  port.Open();
  ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  port.Close();
  ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
}

TEST_F(PtyTest, AClosedPortCanBeOpenedByAnotherAgain) {
  port.Open();
  port.Close();
  TComPort other;
  other.SetPort(slaveName);
  other.Open();
  EXPECT_TRUE(other.Connected());
}

TEST_F(PtyTest, ClosingWhileTheEventThreadWaitsReturns) {
  port.Open();
  QTest::qWait(100);  // the thread is now blocked in its wait
  {
    HangGuard guard("Close while the event thread waits");
    port.Close();
  }
  EXPECT_FALSE(port.Connected());
  EXPECT_EQ(trace.events.back(), "AfterClose");
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_F(PtyTest, APeerThatGoesAwayFailsTheReadOnceAndThePortStillCloses) {
  port.Open();
  close(master);
  master = -1;
  ASSERT_TRUE(trace.WaitFor([&] { return !trace.errors.isEmpty(); }));
  // Nothing spins on the gone device meanwhile.
  const double cpu = CpuSeconds();
  QTest::qWait(300);
  EXPECT_LT(CpuSeconds() - cpu, 0.15);
  EXPECT_EQ(trace.errors, QStringList({"ReadFile function failed (win error code: 5)"}));
  EXPECT_TRUE(port.Connected());
  EXPECT_THROW(port.Write("x", 1), EComPort);
  {
    HangGuard guard("Close after the device went away");
    port.Close();
  }
  EXPECT_FALSE(port.Connected());
}

TEST_F(PtyTest, APortWhoseDeviceWentAwayOpensAgainOnceItIsBack) {
  port.Open();
  close(master);
  master = -1;
  ASSERT_TRUE(trace.WaitFor([&] { return !trace.errors.isEmpty(); }));
  port.Close();
  // The adapter is back (under a new node, as a pty pair comes).
  close(slave);
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  port.SetPort(QString::fromLocal8Bit(name));
  trace.errors.clear();
  port.Open();
  MasterWrite("AT\r");
  ASSERT_TRUE(trace.WaitFor([&] { return trace.received == "AT\r"; }));
  EXPECT_TRUE(trace.errors.isEmpty());
}

TEST(TermiosDeviceTest, ABareNameIsLookedUpUnderDev) {
  EXPECT_EQ(TermiosDevice::DevicePath("ttyS0"), "/dev/ttyS0");
  EXPECT_EQ(TermiosDevice::DevicePath("/dev/pts/3"), "/dev/pts/3");
}

}  // namespace
}  // namespace comport
