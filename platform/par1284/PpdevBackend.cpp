#include "PpdevBackend.h"

#include <fcntl.h>
#include <linux/parport.h>
#include <sys/ioctl.h>
#include <linux/ppdev.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "Par1284.h"

namespace par1284 {
namespace {

Reply Status(std::uint16_t status) { return Reply{0, status}; }
Reply Error(int err) { return Reply{static_cast<std::uint32_t>(err > 0 ? err : EIO)}; }
Reply Aborted() { return Reply{ERROR_OPERATION_ABORTED}; }

// What a user can do about a failure, where there is something to do.
const char* HintFor(const char* step, int err) {
  if (err == ENOENT || err == ENODEV)
    return "no such port; ppdev creates the node once it is loaded (modprobe ppdev)";
  if (err == EACCES || err == EPERM) return "no permission; the user needs the group lp";
  if (err == EBUSY || (err == ENXIO && std::strcmp(step, "claim") == 0))
    return "another driver or program holds the port (the lp module, a printer daemon)";
  return nullptr;
}

// A read wait's wake-up descriptor.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int Fd() const { return fd_; }
  void Wake() const {
    if (fd_ >= 0) eventfd_write(fd_, 1);
  }

 private:
  int fd_;
};

// A write() that only a signal may end, and the thread that makes it.
class HeldCall {
 public:
  HeldCall() : thread_(pthread_self()) {}
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;

  // Marks the call begun; false, without that, once `stop` was requested.
  // Checked under the same lock as Interrupt looks, so a stop either comes
  // before the call or finds it begun.
  bool Enter(const std::stop_token& stop) {
    std::lock_guard lock(m_);
    if (stop.stop_requested()) return false;
    inside_ = true;
    return true;
  }
  void Leave() {
    {
      std::lock_guard lock(m_);
      inside_ = false;
    }
    left_.notify_all();
  }
  // Signals the thread until it has left the call; at once when it is not
  // inside. The thread lives while it is inside, since it leaves only
  // through Leave.
  void Interrupt() {
    std::unique_lock lock(m_);
    const int signal = PpdevBackend::InterruptSignal();
    while (inside_) {
      if (signal < 0 || pthread_kill(thread_, signal) != 0) {
        left_.wait(lock, [&] { return !inside_; });  // no signal: the call ends by itself
        return;
      }
      left_.wait_for(lock, std::chrono::milliseconds(PpdevBackend::kResignalMs));
    }
  }

 private:
  const pthread_t thread_;
  std::mutex m_;
  std::condition_variable left_;
  bool inside_ = false;
};

bool NothingCameYet(long n) {
  // EIO: the peripheral did not answer the reverse negotiation, which is how
  // a port without a receiver at the other end reads.
  return n == 0 || n == -EAGAIN || n == -EINTR || n == -EIO;
}

}  // namespace

// The wake-up of one read or write on the thread that makes it: a stop, a
// release and a close wake its wait and end its write() while it exists.
// Made and ended with m_ held.
class PpdevBackend::WakeUp {
 public:
  WakeUp(PpdevBackend& self, std::stop_token stop)
      : self_(self), onStop_(std::move(stop), [this] {
          waker_.Wake();
          call_.Interrupt();
        }) {
    self_.waits_.insert(this);
  }
  ~WakeUp() { self_.waits_.erase(this); }
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;
  int Fd() const { return waker_.Fd(); }
  void Wake() const { waker_.Wake(); }
  bool EnterCall(const std::stop_token& stop) { return call_.Enter(stop); }
  void LeaveCall() { call_.Leave(); }
  void InterruptCall() { call_.Interrupt(); }

 private:
  PpdevBackend& self_;
  Waker waker_;
  HeldCall call_;
  // Last: it goes first, so a stop under way never finds the rest gone.
  std::stop_callback<std::function<void()>> onStop_;
};

int PpdevBackend::InterruptSignal() {
  static const int signal = [] {
    const int number = SIGRTMIN + 5;
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    // Never sent without its handler: the default action ends the program.
    return sigaction(number, &action, nullptr) == 0 ? number : -1;
  }();
  return signal;
}

PpdevBackend::PpdevBackend(std::string path, PpdevSystem& system, Diagnostics report)
    : path_(std::move(path)), sys_(system), report_(std::move(report)) {
  if (!report_)
    report_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  InterruptSignal();
}

PpdevBackend::~PpdevBackend() {
  std::unique_lock lock(m_);
  if (fd_ >= 0) CloseLocked(lock);
}

int PpdevBackend::Ieee1284Mode(std::uint16_t mode) {
  switch (mode) {
    case kModeCompatible: return IEEE1284_MODE_COMPAT;
    case kModeEpp: return IEEE1284_MODE_EPP;
    case kModeEcp: return IEEE1284_MODE_ECP;
    default: return -1;
  }
}

std::uint16_t PpdevBackend::PortMode(int ieee1284Mode) {
  switch (ieee1284Mode & ~(IEEE1284_ADDR | IEEE1284_DEVICEID)) {
    // A compatible port reads back in nibble or byte mode.
    case IEEE1284_MODE_COMPAT:
    case IEEE1284_MODE_NIBBLE:
    case IEEE1284_MODE_BYTE: return kModeCompatible;
    case IEEE1284_MODE_EPP:
    case IEEE1284_MODE_EPPSL:
    case IEEE1284_MODE_EPPSWE: return kModeEpp;
    case IEEE1284_MODE_ECP:
    case IEEE1284_MODE_ECPRLE:
    case IEEE1284_MODE_ECPSWE: return kModeEcp;
    default: return kUnknownMode;
  }
}

Reply PpdevBackend::Execute(const Request& request, std::stop_token stop) {
  switch (request.code) {
    case Code::Configure: return Status(kStatusOk);
    case Code::OpenLptPort: return OpenPort();
    case Code::CloseLptPort: return ClosePort();
    case Code::AcquirePort: return AcquirePort();
    case Code::ReleasePort: return ReleasePort();
    case Code::SetMode: return SetMode(request.mode);
    case Code::GetMode: return GetMode();
    case Code::WriteBlock: return WriteBlock(request, stop);
    case Code::ReadBlock: return ReadBlock(request, stop);
  }
  return Error(EINVAL);
}

Reply PpdevBackend::Fail(const char* step, int err) {
  std::string line = path_ + ": " + step + " failed: " + std::strerror(err) + " (error " +
                     std::to_string(err) + ")";
  if (const char* hint = HintFor(step, err)) line += std::string("; ") + hint;
  report_(line);
  return Error(err);
}

Reply PpdevBackend::OpenPort() {
  std::unique_lock lock(m_);
  if (fd_ >= 0) CloseLocked(lock);
  const int fd = sys_.Open(path_, O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail("open", -fd);
  fd_ = fd;
  nonBlocking_ = false;
  claimed_ = false;
  refusal_.reset();  // a new opening starts in compatibility mode
  return Status(kStatusOk);
}

void PpdevBackend::WakeWaits() {
  for (WakeUp* wait : waits_) wait->Wake();
}

void PpdevBackend::InterruptWrites() {
  for (WakeUp* wait : waits_) wait->InterruptCall();
}

void PpdevBackend::CloseLocked(std::unique_lock<std::mutex>& lock) {
  closing_ = true;
  WakeWaits();
  InterruptWrites();
  idle_.wait(lock, [&] { return waiting_ == 0; });
  // Closing gives the claim back; the kernel also returns the port to
  // compatibility mode.
  sys_.Close(fd_);
  fd_ = -1;
  claimed_ = false;
  closing_ = false;
}

Reply PpdevBackend::ClosePort() {
  std::unique_lock lock(m_);
  if (fd_ < 0) return Status(kStatusNotOpen);
  CloseLocked(lock);
  return Status(kStatusOk);
}

void PpdevBackend::Abandon() { ClosePort(); }

Reply PpdevBackend::AcquirePort() {
  std::lock_guard lock(m_);
  if (fd_ < 0) return Status(kStatusNotOpen);
  if (claimed_) return Status(kStatusOk);
  // Exclusive before the first claim: no other driver may share the port
  // while a download runs.
  if (const int r = sys_.Ioctl(fd_, PPEXCL, nullptr); r < 0) return Fail("exclusive access", -r);
  if (const int r = sys_.Ioctl(fd_, PPCLAIM, nullptr); r < 0) return Fail("claim", -r);
  claimed_ = true;
  return Status(kStatusOk);
}

Reply PpdevBackend::ReleasePort() {
  std::lock_guard lock(m_);
  if (fd_ < 0) return Status(kStatusNotOpen);
  if (!claimed_) return Status(kStatusNotAcquired);
  // Never given back under a transfer: the write() under way ends first,
  // and none begins while the lock is held.
  InterruptWrites();
  if (const int r = sys_.Ioctl(fd_, PPRELEASE, nullptr); r < 0) return Error(-r);
  claimed_ = false;
  WakeWaits();
  return Status(kStatusOk);
}

Reply PpdevBackend::SetMode(std::uint16_t mode) {
  std::unique_lock lock(m_);
  AwaitNoWrite(lock);
  if (fd_ < 0) return Status(kStatusNotOpen);
  if (!claimed_) return Status(kStatusNotAcquired);
  int ieee = Ieee1284Mode(mode);
  if (ieee < 0) return Status(kStatusModeRefused);
  // PPNEGOT alone: it also sets the mode of read() and write(), and keeps
  // the bus phase, which the next transfer's handshake depends on.
  if (const int r = sys_.Ioctl(fd_, PPNEGOT, &ieee); r < 0) {
    if (r != -EIO && r != -ENXIO) return Error(-r);
    // The kernel fell back to compatibility mode. Said once until that mode
    // is taken, since every cycle of a listener tries again.
    const std::pair<std::uint16_t, int> refusal{mode, -r};
    if (refusalsReported_.insert(refusal).second)
      report_(path_ + ": mode " + std::to_string(mode) + " not negotiated: " +
              (r == -EIO ? "no IEEE 1284 peripheral answers (is the receiver on and the "
                           "cable plugged in?)"
                         : "the peripheral refused the mode") +
              " (error " + std::to_string(-r) + "); no block is sent until a mode is taken");
    refusal_ = refusal;
    return Status(kStatusModeRefused);
  }
  refusal_.reset();
  const auto ofThisMode = [&](const auto& said) { return said.first == mode; };
  std::erase_if(refusalsReported_, ofThisMode);
  std::erase_if(unsentReported_, ofThisMode);
  return Status(kStatusOk);
}

Reply PpdevBackend::GetMode() {
  std::unique_lock lock(m_);
  AwaitNoWrite(lock);
  if (fd_ < 0) return Status(kStatusNotOpen);
  int mode = 0;
  if (const int r = sys_.Ioctl(fd_, PPGETMODE, &mode); r < 0) return Error(-r);
  return Reply{0, kStatusOk, PortMode(mode)};
}

int PpdevBackend::UseNonBlocking(bool on) {
  if (nonBlocking_ == on) return 0;
  if (const int r = sys_.SetNonBlocking(fd_, on); r < 0) return r;
  nonBlocking_ = on;
  return 0;
}

std::optional<Reply> PpdevBackend::WaitForPort(std::unique_lock<std::mutex>& lock, int waker,
                                              int ms) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {waker, POLLIN, 0}};
  ++waiting_;
  lock.unlock();
  const int r = sys_.Poll(fds, 2, ms);
  lock.lock();
  --waiting_;
  idle_.notify_all();
  if (r < 0 && r != -EINTR) return Error(-r);
  if (r <= 0) return std::nullopt;
  if (fds[1].revents & POLLIN) {
    // A cancel, a close or a release; the caller's loop says which.
    eventfd_t drained = 0;
    eventfd_read(waker, &drained);
    return std::nullopt;
  }
  if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Status(kStatusIoError);
  if (fds[0].revents & POLLIN) {
    // The port's interrupt came. Clear its count, or every later poll
    // reports it again at once.
    int count = 0;
    if (const int c = sys_.Ioctl(fd_, PPCLRIRQ, &count); c < 0) return Error(-c);
  }
  return std::nullopt;
}

void PpdevBackend::AwaitNoWrite(std::unique_lock<std::mutex>& lock) {
  if (writing_ == 0) return;
  ++waiting_;  // a close waits for this request too
  idle_.wait(lock, [&] { return writing_ == 0; });
  --waiting_;
  idle_.notify_all();
}

long PpdevBackend::WritePiece(std::unique_lock<std::mutex>& lock, WakeUp& wait,
                              const std::byte* bytes, std::size_t size,
                              const std::stop_token& stop) {
  if (!wait.EnterCall(stop)) return -EINTR;
  const int fd = fd_;
  ++waiting_;
  ++writing_;
  lock.unlock();
  const long n = sys_.Write(fd, bytes, size);
  wait.LeaveCall();
  lock.lock();
  --writing_;
  --waiting_;
  idle_.notify_all();
  return n;
}

Reply PpdevBackend::WriteBlock(const Request& request, std::stop_token stop) {
  std::unique_lock lock(m_);
  if (fd_ < 0) return Status(kStatusNotOpen);
  if (!claimed_) return Status(kStatusNotAcquired);
  if (refusal_) {
    // Once per refused mode and reason, as the refusal itself: every signal
    // of a receiver that refused the mode brings another block.
    if (unsentReported_.insert(*refusal_).second)
      report_(path_ + ": block of " + std::to_string(request.data.size()) +
              " bytes not sent: the peripheral took no transfer mode");
    return Status(kStatusModeRefused);
  }
  // Non-blocking: a blocking write() waits for the peripheral up to the
  // port's inactivity time-out, deaf to a stop meanwhile.
  if (const int r = UseNonBlocking(true); r < 0) return Error(-r);
  WakeUp waker(*this, stop);
  if (waker.Fd() < 0) return Error(errno);

  const std::span<std::byte> data = request.data;
  std::size_t done = 0;
  long long lastProgress = sys_.NowMs();
  const auto failed = [&](int err) {
    report_(path_ + ": write failed after " + std::to_string(done) + " of " +
            std::to_string(data.size()) + " bytes: " + std::strerror(err) + " (error " +
            std::to_string(err) + ")");
    return Reply{0, kStatusIoError, static_cast<std::uint32_t>(done)};
  };
  while (done < data.size()) {
    AwaitNoWrite(lock);  // another thread's block: one write() at a time
    if (stop.stop_requested() || closing_) return Aborted();
    if (!claimed_) return Status(kStatusNotAcquired);  // released meanwhile
    const std::size_t piece = std::min(kWritePiece, data.size() - done);
    const long n = WritePiece(lock, waker, data.data() + done, piece, stop);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      lastProgress = sys_.NowMs();
      continue;
    }
    if (n == -EINTR) continue;  // a stop, release or close, or a signal of somebody else's
    // 0: the peripheral took nothing within a tick.
    if (n != 0 && n != -EAGAIN) return failed(static_cast<int>(-n));
    const long long stalled = sys_.NowMs() - lastProgress;
    if (stalled >= kWriteStallMs) return failed(ETIMEDOUT);
    const int wait = static_cast<int>(std::min<long long>(kWriteRetryMs, kWriteStallMs - stalled));
    if (auto error = WaitForPort(lock, waker.Fd(), wait)) return *error;
  }
  return Reply{0, kStatusOk, static_cast<std::uint32_t>(done)};
}

Reply PpdevBackend::ReadBlock(const Request& request, std::stop_token stop) {
  std::unique_lock lock(m_);
  if (fd_ < 0) return Status(kStatusNotOpen);
  if (!claimed_) return Status(kStatusNotAcquired);
  const std::span<std::byte> data = request.data;
  if (data.empty()) return Reply{0, kStatusOk, 0};
  WakeUp waker(*this, stop);
  if (waker.Fd() < 0) return Error(errno);

  for (;;) {
    if (stop.stop_requested() || closing_) return Aborted();
    if (!claimed_) return Status(kStatusNotAcquired);  // released meanwhile
    if (const int r = UseNonBlocking(true); r < 0) return Error(-r);
    const long n = sys_.Read(fd_, data.data(), data.size());
    if (n > 0) {
      const auto got = static_cast<std::uint32_t>(n);
      return Reply{0, got == data.size() ? kStatusOk : kStatusShortRead, got};
    }
    if (!NothingCameYet(n)) return Status(kStatusIoError);

    if (auto error = WaitForPort(lock, waker.Fd(), kReadRetryMs)) return *error;
  }
}

}  // namespace par1284
