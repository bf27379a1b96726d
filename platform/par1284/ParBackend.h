#pragma once
// The backend contract of the parallel-port driver stand-in.
//
// The driver (Par1284.h) decodes every device I/O control request, checks its
// code, input layout and buffer sizes, and hands a decoded Request to the
// backend of the port it concerns. The backend does the port work and answers
// with a Reply; the driver lays the reply out in the caller's reply area,
// fills the returned count and, for an overlapped request, signals the
// request's event. Backends never see the caller's raw buffers or OVERLAPPED
// blocks.
//
// Which backend serves a request:
//   - requests of a handle that has an LPT port open (code 0x4 succeeded on
//     it) go to the backend installed for that port (1 to 3);
//   - code 0x4 itself goes to the backend of the port it names;
//   - every other request of a handle without an open port goes to the
//     backend installed for port 0, the "driver-level" backend, when there is
//     one; otherwise the driver answers it itself (code 0x2 succeeds, the
//     rest get kStatusNotOpen).
//
// Threads. Execute runs on the thread that made a synchronous request, and on
// a worker thread of the driver for an overlapped one, so a backend is called
// from several threads at once and must guard its own state. Execute may
// block (a read that waits for the receiver's signal blocks until the signal
// comes) but must return promptly, with ERROR_OPERATION_ABORTED, once `stop`
// is requested; the driver requests it when the request is cancelled
// (CancelIoEx) or its handle is closed. After Execute returned, the backend
// must not touch `Request::data` again: the caller may free it.
//
// Errors. A backend reports a port that refused the request through a
// non-zero `Reply::status` (the request itself succeeded); it reports that the
// request could not be carried out at all through `Reply::error`, a Windows
// error code, which makes DeviceIoControl (synchronous) or GetOverlappedResult
// (overlapped) fail with that last error. A backend that supports nothing
// answers every request with error ERROR_NOT_SUPPORTED; that is a backend
// like any other.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>

namespace par1284 {

// Request codes (the device I/O control code is the number itself).
enum class Code : std::uint32_t {
  Configure = 0x2,
  OpenLptPort = 0x4,
  CloseLptPort = 0x5,
  AcquirePort = 0x6,
  ReleasePort = 0x7,
  SetMode = 0x8,
  GetMode = 0x9,
  WriteBlock = 0xC,
  ReadBlock = 0xF,
};

// Port modes as the requests carry them.
inline constexpr std::uint16_t kModeCompatible = 0;
inline constexpr std::uint16_t kModeEpp = 1;
inline constexpr std::uint16_t kModeEcp = 2;

// Status words of the replies. 0 is success; a read that ended before its
// full length answers kStatusShortRead, which callers count as a completed
// read.
inline constexpr std::uint16_t kStatusOk = 0;
inline constexpr std::uint16_t kStatusNotOpen = 1;      // no LPT port open on this handle
inline constexpr std::uint16_t kStatusBusy = 2;         // the port belongs to another handle
inline constexpr std::uint16_t kStatusNotAcquired = 3;  // the port is open but not acquired
inline constexpr std::uint16_t kStatusModeRefused = 4;  // the peripheral refused the mode
inline constexpr std::uint16_t kStatusIoError = 5;      // the transfer failed on the wire
inline constexpr std::uint16_t kStatusShortRead = 6;    // the read ended early

// One decoded request.
struct Request {
  Code code{};
  bool overlapped = false;
  std::uint32_t configValue = 0;  // Configure
  std::uint16_t port = 0;         // OpenLptPort: 1 to 3; otherwise the handle's open port or 0
  std::uint16_t openValue = 0;    // OpenLptPort: the second value
  std::uint16_t mode = 0;         // SetMode
  // WriteBlock: the bytes to send; ReadBlock: the buffer to fill. The memory
  // is the caller's and valid until Execute returns.
  std::span<std::byte> data;
};

struct Reply {
  // Windows error code; non-zero means the request failed as a whole and no
  // reply is written.
  std::uint32_t error = 0;
  std::uint16_t status = kStatusOk;
  // SetMode, WriteBlock, ReadBlock: the reply's 32-bit value (a write or a
  // read answers the number of bytes moved). GetMode: the mode.
  std::uint32_t value = 0;
  // How many bytes of the reply the driver writes and reports. kFullReply is
  // the reply's proper size for the code (2, 4 or 8). A faulty driver answers
  // fewer or more; the count is capped at the caller's reply area.
  static constexpr int kFullReply = -1;
  int length = kFullReply;
};

class PortBackend {
 public:
  virtual ~PortBackend() = default;

  // Called when an overlapped request starts, before it is queued. A
  // non-zero Windows error code refuses the start: DeviceIoControl then
  // returns FALSE with that last error and Execute is never called.
  virtual std::uint32_t Admit(const Request& /*request*/) { return 0; }

  // Carries out one request (see the contract above).
  virtual Reply Execute(const Request& request, std::stop_token stop) = 0;

  // The handle that had this port open was closed without closing the port
  // (code 0x5); its requests have all ended. The port is given back as by
  // a close.
  virtual void Abandon() {}
};

}  // namespace par1284
