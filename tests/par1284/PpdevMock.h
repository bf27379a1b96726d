#pragma once
// A scripted ppdev: the test lists the system calls it expects, in order, with
// their answers; any other call fails the test and answers EINVAL.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <linux/ppdev.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "PpdevSystem.h"
#include "TestTime.h"

namespace par1284::mock {

enum class Fn { Open, Ioctl, SetNonBlocking, Read, Write, Poll, Close };

struct Call {
  Fn fn{};
  unsigned long request = 0;  // Ioctl
  int arg = 0;                // Ioctl: the expected input, or the output to give
  long result = 0;            // >= 0, or -errno
  std::string path;           // Open
  std::size_t size = 0;       // Read, Write: the expected size (0: any)
  std::string bytes;          // Read: what arrives
  short revents = 0;          // Poll: the port's events
  bool blocks = false;        // Poll: waits until the wake-up descriptor is signalled;
                              // Write: waits until the test lets it finish
  long long stallMs = -1;     // >= 0: a stalled peripheral (see Stalls)
  long long heldMs = -1;      // Write: >= 0, held in the kernel (see HeldInKernel)
};

inline Call Open(const std::string& path, long result) {
  Call c;
  c.fn = Fn::Open;
  c.result = result;
  c.path = path;
  return c;
}
inline Call Ioctl(unsigned long request, long result = 0, int arg = 0) {
  Call c;
  c.fn = Fn::Ioctl;
  c.request = request;
  c.arg = arg;
  c.result = result;
  return c;
}
inline Call NonBlocking(bool on) {
  Call c;
  c.fn = Fn::SetNonBlocking;
  c.arg = on ? 1 : 0;
  return c;
}
inline Call Read(long result, std::string bytes = {}) {
  Call c;
  c.fn = Fn::Read;
  c.result = result;
  c.bytes = std::move(bytes);
  return c;
}
inline Call Write(std::size_t size, long result) {
  Call c;
  c.fn = Fn::Write;
  c.result = result;
  c.size = size;
  return c;
}
inline Call PollReports(short revents) {
  Call c;
  c.fn = Fn::Poll;
  c.result = revents ? 1 : 0;
  c.revents = revents;
  return c;
}
inline Call PollTimesOut() { return PollReports(0); }
inline Call WriteBlocks(std::size_t size, long result) {
  Call c = Write(size, result);
  c.blocks = true;
  return c;
}
// A write() that the kernel holds for `ms` and that only a signal ends
// sooner, as the software ECP path retries a stuck byte: -EINTR when a
// signal ended it, else 0 (nothing moved). It reports itself blocked a
// little before the call, where a signal ends nothing.
inline Call HeldInKernel(std::size_t size, long long ms = 2000) {
  Call c = Write(size, 0);
  c.heldMs = ms;
  return c;
}
inline Call PollBlocks() {
  Call c;
  c.fn = Fn::Poll;
  c.blocks = true;
  return c;
}
// The peripheral takes nothing: every write moves 0 bytes and every poll
// times out, for `ms` of the scripted clock (which each timed-out poll
// advances by its time-out), or until a call of another kind comes.
inline Call Stalls(long long ms = 1LL << 40) {
  Call c;
  c.fn = Fn::Write;
  c.stallMs = ms;
  return c;
}
inline Call Close() {
  Call c;
  c.fn = Fn::Close;
  return c;
}

inline const char* Name(Fn fn) {
  switch (fn) {
    case Fn::Open: return "open";
    case Fn::Ioctl: return "ioctl";
    case Fn::SetNonBlocking: return "set non-blocking";
    case Fn::Read: return "read";
    case Fn::Write: return "write";
    case Fn::Poll: return "poll";
    case Fn::Close: return "close";
  }
  return "?";
}

class ScriptedPpdev : public PpdevSystem {
 public:
  static constexpr int kFd = 7;

  void Expect(std::initializer_list<Call> calls) {
    std::lock_guard lock(m_);
    script_.insert(script_.end(), calls);
  }
  // True once every expected call was made (waits up to `timeout`, stretched).
  bool Done(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, testtime::Limit(timeout), [&] { return script_.empty(); });
  }
  // Lets a blocked write finish.
  void Finish() {
    std::lock_guard lock(m_);
    finished_ = true;
    cv_.notify_all();
  }
  // True once a scripted poll or write is blocked.
  bool Blocked(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, testtime::Limit(timeout), [&] { return blocked_ > 0; });
  }
  std::string Written() {
    std::lock_guard lock(m_);
    return written_;
  }
  std::string Trace() {
    std::lock_guard lock(m_);
    return trace_;
  }
  long long NowMs() override {
    std::lock_guard lock(m_);
    return now_;
  }

  int Open(const std::string& path, int) override {
    Call c;
    if (!Next(Fn::Open, &c)) return -EINVAL;
    EXPECT_EQ(path, c.path);
    return static_cast<int>(c.result);
  }
  int Ioctl(int fd, unsigned long request, int* arg) override {
    Call c;
    if (!Next(Fn::Ioctl, &c)) return -EINVAL;
    EXPECT_EQ(fd, kFd);
    EXPECT_EQ(request, c.request) << "call " << trace_;
    if (arg && (request == PPNEGOT || request == PPSETMODE)) {
      EXPECT_EQ(*arg, c.arg);
    }
    if (arg && (request == PPGETMODE || request == PPCLRIRQ)) *arg = c.arg;
    return static_cast<int>(c.result);
  }
  int SetNonBlocking(int fd, bool on) override {
    Call c;
    if (!Next(Fn::SetNonBlocking, &c)) return -EINVAL;
    EXPECT_EQ(fd, kFd);
    EXPECT_EQ(on, c.arg != 0);
    return static_cast<int>(c.result);
  }
  long Read(int fd, void* buffer, std::size_t size) override {
    Call c;
    if (!Next(Fn::Read, &c)) return -EINVAL;
    EXPECT_EQ(fd, kFd);
    EXPECT_LE(c.bytes.size(), size);
    std::memcpy(buffer, c.bytes.data(), std::min(c.bytes.size(), size));
    return c.result;
  }
  long Write(int fd, const void* buffer, std::size_t size) override {
    Call c;
    if (!Next(Fn::Write, &c)) return -EINVAL;
    EXPECT_EQ(fd, kFd);
    if (c.size) {
      EXPECT_EQ(size, c.size);
    }
    if (c.heldMs >= 0) return HoldInKernel(c.heldMs);
    if (c.blocks) {
      std::unique_lock lock(m_);
      ++blocked_;
      cv_.notify_all();
      const auto limit = testtime::Limit(std::chrono::seconds(10));
      EXPECT_TRUE(cv_.wait_for(lock, limit, [&] { return finished_; }));
      --blocked_;
    }
    if (c.result > 0) {
      std::lock_guard lock(m_);
      written_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(c.result));
    }
    return c.result;
  }
  int Poll(pollfd* fds, int count, int timeoutMs) override {
    Call c;
    if (!Next(Fn::Poll, &c)) return -EINVAL;
    // The port and a wake-up descriptor, with a bounded wait.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(fds[0].fd, kFd);
    EXPECT_GT(timeoutMs, 0);
    for (int i = 0; i < count; ++i) fds[i].revents = 0;
    if (!c.blocks) {
      fds[0].revents = c.revents;
      if (c.result == 0) {
        std::lock_guard lock(m_);
        now_ += timeoutMs;
      }
      return static_cast<int>(c.result);
    }
    {
      std::lock_guard lock(m_);
      ++blocked_;
    }
    cv_.notify_all();
    pollfd wake{fds[1].fd, POLLIN, 0};
    const int r = ::poll(&wake, 1, 10000);
    {
      std::lock_guard lock(m_);
      --blocked_;
    }
    EXPECT_EQ(r, 1) << "nothing woke a blocked wait";
    fds[1].revents = wake.revents;
    return r;
  }
  int Close(int fd) override {
    Call c;
    if (!Next(Fn::Close, &c)) return -EINVAL;
    EXPECT_EQ(fd, kFd);
    return 0;
  }

 private:
  // The user-space stretch before the call takes signals and goes on; then
  // a timer's read() stands for the held call (a slow call, which
  // SA_RESTART would resume).
  long HoldInKernel(long long ms) {
    if (ms <= 0) return 0;  // a timer of 0 would never go off
    {
      std::lock_guard lock(m_);
      ++blocked_;
    }
    cv_.notify_all();
    const auto prelude = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < prelude) {
      timespec tick{0, 1000000};
      nanosleep(&tick, nullptr);
    }
    long result = 0;
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    EXPECT_GE(timer, 0);
    itimerspec held{};
    held.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    held.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    timerfd_settime(timer, 0, &held, nullptr);
    std::uint64_t expirations = 0;
    if (::read(timer, &expirations, sizeof expirations) < 0) {
      EXPECT_EQ(errno, EINTR);
      result = -EINTR;
    }
    ::close(timer);
    {
      std::lock_guard lock(m_);
      --blocked_;
    }
    return result;
  }

  bool Next(Fn fn, Call* call) {
    std::lock_guard lock(m_);
    if (!script_.empty() && script_.front().stallMs >= 0) {
      Call& stall = script_.front();
      if (stallUntil_ < 0) stallUntil_ = now_ + stall.stallMs;
      if ((fn == Fn::Write || fn == Fn::Poll) && now_ < stallUntil_) {
        *call = Call{};
        call->fn = fn;
        return true;
      }
      trace_ += "(stalled) ";
      stallUntil_ = -1;
      script_.pop_front();
    }
    trace_ += std::string(Name(fn)) + " ";
    if (script_.empty()) {
      ADD_FAILURE() << "unexpected " << Name(fn) << " after: " << trace_;
      return false;
    }
    *call = script_.front();
    if (call->fn != fn) {
      ADD_FAILURE() << "expected " << Name(call->fn) << ", got " << Name(fn) << " after: " << trace_;
      return false;
    }
    script_.pop_front();
    cv_.notify_all();
    return true;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Call> script_;
  std::string written_;
  std::string trace_;
  int blocked_ = 0;
  bool finished_ = false;
  long long now_ = 0;          // the scripted clock
  long long stallUntil_ = -1;  // while a stall runs
};

}  // namespace par1284::mock
