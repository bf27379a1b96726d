/*
 * A test port backend whose scripted state sits in maps keyed by request code, all under one mutex
 * m_ with one condition variable cv_. Execute records each request, picks its reply, and waits out
 * simulated wire time when a rate is set. If the code is held, it parks a Held record from its own
 * stack in waiting_ until Release fills it or the stop token fires. Admit uses up scripted start
 * errors one at a time. Tests read back what happened through Requests and CancelledCount.
 */
#include "ScriptedDriver.h"

#include <algorithm>
#include <cstring>

#include "Par1284.h"

namespace par1284 {

// Replaces any earlier standing reply for the code. Queued replies still come first.
void ScriptedDriver::SetReply(Code code, Reply reply) {
  std::lock_guard lock(m_);
  standing_[code] = reply;
}

void ScriptedDriver::QueueReply(Code code, Reply reply) {
  std::lock_guard lock(m_);
  queued_[code].push_back(reply);
}

// An n of 0 or less turns this off. For example, with n = 3, writes 1 and 2 get their normal reply
// and every write from the third on gets reply. The count restarts when ClearRecord runs.
void ScriptedDriver::FailWritesFrom(int n, Reply reply) {
  std::lock_guard lock(m_);
  failWritesFrom_ = n;
  failReply_ = reply;
}

void ScriptedDriver::FailStart(Code code, std::uint32_t error) {
  std::lock_guard lock(m_);
  startErrors_[code].push_back(error);
}

// Only requests that arrive later are affected. Clearing the hold does not free requests already
// parked; they still need Release or a stop.
void ScriptedDriver::Hold(Code code, bool held) {
  std::lock_guard lock(m_);
  held_[code] = held;
}

// Completes in arrival order. The Held lives on a waiting Execute's stack, and it stays valid
// because Execute leaves waiting_ only under m_, either here or when cancelled.
bool ScriptedDriver::Release(Code code, Reply reply, std::vector<std::byte> fill,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, timeout, [&] { return !waiting_[code].empty(); })) return false;
  Held* h = waiting_[code].front();
  waiting_[code].pop_front();
  h->released = true;
  h->reply = reply;
  h->fill = std::move(fill);
  cv_.notify_all();
  return true;
}

// Counts requests parked right now. Released or cancelled ones no longer count.
bool ScriptedDriver::WaitHeld(Code code, int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout,
                      [&] { return static_cast<int>(waiting_[code].size()) >= count; });
}

void ScriptedDriver::RecordData(bool on) {
  std::lock_guard lock(m_);
  recordData_ = on;
}

// A negative rate counts as 0. Resetting wireFree_ lets the next block start from its own arrival.
void ScriptedDriver::SetRate(double bytesPerSecond) {
  std::lock_guard lock(m_);
  rate_ = bytesPerSecond > 0 ? bytesPerSecond : 0;
  wireFree_ = {};
}

bool ScriptedDriver::AwaitOrStop(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                                 const std::function<bool()>& done,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The lock is held again on every return. done wins over a stop that arrives at the same moment.
  // A deadline that passes without done or a stop still returns true, which Transfer relies on.
  lock.unlock();
  bool stopped = false;
  {
    // The callback takes the lock, and a callback's destruction waits for a
    // run of it on another thread: set up and torn down without the lock.
    std::stop_callback wake(stop, [this] {
      // Taking m_ before notifying keeps the notify from landing between a waiter's predicate
      // check and its sleep.
      std::lock_guard l(m_);
      cv_.notify_all();
    });
    lock.lock();
    const auto ended = [&] { return done() || stop.stop_requested(); };
    if (deadline) {
      cv_.wait_until(lock, *deadline, ended);
    } else {
      cv_.wait(lock, ended);
    }
    stopped = !done() && stop.stop_requested();
    lock.unlock();
  }
  lock.lock();
  return !stopped;
}

bool ScriptedDriver::Transfer(const Request& request, std::stop_token stop,
                              std::unique_lock<std::mutex>& lock) {
  const bool block = request.code == Code::WriteBlock || request.code == Code::ReadBlock;
  // Only block reads and writes take wire time, and only when a rate is set.
  if (!block || rate_ <= 0) return true;
  const auto now = std::chrono::steady_clock::now();
  const auto wireTime = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(request.data.size()) / rate_));
  // One wire: a block waits for the one before it.
  wireFree_ = std::max(wireFree_, now) + wireTime;
  const auto end = wireFree_;
  return AwaitOrStop(lock, stop, [end] { return std::chrono::steady_clock::now() >= end; }, end);
}

std::vector<RecordedRequest> ScriptedDriver::Requests() const {
  std::lock_guard lock(m_);
  return record_;
}

std::vector<RecordedRequest> ScriptedDriver::Requests(Code code) const {
  std::lock_guard lock(m_);
  std::vector<RecordedRequest> out;
  std::copy_if(record_.begin(), record_.end(), std::back_inserter(out),
               [&](const RecordedRequest& r) { return r.code == code; });
  return out;
}

int ScriptedDriver::CancelledCount() const {
  std::lock_guard lock(m_);
  return cancelled_;
}

// writes_ restarts, so FailWritesFrom counts from 1 again. cancelled_ is kept.
void ScriptedDriver::ClearRecord() {
  std::lock_guard lock(m_);
  record_.clear();
  writes_ = 0;
}

// 0 admits the start. A refused start is recorded as overlapped, without config, port, open value
// or bytes.
std::uint32_t ScriptedDriver::Admit(const Request& request) {
  std::lock_guard lock(m_);
  auto& errors = startErrors_[request.code];
  if (errors.empty()) return 0;
  const std::uint32_t error = errors.front();
  errors.pop_front();
  // A refused start is a request the driver saw, too.
  RecordedRequest r;
  r.code = request.code;
  r.overlapped = true;
  r.mode = request.mode;
  r.buffer = request.data.data();
  r.length = request.data.size();
  record_.push_back(std::move(r));
  return error;
}

// A failing write returns before the queue is read, so it does not use up a queued reply. The
// default for a block is the full length as its value.
Reply ScriptedDriver::ScriptedReply(const Request& request) {
  if (request.code == Code::WriteBlock) {
    ++writes_;
    if (failWritesFrom_ > 0 && writes_ >= failWritesFrom_) return failReply_;
  }
  auto& queue = queued_[request.code];
  if (!queue.empty()) {
    const Reply r = queue.front();
    queue.pop_front();
    return r;
  }
  if (auto it = standing_.find(request.code); it != standing_.end()) return it->second;
  Reply r;
  if (request.code == Code::WriteBlock || request.code == Code::ReadBlock)
    r.value = static_cast<std::uint32_t>(request.data.size());
  return r;
}

// The request is recorded and its reply chosen before any wait, so changing the script during the
// wait does not affect it.
Reply ScriptedDriver::Execute(const Request& request, std::stop_token stop) {
  std::unique_lock lock(m_);
  RecordedRequest r;
  r.code = request.code;
  r.overlapped = request.overlapped;
  r.configValue = request.configValue;
  r.port = request.port;
  r.openValue = request.openValue;
  r.mode = request.mode;
  r.buffer = request.data.data();
  r.length = request.data.size();
  if (request.code == Code::WriteBlock && recordData_)
    r.bytes.assign(request.data.begin(), request.data.end());
  record_.push_back(std::move(r));

  Reply reply = ScriptedReply(request);
  // A stop during the wire time counts as a cancel, and the request is never parked.
  if (!Transfer(request, stop, lock)) {
    ++cancelled_;
    return Reply{ERROR_OPERATION_ABORTED};
  }
  if (!held_[request.code]) return reply;

  Held h;
  // Notifying here wakes WaitHeld and Release, which wait for a parked request.
  waiting_[request.code].push_back(&h);
  cv_.notify_all();
  const bool released = AwaitOrStop(lock, stop, [&] { return h.released; }, std::nullopt);
  if (!released) {
    auto& w = waiting_[request.code];
    // The stack record must leave waiting_ before this frame ends, or Release would write to freed
    // memory.
    w.erase(std::remove(w.begin(), w.end(), &h), w.end());
    ++cancelled_;
  }
  lock.unlock();
  if (!released) return Reply{ERROR_OPERATION_ABORTED};
  // A shorter fill leaves the rest of the buffer unchanged. A held request answers with Release's
  // reply, not the scripted one it already used up.
  if (request.code == Code::ReadBlock && !h.fill.empty())
    std::memcpy(request.data.data(), h.fill.data(), std::min(h.fill.size(), request.data.size()));
  return h.reply;
}

}  // namespace par1284
