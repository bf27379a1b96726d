/*
 * Emulates a parallel-port driver behind Windows-style calls, with all shared state in one global
 * table guarded by a single mutex. Handle values come from one counter shared by driver handles
 * and events. DeviceIoControl decodes a request, routes it to the backend of the handle's LPT port
 * or to the driver-level backend in slot 0, then runs it. A request runs on the calling thread
 * when synchronous, or on a worker thread per OVERLAPPED block when overlapped. Afterwards the
 * port bookkeeping is updated and the reply is written. An overlapped operation stays findable by
 * its block until one claimant joins its worker: GetOverlappedResult, reuse of the block, or
 * CloseHandle. A block request needs MapUserBuffer on the same thread just before it.
 */
#include "Par1284.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <strings.h>
#include <thread>
#include <utility>
#include <vector>

namespace par1284 {
namespace {

// A signalled flag guarded by its own mutex; a manual-reset event stays set until ResetEvent,
// while an auto-reset one is cleared by the WaitForEvent that sees it.
struct Event {
  std::mutex m;
  std::condition_variable cv;
  bool manualReset = true;
  bool signalled = false;
};

// Flags from CreateFileA decide whether OVERLAPPED requests run in the background; openPort 0
// means no LPT port is held; closing is stopped by CloseHandle to end synchronous requests under
// way.
struct Device {
  DWORD flags = 0;
  std::uint16_t openPort = 0;  // guarded by g.m
  std::stop_source closing;
};

// One overlapped request; the shared Device keeps the handle's state alive for the worker after
// CloseHandle has erased the handle.
struct Operation {
  HANDLE device = 0;
  std::shared_ptr<Device> dev;
  OVERLAPPED* overlapped = nullptr;
  std::shared_ptr<Event> event;
  std::stop_source stop;
  std::thread worker;
  bool done = false;  // guarded by g.m
  // Whoever claims the operation joins its worker, exactly once. Guarded by g.m.
  bool claimed = false;
};

// Every member is guarded by m. syncRequests is a multiset because several threads may run
// synchronous requests on one handle; its pointers reach stop sources on those threads' stacks and
// stay valid while the entry exists. Slot 0 of backends is the driver-level backend, slots 1 to 3
// serve LPT ports.
struct Globals {
  std::mutex m;
  std::condition_variable done;  // an operation completed
  std::map<HANDLE, std::shared_ptr<Device>> devices;
  std::map<HANDLE, std::shared_ptr<Event>> events;
  std::map<OVERLAPPED*, std::shared_ptr<Operation>> operations;
  std::multiset<std::pair<HANDLE, std::stop_source*>> syncRequests;
  std::array<std::shared_ptr<PortBackend>, 4> backends;
  std::array<HANDLE, 4> portOwner{};
  // Handles step by 4 from here, so the first one is 0x50000004; devices and events never share a
  // value.
  HANDLE nextHandle = 0x50000000;
};

Globals& G() {
  static Globals g;
  return g;
}

// Each thread sees only its own last error, as GetLastError does on Windows.
thread_local DWORD t_lastError = 0;

// The buffer the calling thread mapped for its next block request.
struct Mapping {
  std::uint32_t address = 0;
  const void* data = nullptr;
  std::uint32_t length = 0;
};
thread_local Mapping t_mapping;
// Atomic because threads map buffers concurrently; each mapping takes the next address, 0x10000
// apart.
std::atomic<std::uint32_t> g_nextAddress{0x1000};

// Called with g.m held.
HANDLE NewHandle(Globals& g) {
  g.nextHandle += 4;
  return g.nextHandle;
}

// Reply size of each code, or 0 for an unknown code.
DWORD ReplySize(Code code) {
  switch (code) {
    case Code::Configure:
    case Code::OpenLptPort:
    case Code::CloseLptPort:
    case Code::AcquirePort:
    case Code::ReleasePort: return 2;
    case Code::GetMode: return 4;
    case Code::SetMode:
    case Code::WriteBlock:
    case Code::ReadBlock: return 8;
  }
  // A raw code outside the enumeration falls out of the switch, and the 0 makes Decode refuse it.
  return 0;
}

// Codes that take no input get 0, so any non-empty input for them is refused.
DWORD InputSize(Code code) {
  switch (code) {
    case Code::Configure:
    case Code::OpenLptPort: return 4;
    case Code::SetMode: return 2;
    case Code::WriteBlock:
    case Code::ReadBlock: return 8;
    default: return 0;
  }
}

// Reads little-endian whatever the host order, matching the layouts the header lists.
std::uint16_t Load16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Load32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void Store16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void Store32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Decodes the input of `code`; false (last error set) when it is malformed.
bool Decode(DWORD rawCode, const void* in, DWORD inSize, DWORD outSize, bool overlapped,
            Request& request) {
  const auto code = static_cast<Code>(rawCode);
  const DWORD replySize = ReplySize(code);
  // For example SetMode needs exactly 2 input bytes and at least 8 reply bytes; an 8-byte area
  // passes, a 4-byte one fails.
  if (replySize == 0 || inSize != InputSize(code) || (inSize > 0 && !in) || outSize < replySize) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return false;
  }
  const auto* p = static_cast<const unsigned char*>(in);
  request.code = code;
  request.overlapped = overlapped;
  switch (code) {
    case Code::Configure: request.configValue = Load32(p); break;
    case Code::OpenLptPort:
      request.port = Load16(p);
      request.openValue = Load16(p + 2);
      break;
    case Code::SetMode: request.mode = Load16(p); break;
    case Code::WriteBlock:
    case Code::ReadBlock: {
      // Each mapping serves exactly one request, so a stale address never
      // reaches a buffer that has gone.
      const Mapping mapping = t_mapping;
      t_mapping = {};
      // The address must equal the thread's last mapping exactly: with 100 bytes mapped, a length
      // of 50 gives the request the first 50 bytes, and a length of 200 is refused.
      const std::uint32_t address = Load32(p);
      const std::uint32_t length = Load32(p + 4);
      // A null buffer moves no bytes; with a length it is no buffer at all.
      if (address == 0 || address != mapping.address || length > mapping.length ||
          (!mapping.data && length > 0)) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return false;
      }
      // The span is mutable so that a backend can fill the caller's buffer on a read.
      request.data = {static_cast<std::byte*>(const_cast<void*>(mapping.data)), length};
      break;
    }
    default: break;
  }
  return true;
}

// The backend that serves `request` of `device`, and the port bookkeeping
// answers the driver gives itself. Called with g.m held.
std::shared_ptr<PortBackend> Route(Globals& g, HANDLE handle, const Device& dev, Request& request,
                                   Reply& own) {
  // For example, when handle A holds port 2, handle B opening port 2 gets busy; A opening 2 again
  // is routed, and A opening 3 gets busy.
  if (request.code == Code::OpenLptPort) {
    const unsigned port = request.port;
    if (port < 1 || port > 3 || !g.backends[port]) {
      own.status = kStatusNotOpen;
      return nullptr;
    }
    if ((g.portOwner[port] != 0 && g.portOwner[port] != handle) ||
        (dev.openPort != 0 && dev.openPort != port)) {
      own.status = kStatusBusy;
      return nullptr;
    }
    return g.backends[port];
  }
  // Other codes carry the handle's open port to the backend; a handle without one falls back to
  // the driver-level backend.
  request.port = dev.openPort;
  if (dev.openPort != 0) {
    // A port whose backend was removed since it was opened answers not open, as Run returns the
    // own reply for a null backend.
    if (!g.backends[dev.openPort]) own.status = kStatusNotOpen;
    return g.backends[dev.openPort];
  }
  if (g.backends[0]) return g.backends[0];
  // Without any backend, only Configure succeeds.
  own.status = request.code == Code::Configure ? kStatusOk : kStatusNotOpen;
  return nullptr;
}

// Runs one routed request to its reply.
Reply Run(const std::shared_ptr<PortBackend>& backend, const Reply& own, const Request& request,
          std::stop_token stop) {
  // Checked before the backend is reached, so a request cancelled or closed before it starts ends
  // aborted without touching the port.
  if (stop.stop_requested()) return Reply{ERROR_OPERATION_ABORTED};
  if (!backend) return own;
  return backend->Execute(request, stop);
}

// Port bookkeeping after a reply. Called with g.m held.
void Account(Globals& g, HANDLE handle, Device& dev, const Request& request, const Reply& reply) {
  // Only a reply without error and with status OK changes port ownership.
  if (reply.error != 0 || reply.status != kStatusOk) return;
  // A handle closed while its open ran does not record ownership, so no port stays owned by a
  // handle that is gone.
  if (request.code == Code::OpenLptPort && g.devices.count(handle)) {
    dev.openPort = request.port;
    g.portOwner[request.port] = handle;
  } else if (request.code == Code::CloseLptPort && dev.openPort != 0) {
    // The slot is cleared only while this handle still owns it.
    if (g.portOwner[dev.openPort] == handle) g.portOwner[dev.openPort] = 0;
    dev.openPort = 0;
  }
}

// Lays the reply out in `out`; returns the byte count written.
DWORD WriteReply(Code code, const Reply& reply, void* out, DWORD outSize) {
  // Status goes in bytes 0 and 1; GetMode puts the mode in bytes 2 and 3, while 8-byte replies put
  // the value in bytes 4 to 7 and leave 2 and 3 zero.
  std::array<unsigned char, 8> bytes{};
  Store16(bytes.data(), reply.status);
  if (code == Code::GetMode) {
    Store16(bytes.data() + 2, static_cast<std::uint16_t>(reply.value));
  } else if (ReplySize(code) == 8) {
    Store32(bytes.data() + 4, reply.value);
  }
  // A backend may set the reply length; kFullReply means the code's full size and a negative
  // length gives 0. For example, a length of 12 with outSize 16 copies 8 bytes and zeroes 4.
  DWORD length = reply.length == Reply::kFullReply ? ReplySize(code)
                                                   : static_cast<DWORD>(std::max(reply.length, 0));
  length = std::min(length, outSize);
  const DWORD copied = std::min<DWORD>(length, bytes.size());
  if (copied > 0) std::memcpy(out, bytes.data(), copied);
  if (length > copied) std::memset(static_cast<unsigned char*>(out) + copied, 0, length - copied);
  return length;
}

// Notifies after releasing the event's mutex so woken waiters can take it at once.
void Signal(Event& e) {
  {
    std::lock_guard lock(e.m);
    e.signalled = true;
  }
  e.cv.notify_all();
}

std::shared_ptr<Event> FindEvent(Globals& g, HANDLE h) {
  auto it = g.events.find(h);
  return it == g.events.end() ? nullptr : it->second;
}

// True while `device` is still open as `dev`. Called with g.m held.
bool IsOpen(Globals& g, HANDLE device, const std::shared_ptr<Device>& dev) {
  auto it = g.devices.find(device);
  return it != g.devices.end() && it->second == dev;
}

// A linear scan, since the multiset is ordered by the whole pair.
bool HasSyncRequest(const Globals& g, HANDLE device) {
  return std::any_of(g.syncRequests.begin(), g.syncRequests.end(),
                     [&](const auto& entry) { return entry.first == device; });
}

// Waits for, joins and forgets the claimed operations in `ops`. Called
// without g.m. Until it is forgotten, a waiter still finds each operation.
void Reap(std::vector<std::shared_ptr<Operation>> ops) {
  auto& g = G();
  for (auto& op : ops) {
    {
      std::unique_lock lock(g.m);
      // The worker sets done under g.m before it notifies, then joins without g.m so other callers
      // are not stalled by the join.
      g.done.wait(lock, [&] { return op->done; });
    }
    if (op->worker.joinable()) op->worker.join();
    std::lock_guard lock(g.m);
    auto it = g.operations.find(op->overlapped);
    // The block may already hold a newer operation, which must stay.
    if (it != g.operations.end() && it->second == op) g.operations.erase(it);
  }
}

}  // namespace

// Access, sharing and creation arguments are ignored; each successful open gets its own Device,
// and several opens may coexist.
HANDLE CreateFileA(const char* name, DWORD /*desiredAccess*/, DWORD /*shareMode*/,
                   void* /*securityAttributes*/, DWORD /*creationDisposition*/,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
  auto& g = G();
  std::lock_guard lock(g.m);
  const bool anyBackend =
      std::any_of(g.backends.begin(), g.backends.end(), [](const auto& b) { return b != nullptr; });
  // Device names compare without regard to case, as on Windows.
  if (!name || ::strcasecmp(name, kDriverName) != 0 || !anyBackend) {
    t_lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  auto dev = std::make_shared<Device>();
  dev->flags = flagsAndAttributes;
  const HANDLE h = NewHandle(g);
  g.devices[h] = std::move(dev);
  t_lastError = ERROR_SUCCESS;
  return h;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out,
                     DWORD outSize, DWORD* returned, OVERLAPPED* overlapped) {
  auto& g = G();
  std::shared_ptr<Device> dev;
  {
    std::lock_guard lock(g.m);
    auto it = g.devices.find(device);
    if (it != g.devices.end()) dev = it->second;
  }
  // Drops the thread's mapping so it does not serve a later request.
  if (!dev) {
    t_mapping = {};
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  // Runs in the background only with both a block and a handle opened with FILE_FLAG_OVERLAPPED.
  const bool asOverlapped = overlapped && (dev->flags & FILE_FLAG_OVERLAPPED);
  Request request;
  if (!Decode(code, in, inSize, outSize, overlapped != nullptr, request)) return FALSE;
  if (!out) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }

  Reply own;
  std::shared_ptr<PortBackend> backend;
  {
    std::lock_guard lock(g.m);
    // Routing happens under g.m, but the request runs without it.
    backend = Route(g, device, *dev, request, own);
  }

  if (!asOverlapped) {
    std::stop_source stop;
    {
      std::lock_guard lock(g.m);
      // A close that began since the handle was looked up no longer waits
      // for what starts now: refuse it.
      if (!IsOpen(g, device, dev)) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
      }
      // Makes this request reachable by CancelIoEx and by a CloseHandle waiting for it.
      g.syncRequests.insert({device, &stop});
    }
    DWORD length = 0;
    Reply reply;
    {
      // If the close has already begun, the callback runs at construction and the request starts
      // stopped.
      std::stop_callback onClose(dev->closing.get_token(), [&] { stop.request_stop(); });
      reply = Run(backend, own, request, stop.get_token());
    }
    {
      std::lock_guard lock(g.m);
      // Erases just this entry; the pair is unique since the stop source lives on this stack.
      g.syncRequests.erase(g.syncRequests.find({device, &stop}));
      Account(g, device, *dev, request, reply);
      if (reply.error == 0) length = WriteReply(request.code, reply, out, outSize);
    }
    // Wakes a CloseHandle waiting for the handle's synchronous requests to end.
    g.done.notify_all();
    if (overlapped) {
      // A handle without the overlapped flag completes the request at once.
      overlapped->Internal = reply.error;
      overlapped->InternalHigh = length;
      std::shared_ptr<Event> event;
      {
        std::lock_guard lock(g.m);
        event = FindEvent(g, overlapped->hEvent);
      }
      if (event) Signal(*event);
    }
    if (reply.error != 0) {
      t_lastError = reply.error;
      return FALSE;
    }
    if (returned) *returned = length;
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  if (backend) {
    // Lets the backend refuse an overlapped request before any thread is started; its error
    // becomes the call's.
    if (const std::uint32_t refused = backend->Admit(request); refused != 0) {
      t_lastError = refused;
      return FALSE;
    }
  }
  auto op = std::make_shared<Operation>();
  op->device = device;
  op->dev = dev;
  op->overlapped = overlapped;
  // A completed operation on the same block that nobody claimed; it is joined after the lock is
  // released.
  std::shared_ptr<Operation> unreaped;
  {
    std::lock_guard lock(g.m);
    // A close that already claimed the handle's operations would never reap this one.
    if (!IsOpen(g, device, dev)) {
      t_lastError = ERROR_INVALID_HANDLE;
      return FALSE;
    }
    auto it = g.operations.find(overlapped);
    if (it != g.operations.end() && !it->second->done) {
      t_lastError = ERROR_INVALID_PARAMETER;  // that block is still in use
      return FALSE;
    }
    if (it != g.operations.end()) {
      // Completed but never waited on: forget it before reusing the block.
      if (!it->second->claimed) {
        it->second->claimed = true;
        unreaped = it->second;
      }
      g.operations.erase(it);
    }
    // Clears the event before the request starts, so a waiter does not take an earlier signal for
    // this completion.
    op->event = FindEvent(g, overlapped->hEvent);
    if (op->event) {
      std::lock_guard eventLock(op->event->m);
      op->event->signalled = false;
    }
    // Set before the worker exists, so GetOverlappedResult never reads a stale result from the
    // block.
    overlapped->Internal = ERROR_IO_PENDING;
    overlapped->InternalHigh = 0;
    g.operations[overlapped] = op;
    if (dev->closing.stop_requested()) op->stop.request_stop();
    // Started under the lock, so whoever reaps the operation sees its thread.
    op->worker = std::thread([op, backend, own, request, out, outSize] {
      const Reply reply = Run(backend, own, request, op->stop.get_token());
      auto& g = G();
      {
        std::lock_guard lock(g.m);
        Account(g, op->device, *op->dev, request, reply);
        DWORD length = 0;
        if (reply.error == 0) length = WriteReply(request.code, reply, out, outSize);
        op->overlapped->Internal = reply.error;
        op->overlapped->InternalHigh = length;
        op->done = true;
      }
      g.done.notify_all();
      if (op->event) Signal(*op->event);
    });
  }
  // Joined outside g.m, since the worker takes g.m before it finishes.
  if (unreaped && unreaped->worker.joinable()) unreaped->worker.join();
  // As on Windows, an overlapped start reports FALSE with ERROR_IO_PENDING and no byte count.
  if (returned) *returned = 0;
  t_lastError = ERROR_IO_PENDING;
  return FALSE;
}

// Named events are refused; the caller's reset mode and initial state are kept.
HANDLE CreateEventA(void* /*securityAttributes*/, BOOL manualReset, BOOL initialState,
                    const char* name) {
  if (name) {
    t_lastError = ERROR_NOT_SUPPORTED;
    return 0;
  }
  auto& g = G();
  auto e = std::make_shared<Event>();
  e->manualReset = manualReset != FALSE;
  e->signalled = initialState != FALSE;
  std::lock_guard lock(g.m);
  const HANDLE h = NewHandle(g);
  g.events[h] = std::move(e);
  return h;
}

BOOL SetEvent(HANDLE event) {
  auto& g = G();
  std::shared_ptr<Event> e;
  {
    std::lock_guard lock(g.m);
    e = FindEvent(g, event);
  }
  if (!e) {
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  // Wakes every waiter on the event.
  Signal(*e);
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto& g = G();
  std::shared_ptr<Event> e;
  {
    std::lock_guard lock(g.m);
    e = FindEvent(g, event);
  }
  if (!e) {
    t_lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  std::lock_guard lock(e->m);
  e->signalled = false;
  return TRUE;
}

// An unknown handle returns false at once. A wait of 0 only checks the flag, and an auto-reset
// event is consumed by the one waiter that sees it set.
bool WaitForEvent(HANDLE event, DWORD milliseconds) {
  auto& g = G();
  std::shared_ptr<Event> e;
  {
    std::lock_guard lock(g.m);
    e = FindEvent(g, event);
  }
  if (!e) return false;
  std::unique_lock lock(e->m);
  const bool set = e->cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [&] { return e->signalled; });
  if (set && !e->manualReset) e->signalled = false;
  return set;
}

BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  auto& g = G();
  if (!overlapped) {
    t_lastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  std::shared_ptr<Operation> reaped;  // ours to join
  {
    std::unique_lock lock(g.m);
    auto it = g.operations.find(overlapped);
    // A block whose operation was started on another handle is refused.
    if (it != g.operations.end() && it->second->device != device) {
      t_lastError = ERROR_INVALID_PARAMETER;  // started on another handle
      return FALSE;
    }
    if (it != g.operations.end()) {
      const std::shared_ptr<Operation> op = it->second;
      if (!op->done && !wait) {
        t_lastError = ERROR_IO_INCOMPLETE;
        return FALSE;
      }
      // Releases g.m while waiting, and returns at once when the operation is already done.
      g.done.wait(lock, [&] { return op->done; });
      // A close may have claimed the operation; then the close joins it.
      if (!op->claimed) {
        op->claimed = true;
        reaped = op;
      }
      // Looked up again because the lock was released during the wait.
      it = g.operations.find(overlapped);
      if (it != g.operations.end() && it->second == op) g.operations.erase(it);
    } else if (!g.devices.count(device)) {
      t_lastError = ERROR_INVALID_HANDLE;
      return FALSE;
    }
  }
  // Joined outside g.m; the worker set the block's fields before done, so they are final here.
  if (reaped && reaped->worker.joinable()) reaped->worker.join();
  const auto error = static_cast<DWORD>(overlapped->Internal);
  if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  if (error == ERROR_IO_PENDING) {
    t_lastError = ERROR_INVALID_PARAMETER;  // never started on this handle
    return FALSE;
  }
  if (error != 0) {
    t_lastError = error;
    return FALSE;
  }
  return TRUE;
}

BOOL CancelIoEx(HANDLE device, OVERLAPPED* overlapped) {
  auto& g = G();
  std::vector<std::stop_source> toStop;
  {
    std::lock_guard lock(g.m);
    if (!g.devices.count(device)) {
      t_lastError = ERROR_INVALID_HANDLE;
      return FALSE;
    }
    // Only operations not yet done are stopped; copies of the stop sources share the state of the
    // originals.
    for (auto& [ov, op] : g.operations)
      if (op->device == device && !op->done && (!overlapped || ov == overlapped))
        toStop.push_back(op->stop);
    // Synchronous requests are included only when no block is named.
    if (!overlapped)
      for (auto& [h, stop] : g.syncRequests)
        if (h == device) toStop.push_back(*stop);
  }
  if (toStop.empty()) {
    t_lastError = ERROR_NOT_FOUND;
    return FALSE;
  }
  // Stops are requested outside g.m, so stop callbacks a backend registered run without it held.
  for (auto& s : toStop) s.request_stop();
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  auto& g = G();
  std::shared_ptr<Device> dev;
  std::vector<std::shared_ptr<Operation>> ops;
  {
    std::lock_guard lock(g.m);
    // An event handle closes at once; requests using it keep their own reference.
    if (g.events.erase(handle)) return TRUE;
    auto it = g.devices.find(handle);
    if (it == g.devices.end()) {
      t_lastError = ERROR_INVALID_HANDLE;
      return FALSE;
    }
    dev = it->second;
    // Erasing first makes IsOpen fail for any request that would start from now on.
    g.devices.erase(it);
    for (auto& owner : g.portOwner)
      if (owner == handle) owner = 0;
    // The operations stay findable until reaped, so a wait that comes
    // meanwhile still waits for its request's end.
    for (auto& [ov, op] : g.operations) {
      if (op->device == handle && !op->claimed) {
        op->claimed = true;
        ops.push_back(op);
      }
    }
  }
  // Ends synchronous requests under way through their stop callbacks.
  dev->closing.request_stop();
  for (auto& op : ops) op->stop.request_stop();
  Reap(std::move(ops));
  // Synchronous requests of other threads end too before the close returns.
  std::unique_lock lock(g.m);
  // Each ending synchronous request notifies g.done, which rechecks this condition.
  g.done.wait(lock, [&] { return !HasSyncRequest(g, handle); });
  // A port the handle still had open goes back to its backend.
  const std::shared_ptr<PortBackend> abandoned =
      dev->openPort != 0 ? g.backends[dev->openPort] : nullptr;
  lock.unlock();
  if (abandoned) abandoned->Abandon();
  return TRUE;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

std::uint32_t MapUserBuffer(const void* data, std::uint32_t length) {
  // Each call replaces the thread's pending mapping; a mapping that no request used is dropped.
  std::uint32_t address = g_nextAddress.fetch_add(0x10000, std::memory_order_relaxed);
  if (address == 0) address = g_nextAddress.fetch_add(0x10000, std::memory_order_relaxed);
  t_mapping = {address, data, length};
  return address;
}

void InstallBackend(unsigned port, std::shared_ptr<PortBackend> backend) {
  // Port numbers above 3 are ignored.
  if (port > 3) return;
  auto& g = G();
  std::lock_guard lock(g.m);
  // Requests already routed keep the backend they hold.
  g.backends[port] = std::move(backend);
}

void RemoveAllBackends() {
  auto& g = G();
  std::lock_guard lock(g.m);
  for (auto& b : g.backends) b.reset();
}

int OpenDriverHandles() {
  auto& g = G();
  std::lock_guard lock(g.m);
  return static_cast<int>(g.devices.size());
}

int OpenEvents() {
  auto& g = G();
  std::lock_guard lock(g.m);
  return static_cast<int>(g.events.size());
}

namespace {
// Per thread, so each caller reads only the reason its own request left.
thread_local std::string t_failureText;
}  // namespace

void ReportFailureText(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  // A later report replaces an earlier one not yet taken.
  t_failureText = line;
}

// Clears the text as it returns it, so a reason is given only once.
std::string TakeFailureText() { return std::exchange(t_failureText, std::string()); }

}  // namespace par1284
