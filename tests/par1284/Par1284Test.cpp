// The driver stand-in: opening, request layouts and routing, overlapped
// completion, cancellation and per-thread last errors.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>

#include "Par1284.h"
#include "ScriptedDriver.h"
#include "TestTime.h"

using namespace par1284;

namespace {

// Fixture: SetUp records how many events are open and installs script as backend 0. TearDown
// closes device if it is still open, removes every backend, and fails the test if any driver
// handle or event has leaked.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = OpenEvents();
    InstallBackend(0, script);
  }
  void TearDown() override {
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    RemoveAllBackends();
    EXPECT_EQ(OpenDriverHandles(), 0);
    EXPECT_EQ(OpenEvents(), events_);
  }
  // Stores the handle in device, so TearDown closes it if the test does not. Pass 0 for a handle
  // without the overlapped flag.
  HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE) {
    device = CreateFileA(kDriverName, 0, 0, nullptr, 0, flags, 0);
    return device;
  }
  // A synchronous request; returns the call's result, the reply and its count.
  BOOL Sync(Code code, const void* in, DWORD inSize, std::array<unsigned char, 8>& reply,
            DWORD replySize, DWORD& returned) {
    // No OVERLAPPED is passed; the tests read reply and returned directly after the call.
    return DeviceIoControl(device, static_cast<DWORD>(code), in, inSize, reply.data(), replySize,
                           &returned, nullptr);
  }

  // Shared with the driver, so the tests can script replies and inspect the requests that reached
  // it.
  std::shared_ptr<ScriptedDriver> script = std::make_shared<ScriptedDriver>();
  HANDLE device = INVALID_HANDLE_VALUE;
  int events_ = 0;
};

// A plain test with no fixture, so it removes the backends itself. With none installed, opening
// fails with ERROR_FILE_NOT_FOUND.
TEST(DriverOpen, MissingWithoutAnyBackendOrUnderAnotherName) {
  RemoveAllBackends();
  EXPECT_EQ(CreateFileA(kDriverName, 0, 0, nullptr, 0, FILE_FLAG_OVERLAPPED, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  InstallBackend(2, std::make_shared<ScriptedDriver>());
  EXPECT_EQ(CreateFileA("\\\\.\\PAR1285.VXD", 0, 0, nullptr, 0, 0, 0), INVALID_HANDLE_VALUE);
  // The name matches regardless of case, while a different name fails.
  const HANDLE h = CreateFileA("\\\\.\\par1284.vxd", 0, 0, nullptr, 0, 0, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h));
  // A second close of the same handle fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  RemoveAllBackends();
}

TEST_F(DriverTest, DecodesEachInputLayoutLittleEndian) {
  // Port 3 must have a backend for the open request below to reach one.
  InstallBackend(3, script);
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
  std::array<unsigned char, 8> reply{};
  DWORD returned = 0;
  // Little-endian: {0x50,0x02,0,0} decodes to 0x250.
  const unsigned char configure[4] = {0x50, 0x02, 0x00, 0x00};
  ASSERT_TRUE(Sync(Code::Configure, configure, 4, reply, 2, returned));
  // Two 16-bit halves: port 3 and open value 1.
  const unsigned char open[4] = {0x03, 0x00, 0x01, 0x00};
  ASSERT_TRUE(Sync(Code::OpenLptPort, open, 4, reply, 2, returned));
  const unsigned char mode[2] = {0x02, 0x00};
  ASSERT_TRUE(Sync(Code::SetMode, mode, 2, reply, 8, returned));
  std::array<std::byte, 16> data{};
  unsigned char block[8];
  // The block input is a 4-byte mapped address followed by a 4-byte length. A length of 12 fits
  // within the 16 bytes mapped, and the backend receives the original pointer.
  const std::uint32_t address = MapUserBuffer(data.data(), 16);
  std::memcpy(block, &address, 4);
  const std::uint32_t length = 12;
  std::memcpy(block + 4, &length, 4);
  ASSERT_TRUE(Sync(Code::WriteBlock, block, 8, reply, 8, returned));

  const auto r = script->Requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].configValue, 0x250u);
  EXPECT_EQ(r[1].port, 3);
  EXPECT_EQ(r[1].openValue, 1);
  EXPECT_EQ(r[2].mode, 2);
  EXPECT_EQ(r[3].buffer, data.data());
  EXPECT_EQ(r[3].length, 12u);
}

TEST_F(DriverTest, LaysOutRepliesWithTheirSizes) {
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
  // A SetMode reply is laid out as a 16-bit status, two zero bytes, then a 32-bit value: 0x0102
  // becomes 02 01 and 0xA1B2C3D4 becomes D4 C3 B2 A1, so 8 bytes in total.
  script->SetReply(Code::SetMode, Reply{0, 0x0102, 0xA1B2C3D4});
  script->SetReply(Code::GetMode, Reply{0, 0, 2});
  std::array<unsigned char, 8> reply;
  reply.fill(0xEE);
  DWORD returned = 0;
  const unsigned char mode[2] = {0, 0};
  ASSERT_TRUE(Sync(Code::SetMode, mode, 2, reply, 8, returned));
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(reply, (std::array<unsigned char, 8>{0x02, 0x01, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1}));

  // Refilled with 0xEE so that bytes the reply does not cover stay visible.
  reply.fill(0xEE);
  ASSERT_TRUE(Sync(Code::GetMode, nullptr, 0, reply, 8, returned));
  EXPECT_EQ(returned, 4u);
  // A GetMode reply is 4 bytes; bytes 4 to 7 keep their 0xEE.
  EXPECT_EQ(reply, (std::array<unsigned char, 8>{0, 0, 2, 0, 0xEE, 0xEE, 0xEE, 0xEE}));

  // A faulty driver's short reply is reported as such.
  script->QueueReply(Code::AcquirePort, Reply{0, 0, 0, 1});
  ASSERT_TRUE(Sync(Code::AcquirePort, nullptr, 0, reply, 2, returned));
  // Reported as 1 byte even though 2 were asked for.
  EXPECT_EQ(returned, 1u);
}

TEST_F(DriverTest, RefusesMalformedRequests) {
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
  std::array<unsigned char, 8> reply{};
  DWORD returned = 0;
  const unsigned char in[8] = {};
  struct Case {
    DWORD code;
    DWORD inSize;
    DWORD replySize;
  };
  // Each case differs by its sizes from a layout accepted elsewhere in these tests. For example,
  // 0x4 with a 1-byte reply where 2 is used, 0x5 with 4 input bytes where none are given, 0x8 with
  // a 4-byte reply where 8 is used, and 0xC with 4 input bytes where 8 are used.
  for (const Case c : {Case{0x2, 2, 2}, Case{0x4, 4, 1}, Case{0x5, 4, 2}, Case{0x8, 2, 4},
                       Case{0x9, 0, 2}, Case{0xC, 4, 8}, Case{0x3, 0, 8}, Case{0x10, 0, 8}}) {
    SCOPED_TRACE(c.code);
    EXPECT_FALSE(DeviceIoControl(device, c.code, in, c.inSize, reply.data(), c.replySize,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // An address that was never mapped, or a length beyond the mapping.
  std::array<std::byte, 8> data{};
  unsigned char block[8] = {0x78, 0x56, 0x34, 0x12, 8, 0, 0, 0};
  EXPECT_FALSE(DeviceIoControl(device, 0xF, block, 8, reply.data(), 8, &returned, nullptr));
  // Maps only 4 bytes while the block still asks for 8.
  const std::uint32_t address = MapUserBuffer(data.data(), 4);
  std::memcpy(block, &address, 4);
  EXPECT_FALSE(DeviceIoControl(device, 0xF, block, 8, reply.data(), 8, &returned, nullptr));
  // A mapping serves one request only.
  std::memcpy(block, &address, 4);
  block[4] = 4;
  // The new mapping's address is not placed in the block, so the request still carries the address
  // that was already used.
  MapUserBuffer(data.data(), 4);
  EXPECT_FALSE(DeviceIoControl(device, 0xF, block, 8, reply.data(), 8, &returned, nullptr));
  // None of the refused reads reached the backend.
  EXPECT_TRUE(script->Requests(Code::ReadBlock).empty());
  // A handle value the driver did not hand out is refused with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(DeviceIoControl(device + 1, 0x5, nullptr, 0, reply.data(), 2, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DriverTest, RoutesByTheOpenPort) {
  // Removes the fixture's backend 0, so only LPT2 is served.
  RemoveAllBackends();
  auto lpt2 = std::make_shared<ScriptedDriver>();
  InstallBackend(2, lpt2);
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
  std::array<unsigned char, 8> reply{};
  DWORD returned = 0;
  // The reply's first two bytes form a little-endian 16-bit status.
  const auto status = [&] { return static_cast<std::uint16_t>(reply[0] | reply[1] << 8); };

  const unsigned char configure[4] = {0x50, 0x02, 0, 0};
  // Configure succeeds even before any port is open, while acquiring before an open reports
  // kStatusNotOpen.
  ASSERT_TRUE(Sync(Code::Configure, configure, 4, reply, 2, returned));
  EXPECT_EQ(status(), kStatusOk);
  ASSERT_TRUE(Sync(Code::AcquirePort, nullptr, 0, reply, 2, returned));
  EXPECT_EQ(status(), kStatusNotOpen);
  const unsigned char open1[4] = {1, 0, 1, 0};
  ASSERT_TRUE(Sync(Code::OpenLptPort, open1, 4, reply, 2, returned));
  EXPECT_EQ(status(), kStatusNotOpen) << "no backend serves LPT1";
  const unsigned char open2[4] = {2, 0, 1, 0};
  ASSERT_TRUE(Sync(Code::OpenLptPort, open2, 4, reply, 2, returned));
  EXPECT_EQ(status(), kStatusOk);
  ASSERT_TRUE(Sync(Code::AcquirePort, nullptr, 0, reply, 2, returned));
  EXPECT_EQ(status(), kStatusOk);

  // A second handle finds the port taken until the first gives it back.
  const HANDLE other = CreateFileA(kDriverName, 0, 0, nullptr, 0, FILE_FLAG_OVERLAPPED, 0);
  // Code 0x4 is the port open, as the 4-byte input and 2-byte reply show. While the first handle
  // holds LPT2, the second handle is told kStatusBusy.
  ASSERT_TRUE(DeviceIoControl(other, 0x4, open2, 4, reply.data(), 2, &returned, nullptr));
  EXPECT_EQ(status(), kStatusBusy);
  // Once the first handle closes, LPT2 is free, and the same open from the second handle succeeds.
  CloseHandle(device);
  device = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(DeviceIoControl(other, 0x4, open2, 4, reply.data(), 2, &returned, nullptr));
  EXPECT_EQ(status(), kStatusOk);
  CloseHandle(other);

  const auto seen = lpt2->Requests();
  // LPT2's backend sees exactly three requests; the second is the acquire, tagged with port 2.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].code, Code::AcquirePort);
  EXPECT_EQ(seen[1].port, 2);
}

TEST_F(DriverTest, OverlappedRequestCompletesIntoItsReplyAreaAndSignalsItsEvent) {
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
  // Keeps the read pending in the backend until Release.
  script->Hold(Code::ReadBlock);
  std::array<std::byte, 4> buffer{};
  std::array<unsigned char, 8> reply{};
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  unsigned char in[8] = {};
  const std::uint32_t address = MapUserBuffer(buffer.data(), 4);
  std::memcpy(in, &address, 4);
  in[4] = 4;
  DWORD returned = 99;
  // On an overlapped handle the call returns FALSE with ERROR_IO_PENDING instead of completing.
  EXPECT_FALSE(DeviceIoControl(device, 0xF, in, 8, reply.data(), 8, &returned, &ov));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(script->WaitHeld(Code::ReadBlock));
  DWORD transferred = 0;
  // Before the release, a non-waiting query reports ERROR_IO_INCOMPLETE and the event is still
  // unset.
  EXPECT_FALSE(GetOverlappedResult(device, &ov, &transferred, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  EXPECT_FALSE(WaitForEvent(ov.hEvent, 0));

  // Completes the held read with a reply and the four data bytes that fill the mapped buffer.
  ASSERT_TRUE(script->Release(Code::ReadBlock, Reply{0, 6, 4},
                              {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}}));
  EXPECT_TRUE(WaitForEvent(ov.hEvent, 5000));
  EXPECT_TRUE(GetOverlappedResult(device, &ov, &transferred, TRUE));
  // The reply is written into the caller's 8-byte area as two 32-bit fields, 6 and 4, and all 8
  // bytes count as transferred.
  EXPECT_EQ(transferred, 8u);
  EXPECT_EQ(reply, (std::array<unsigned char, 8>{6, 0, 0, 0, 4, 0, 0, 0}));
  EXPECT_EQ(buffer[3], std::byte{4});
  CloseHandle(ov.hEvent);
}

TEST_F(DriverTest, CancelEndsABlockedWaitFromAnotherThread) {
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
  script->Hold(Code::SetMode);
  std::array<unsigned char, 8> reply{};
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const unsigned char mode[2] = {2, 0};
  // No count pointer is passed; the result is collected through the OVERLAPPED only.
  DeviceIoControl(device, 0x8, mode, 2, reply.data(), 8, nullptr, &ov);
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  BOOL result = TRUE;
  DWORD error = 0;
  // Blocks in a waiting GetOverlappedResult until the cancel ends the request.
  std::thread waiter([&] {
    DWORD transferred = 0;
    result = GetOverlappedResult(device, &ov, &transferred, TRUE);
    error = GetLastError();
  });
  ASSERT_TRUE(script->WaitHeld(Code::SetMode));
  // A null OVERLAPPED cancels every request on the handle.
  EXPECT_TRUE(CancelIoEx(device, nullptr));
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  EXPECT_EQ(script->CancelledCount(), 1);
  // Nothing is left to cancel, so a second cancel fails with ERROR_NOT_FOUND.
  EXPECT_FALSE(CancelIoEx(device, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  CloseHandle(ov.hEvent);
}

TEST_F(DriverTest, CancelOrCloseEndsABlockedSynchronousWrite) {
  // Runs twice on a fresh handle each time: once ending the write by cancel, once by close.
  for (const bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "close" : "cancel");
    ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
    script->Hold(Code::WriteBlock);
    const int cancelled = script->CancelledCount();
    // The writer keeps its own copy of the handle, because device is cleared when it is closed.
    const HANDLE h = device;
    BOOL result = TRUE;
    DWORD error = 0;
    std::thread writer([&] {
      std::array<std::byte, 16> data{};
      std::array<unsigned char, 8> reply{};
      unsigned char in[8] = {};
      const std::uint32_t address = MapUserBuffer(data.data(), 16);
      std::memcpy(in, &address, 4);
      in[4] = 16;
      DWORD returned = 0;
      result = DeviceIoControl(h, 0xC, in, 8, reply.data(), 8, &returned, nullptr);
      error = GetLastError();
    });
    ASSERT_TRUE(script->WaitHeld(Code::WriteBlock));
    if (byClose) {
      EXPECT_TRUE(CloseHandle(device));
      device = INVALID_HANDLE_VALUE;
    } else {
      EXPECT_TRUE(CancelIoEx(device, nullptr));
    }
    // A write the stop did not reach is let go, so the test fails instead of hanging.
    const bool ended = [&] {
      // Polls up to 500 times 10 ms, about 5 s, for the backend to count a new cancel.
      for (int i = 0; i < 500 && script->CancelledCount() == cancelled; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return script->CancelledCount() > cancelled;
    }();
    if (!ended) script->Release(Code::WriteBlock);
    writer.join();
    EXPECT_TRUE(ended) << "the blocked write was not ended";
    EXPECT_FALSE(result);
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
    // After the cancel pass the handle is still open; closing it lets the next pass open a new one
    // without leaking.
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
  }
}

TEST_F(DriverTest, ClosingTheDriverEndsItsRequestsFirst) {
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
  script->Hold(Code::ReadBlock);
  std::array<std::byte, 4> buffer{};
  std::array<unsigned char, 8> reply{};
  OVERLAPPED ov{};
  unsigned char in[8] = {};
  const std::uint32_t address = MapUserBuffer(buffer.data(), 4);
  std::memcpy(in, &address, 4);
  in[4] = 4;
  // No event is set in ov, so the test relies only on ov.Internal and the wait.
  DeviceIoControl(device, 0xF, in, 8, reply.data(), 8, nullptr, &ov);
  ASSERT_TRUE(script->WaitHeld(Code::ReadBlock));
  EXPECT_TRUE(CloseHandle(device));
  // Close has already ended the held read by the time it returns, so the abort status is written.
  EXPECT_EQ(ov.Internal, ERROR_OPERATION_ABORTED);
  // Waiting on a request whose handle is closed returns FALSE at once instead of blocking.
  EXPECT_FALSE(GetOverlappedResult(device, &ov, nullptr, TRUE));
  device = INVALID_HANDLE_VALUE;
}

TEST_F(DriverTest, ClosingWhileAnotherThreadKeepsStartingRequestsIsSafe) {
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
  script->Hold(Code::SetMode);
  const HANDLE h = device;
  DWORD lastError = 0;
  std::thread starter([&] {
    // Starts overlapped SetMode requests one after another, waiting on each. The first is held in
    // the backend, and the loop stops at the first start that does not go pending.
    for (;;) {
      std::array<unsigned char, 8> reply{};
      OVERLAPPED ov{};
      const unsigned char mode[2] = {2, 0};
      DeviceIoControl(h, 0x8, mode, 2, reply.data(), 8, nullptr, &ov);
      lastError = GetLastError();
      if (lastError != ERROR_IO_PENDING) return;
      GetOverlappedResult(h, &ov, nullptr, TRUE);
    }
  });
  ASSERT_TRUE(script->WaitHeld(Code::SetMode));
  EXPECT_TRUE(CloseHandle(device));
  device = INVALID_HANDLE_VALUE;
  starter.join();
  // The loop ends because a start on the closed handle is refused, not because of some other
  // error.
  EXPECT_EQ(lastError, ERROR_INVALID_HANDLE);
}

// A synchronous 16-byte block write on `device`.
BOOL WriteSixteenBytes(HANDLE device) {
  // A 16-byte block write through code 0xC. The buffer is local and outlives the synchronous call,
  // and no count pointer is passed.
  std::array<std::byte, 16> data{};
  std::array<unsigned char, 8> reply{};
  unsigned char in[8] = {};
  const std::uint32_t address = MapUserBuffer(data.data(), data.size());
  std::memcpy(in, &address, 4);
  in[4] = 16;
  return DeviceIoControl(device, 0xC, in, 8, reply.data(), 8, nullptr, nullptr);
}

// Flags under one lock, by which a test and a backend's threads step each other.
struct Steps {
  // Every flag in a test is read and written under this one mutex.
  std::mutex m;
  std::condition_variable cv;
  // Notifies after the lock is released. Waiters use a predicate, so a flag set before they wait
  // is still seen.
  void Set(bool& flag) {
    {
      std::lock_guard lock(m);
      flag = true;
    }
    cv.notify_all();
  }
  // Returns false if the flag is still unset when the timeout ends.
  bool Await(const bool& flag,
             std::chrono::milliseconds timeout = testtime::Limit(std::chrono::seconds(5))) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, [&] { return flag; });
  }
  // In Execute: marks `running`, then returns once `stop` is requested, with `stopped` set.
  void RunUntilStopped(std::stop_token stop, bool& running, bool& stopped) {
    Set(running);
    // std::stop_callback runs at once if a stop was already requested, so a stop that comes early
    // is not lost.
    std::stop_callback onStop(stop, [&] { Set(stopped); });
    Await(stopped, std::chrono::hours(1));
  }
};

// A backend whose read, once cancelled, stays under way until the test lets it end.
struct SlowToStop : PortBackend, Steps {
  bool running = false;
  bool stopped = false;
  bool mayEnd = false;
  // After the stop it waits for mayEnd before returning, so the request stays in the backend while
  // the close is already under way.
  Reply Execute(const Request&, std::stop_token stop) override {
    RunUntilStopped(stop, running, stopped);
    Await(mayEnd, std::chrono::hours(1));
    return Reply{ERROR_OPERATION_ABORTED};
  }
};

TEST_F(DriverTest, WaitStartedWhileACloseEndsTheRequestWaitsForItsEnd) {
  auto slow = std::make_shared<SlowToStop>();
  // Replaces the fixture's backend 0 with the slow one.
  InstallBackend(0, slow);
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
  std::array<std::byte, 4> buffer{};
  std::array<unsigned char, 8> reply{};
  OVERLAPPED ov{};
  unsigned char in[8] = {};
  const std::uint32_t address = MapUserBuffer(buffer.data(), 4);
  std::memcpy(in, &address, 4);
  in[4] = 4;
  DeviceIoControl(device, 0xF, in, 8, reply.data(), 8, nullptr, &ov);
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

  ASSERT_TRUE(slow->Await(slow->running));
  const HANDLE h = device;
  device = INVALID_HANDLE_VALUE;
  // Closes on its own thread, because a close does not return while the read is held in the
  // backend.
  std::thread closer([h] { CloseHandle(h); });
  ASSERT_TRUE(slow->Await(slow->stopped));
  // The handle is gone but its read is still under way: the wait must not
  // return before the request has ended, or its record would be freed under it.
  BOOL result = TRUE;
  std::uintptr_t endedAs = 0;
  std::thread waiter([&] {
    result = GetOverlappedResult(h, &ov, nullptr, TRUE);
    endedAs = ov.Internal;
  });
  // Gives a wait that returns too early the time to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Lets the read end; only now may the wait return.
  slow->Set(slow->mayEnd);
  waiter.join();
  closer.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(endedAs, ERROR_OPERATION_ABORTED) << "the wait returned while the request was under way";
}

// A backend that keeps a starting request in Admit until the test lets it go on.
struct HeldInAdmit : ScriptedDriver, Steps {
  bool admitting = false;
  bool mayGoOn = false;
  // Sets admitting, blocks until mayGoOn, then lets ScriptedDriver decide as usual.
  std::uint32_t Admit(const Request& request) override {
    Set(admitting);
    Await(mayGoOn, std::chrono::hours(1));
    return ScriptedDriver::Admit(request);
  }
};

TEST_F(DriverTest, RequestThatStartsWhileTheHandleClosesIsRefused) {
  auto admit = std::make_shared<HeldInAdmit>();
  // Also assigned to script, so Requests below reads the same backend that TearDown removes.
  script = admit;
  InstallBackend(0, script);
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
  // Lives past the test: a start that was let through would still write here.
  static std::array<unsigned char, 8> reply{};
  static OVERLAPPED ov{};
  const HANDLE h = device;
  DWORD error = 0;
  std::thread starter([&] {
    const unsigned char mode[2] = {2, 0};
    DeviceIoControl(h, 0x8, mode, 2, reply.data(), 8, nullptr, &ov);
    error = GetLastError();
  });
  // The start is now inside Admit when the close runs.
  ASSERT_TRUE(admit->Await(admit->admitting));
  EXPECT_TRUE(CloseHandle(device));
  device = INVALID_HANDLE_VALUE;
  admit->Set(admit->mayGoOn);
  starter.join();
  EXPECT_EQ(error, ERROR_INVALID_HANDLE) << "a request began on a handle whose close had claimed its requests";
  // The refused start left no SetMode behind in the backend.
  EXPECT_TRUE(admit->Requests(Code::SetMode).empty());
}

// A backend whose synchronous write, once stopped, notes whether the close
// that stopped it returned while it was still running.
struct LingersAfterStop : PortBackend, Steps {
  bool running = false;
  bool stopped = false;
  bool closeReturned = false;
  bool sawCloseReturn = false;
  // sawCloseReturn is true only if closeReturned is set within 300 ms. The test sets it just after
  // CloseHandle returns, so a close that waits for this request leaves it false.
  Reply Execute(const Request&, std::stop_token stop) override {
    RunUntilStopped(stop, running, stopped);
    // Long enough for a close that does not wait for this request to return first.
    sawCloseReturn = Await(closeReturned, std::chrono::milliseconds(300));
    return Reply{ERROR_OPERATION_ABORTED};
  }
};

TEST_F(DriverTest, CloseReturnsOnlyAfterAnotherThreadsSynchronousRequestEnded) {
  auto backend = std::make_shared<LingersAfterStop>();
  InstallBackend(0, backend);
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
  const HANDLE h = device;
  BOOL result = TRUE;
  // Synchronous write on another thread; it stays in the backend until the close stops it.
  std::thread writer([&] { result = WriteSixteenBytes(h); });
  ASSERT_TRUE(backend->Await(backend->running));
  EXPECT_TRUE(CloseHandle(device));
  device = INVALID_HANDLE_VALUE;
  backend->Set(backend->closeReturned);
  writer.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(backend->sawCloseReturn) << "the close returned while the request was in the backend";
}

TEST_F(DriverTest, NullBufferIsRefusedUnlessItsLengthIsZero) {
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
  // Both block codes, each both synchronously and overlapped, with a null buffer mapped for 16
  // bytes.
  for (const DWORD code : {0xCu, 0xFu}) {
    SCOPED_TRACE(code);
    for (const bool overlapped : {false, true}) {
      std::array<unsigned char, 8> reply{};
      OVERLAPPED ov{};
      unsigned char in[8] = {};
      const std::uint32_t address = MapUserBuffer(nullptr, 16);
      std::memcpy(in, &address, 4);
      in[4] = 16;
      EXPECT_FALSE(DeviceIoControl(device, code, in, 8, reply.data(), 8, nullptr,
                                   overlapped ? &ov : nullptr));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }
  // All four refusals happened before the backend was reached.
  EXPECT_TRUE(script->Requests().empty()) << "the backend got a null buffer";

  std::array<unsigned char, 8> reply{};
  unsigned char in[8] = {};
  // A null buffer with length 0 is accepted and reaches the backend as one WriteBlock.
  const std::uint32_t address = MapUserBuffer(nullptr, 0);
  std::memcpy(in, &address, 4);
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(device, 0xC, in, 8, reply.data(), 8, &returned, nullptr));
  EXPECT_EQ(script->Requests(Code::WriteBlock).size(), 1u);
}

TEST_F(DriverTest, BlockOnAPacedWireEndsAtACancel) {
  ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
  script->SetRate(1.0);  // a 16-byte block would take 16 s
  BOOL result = TRUE;
  DWORD error = 0;
  const HANDLE h = device;
  std::thread writer([&] {
    result = WriteSixteenBytes(h);
    error = GetLastError();
  });
  while (script->Requests(Code::WriteBlock).empty()) std::this_thread::yield();
  // The cancel may come before the block's wait began: cancel until it has ended.
  while (script->CancelledCount() == 0) {
    CancelIoEx(device, nullptr);
    std::this_thread::yield();
  }
  writer.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
}

// Without FILE_FLAG_OVERLAPPED, even a call given an OVERLAPPED completes before returning. It
// returns TRUE, sets ERROR_SUCCESS and signals the event at once.
TEST_F(DriverTest, HandleWithoutOverlappedFlagCompletesAtOnce) {
  ASSERT_NE(Open(0), INVALID_HANDLE_VALUE);
  std::array<unsigned char, 8> reply{};
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const unsigned char mode[2] = {0, 0};
  EXPECT_TRUE(DeviceIoControl(device, 0x8, mode, 2, reply.data(), 8, nullptr, &ov));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(WaitForEvent(ov.hEvent, 0));
  EXPECT_TRUE(GetOverlappedResult(device, &ov, nullptr, TRUE));
  CloseHandle(ov.hEvent);
}

TEST(LastError, IsKeptPerThread) {
  // The other thread's ERROR_GEN_FAILURE neither replaces nor is replaced by this thread's
  // ERROR_IO_PENDING.
  SetLastError(ERROR_IO_PENDING);
  DWORD seen = 1;
  std::thread([&] {
    SetLastError(ERROR_GEN_FAILURE);
    seen = GetLastError();
  }).join();
  EXPECT_EQ(seen, ERROR_GEN_FAILURE);
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
}

}  // namespace
