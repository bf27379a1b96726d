#pragma once
// A port backend that tests script: every request recorded, chosen replies
// (any status, wrong byte counts, failures), overlapped starts that fail with
// a chosen last error, block writes that fail from a chosen one on, and
// requests held until the test completes them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "ParBackend.h"

namespace par1284 {

struct RecordedRequest {
  Code code{};
  bool overlapped = false;
  std::uint32_t configValue = 0;
  std::uint16_t port = 0;
  std::uint16_t openValue = 0;
  std::uint16_t mode = 0;
  const std::byte* buffer = nullptr;  // WriteBlock, ReadBlock: the caller's memory
  std::size_t length = 0;
  std::vector<std::byte> bytes;  // WriteBlock: what was sent (when recording data)
};

class ScriptedDriver : public PortBackend {
 public:
  // Every reply not scripted otherwise: status 0, the full reply, and for a
  // block the number of bytes as its value.
  void SetReply(Code code, Reply reply);
  // One-shot replies, used in order before the code's standing reply.
  void QueueReply(Code code, Reply reply);
  // The `n`-th block write (counted from 1) and every later one get `reply`.
  void FailWritesFrom(int n, Reply reply = Reply{0, kStatusIoError});
  // The next overlapped start of `code` is refused with `error`.
  void FailStart(Code code, std::uint32_t error);
  // While held, requests of `code` wait until Release or a cancel.
  void Hold(Code code, bool held = true);
  // Completes the oldest held request of `code` with `reply`; a read also
  // gets `fill` copied into its buffer. False when none waits within `timeout`.
  bool Release(Code code, Reply reply = {}, std::vector<std::byte> fill = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once `count` requests of `code` are held (waits up to `timeout`).
  bool WaitHeld(Code code, int count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Off: block writes are recorded without their bytes.
  void RecordData(bool on);
  // The port's wire rate in bytes a second for block reads and writes, 0 for
  // none (at once). Each block then takes its length at that rate, after the
  // previous block's end or its own start, whichever is later; a cancel ends
  // the wait.
  void SetRate(double bytesPerSecond);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(Code code) const;
  int CancelledCount() const;
  void ClearRecord();

  std::uint32_t Admit(const Request& request) override;
  Reply Execute(const Request& request, std::stop_token stop) override;

 private:
  struct Held {
    bool released = false;
    Reply reply;
    std::vector<std::byte> fill;
  };
  Reply ScriptedReply(const Request& request);
  // Waits under `lock` until `done` holds or `deadline` (if any) passed;
  // false when a stop came first.
  bool AwaitOrStop(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                   const std::function<bool()>& done,
                   std::optional<std::chrono::steady_clock::time_point> deadline);
  // Waits out the block's time on the wire; false when stopped first.
  bool Transfer(const Request& request, std::stop_token stop, std::unique_lock<std::mutex>& lock);

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<Code, Reply> standing_;
  std::map<Code, std::deque<Reply>> queued_;
  std::map<Code, std::deque<std::uint32_t>> startErrors_;
  std::map<Code, bool> held_;
  std::map<Code, std::deque<Held*>> waiting_;
  int failWritesFrom_ = 0;
  Reply failReply_;
  int writes_ = 0;
  int cancelled_ = 0;
  bool recordData_ = true;
  double rate_ = 0;
  std::chrono::steady_clock::time_point wireFree_{};
  std::vector<RecordedRequest> record_;
};

}  // namespace par1284
