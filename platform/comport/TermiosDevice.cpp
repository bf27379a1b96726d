#include "TermiosDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "SystemError.h"

namespace comport {
namespace {

speed_t SpeedOf(int baud) {
  switch (baud) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

tcflag_t SizeOf(int dataBits) {
  switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    case 8: return CS8;
    default: return 0;
  }
}

// The signal that ends a line watcher's TIOCMIWAIT. Its handler does
// nothing and is installed without SA_RESTART, so the ioctl fails with EINTR.
int WatcherWakeSignal() {
  static const int signal = [] {
    const int number = SIGRTMIN + 4;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
    return number;
  }();
  return signal;
}

// Sets or clears modem output lines; a tty without them has nothing to set.
int SetOutputLine(int fd, int bit, bool on) {
  if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0) return 0;
  const int err = SystemError();
  return MeansNoModemLines(err) ? 0 : err;
}

}  // namespace

TermiosDevice::TermiosDevice(ModemLineIo& lines) : io_(lines) {}

TermiosDevice::~TermiosDevice() { Close(); }

QString TermiosDevice::DevicePath(const QString& port) {
  return port.startsWith('/') ? port : QStringLiteral("/dev/") + port;
}

int TermiosDevice::Open(const QString& port) {
  const QByteArray path = DevicePath(port).toLocal8Bit();
  const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SystemError();
  auto fail = [fd](int err) {
    ::close(fd);
    return err;
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(SystemError());
  if (!S_ISCHR(st.st_mode) || !isatty(fd)) return fail(ENOTTY);
  // Our own programs honour the lock; TIOCEXCL keeps other openers out.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(SystemError());
  if (ioctl(fd, TIOCEXCL) != 0) return fail(SystemError());
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(SystemError());
  fd_ = fd;
  wakeFd_ = wake;
  gone_ = false;
  goneReported_ = false;
  readSinceReport_ = true;
  reportedCount_ = 0;
  hasModemLines_ = true;
  unsigned lines = 0;
  lastLines_ = ReadLines(&lines) == 0 ? lines : 0;
  haveCounts_ = hasModemLines_ && io_.Counts(fd_, &lastCounts_) == 0;
  if (hasModemLines_) StartLineWatcher();
  return 0;
}

void TermiosDevice::StartLineWatcher() {
  lineFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lineFd_ < 0) return;  // the wait polls the lines instead
  WatcherWakeSignal();
  stopWatching_ = false;
  watcherDone_ = false;
  watching_ = true;
  watcher_ = std::thread([this] { WatchLines(); });
}

void TermiosDevice::WakeForLines() { eventfd_write(lineFd_, 1); }

void TermiosDevice::WatchLines() {
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, WatcherWakeSignal());
  pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  int idleWakes = 0;
  unsigned lines = 0;
  LineCounts counts;
  const bool counted = io_.Counts(fd_, &counts) == 0;
  io_.Get(fd_, &lines);
  while (!stopWatching_) {
    const int err = io_.WaitChange(fd_);
    if (stopWatching_) break;
    if (err == EINTR) continue;
    if (err != 0) {
      // Not supported here (a pty, some drivers), or the device went away.
      if (MeansDeviceGone(err)) gone_ = true;
      break;
    }
    // A driver that answers at once without a change would make this spin.
    unsigned nowLines = 0;
    LineCounts nowCounts;
    const bool moved = (io_.Get(fd_, &nowLines) == 0 && nowLines != lines) ||
                       (counted && io_.Counts(fd_, &nowCounts) == 0 && nowCounts != counts);
    lines = nowLines;
    if (counted) counts = nowCounts;
    idleWakes = moved ? 0 : idleWakes + 1;
    if (idleWakes >= kIdleWakeLimit) break;
    WakeForLines();
  }
  // From here on the wait polls the lines (or the device is gone).
  watching_ = false;
  WakeForLines();
  std::lock_guard lock(watcherMutex_);
  watcherDone_ = true;
  watcherEnded_.notify_all();
}

void TermiosDevice::StopLineWatcher() {
  if (!watcher_.joinable()) return;
  stopWatching_ = true;
  {
    // The signal may come before the watcher enters TIOCMIWAIT; so send it
    // until the watcher has gone.
    std::unique_lock lock(watcherMutex_);
    while (!watcherDone_) {
      pthread_kill(watcher_.native_handle(), WatcherWakeSignal());
      watcherEnded_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  watcher_.join();
  watching_ = false;
}

int TermiosDevice::SetupQueues(int inputSize, int outputSize) {
  // The kernel's tty buffers have a fixed size; only nonsense is refused.
  if (fd_ < 0) return EBADF;
  return inputSize > 0 && outputSize > 0 ? 0 : EINVAL;
}

int TermiosDevice::SetLineSettings(const LineSettings& s) {
  if (fd_ < 0) return EBADF;
  const speed_t speed = SpeedOf(s.baudRate);
  const tcflag_t size = SizeOf(s.dataBits);
  if (speed == B0 || size == 0 || (s.stopBits != 1 && s.stopBits != 2)) return EINVAL;
  if (s.parity != 'N' && s.parity != 'O' && s.parity != 'E') return EINVAL;
  // Linux has no output flow control by DSR.
  if (s.outDsrFlow) return EINVAL;

  termios tio {};
  if (tcgetattr(fd_, &tio) != 0) return SystemError();
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= size | CREAD | CLOCAL | HUPCL;
  if (s.parity != 'N') tio.c_cflag |= PARENB;
  if (s.parity == 'O') tio.c_cflag |= PARODD;
  if (s.stopBits == 2) tio.c_cflag |= CSTOPB;
  if (s.outCtsFlow) tio.c_cflag |= CRTSCTS;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (s.xonXoffOut) tio.c_iflag |= IXON;
  if (s.xonXoffIn) tio.c_iflag |= IXOFF;
  // A read returns at once with what waits.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return SystemError();
  if (tcsetattr(fd_, TCSANOW, &tio) != 0) return SystemError();

  // tcsetattr succeeds when any part applied; check the parts that matter.
  termios got {};
  if (tcgetattr(fd_, &got) != 0) return SystemError();
  if (cfgetospeed(&got) != speed || (got.c_cflag & CSIZE) != size) return EINVAL;

  if (int err = SetOutputLine(fd_, TIOCM_DTR, s.dtrOn)) return err;
  return SetOutputLine(fd_, TIOCM_RTS, s.rtsOn);
}

int TermiosDevice::SetTimeouts(const Timeouts& t) {
  if (fd_ < 0) return EBADF;
  // Only "return at once with what waits" is offered for reads.
  if (t.readInterval != -1 || t.readTotalMultiplier != 0 || t.readTotalConstant != 0) return EINVAL;
  if (t.writeTotalMultiplier < 0 || t.writeTotalConstant < 0) return EINVAL;
  timeouts_ = t;
  return 0;
}

int TermiosDevice::Read(void* buffer, int count, int* got) {
  *got = 0;
  if (fd_ < 0) return EBADF;
  if (gone_) return EIO;
  if (count <= 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, static_cast<size_t>(count));
    if (n > 0) {
      *got = static_cast<int>(n);
      readSinceReport_ = true;
      return 0;
    }
    if (n == 0) {
      // Nothing waits, or the line hung up: only poll tells them apart.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        gone_ = true;
        return EIO;
      }
      readSinceReport_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      readSinceReport_ = true;
      return 0;
    }
    const int err = SystemError();
    if (MeansDeviceGone(err)) gone_ = true;
    return err;
  }
}

int TermiosDevice::Write(const void* buffer, int count, int* written) {
  *written = 0;
  if (fd_ < 0) return EBADF;
  if (gone_) return EIO;
  using Clock = std::chrono::steady_clock;
  const long long budgetMs = static_cast<long long>(timeouts_.writeTotalMultiplier) * count +
                             timeouts_.writeTotalConstant;
  const auto deadline = Clock::now() + std::chrono::milliseconds(budgetMs);
  const char* bytes = static_cast<const char*>(buffer);
  while (*written < count) {
    const ssize_t n = ::write(fd_, bytes + *written, static_cast<size_t>(count - *written));
    if (n > 0) {
      *written += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      const int err = SystemError();
      if (MeansDeviceGone(err)) gone_ = true;
      return err;
    }
    // The output queue is full: wait for room until the write's time is up.
    int waitMs = -1;
    if (budgetMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      waitMs = static_cast<int>(left.count());
    }
    pollfd p{fd_, POLLOUT, 0};
    const int r = poll(&p, 1, waitMs);
    if (r < 0 && errno != EINTR) return SystemError();
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      gone_ = true;
      return EIO;
    }
  }
  return 0;
}

int TermiosDevice::InputCount(int* count) {
  *count = 0;
  if (fd_ < 0) return EBADF;
  if (gone_) return EIO;
  int n = 0;
  if (ioctl(fd_, TIOCINQ, &n) != 0) {
    const int err = SystemError();
    if (MeansDeviceGone(err)) gone_ = true;
    return err;
  }
  *count = n;
  return 0;
}

int TermiosDevice::ReadLines(unsigned* lines) {
  *lines = 0;
  if (!hasModemLines_) return 0;
  const int err = io_.Get(fd_, lines);
  if (err == 0) return 0;
  *lines = 0;
  if (MeansNoModemLines(err)) {
    hasModemLines_ = false;
    return 0;
  }
  return err;
}

int TermiosDevice::ModemStatus(unsigned* lines) {
  *lines = 0;
  if (fd_ < 0) return EBADF;
  if (gone_) return EIO;
  const int err = ReadLines(lines);
  if (err && MeansDeviceGone(err)) gone_ = true;
  return err;
}

unsigned TermiosDevice::LineEvents(unsigned now) {
  unsigned changed = now ^ lastLines_;
  lastLines_ = now;
  // A line that went and came back between two looks has the same state but
  // a higher count.
  LineCounts counts;
  if (haveCounts_ && io_.Counts(fd_, &counts) == 0) {
    changed |= LinesCountedBetween(lastCounts_, counts);
    lastCounts_ = counts;
  }
  return ChangeEventsOf(changed);
}

int TermiosDevice::WaitEvents(unsigned* events) {
  *events = 0;
  if (fd_ < 0) return EBADF;
  for (;;) {
    if (gone_) {
      if (goneReported_) return EIO;
      goneReported_ = true;
      *events = evRxChar | evError;
      return 0;
    }
    // Bytes that wait are reported again once the program read some; bytes
    // it leaves alone are reported again only when more arrive.
    int queued = 0;
    if (ioctl(fd_, TIOCINQ, &queued) != 0) {
      const int err = SystemError();
      if (!MeansDeviceGone(err)) return err;
      gone_ = true;
      continue;
    }
    const bool unread = queued > 0 && !readSinceReport_ && queued <= reportedCount_;
    if (queued > 0 && !unread) {
      readSinceReport_ = false;
      reportedCount_ = queued;
      *events |= evRxChar;
    }
    if (queued < reportedCount_) reportedCount_ = queued;
    if (hasModemLines_) {
      unsigned lines = 0;
      if (ReadLines(&lines) == 0) *events |= LineEvents(lines);
    }
    if (*events) return 0;

    pollfd p[3] = {{fd_, static_cast<short>(unread ? 0 : POLLIN), 0},
                   {wakeFd_, POLLIN, 0},
                   {lineFd_, POLLIN, 0}};
    const int lineTimeout = hasModemLines_ ? kLinePollMs : -1;
    const int timeout = unread ? kGrowthPollMs : lineTimeout;
    const int r = poll(p, lineFd_ >= 0 ? 3 : 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return SystemError();
    }
    if (p[1].revents & POLLIN) {
      eventfd_t drained = 0;
      eventfd_read(wakeFd_, &drained);
      return 0;
    }
    if (lineFd_ >= 0 && (p[2].revents & POLLIN)) {
      eventfd_t drained = 0;
      eventfd_read(lineFd_, &drained);
    }
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) gone_ = true;
  }
}

void TermiosDevice::Interrupt() {
  if (wakeFd_ >= 0) eventfd_write(wakeFd_, 1);
}

void TermiosDevice::Close() {
  StopLineWatcher();
  if (lineFd_ >= 0) {
    ::close(lineFd_);
    lineFd_ = -1;
  }
  if (fd_ >= 0) {
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
  }
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

}  // namespace comport
