#pragma once
// The simulated receiver's behaviour: power, modem lines, the download state,
// the update and cleanup commands, the signal on the parallel port, the
// framed blocks and their CRC-32, the memory writes, and the faults a user
// can inject. It talks to the outside through Wires (its endpoints) and keeps
// time on its own engine thread: the serial text goes out at the line's pace
// in pieces split at odd places, and every wait (boot, allocation,
// programming) is a timer of that thread.
//
// Every entry point is safe from any thread; Wires are called with the
// receiver's lock held and must not call back. A memory file is written and
// synced with the lock released, so requests are answered and the end is
// not held up while the disk is slow.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Memory.h"

namespace receiver {

struct Faults {
  int powerOffAtBlock = 0;  // power goes off once block k (from 1) was taken
  int corruptBlock = 0;     // block k arrives with one bit changed
  bool noSignal = false;    // never signals on the parallel port
  bool silent = false;      // says nothing after an update command, never signals
  int slowMs = 0;           // each reply and each piece of text comes this much later
};

struct Timing {
  int bootMs = 400;          // power on to the start string
  int allocationMs = 600;    // update command to the allocation text
  int resignalMs = 1000;     // a signal that brought no block is given again after this
  int programMs = 300;       // programming and verifying an image
  int eraseMs = 300;         // erasing FLASH and EEPROM
  int serialBaud = 19200;    // the pace of the serial text, 10 bits a byte
  int messageGapMs = 40;     // quiet line before and after a fixed message
  double parallelBytesPerSecond = 0;  // pace of the blocks; 0 takes them at once
};

// Answer statuses on the parallel port.
inline constexpr std::uint16_t kParOk = 0;
inline constexpr std::uint16_t kParModeRefused = 4;
inline constexpr std::uint16_t kParIoError = 5;

class Wires {
 public:
  virtual ~Wires() = default;
  virtual void SerialHello(std::uint8_t lines) = 0;
  virtual void SerialData(std::span<const std::byte> bytes) = 0;
  virtual void SerialLines(std::uint8_t lines) = 0;
  virtual void ParallelHello() = 0;
  virtual void ParallelSignal(std::uint32_t id, std::uint32_t count) = 0;
  virtual void ParallelAnswer(std::uint32_t id, std::uint16_t status, std::uint32_t value) = 0;
  // The answer to a paced block, sent once `due` has come unless the port
  // has gone by then.
  virtual void ParallelAnswerAt(std::uint32_t id, std::uint16_t status, std::uint32_t value,
                                std::chrono::steady_clock::time_point due) = 0;
};

class Receiver {
 public:
  Receiver(Memory& memory, Timing timing, Wires& wires);
  ~Receiver();

  void Start();
  // Ends the engine and waits for it.
  void Stop();
  // As Stop, but waits at most `patience` for a memory write under way;
  // false when the engine is still inside it. The caller then ends the
  // process without destroying the receiver: a write replaces its file only
  // once synced, so the file keeps the old memory or the new one.
  bool StopWithin(std::chrono::milliseconds patience);

  // ---- serial endpoint -------------------------------------------------------
  void SerialAttached();
  void SerialBytes(std::span<const std::byte> bytes);
  void SerialSettings(std::uint32_t baud, int dataBits, char parity, int stopBits);

  // ---- parallel endpoint -----------------------------------------------------
  void ParallelAttached();
  void ParallelDetached();
  void ParallelRead(std::uint32_t id, std::uint32_t length);
  void ParallelCancel(std::uint32_t id);
  void ParallelWrite(std::uint32_t id, std::span<const std::byte> block);
  void ParallelMode(std::uint32_t id, std::uint16_t mode);

  // ---- control -------------------------------------------------------------------
  void PowerOn();
  void PowerOff();
  void SetFaults(const Faults& faults);
  Faults CurrentFaults() const;
  // "name value" lines: power, state, lines, completed, failed, erased, last.
  std::string Status() const;

  static constexpr std::size_t kFullBlock = 65531 + 4;
  // Progress dots waiting for the serial line at most; blocks that come
  // faster than the line carries their dots show fewer, so a failure line
  // never waits long behind them.
  static constexpr int kMaxPendingDots = 64;

 private:
  using Clock = std::chrono::steady_clock;
  enum class State { Off, Booting, WaitingFreeze, Frozen, Allocating, WaitingData, Taking,
                     Programming, Erasing, Silent };
  enum class Job { Boot, Allocation, Resignal, Program, Erase };
  struct Timer {
    Job job;
    std::uint64_t generation;
  };
  struct Piece {
    std::vector<std::byte> bytes;
    bool message = false;  // a fixed message, never split and kept apart
    Clock::time_point notBefore;
    bool dot = false;      // a block's progress dot
  };
  struct PendingRead {
    std::uint32_t id;
    std::uint32_t length;
  };

  void Run();
  void RunLocked(std::unique_lock<std::mutex>& lock);
  void Fire(Job job, std::unique_lock<std::mutex>& lock);
  void ProgramImage(std::unique_lock<std::mutex>& lock);
  void EraseFlashAndEeprom(std::unique_lock<std::mutex>& lock);
  // Runs `change` on the memory files with the lock released; false (and
  // the reason on standard error) when it failed.
  bool ChangeMemory(std::unique_lock<std::mutex>& lock, const std::function<void()>& change);
  void SendHead(Clock::time_point now);
  Clock::time_point HeadReady() const;

  void Schedule(int ms, Job job);
  void Restart();  // drops the jobs of what ran before
  void SetLines(std::uint8_t lines);
  void EnqueueMessage(std::string_view bytes);
  void EnqueueText(std::string_view text);
  void EnqueueCompletion(const std::string& code);
  void EnqueueDot();
  void ClearOutput();
  void HandleInput();
  void HandleCommand(std::string_view command);
  void BeginUpdate(MemoryKind kind, const char* code);
  void BeginCleanup();
  void TrySignal();
  void TakeBlock(std::span<const std::byte> block);
  void FinishImage();
  void Fail(const std::string& reason, int code);
  void CountFailure(MemoryKind kind, const std::string& reason);
  void PowerOffLocked();
  void Notify() { cv_.notify_all(); }
  static const char* NameOf(State state);

  Memory& memory_;
  const Timing timing_;
  Wires& wires_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::thread engine_;
  bool stopping_ = false;
  bool engineEnded_ = false;

  State state_ = State::Off;
  std::uint64_t generation_ = 0;
  std::uint8_t lines_ = 0;
  bool lineOk_ = true;
  Faults faults_;
  std::vector<std::byte> input_;
  std::multimap<Clock::time_point, Timer> timers_;

  std::deque<Piece> output_;
  int pendingDots_ = 0;
  Clock::time_point lineFree_{};
  bool lastWasMessage_ = false;
  std::uint32_t chunkSeed_ = 12345;

  // the update under way
  MemoryKind kind_ = MemoryKind::Flash;
  std::string code_;
  std::vector<std::byte> image_;
  std::size_t imageBytes_ = 0;
  bool allocationSaid_ = false;  // the allocation text is queued
  int blocks_ = 0;
  int badBlock_ = 0;
  bool lastBlockFull_ = false;
  std::optional<Clock::time_point> lastSignal_;
  bool resignalArmed_ = false;  // one timer gives the signal again, however many reads came

  // the parallel port; its pace starts anew with each port
  std::optional<PendingRead> read_;
  Clock::time_point parallelFree_{};

  int completed_ = 0;
  int failed_ = 0;
  int erased_ = 0;
  std::string last_ = "none";
};

}  // namespace receiver
