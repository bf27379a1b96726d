#pragma once
// The parallel-port driver behind "\\.\PAR1284.VXD", with the Windows calls
// the loader drives it by.
//
//   CreateFileA("\\.\PAR1284.VXD", ...)  opens the driver; fails with
//                                        ERROR_FILE_NOT_FOUND when no backend
//                                        is installed (the driver is missing)
//   DeviceIoControl                      one request, synchronous or overlapped
//   CreateEventA                         a manual-reset event for a request
//   GetOverlappedResult                  the end of an overlapped request
//   CancelIoEx                           ends requests under way, from any thread
//   CloseHandle                          a driver handle or an event
//   GetLastError / SetLastError          per thread
//
// Requests (little-endian layouts; "none" means no input and size 0):
//
//   code  input                               reply
//   0x2   4: uint32 value                     2: uint16 status
//   0x4   4: uint16 port (1-3), uint16 value  2: uint16 status
//   0x5   none                                2: uint16 status
//   0x6   none                                2: uint16 status
//   0x7   none                                2: uint16 status
//   0x8   2: uint16 mode                      8: uint16 status, 2 bytes 0, uint32 value
//   0x9   none                                4: uint16 status, uint16 mode
//   0xC   8: uint32 address, uint32 length    8: as 0x8
//   0xF   8: uint32 address, uint32 length    8: as 0x8
//
// An input of the wrong size, a reply area smaller than the reply, or an
// unknown code fails the call with ERROR_INVALID_PARAMETER. A synchronous
// call writes the reply and its byte count; an overlapped one (OVERLAPPED
// given, on a handle opened with FILE_FLAG_OVERLAPPED) returns FALSE with
// ERROR_IO_PENDING, and the driver fills the reply area and signals the event
// when the request completes. On a handle opened without FILE_FLAG_OVERLAPPED
// a request with an OVERLAPPED block runs to completion before the call
// returns, as on Windows.
//
// Buffer addresses. A block request carries a 32-bit address, which cannot
// hold a pointer of a 64-bit process. The caller therefore maps its buffer
// first: MapUserBuffer gives the 32-bit address under which the driver finds
// that buffer in the calling thread's next request. The driver moves bytes
// straight between the port and that buffer; nothing is copied into the
// request. The buffer must stay valid until the request has completed. A null
// buffer is refused (ERROR_INVALID_PARAMETER) unless its length is 0.

#include <cstdint>

#include "ParBackend.h"
#include "WinFile.h"

#include <memory>
#include <string>

namespace par1284 {

using win::HANDLE;
using win::INVALID_HANDLE_VALUE;
using DWORD = std::uint32_t;
using BOOL = int;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;

inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;

inline constexpr const char* kDriverName = "\\\\.\\PAR1284.VXD";

// The block of an overlapped request. Internal holds the Windows error code
// of the completion (ERROR_IO_PENDING while under way), InternalHigh the
// reply's byte count.
struct OVERLAPPED {
  std::uintptr_t Internal = 0;
  std::uintptr_t InternalHigh = 0;
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
  HANDLE hEvent = 0;
};

HANDLE CreateFileA(const char* name, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out,
                     DWORD outSize, DWORD* returned, OVERLAPPED* overlapped);

// An unnamed event; `name` must be null. Returns 0 on failure.
HANDLE CreateEventA(void* securityAttributes, BOOL manualReset, BOOL initialState, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// True when the event is signalled, waiting up to `milliseconds` (0: no wait).
bool WaitForEvent(HANDLE event, DWORD milliseconds);

// With `wait` TRUE blocks until the request has completed. Returns FALSE with
// the request's error (ERROR_OPERATION_ABORTED for a cancelled one) when it
// failed, and FALSE with ERROR_IO_INCOMPLETE when `wait` is FALSE and the
// request is still under way.
BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);

// Ends the request of `overlapped`, or every request of `device` under way
// when it is null (synchronous ones included), from any thread. Each ended
// request completes with ERROR_OPERATION_ABORTED; its waiter wakes, and the
// waiter still frees its own record. FALSE with ERROR_NOT_FOUND when nothing
// was under way. A request started after the call is not affected, so a
// thread that stops another sets its stop flag first and cancels until that
// thread has ended.
BOOL CancelIoEx(HANDLE device, OVERLAPPED* overlapped);

// Closes a driver handle (its requests under way, synchronous ones of other
// threads included, are cancelled and have ended when this returns; a request
// that would start on it once the close has begun fails with
// ERROR_INVALID_HANDLE; an LPT port it holds is given back) or an event.
BOOL CloseHandle(HANDLE handle);

DWORD GetLastError();
void SetLastError(DWORD error);

// The 32-bit address under which the driver finds `data` (of `length`
// bytes) in the calling thread's next block request. Each mapping serves one
// request.
std::uint32_t MapUserBuffer(const void* data, std::uint32_t length);

// ---- backends ---------------------------------------------------------------
// Installs the backend that serves LPT port `port` (1 to 3), or the
// driver-level backend (port 0); null removes it. Handles opened before keep
// the backend they reach at each request.
void InstallBackend(unsigned port, std::shared_ptr<PortBackend> backend);
void RemoveAllBackends();

// Driver handles and events now open (for tests that check nothing leaks).
int OpenDriverHandles();
int OpenEvents();

// ---- reasons of failures ------------------------------------------------------
// A backend describes a failure a user has to act on (no device node, no
// permission, a port held by another) through ReportFailureText, which writes
// the line to standard error and keeps it for the calling thread: a caller
// whose synchronous request failed takes the reason with TakeFailureText
// (empty when none was given) to show it where its user looks.
void ReportFailureText(const std::string& line);
std::string TakeFailureText();

}  // namespace par1284
