/*
 * Plays a UART's modem lines for tests behind the ModemLineIo seam. Set and Pulse bump the
 * per-line counters and write a byte to a non-blocking pipe. WaitChange sleeps in poll on that
 * pipe until the counters differ from the ones it started with, and a signal ends it with EINTR.
 */
#include "ScriptedModemLines.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ComDevice.h"

namespace comport {
namespace {

constexpr unsigned kOrder[4] = {kLineCTS, kLineDSR, kLineRing, kLineRLSD};

}  // namespace

ScriptedModemLines::ScriptedModemLines() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

ScriptedModemLines::~ScriptedModemLines() {
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

void ScriptedModemLines::SetWaitMode(WaitMode mode, int err) {
  std::lock_guard lock(m_);
  mode_ = mode;
  err_ = err;
}

void ScriptedModemLines::Set(unsigned lines) {
  {
    std::lock_guard lock(m_);
    for (int i = 0; i < 4; ++i)
      if ((lines ^ lines_) & kOrder[i]) ++counts_.counts[i];
    lines_ = lines;
  }
  Changed();
}

void ScriptedModemLines::Pulse(unsigned line) {
  {
    std::lock_guard lock(m_);
    for (int i = 0; i < 4; ++i)
      if (line & kOrder[i]) counts_.counts[i] += 2;
  }
  Changed();
}

void ScriptedModemLines::Changed() {
  // A full pipe already wakes the waiter.
  [[maybe_unused]] const ssize_t n = ::write(pipe_[1], "c", 1);
}

void ScriptedModemLines::BeforeNextWait(std::function<void()> action) {
  std::lock_guard lock(m_);
  beforeWait_ = std::move(action);
}

bool ScriptedModemLines::AwaitCountsReadElsewhere(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  // The awaiting thread's own Counts calls are not counted. Returns true once another thread has
  // read the counters within the timeout.
  awaiting_ = std::this_thread::get_id();
  const long long before = readsElsewhere_;
  const bool read = countsRead_.wait_for(lock, timeout, [&] { return readsElsewhere_ > before; });
  awaiting_ = {};
  return read;
}

int ScriptedModemLines::Get(int, unsigned* lines) {
  std::lock_guard lock(m_);
  *lines = lines_;
  return 0;
}

int ScriptedModemLines::Counts(int, LineCounts* counts) {
  {
    std::lock_guard lock(m_);
    *counts = counts_;
    if (std::this_thread::get_id() != awaiting_) ++readsElsewhere_;
  }
  countsRead_.notify_all();
  return 0;
}

int ScriptedModemLines::WaitChange(int) {
  ++waits_;
  std::function<void()> before;
  WaitMode mode;
  int err;
  {
    std::lock_guard lock(m_);
    before = std::exchange(beforeWait_, nullptr);
    mode = mode_;
    err = err_;
  }
  // Fails and ReturnsAtOnce both skip the action and the wait.
  if (mode == WaitMode::Fails) return err;
  if (mode == WaitMode::ReturnsAtOnce) return 0;
  if (before) before();
  LineCounts entered;
  {
    std::lock_guard lock(m_);
    // Taken after the action runs, so changes the action makes do not end this wait.
    entered = counts_;
  }
  ++waiting_;
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (counts_ != entered) break;
    }
    pollfd p{pipe_[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      --waiting_;
      ++interrupted_;
      return EINTR;
    }
    char drained[64];
    // Drains every wake-up byte so the next poll blocks until a new change arrives.
    while (::read(pipe_[0], drained, sizeof drained) > 0) {
    }
  }
  --waiting_;
  return 0;
}

}  // namespace comport
