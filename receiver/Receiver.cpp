/*
 * Simulates the receiver as a state machine driven by one engine thread and by calls from the
 * endpoints, all under m_. Serial input is scanned for the freeze pair and then split into
 * STX/ETX-framed commands that start an update or a cleanup. Parallel writes deliver blocks that
 * end in a CRC; their data builds the image, whose end is shown by a short block or by a new read
 * after a full one. Replies wait in output_ as timed pieces that RunLocked sends, alongside timers
 * that fire only if their generation matches. Memory files are written with the lock released.
 */
#include "Receiver.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "ReceiverWire.h"

namespace receiver {
namespace {

using receiverwire::kLineCts;
using receiverwire::kLineDsr;
using receiverwire::kLineRing;
using receiverwire::kLineRlsd;

// This pair must appear whole within the newest kMaxInput bytes while the receiver waits to be
// frozen.
constexpr std::string_view kFreezePair = "JQWFRZ#1JQWFRZ#2";
constexpr std::byte kStx{0x02};
constexpr std::byte kEtx{0x03};
// Longest command frame between STX and ETX that is waited for.
constexpr std::size_t kMaxFrame = 16;
// Input keeps only its newest 64 bytes, so a long stream of noise cannot make it grow.
constexpr std::size_t kMaxInput = 64;

std::vector<std::byte> BytesOf(std::string_view text) {
  std::vector<std::byte> out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

// zlib's crc32 is seeded with 0; TakeBlock compares it with the block's last four bytes, read
// big-endian.
std::uint32_t Crc32(std::span<const std::byte> data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::uint32_t BigEndian32(std::span<const std::byte> p) {
  return (std::to_integer<std::uint32_t>(p[0]) << 24) | (std::to_integer<std::uint32_t>(p[1]) << 16) |
         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}

std::string LinesText(std::uint8_t lines) {
  std::string text;
  auto add = [&](std::uint8_t bit, const char* name) {
    if (!(lines & bit)) return;
    if (!text.empty()) text += ',';
    text += name;
  };
  add(kLineCts, "CTS");
  add(kLineDsr, "DSR");
  add(kLineRing, "Ring");
  add(kLineRlsd, "RLSD");
  // With CTS and RLSD set this gives "CTS,RLSD"; with no bit set it gives "none".
  return text.empty() ? "none" : text;
}

}  // namespace

Receiver::Receiver(Memory& memory, Timing timing, Wires& wires)
    : memory_(memory), timing_(timing), wires_(wires) {}

Receiver::~Receiver() { Stop(); }

void Receiver::Start() {
  std::lock_guard lock(m_);
  // A second Start while the engine runs does nothing; the flags are reset so a restarted engine
  // does not see the old stop.
  if (engine_.joinable()) return;
  stopping_ = false;
  engineEnded_ = false;
  engine_ = std::thread([this] { Run(); });
}

void Receiver::Stop() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  Notify();
  if (engine_.joinable()) engine_.join();
}

bool Receiver::StopWithin(std::chrono::milliseconds patience) {
  std::unique_lock lock(m_);
  stopping_ = true;
  Notify();
  if (!engine_.joinable()) return true;
  // This returns false, with the thread left unjoined, when the engine has not ended within
  // patience, for example while ChangeMemory holds the lock released for a slow write. Run sets
  // engineEnded_ under m_, so the predicate tells a finished engine apart from a spurious wake.
  if (!cv_.wait_for(lock, patience, [this] { return engineEnded_; })) return false;
  lock.unlock();
  engine_.join();
  return true;
}

// ---- engine ------------------------------------------------------------------

void Receiver::Run() {
  std::unique_lock lock(m_);
  RunLocked(lock);
  engineEnded_ = true;
  Notify();
}

void Receiver::RunLocked(std::unique_lock<std::mutex>& lock) {
  // Each pass does at most one send or one timer and then looks again, so work that a send or a
  // timer adds is seen at once. When output and a timer are both due, the output goes first.
  while (!stopping_) {
    const auto now = Clock::now();
    if (!output_.empty() && HeadReady() <= now) {
      SendHead(now);
      continue;
    }
    if (!timers_.empty() && timers_.begin()->first <= now) {
      const Timer timer = timers_.begin()->second;
      timers_.erase(timers_.begin());
      // A timer scheduled before the last Restart carries an old generation and is dropped without
      // firing.
      if (timer.generation == generation_) Fire(timer.job, lock);
      continue;
    }
    std::optional<Clock::time_point> wake;
    auto consider = [&](Clock::time_point t) { wake = wake ? std::min(*wake, t) : t; };
    if (!output_.empty()) consider(HeadReady());
    if (!timers_.empty()) consider(timers_.begin()->first);
    // With neither output nor timers the engine sleeps until Notify, which every producer of
    // pieces or timers calls so that the wake time is recomputed.
    if (wake)
      cv_.wait_until(lock, *wake);
    else
      cv_.wait(lock);
  }
}

Receiver::Clock::time_point Receiver::HeadReady() const {
  const Piece& head = output_.front();
  // A message piece is kept messageGapMs apart from the pieces on both sides of it; text pieces
  // follow each other as soon as the line is free.
  const bool apart = head.message || lastWasMessage_;
  const auto free = lineFree_ + std::chrono::milliseconds(apart ? timing_.messageGapMs : 0);
  return std::max(head.notBefore, free);
}

void Receiver::SendHead(Clock::time_point now) {
  Piece piece = std::move(output_.front());
  output_.pop_front();
  if (piece.dot) --pendingDots_;
  // A port at another speed or framing hears only noise.
  if (!lineOk_)
    for (auto& b : piece.bytes) b = ~b;
  wires_.SerialData(piece.bytes);
  // Ten bit times per byte: 11 bytes at 19200 baud take 11*10*1000000/19200 = 5729 microseconds.
  // max keeps a zero baud from dividing by zero.
  const auto wire = std::chrono::microseconds(
      static_cast<long long>(piece.bytes.size()) * 10 * 1000000 / std::max(timing_.serialBaud, 1));
  lineFree_ = now + wire;
  lastWasMessage_ = piece.message;
  // The allocation text must have left completely before data is wanted, so WaitingData begins
  // only after its last piece is sent.
  if (state_ == State::Allocating && allocationSaid_ && output_.empty()) {
    state_ = State::WaitingData;
    TrySignal();
  }
}

void Receiver::Schedule(int ms, Job job) {
  timers_.emplace(Clock::now() + std::chrono::milliseconds(ms), Timer{job, generation_});
  Notify();
}

void Receiver::Restart() {
  // The new generation invalidates every timer and lets ProgramImage and EraseFlashAndEeprom tell,
  // after writing without the lock, whether a command or a power change came in meanwhile.
  ++generation_;
  timers_.clear();
  resignalArmed_ = false;
}

void Receiver::Fire(Job job, std::unique_lock<std::mutex>& lock) {
  const MemoryInfo& info = InfoOf(kind_);
  switch (job) {
    case Job::Boot:
      input_.clear();
      state_ = State::WaitingFreeze;
      EnqueueMessage("AT\r");
      break;
    case Job::Allocation:
      // The receiver wants data once it has said so on the line.
      EnqueueText("\r\nMemory Alocation for " + std::string(info.name) + ", " +
                  std::to_string(info.capacity) + " bytes... ");
      allocationSaid_ = true;
      break;
    case Job::Resignal:
      resignalArmed_ = false;
      TrySignal();
      break;
    case Job::Program: ProgramImage(lock); break;
    case Job::Erase: EraseFlashAndEeprom(lock); break;
  }
}

bool Receiver::ChangeMemory(std::unique_lock<std::mutex>& lock,
                            const std::function<void()>& change) {
  // m_ is released during the change, so serial and parallel calls are still served during a slow
  // file write. A failure is reported on standard error and returned as false.
  lock.unlock();
  bool done = true;
  try {
    change();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jaq-receiver: %s\n", e.what());
    done = false;
  }
  lock.lock();
  return done;
}

// Once the receiver moved on while the file was written (switched off, or
// another command), the outcome is counted but no longer said.
void Receiver::ProgramImage(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t generation = generation_;
  const MemoryKind kind = kind_;
  // The image is taken out before the lock is released, so an update started during the write
  // begins with an empty image.
  const std::vector<std::byte> image = std::move(image_);
  image_.clear();
  const bool written = ChangeMemory(lock, [&] { memory_.Write(kind, image); });
  const bool said = generation == generation_;
  const std::string name = InfoOf(kind).name;
  if (!written) {
    // Fail uses kind_ and code_, which still belong to this update only while the generation is
    // unchanged; otherwise only the counters record the failure.
    if (said)
      Fail("memory error", 3);
    else
      CountFailure(kind, "memory error");
    return;
  }
  ++completed_;
  last_ = name + " written, " + std::to_string(image.size()) + " bytes";
  if (!said) return;
  state_ = State::Frozen;
  EnqueueText("Programming " + name + "... verify ok\r\nEnd of update ");
  // A FLASH update, for example, ends with "C042,0" followed by CR LF.
  EnqueueCompletion(code_ + ",0");
}

void Receiver::EraseFlashAndEeprom(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t generation = generation_;
  const bool erased = ChangeMemory(lock, [this] {
    memory_.Erase(MemoryKind::Flash);
    memory_.Erase(MemoryKind::Eeprom);
  });
  if (erased) ++erased_;
  last_ = erased ? "FLASH and EEPROM erased" : "cleanup failed";
  // The erase is counted either way, but a receiver that has since moved on says nothing.
  if (generation != generation_) return;
  state_ = State::Frozen;
  EnqueueText(erased ? "ok\r\nEnd of cleanup " : "failed\r\nEnd of cleanup ");
  EnqueueCompletion(erased ? "C044,0" : "C044,1");
}

// ---- serial side -----------------------------------------------------------------

void Receiver::SetLines(std::uint8_t lines) {
  lines_ = lines;
  wires_.SerialLines(lines);
}

void Receiver::EnqueueMessage(std::string_view bytes) {
  output_.push_back({BytesOf(bytes), true,
                     Clock::now() + std::chrono::milliseconds(faults_.slowMs)});
  Notify();
}

void Receiver::EnqueueText(std::string_view text) {
  // Pieces of 1 to 11 bytes, as a receiver's UART and the PC's driver cut them.
  const auto notBefore = Clock::now() + std::chrono::milliseconds(faults_.slowMs);
  std::size_t at = 0;
  while (at < text.size()) {
    chunkSeed_ = chunkSeed_ * 1103515245u + 12345u;
    // The higher bits of this linear congruential step give a size from 1 to 11, clipped to what
    // is left of the text.
    const std::size_t size = std::min<std::size_t>(1 + (chunkSeed_ >> 16) % 11, text.size() - at);
    output_.push_back({BytesOf(text.substr(at, size)), false, notBefore});
    at += size;
  }
  Notify();
}

void Receiver::EnqueueDot() {
  // At most kMaxPendingDots dots wait unsent, so blocks that arrive faster than the line drains
  // drop their dots instead of growing the queue.
  if (pendingDots_ >= kMaxPendingDots) return;
  ++pendingDots_;
  output_.push_back({BytesOf("."), false,
                     Clock::now() + std::chrono::milliseconds(faults_.slowMs), true});
  Notify();
}

void Receiver::ClearOutput() {
  output_.clear();
  pendingDots_ = 0;
}

// The completion code ends the receiver's text, in one piece with its line
// end, so nothing of it follows the piece that holds it.
void Receiver::EnqueueCompletion(const std::string& code) {
  output_.push_back({BytesOf(code + "\r\n"), false,
                     Clock::now() + std::chrono::milliseconds(faults_.slowMs)});
  Notify();
}

void Receiver::SerialAttached() {
  std::lock_guard lock(m_);
  lineOk_ = true;
  wires_.SerialHello(lines_);
}

void Receiver::SerialSettings(std::uint32_t baud, int dataBits, char parity, int stopBits) {
  std::lock_guard lock(m_);
  // Any other setting makes SendHead invert every byte and SerialBytes ignore input, until the
  // settings match again.
  lineOk_ = baud == 19200 && dataBits == 8 && parity == 'N' && stopBits == 1;
}

void Receiver::SerialBytes(std::span<const std::byte> bytes) {
  std::lock_guard lock(m_);
  if (state_ == State::Off || state_ == State::Booting || !lineOk_) return;
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  // When 70 bytes are held, only the last 64 are kept.
  if (input_.size() > kMaxInput) input_.erase(input_.begin(), input_.end() - kMaxInput);
  HandleInput();
}

void Receiver::HandleInput() {
  if (state_ == State::WaitingFreeze) {
    const std::string_view seen(reinterpret_cast<const char*>(input_.data()), input_.size());
    if (seen.find(kFreezePair) == std::string_view::npos) return;
    input_.clear();
    state_ = State::Frozen;
    // In the download state DSR is off and RLSD stays on.
    SetLines(kLineCts | kLineRlsd);
    EnqueueMessage("\x02S000,0\x03");
    return;
  }
  for (;;) {
    auto stx = std::find(input_.begin(), input_.end(), kStx);
    // Bytes before the first STX cannot belong to a frame and are dropped.
    input_.erase(input_.begin(), stx);
    if (input_.empty()) return;
    auto etx = std::find(input_.begin() + 1, input_.end(), kEtx);
    if (etx == input_.end()) {
      // With no ETX yet, up to kMaxFrame+1 bytes (the STX plus 16) are waited for. Beyond that the
      // STX is taken as starting no frame and is dropped, and the search restarts at the next STX.
      if (input_.size() > kMaxFrame + 1) input_.erase(input_.begin());  // no frame: drop its STX
      if (input_.size() <= kMaxFrame + 1) return;
      continue;
    }
    const std::string command(reinterpret_cast<const char*>(&*(input_.begin() + 1)),
                              static_cast<std::size_t>(etx - input_.begin() - 1));
    input_.erase(input_.begin(), etx + 1);
    HandleCommand(command);
  }
}

void Receiver::HandleCommand(std::string_view command) {
  if (command == "C042,5") {
    BeginUpdate(MemoryKind::Flash, "C042");
  } else if (command == "C043,5") {
    BeginUpdate(MemoryKind::Eeprom, "C043");
  } else if (command == "C246,2") {
    BeginUpdate(MemoryKind::Firmware, "C246");
  } else if (command == "C044,2") {
    BeginCleanup();
  } else if (command == "C046,0") {
    EnqueueMessage("\x02" "C046,");
  }
  // Anything else is not a command of this receiver.
}

void Receiver::BeginUpdate(MemoryKind kind, const char* code) {
  // Restart comes first, so a pending job of an earlier command cannot fire into this update.
  Restart();
  kind_ = kind;
  code_ = code;
  image_.clear();
  imageBytes_ = 0;
  blocks_ = 0;
  badBlock_ = 0;
  lastBlockFull_ = false;
  lastSignal_.reset();
  allocationSaid_ = false;
  // With the silent fault the command is taken but nothing follows, because no allocation timer is
  // scheduled.
  if (faults_.silent) {
    state_ = State::Silent;
    return;
  }
  state_ = State::Allocating;
  Schedule(timing_.allocationMs, Job::Allocation);
}

void Receiver::BeginCleanup() {
  Restart();
  state_ = State::Erasing;
  EnqueueText("\r\nErasing FLASH and EEPROM... ");
  Schedule(timing_.eraseMs, Job::Erase);
}

// ---- parallel side -----------------------------------------------------------------

void Receiver::TrySignal() {
  // A signal needs a read that the port has left pending. It completes that read and consumes it,
  // and signals are then limited to one per resignalMs.
  if (state_ != State::WaitingData || faults_.noSignal || !read_) return;
  const auto now = Clock::now();
  if (lastSignal_) {
    const auto again = *lastSignal_ + std::chrono::milliseconds(timing_.resignalMs);
    if (now < again) {
      // With resignalMs 500 and the last signal at t, an attempt at t+200 arms a single Resignal
      // timer for t+500; further attempts before then add nothing.
      if (!resignalArmed_) {
        resignalArmed_ = true;
        timers_.emplace(again, Timer{Job::Resignal, generation_});
        Notify();
      }
      return;
    }
  }
  wires_.ParallelSignal(read_->id, read_->length);
  read_.reset();
  lastSignal_ = now;
}

void Receiver::ParallelAttached() {
  std::lock_guard lock(m_);
  read_.reset();
  parallelFree_ = {};
  wires_.ParallelHello();
}

void Receiver::ParallelDetached() {
  std::lock_guard lock(m_);
  read_.reset();
  // What the port sent and had no answer to yet left with it.
  parallelFree_ = {};
  // What came before the loader went away is a fragment: never programmed.
  if (state_ == State::Taking) {
    EnqueueText("\r\n");
    Fail("the download broke off after block " + std::to_string(blocks_), 4);
  }
}

void Receiver::ParallelRead(std::uint32_t id, std::uint32_t length) {
  std::lock_guard lock(m_);
  read_ = PendingRead{id, length};
  // A new wait after a full block: the image ended on a block boundary.
  if (state_ == State::Taking && lastBlockFull_) FinishImage();
  TrySignal();
}

void Receiver::ParallelCancel(std::uint32_t id) {
  std::lock_guard lock(m_);
  if (read_ && read_->id == id) read_.reset();
}

void Receiver::ParallelMode(std::uint32_t id, std::uint16_t mode) {
  std::lock_guard lock(m_);
  // Only a peripheral that is on answers a negotiation.
  const bool refused = mode > 2 || (state_ == State::Off && mode != 0);
  wires_.ParallelAnswer(id, refused ? kParModeRefused : kParOk, 0);
  if (state_ == State::Taking && lastBlockFull_) FinishImage();
}

void Receiver::ParallelWrite(std::uint32_t id, std::span<const std::byte> block) {
  std::lock_guard lock(m_);
  const auto size = static_cast<std::uint32_t>(block.size());
  if (state_ == State::Off) {
    wires_.ParallelAnswer(id, kParIoError, 0);
    return;
  }
  if (state_ == State::WaitingData || state_ == State::Taking) TakeBlock(block);
  // Outside a download the bytes are taken and dropped.
  if (timing_.parallelBytesPerSecond <= 0) {
    wires_.ParallelAnswer(id, kParOk, size);
  } else {
    const auto now = Clock::now();
    // Answers are paced at parallelBytesPerSecond, and each block falls due after the later of now
    // and the previous block's due time. A 4096-byte block at 4096 bytes per second falls due one
    // second after the one before it.
    parallelFree_ = std::max(parallelFree_, now) +
                    std::chrono::microseconds(static_cast<long long>(
                        block.size() * 1e6 / timing_.parallelBytesPerSecond));
    wires_.ParallelAnswerAt(id, kParOk, size, parallelFree_);
  }
  // powerOffAtBlock counts blocks from the start of the update; power goes off only after that
  // block has been answered.
  if (faults_.powerOffAtBlock > 0 && blocks_ == faults_.powerOffAtBlock && state_ == State::Taking)
    PowerOffLocked();
  else if (state_ == State::Taking && !lastBlockFull_)
    FinishImage();
}

void Receiver::TakeBlock(std::span<const std::byte> block) {
  if (state_ == State::WaitingData) {
    state_ = State::Taking;
    EnqueueText("Download started ");
  }
  ++blocks_;
  // A short block ends the image at once in ParallelWrite; a full one leaves the end to
  // ParallelRead or ParallelMode.
  lastBlockFull_ = block.size() == kFullBlock;
  bool good = block.size() >= 4;
  if (good) {
    std::vector<std::byte> data(block.begin(), block.end() - 4);
    // The corrupt fault flips one bit in the middle of the data before the CRC is checked, so that
    // block fails.
    if (faults_.corruptBlock == blocks_ && !data.empty()) data[data.size() / 2] ^= std::byte{0x10};
    good = Crc32(data) == BigEndian32(block.subspan(block.size() - 4));
    const std::size_t capacity = InfoOf(kind_).capacity;
    // Data past the capacity is counted but not kept, so an oversize image cannot grow memory use;
    // FinishImage refuses it by imageBytes_.
    if (imageBytes_ + data.size() <= capacity) image_.insert(image_.end(), data.begin(), data.end());
    imageBytes_ += data.size();
  }
  // Only the first bad block is reported, but the later blocks are still taken and counted.
  if (!good && badBlock_ == 0) badBlock_ = blocks_;
  EnqueueDot();
}

void Receiver::FinishImage() {
  const MemoryInfo& info = InfoOf(kind_);
  EnqueueText("\r\n");
  if (badBlock_ != 0) {
    // The completion code is 1 for a CRC error and 2 for an oversize image; ProgramImage uses 3
    // and ParallelDetached uses 4.
    Fail("CRC error in block " + std::to_string(badBlock_), 1);
  } else if (imageBytes_ > info.capacity) {
    Fail("image of " + std::to_string(imageBytes_) + " bytes is larger than " +
             std::to_string(info.capacity),
         2);
  } else {
    state_ = State::Programming;
    Schedule(timing_.programMs, Job::Program);
  }
}

void Receiver::CountFailure(MemoryKind kind, const std::string& reason) {
  ++failed_;
  last_ = std::string(InfoOf(kind).name) + " not written: " + reason;
}

void Receiver::Fail(const std::string& reason, int code) {
  const std::string name = InfoOf(kind_).name;
  CountFailure(kind_, reason);
  state_ = State::Frozen;
  image_.clear();
  EnqueueText("Failed to write " + name + ": " + reason + ". End of update ");
  EnqueueCompletion(code_ + "," + std::to_string(code));
}

// ---- control ---------------------------------------------------------------------

void Receiver::PowerOn() {
  std::lock_guard lock(m_);
  // Power on only takes effect from Off, so a second PowerOn does not restart a boot under way.
  if (state_ != State::Off) return;
  Restart();
  state_ = State::Booting;
  SetLines(kLineCts | kLineDsr | kLineRlsd);
  Schedule(timing_.bootMs, Job::Boot);
}

void Receiver::PowerOff() {
  std::lock_guard lock(m_);
  PowerOffLocked();
}

void Receiver::PowerOffLocked() {
  if (state_ == State::Off) return;
  Restart();
  state_ = State::Off;
  // Queued output is discarded, so text not yet sent is never heard, and all lines drop.
  ClearOutput();
  image_.clear();
  input_.clear();
  SetLines(0);
}

void Receiver::SetFaults(const Faults& faults) {
  std::lock_guard lock(m_);
  faults_ = faults;
}

Faults Receiver::CurrentFaults() const {
  std::lock_guard lock(m_);
  return faults_;
}

const char* Receiver::NameOf(State state) {
  switch (state) {
    case State::Off: return "off";
    case State::Booting: return "booting";
    case State::WaitingFreeze: return "waiting-freeze";
    case State::Frozen: return "frozen";
    case State::Allocating: return "allocating";
    case State::WaitingData: return "waiting-data";
    case State::Taking: return "taking-blocks";
    case State::Programming: return "programming";
    case State::Erasing: return "erasing";
    case State::Silent: return "silent";
  }
  return "?";
}

std::string Receiver::Status() const {
  std::lock_guard lock(m_);
  std::ostringstream out;
  // One "name value" line per field; "last" stays empty until the first write, failure or erase.
  out << "power " << (state_ == State::Off ? "off" : "on") << "\n"
      << "state " << NameOf(state_) << "\n"
      << "lines " << LinesText(lines_) << "\n"
      << "completed " << completed_ << "\n"
      << "failed " << failed_ << "\n"
      << "erased " << erased_ << "\n"
      << "last " << last_ << "\n";
  return out.str();
}

}  // namespace receiver
