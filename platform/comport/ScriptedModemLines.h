#pragma once
// A UART's modem-line calls played without one, for tests and benchmarks of
// the termios backend on a pseudo-terminal.
//
// WaitChange behaves as TIOCMIWAIT does in the kernel: it takes the change
// counters when it is entered and returns once they differ from those, so a
// change made before it was entered does not end it. It blocks in a real
// system call (poll), so the signal that wakes a line watcher ends it with
// EINTR.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ModemLines.h"

namespace comport {

class ScriptedModemLines : public ModemLineIo {
 public:
  enum class WaitMode { Blocks, Fails, ReturnsAtOnce };

  ScriptedModemLines();
  ~ScriptedModemLines() override;

  void SetWaitMode(WaitMode mode, int err = 0);
  // The lines take `lines`; each one that changed counts once.
  void Set(unsigned lines);
  // `line` goes and comes back before anyone looks.
  void Pulse(unsigned line);

  // Runs `action` once, on the waiting thread, when the next WaitChange is
  // entered and before it takes the counters.
  void BeforeNextWait(std::function<void()> action);
  // Waits until a thread other than the calling one reads the counters,
  // after this call began; false when none does within `timeout`.
  bool AwaitCountsReadElsewhere(std::chrono::milliseconds timeout);

  int Waits() const { return waits_; }         // WaitChange calls so far
  int Interrupted() const { return interrupted_; }  // of them ended by a signal
  bool Waiting() const { return waiting_ > 0; }  // one sits in its wait now

  int Get(int fd, unsigned* lines) override;
  int Counts(int fd, LineCounts* counts) override;
  int WaitChange(int fd) override;

 private:
  void Changed();

  mutable std::mutex m_;
  std::condition_variable countsRead_;
  unsigned lines_ = 0;
  LineCounts counts_;
  WaitMode mode_ = WaitMode::Blocks;
  int err_ = 0;
  std::function<void()> beforeWait_;
  std::thread::id awaiting_;  // the thread in AwaitCountsReadElsewhere
  long long readsElsewhere_ = 0;
  int pipe_[2] = {-1, -1};
  std::atomic<int> waits_{0};
  std::atomic<int> waiting_{0};
  std::atomic<int> interrupted_{0};
};

}  // namespace comport
