#pragma once
// The Linux backend of one LPT port: /dev/parportN through ppdev.
//
//   0x4 open     opens the device node (a port still open is closed first)
//   0x6 acquire  PPEXCL, then PPCLAIM: the port is ours alone until closed
//   0x7 release  PPRELEASE; a read under way ends as kStatusNotAcquired
//   0x5 close    ends the reads under way, then closes the node
//   0x8 set mode PPNEGOT with the IEEE 1284 mode, then PPSETMODE
//   0x9 get mode PPGETMODE
//   0xC write    every byte, piece by piece, in blocking mode; a piece that
//                moves nothing (the peripheral stalled) or fails ends it
//   0xF read     non-blocking reads until data came; between them it waits
//                in poll() on the port's interrupt and a wake-up descriptor,
//                at most kReadRetryMs, so a cancel or a close ends it at once
//   0x2          accepted
//
// Replies. A request that needs the port claimed answers kStatusNotAcquired
// without touching the device when it is not. A mode the peripheral does not
// answer or refuses (EIO, ENXIO from PPNEGOT) is kStatusModeRefused; a write
// or read that fails on the wire is kStatusIoError. A system call that
// fails otherwise fails the request with its error number (Reply::error), so
// GetLastError shows it. A read that got fewer bytes than asked answers
// kStatusShortRead with the count.
//
// The failures a user has to act on (no node, no permission, the port held
// by another driver or program, a write that stopped) are also described
// once each through the diagnostics sink, since the loader's own log lines
// carry no reason.
//
// Threads: requests may come from several threads at once; one lock
// serialises them, and only a read's wait runs outside it.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "ParBackend.h"
#include "PpdevSystem.h"

namespace par1284 {

class PpdevBackend : public PortBackend {
 public:
  using Diagnostics = std::function<void(const std::string& line)>;

  // Longest wait between two read attempts: ppdev's poll() reports the
  // port's interrupt only, not data, and a port may have no interrupt.
  static constexpr int kReadRetryMs = 20;
  // Bytes per write() call, so that a cancel is seen between pieces.
  static constexpr std::size_t kWritePiece = 4096;
  // A port mode of the requests that no IEEE 1284 mode stands for.
  static constexpr std::uint16_t kUnknownMode = 0xFFFF;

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
  void WakeReads();
  int UseNonBlocking(bool on);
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
  int waiting_ = 0;          // reads inside their wait
  std::set<int> wakers_;     // their wake-up descriptors
};

}  // namespace par1284
