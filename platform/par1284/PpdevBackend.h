#pragma once
// The Linux backend of one LPT port: /dev/parportN through ppdev.
//
//   0x4 open     opens the device node (a port still open is closed first)
//   0x6 acquire  PPEXCL, then PPCLAIM: the port is ours alone until closed
//   0x7 release  PPRELEASE; a read or write under way ends as
//                kStatusNotAcquired
//   0x5 close    ends the reads and writes under way, then closes the node
//   0x8 set mode PPNEGOT with the IEEE 1284 mode, which also sets the mode
//                that read() and write() use; never PPSETMODE, which would
//                put the phase at forward idle without a handshake, so that
//                an ECP write after the signal read (bus reversed) would skip
//                its reverse-to-forward turn-around
//   0x9 get mode PPGETMODE
//   0xC write    every byte, in non-blocking pieces; while the peripheral
//                takes nothing it waits in poll() on the port's interrupt
//                and a wake-up descriptor, at most kWriteRetryMs, so a
//                cancel, release or close ends it at once; kWriteStallMs
//                without progress is a stall, which fails the write. Even
//                non-blocking, the kernel's software ECP path can hold one
//                write() for seconds (a stuck byte is retried up to 100
//                times at up to 40 ms each) and only a signal ends it: each
//                write() runs without the lock, and a cancel, release or
//                close sends InterruptSignal() to the writing thread until
//                it has returned. A write ended so is never counted as sent.
//   0xF read     non-blocking reads until data came; between them it waits
//                in poll() on the port's interrupt and a wake-up descriptor,
//                at most kReadRetryMs, so a cancel or a close ends it at once
//   0x2          accepted
//
// Replies. A request that needs the port claimed answers kStatusNotAcquired
// without touching the device when it is not. A mode the peripheral does not
// answer or refuses (EIO, ENXIO from PPNEGOT) is kStatusModeRefused; the
// kernel has then left the port in compatibility mode, so until a later mode
// change succeeds a block write answers kStatusModeRefused too, without
// sending: an image never goes out in a mode the receiver did not take. A
// write or read that fails on the wire, or a write that stalls, is
// kStatusIoError. A system call that fails otherwise fails the request with
// its error number (Reply::error), so GetLastError shows it. A read that got
// fewer bytes than asked answers kStatusShortRead with the count.
//
// The failures a user has to act on (no node, no permission, the port held
// by another driver or program, a refused mode, a write that stopped) are
// also described once each through the diagnostics sink, since the loader's
// own log lines carry no reason.
//
// Threads: requests may come from several threads at once; one lock
// serialises them, and only the waits of reads and writes and the write()
// calls run outside it. A release or a close first ends the write() under
// way, so that the port is never given back under a transfer.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "ParBackend.h"
#include "PpdevSystem.h"

namespace par1284 {

class PpdevBackend : public PortBackend {
 public:
  using Diagnostics = std::function<void(const std::string& line)>;

  // Longest wait between two read attempts: ppdev's poll() reports the
  // port's interrupt only, not data, and a port may have no interrupt.
  static constexpr int kReadRetryMs = 20;
  // Bytes offered per write() call; ppdev moves at most 1024 of them.
  static constexpr std::size_t kWritePiece = 4096;
  // Longest wait between two write attempts while the peripheral takes
  // nothing.
  static constexpr int kWriteRetryMs = 10;
  // A write that moved nothing for this long has stalled: the port's
  // inactivity time-out.
  static constexpr int kWriteStallMs = 5000;
  // A port mode of the requests that no IEEE 1284 mode stands for.
  static constexpr std::uint16_t kUnknownMode = 0xFFFF;
  // How often a write() that a signal did not end yet is signalled again:
  // the signal may land just before the call begins.
  static constexpr int kResignalMs = 5;

  // The signal that ends a write() held in the kernel. Its handler does
  // nothing and is installed without SA_RESTART, so the call fails with
  // EINTR; it is installed when the first backend is made.
  static int InterruptSignal();

  // `report` empty: diagnostics go to standard error.
  explicit PpdevBackend(std::string path, PpdevSystem& system = RealPpdevSystem(),
                        Diagnostics report = {});
  ~PpdevBackend() override;

  Reply Execute(const Request& request, std::stop_token stop) override;
  // Closes the node, as a close of the port does.
  void Abandon() override;

  // IEEE1284_MODE_* of a port mode (0 Compatible, 1 EPP, 2 ECP), or -1.
  static int Ieee1284Mode(std::uint16_t mode);
  // The port mode of an IEEE1284_MODE_* value, or kUnknownMode.
  static std::uint16_t PortMode(int ieee1284Mode);

  const std::string& Path() const { return path_; }

 private:
  class WakeUp;

  Reply OpenPort();
  Reply ClosePort();
  Reply AcquirePort();
  Reply ReleasePort();
  Reply SetMode(std::uint16_t mode);
  Reply GetMode();
  Reply WriteBlock(const Request& request, std::stop_token stop);
  Reply ReadBlock(const Request& request, std::stop_token stop);

  // Called with m_ held.
  void CloseLocked(std::unique_lock<std::mutex>& lock);
  void WakeWaits();
  // Ends every write() under way; returns once none is inside the call.
  void InterruptWrites();
  // Waits while a write() runs: no other call on the port meanwhile.
  // Counted as a wait, so a close waits for it.
  void AwaitNoWrite(std::unique_lock<std::mutex>& lock);
  // One write() of `size` bytes from `bytes`, with m_ released meanwhile;
  // -EINTR without a call when `stop` came first.
  long WritePiece(std::unique_lock<std::mutex>& lock, WakeUp& wait, const std::byte* bytes,
                  std::size_t size, const std::stop_token& stop);
  int UseNonBlocking(bool on);
  // Waits up to `ms` for the port's interrupt or `waker`, with m_ released
  // meanwhile; the error reply of a failed wait, or nothing.
  std::optional<Reply> WaitForPort(std::unique_lock<std::mutex>& lock, int waker, int ms);
  Reply Fail(const char* step, int err);

  const std::string path_;
  PpdevSystem& sys_;
  Diagnostics report_;

  std::mutex m_;
  std::condition_variable idle_;  // a read left its wait
  int fd_ = -1;
  bool nonBlocking_ = false;
  bool claimed_ = false;
  bool closing_ = false;
  // The last mode change failed (mode, error number); the port is in
  // compatibility mode.
  std::optional<std::pair<std::uint16_t, int>> refusal_;
  // Refusals already said, of negotiations and of blocks not sent (mode,
  // error number); each is said again once its mode has been taken.
  std::set<std::pair<std::uint16_t, int>> refusalsReported_;
  std::set<std::pair<std::uint16_t, int>> unsentReported_;
  int waiting_ = 0;          // reads and writes inside their wait or write()
  int writing_ = 0;          // writes inside write()
  std::set<WakeUp*> waits_;  // the reads and writes under way
};

}  // namespace par1284
