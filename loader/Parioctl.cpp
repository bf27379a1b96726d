/*
 * Drives the parallel-port driver through its device handle in two ways. Call makes a blocking
 * control request and checks its reply, and Start and Wait make an overlapped one. For an
 * overlapped request, a RequestSlot holds the started IoRequest, together with the handle it began
 * on, until Wait stores the request's value or the slot's destructor cancels it. Inputs and
 * replies are packed little-endian, and every reply begins with a 16-bit status. Failures go to
 * the OnIoFailure, OnDriverStatus and OnBadReply hooks.
 */
#include "Parioctl.h"

#include <cstring>

using namespace par1284;

namespace {

constexpr std::uint16_t kReadEndedEarly = 6;  // a read's status that still counts

// Low byte first: 0x1234 is stored as 0x34, then 0x12.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Get16 and Get32 read back what Put16 and Put32 wrote.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The 8-byte input of a block request: the buffer's 32-bit driver address
// and its length.
void LayOutBlock(std::uint8_t (&in)[8], const void* data, std::uint32_t length) {
  Put32(in, MapUserBuffer(data, length));
  Put32(in + 4, length);
}

// Called only after the request has completed or been waited for, since the driver writes into the
// record until then.
void FreeRequest(IoRequest* request) {
  CloseHandle(request->Overlapped.hEvent);
  delete request;
}

}  // namespace

// A slot still holding a started request cancels it and waits for it to end before freeing it, so
// the driver never writes into freed memory.
RequestSlot::~RequestSlot() {
  if (auto* started = std::get_if<Started>(&content_)) {
    CancelIoEx(started->device, &started->request->Overlapped);
    DWORD transferred = 0;
    GetOverlappedResult(started->device, &started->request->Overlapped, &transferred, TRUE);
    FreeRequest(started->request);
  }
}

CParDrv::CParDrv() = default;

CParDrv::~CParDrv() { CloseDriver(); }

int CParDrv::OpenDriver() {
  // A handle left open by a release that failed would keep its port taken
  // from the new one.
  CloseDriver();
  // The overlapped flag lets Start's requests return while still pending.
  const HANDLE device = CreateFileA(kDriverName, 0, 0, nullptr, 0,
                                    FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE, 0);
  hDevice = device;
  return device != INVALID_HANDLE_VALUE ? 1 : 0;
}

int CParDrv::CloseDriver() {
  // Taken out first, so no other thread starts a request on a closing handle.
  const HANDLE device = hDevice.exchange(INVALID_HANDLE_VALUE);
  if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
  // Reports success even when no handle was open.
  return 1;
}

int CParDrv::CancelRequests() {
  const HANDLE device = hDevice;
  // A null OVERLAPPED cancels every request on the handle, whichever thread started it; returns 0
  // when there was no handle or nothing to cancel.
  return device != INVALID_HANDLE_VALUE && CancelIoEx(device, nullptr) ? 1 : 0;
}

bool CParDrv::SlotIsFree(const RequestSlot& slot) {
  // Overwriting a started request would lose its record while the driver
  // may still write into it.
  if (!slot.HoldsRequest()) return true;
  OnBadReply(0);
  return false;
}

// Each reply must have exactly replySize bytes. A nonzero status is always reported, but with
// statusSixOk, status 6 still succeeds: a read reply of {6,0} calls OnDriverStatus(6) and returns
// true.
bool CParDrv::Call(Code code, const void* in, DWORD inSize, void* reply, DWORD replySize,
                   bool statusSixOk) {
  DWORD returned = 0;
  if (!DeviceIoControl(hDevice.load(), static_cast<DWORD>(code), in, inSize, reply, replySize,
                       &returned, nullptr)) {
    OnIoFailure(0, 0);
    return false;
  }
  if (returned != replySize) {
    OnBadReply(0);
    return false;
  }
  const std::uint16_t status = Get16(static_cast<const std::uint8_t*>(reply));
  if (status != 0) {
    OnDriverStatus(status);
    if (!(statusSixOk && status == kReadEndedEarly)) return false;
  }
  return true;
}

int CParDrv::Configure(std::uint32_t value) {
  std::uint8_t in[4];
  Put32(in, value);
  std::uint8_t reply[2] = {};
  return Call(Code::Configure, in, sizeof in, reply, sizeof reply, false) ? 1 : 0;
}

int CParDrv::OpenLptPort(std::uint16_t port, std::uint16_t value) {
  std::uint8_t in[4];
  Put16(in, port);
  Put16(in + 2, value);
  std::uint8_t reply[2] = {};
  return Call(Code::OpenLptPort, in, sizeof in, reply, sizeof reply, false) ? 1 : 0;
}

int CParDrv::CloseLptPort() {
  std::uint8_t reply[2] = {};
  return Call(Code::CloseLptPort, nullptr, 0, reply, sizeof reply, false) ? 1 : 0;
}

int CParDrv::AcquirePort() {
  std::uint8_t reply[2] = {};
  return Call(Code::AcquirePort, nullptr, 0, reply, sizeof reply, false) ? 1 : 0;
}

int CParDrv::ReleasePort() {
  std::uint8_t reply[2] = {};
  return Call(Code::ReleasePort, nullptr, 0, reply, sizeof reply, false) ? 1 : 0;
}

int CParDrv::GetMode(std::uint16_t& mode) {
  std::uint8_t reply[4] = {};
  if (!Call(Code::GetMode, nullptr, 0, reply, sizeof reply, false)) return 0;
  // The mode follows the status, in bytes 2 and 3.
  mode = Get16(reply + 2);
  return 1;
}

// The driver's reply is written into the 8-byte IoRequest itself, and completion signals its
// manual-reset event.
int CParDrv::Start(Code code, const void* in, DWORD inSize, RequestSlot& slot, bool reportError) {
  auto* request = new IoRequest{};
  request->Overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const HANDLE device = hDevice;
  DWORD returned = 0;
  DeviceIoControl(device, static_cast<DWORD>(code), in, inSize, request, 8, &returned,
                  &request->Overlapped);
  const DWORD error = GetLastError();
  // Immediate completion and a pending request alike leave the request in the slot, and only Wait
  // frees it.
  if (error == ERROR_IO_PENDING || error == ERROR_SUCCESS) {
    slot.content_ = RequestSlot::Started{request, device};
    return 1;
  }
  // Only the error code depends on reportError; the hook is called either way.
  OnIoFailure(0, reportError ? static_cast<int>(error) : 0);
  FreeRequest(request);
  return 0;
}

int CParDrv::Wait(RequestSlot& slot, bool statusSixOk) {
  auto* started = std::get_if<RequestSlot::Started>(&slot.content_);
  if (!started) {
    // Nothing was started here (or its wait already happened).
    OnBadReply(0);
    return 0;
  }
  IoRequest* request = started->request;
  // The handle the request began on: a close on another thread since then
  // must not make this wait return before the driver is done with the record.
  const HANDLE device = started->device;
  // Emptied before the wait, so the slot is free again whatever the outcome.
  slot.content_ = std::monostate{};
  DWORD transferred = 0;
  int result = 0;
  if (!GetOverlappedResult(device, &request->Overlapped, &transferred, TRUE)) {
    OnBadReply(0);
  } else if (request->Status != 0 && !(statusSixOk && request->Status == kReadEndedEarly)) {
    OnDriverStatus(request->Status);
  } else {
    if (request->Status != 0) OnDriverStatus(request->Status);
    // On success the slot changes from a started request to the request's 32-bit value.
    slot.content_ = request->Value;
    result = 1;
  }
  FreeRequest(request);
  return result;
}

int CParDrv::SetMode(std::uint16_t mode, RequestSlot& slot, std::uint32_t overlapped) {
  if (!SlotIsFree(slot)) return 0;
  std::uint8_t in[2];
  Put16(in, mode);
  // The blocking path returns the status in bytes 0 and 1 and the value in bytes 4 to 7.
  if (overlapped) return Start(Code::SetMode, in, sizeof in, slot, true);
  std::uint8_t reply[8] = {};
  if (!Call(Code::SetMode, in, sizeof in, reply, sizeof reply, false)) return 0;
  slot.content_ = Get32(reply + 4);
  return 1;
}

int CParDrv::WaitRequest(RequestSlot& slot) { return Wait(slot, false); }

int CParDrv::WriteBlock(const void* data, std::uint32_t length, RequestSlot& slot,
                        std::uint32_t overlapped) {
  if (!SlotIsFree(slot)) return 0;
  std::uint8_t in[8];
  LayOutBlock(in, data, length);
  if (overlapped) return Start(Code::WriteBlock, in, sizeof in, slot, false);
  std::uint8_t reply[8] = {};
  if (!Call(Code::WriteBlock, in, sizeof in, reply, sizeof reply, false)) return 0;
  slot.content_ = Get32(reply + 4);
  return 1;
}

int CParDrv::ReadBlock(void* buffer, std::uint32_t length, RequestSlot& slot,
                       std::uint32_t overlapped) {
  if (!SlotIsFree(slot)) return 0;
  std::uint8_t in[8];
  LayOutBlock(in, buffer, length);
  if (overlapped) return Start(Code::ReadBlock, in, sizeof in, slot, true);
  std::uint8_t reply[8] = {};
  // Reads accept status 6 whether blocking or overlapped.
  if (!Call(Code::ReadBlock, in, sizeof in, reply, sizeof reply, true)) return 0;
  slot.content_ = Get32(reply + 4);
  return 1;
}

int CParDrv::WaitRead(RequestSlot& slot) { return Wait(slot, true); }

int CParDrv::WaitRequestFor(RequestSlot& slot, std::uint32_t milliseconds) {
  // A wait that runs out of time cancels the request, and Wait then blocks until the driver has
  // finished with it.
  if (auto* started = std::get_if<RequestSlot::Started>(&slot.content_)) {
    // A cancelled request ends aborted and fails the wait; one that ended
    // just before the cancel still counts.
    if (!WaitForEvent(started->request->Overlapped.hEvent, milliseconds))
      CancelIoEx(started->device, &started->request->Overlapped);
  }
  return Wait(slot, false);
}

// These hooks do nothing here, so failures are seen only through the return values.
void CParDrv::OnIoFailure(int, int) {}
void CParDrv::OnDriverStatus(std::uint16_t) {}
void CParDrv::OnBadReply(int) {}
