#pragma once
// CParDrv: the loader's interface to the parallel-port driver "\\.\PAR1284.VXD".
//
// One operation per driver request; each returns 1 for success and 0 for
// failure, logs nothing and shows nothing. The object keeps no state but the
// driver handle, so the UI thread and the listener may use it at once; a
// close on one thread ends the other's requests, and a wait on a request
// started before the close still waits for that request's end.
//
// Overlapped requests (SetMode, WriteBlock, ReadBlock with a non-zero
// overlapped flag) live in an IoRequest from their start until the one wait
// on the same RequestSlot, on the same thread: SetMode pairs with
// WaitRequest, ReadBlock with WaitRead. A slot holds one request at a time:
// any other operation into a slot that still holds one fails and leaves it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "Par1284.h"

// The record of one overlapped request. Its first 8 bytes are the reply area
// the driver writes into.
struct IoRequest {
  std::uint16_t Status;
  std::uint8_t Unused[2];
  std::uint32_t Value;
  par1284::OVERLAPPED Overlapped;
};
static_assert(offsetof(IoRequest, Status) == 0 && offsetof(IoRequest, Value) == 4 &&
              offsetof(IoRequest, Overlapped) == 8);

// A caller's cell for a request: empty, a started request, or the 32-bit
// value of a reply.
class RequestSlot {
 public:
  RequestSlot() = default;
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  // A request still started here is cancelled, waited for and freed, so the
  // driver never writes into a freed record.
  ~RequestSlot();

  bool HoldsRequest() const { return std::holds_alternative<Started>(content_); }
  bool HoldsValue() const { return std::holds_alternative<std::uint32_t>(content_); }
  std::uint32_t Value() const { return std::get<std::uint32_t>(content_); }
  // Test access to the started request's record.
  const IoRequest* Request() const {
    return HoldsRequest() ? std::get<Started>(content_).request : nullptr;
  }

 private:
  friend class CParDrv;
  struct Started {
    IoRequest* request;
    par1284::HANDLE device;
  };
  std::variant<std::monostate, Started, std::uint32_t> content_;
};

class CParDrv {
 public:
  CParDrv();
  // Closes the driver when it is still open (a release that failed at exit).
  ~CParDrv();
  CParDrv(const CParDrv&) = delete;
  CParDrv& operator=(const CParDrv&) = delete;

  int OpenDriver();
  int CloseDriver();
  int Configure(std::uint32_t value);
  int OpenLptPort(std::uint16_t port, std::uint16_t value);
  int CloseLptPort();
  int AcquirePort();
  int ReleasePort();
  int SetMode(std::uint16_t mode, RequestSlot& slot, std::uint32_t overlapped);
  int WaitRequest(RequestSlot& slot);
  int GetMode(std::uint16_t& mode);
  int WriteBlock(const void* data, std::uint32_t length, RequestSlot& slot,
                 std::uint32_t overlapped);
  int ReadBlock(void* buffer, std::uint32_t length, RequestSlot& slot, std::uint32_t overlapped);
  int WaitRead(RequestSlot& slot);
  // WaitRequest with a bound: a request still under way after `milliseconds`
  // is cancelled and fails; the request is freed either way.
  int WaitRequestFor(RequestSlot& slot, std::uint32_t milliseconds);

  // Notification hooks of the failures; they do nothing.
  void OnIoFailure(int zero, int errorCode);
  void OnDriverStatus(std::uint16_t status);
  void OnBadReply(int zero);

  // Ends every request of the driver under way, from any thread (a listener
  // that must stop); 0 when none was.
  int CancelRequests();

  std::uint8_t Unused[1024] = {};
  std::atomic<par1284::HANDLE> hDevice{par1284::INVALID_HANDLE_VALUE};
  std::uint32_t Word = 0;

 private:
  // The synchronous request: true when it succeeded; the reply is in `reply`.
  bool Call(par1284::Code code, const void* in, par1284::DWORD inSize, void* reply,
            par1284::DWORD replySize, bool statusSixOk);
  bool SlotIsFree(const RequestSlot& slot);
  int Start(par1284::Code code, const void* in, par1284::DWORD inSize, RequestSlot& slot,
            bool reportError);
  int Wait(RequestSlot& slot, bool statusSixOk);
};
