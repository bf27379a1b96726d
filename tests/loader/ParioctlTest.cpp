// CParDrv through the scripted driver: layouts, replies, request slots and
// the release of every overlapped record.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <atomic>
#include <functional>
#include <thread>

#include "Parioctl.h"
#include "ScriptedDriver.h"

using namespace par1284;

namespace {

class CParDrvTest : public ::testing::Test {
 protected:
  // Takes the event baseline before any backend is installed or the driver opened, so the TearDown
  // comparison catches a record left open anywhere in the test. Ports 0 to 3 all get the one
  // scripted driver, so every request lands in the same log.
  void SetUp() override {
    events_ = OpenEvents();
    for (unsigned port = 0; port <= 3; ++port) InstallBackend(port, script);
    ASSERT_EQ(drv.OpenDriver(), 1);
  }
  // Closes the driver before removing the backends. A leaked overlapped record then shows as an
  // open event count above the baseline taken in SetUp.
  void TearDown() override {
    drv.CloseDriver();
    RemoveAllBackends();
    EXPECT_EQ(OpenEvents(), events_) << "an overlapped record was not released";
  }
  // A slot that already holds the value 77, to see that failures leave it.
  void Prefill(RequestSlot& slot) {
    // The last argument 0 makes SetMode synchronous, so the slot takes the reply value 77 at once.
    // Tests that call this then check that a failure does not overwrite it.
    script->QueueReply(Code::SetMode, Reply{0, 0, 77});
    ASSERT_EQ(drv.SetMode(0, slot, 0), 1);
    ASSERT_EQ(slot.Value(), 77u);
  }

  std::shared_ptr<ScriptedDriver> script = std::make_shared<ScriptedDriver>();
  CParDrv drv;
  // 1024 bytes is the longest length any test reads or writes through this buffer.
  std::array<std::uint8_t, 1024> buffer{};
  int events_ = 0;
};

// With no backend installed, OpenDriver fails and leaves the handle at INVALID_HANDLE_VALUE. Every
// request then returns 0 without touching `mode` or the slot, while CloseDriver returns 1 whether
// or not anything is open.
TEST(CParDrvAbsent, EveryRequestFailsAndCloseStillSucceeds) {
  RemoveAllBackends();
  CParDrv drv;
  EXPECT_EQ(drv.CloseDriver(), 1);
  EXPECT_EQ(drv.OpenDriver(), 0);
  EXPECT_EQ(drv.hDevice.load(), INVALID_HANDLE_VALUE);
  RequestSlot slot;
  std::uint16_t mode = 9;
  std::uint8_t data[4] = {};
  EXPECT_EQ(drv.Configure(0x250), 0);
  EXPECT_EQ(drv.OpenLptPort(1, 1), 0);
  EXPECT_EQ(drv.AcquirePort(), 0);
  EXPECT_EQ(drv.ReleasePort(), 0);
  EXPECT_EQ(drv.CloseLptPort(), 0);
  EXPECT_EQ(drv.GetMode(mode), 0);
  EXPECT_EQ(drv.SetMode(2, slot, 0), 0);
  EXPECT_EQ(drv.SetMode(2, slot, 1), 0);
  EXPECT_EQ(drv.WriteBlock(data, 4, slot, 0), 0);
  EXPECT_EQ(drv.ReadBlock(data, 4, slot, 1), 0);
  EXPECT_EQ(mode, 9);
  EXPECT_FALSE(slot.HoldsRequest());
  EXPECT_EQ(drv.CloseDriver(), 1);
}

// Nine operations run in order, and each recorded request must carry its own code and fields. Only
// GetMode has a set reply, yet the slot still ends with the value 1000, the length the WriteBlock
// asked for.
TEST_F(CParDrvTest, SendsEachOperationWithItsCodeAndLayout) {
  RequestSlot slot;
  std::uint16_t mode = 0;
  script->SetReply(Code::GetMode, Reply{0, 0, 2});
  ASSERT_EQ(drv.Configure(0x250), 1);
  ASSERT_EQ(drv.OpenLptPort(3, 1), 1);
  ASSERT_EQ(drv.AcquirePort(), 1);
  ASSERT_EQ(drv.GetMode(mode), 1);
  ASSERT_EQ(drv.SetMode(2, slot, 0), 1);
  ASSERT_EQ(drv.WriteBlock(buffer.data(), 1000, slot, 0), 1);
  EXPECT_EQ(slot.Value(), 1000u);
  ASSERT_EQ(drv.ReadBlock(buffer.data(), 1024, slot, 0), 1);
  ASSERT_EQ(drv.ReleasePort(), 1);
  ASSERT_EQ(drv.CloseLptPort(), 1);
  EXPECT_EQ(mode, 2);

  const auto r = script->Requests();
  ASSERT_EQ(r.size(), 9u);
  const Code order[] = {Code::Configure,  Code::OpenLptPort, Code::AcquirePort,
                        Code::GetMode,    Code::SetMode,     Code::WriteBlock,
                        Code::ReadBlock,  Code::ReleasePort, Code::CloseLptPort};
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].code, order[i]) << i;
  EXPECT_EQ(r[0].configValue, 0x250u);
  EXPECT_EQ(r[1].port, 3);
  EXPECT_EQ(r[1].openValue, 1);
  EXPECT_EQ(r[4].mode, 2);
  // The request carries the caller's own buffer address, not some other block.
  EXPECT_EQ(r[5].buffer, reinterpret_cast<const std::byte*>(buffer.data()));
  EXPECT_EQ(r[5].length, 1000u);
  EXPECT_EQ(r[6].length, 1024u);
  // Every call above passed 0 as its last argument, so none of them went out overlapped.
  for (const auto& req : r) EXPECT_FALSE(req.overlapped);
}

// Each synchronous operation, run against the scripted reply of its code.
struct SyncOp {
  const char* name;
  Code code;
  // The byte count a complete reply of this code returns: 2 for the plain operations, 4 for
  // GetMode, and 8 for SetMode and the two block operations.
  int fullLength;
  // Each lambda ignores the slot or buffer its operation takes no part in.
  std::function<int(CParDrv&, RequestSlot&, std::uint8_t*)> run;
};

const SyncOp kOps[] = {
    {"Configure", Code::Configure, 2, [](CParDrv& d, RequestSlot&, std::uint8_t*) { return d.Configure(0x250); }},
    {"OpenLptPort", Code::OpenLptPort, 2, [](CParDrv& d, RequestSlot&, std::uint8_t*) { return d.OpenLptPort(1, 1); }},
    {"CloseLptPort", Code::CloseLptPort, 2, [](CParDrv& d, RequestSlot&, std::uint8_t*) { return d.CloseLptPort(); }},
    {"AcquirePort", Code::AcquirePort, 2, [](CParDrv& d, RequestSlot&, std::uint8_t*) { return d.AcquirePort(); }},
    {"ReleasePort", Code::ReleasePort, 2, [](CParDrv& d, RequestSlot&, std::uint8_t*) { return d.ReleasePort(); }},
    {"SetMode", Code::SetMode, 8, [](CParDrv& d, RequestSlot& s, std::uint8_t*) { return d.SetMode(2, s, 0); }},
    {"GetMode", Code::GetMode, 4, [](CParDrv& d, RequestSlot&, std::uint8_t*) { std::uint16_t m = 0; return d.GetMode(m); }},
    {"WriteBlock", Code::WriteBlock, 8, [](CParDrv& d, RequestSlot& s, std::uint8_t* b) { return d.WriteBlock(b, 16, s, 0); }},
    {"ReadBlock", Code::ReadBlock, 8, [](CParDrv& d, RequestSlot& s, std::uint8_t* b) { return d.ReadBlock(b, 16, s, 0); }},
};

// A reply with status 0 still fails when its returned length falls short of fullLength. For
// SetMode the lengths tried are 0, 1, 7 and 6; for GetMode they are 0, 1, 3 and 0 again. The full
// length with value 5 must then succeed.
TEST_F(CParDrvTest, WrongReturnedCountFailsEvenWithStatusZero) {
  for (const SyncOp& op : kOps) {
    // The reply area has the reply's size, so a count can only come up short.
    for (const int length : {0, 1, op.fullLength - 1, op.fullLength == 8 ? 6 : 0}) {
      SCOPED_TRACE(std::string(op.name) + " answering " + std::to_string(length) + " bytes");
      // Reading Reply's fields from their use in this file: error 0, status 0, value 0, then the
      // returned length under test.
      script->QueueReply(op.code, Reply{0, 0, 0, length});
      RequestSlot slot;
      EXPECT_EQ(op.run(drv, slot, buffer.data()), 0);
      EXPECT_FALSE(slot.HoldsValue());
    }
    script->QueueReply(op.code, Reply{0, 0, 5, op.fullLength});
    RequestSlot slot;
    EXPECT_EQ(op.run(drv, slot, buffer.data()), 1) << op.name;
  }
}

// Statuses 1, 6 and 0x8000 fail every synchronous operation with one exception: status 6 on
// ReadBlock succeeds, and only then does the slot get a value.
TEST_F(CParDrvTest, StatusSixSucceedsForReadsOnly) {
  for (const SyncOp& op : kOps) {
    for (const std::uint16_t status : {1, 6, 0x8000}) {
      SCOPED_TRACE(std::string(op.name) + " status " + std::to_string(status));
      script->QueueReply(op.code, Reply{0, status, 33});
      RequestSlot slot;
      const bool succeeds = op.code == Code::ReadBlock && status == 6;
      EXPECT_EQ(op.run(drv, slot, buffer.data()), succeeds ? 1 : 0);
      EXPECT_EQ(slot.HoldsValue(), succeeds);
    }
  }
}

// A write failed by status and a read failed by a Win32 error both leave the slot at 77. A GetMode
// failed by status 1 or by a 2-byte reply, when it needs 4, leaves `mode` at 7.
TEST_F(CParDrvTest, FailedSynchronousRequestLeavesSlotAndModeAsTheyWere) {
  RequestSlot slot;
  Prefill(slot);
  script->QueueReply(Code::WriteBlock, Reply{0, kStatusIoError});
  EXPECT_EQ(drv.WriteBlock(buffer.data(), 8, slot, 0), 0);
  EXPECT_EQ(slot.Value(), 77u);
  script->QueueReply(Code::ReadBlock, Reply{ERROR_GEN_FAILURE});
  EXPECT_EQ(drv.ReadBlock(buffer.data(), 8, slot, 0), 0);
  EXPECT_EQ(slot.Value(), 77u);

  std::uint16_t mode = 7;
  script->QueueReply(Code::GetMode, Reply{0, 1, 2});
  EXPECT_EQ(drv.GetMode(mode), 0);
  script->QueueReply(Code::GetMode, Reply{0, 0, 2, 2});
  EXPECT_EQ(drv.GetMode(mode), 0);
  EXPECT_EQ(mode, 7);
}

// The overlapped start (last argument 1) puts a request in the slot and opens exactly one event.
// WaitRequest then swaps that request for the reply value 0x12345678 and brings the event count
// back to the baseline.
TEST_F(CParDrvTest, OverlappedWaitReplacesTheRequestByTheReplyValue) {
  RequestSlot slot;
  script->QueueReply(Code::SetMode, Reply{0, 0, 0x12345678});
  ASSERT_EQ(drv.SetMode(2, slot, 1), 1);
  ASSERT_TRUE(slot.HoldsRequest());
  EXPECT_EQ(OpenEvents(), events_ + 1);
  EXPECT_EQ(drv.WaitRequest(slot), 1);
  EXPECT_EQ(slot.Value(), 0x12345678u);
  EXPECT_EQ(OpenEvents(), events_);
  EXPECT_TRUE(script->Requests(Code::SetMode).front().overlapped);
}

// Each overlapped start succeeds whatever the status, because the status is judged only at the
// wait. WaitRead accepts 0 or 6, while WaitRequest accepts only 0. In every case the slot ends
// with no request, and it holds a value only when the wait succeeded.
TEST_F(CParDrvTest, OverlappedStatusSixOnlyForTheReadWait) {
  struct Case {
    const char* name;
    std::uint16_t status;
    bool read;
    int expected;
  } cases[] = {{"read, 0", 0, true, 1},       {"read, 6", 6, true, 1},
               {"read, 1", 1, true, 0},       {"mode, 6", 6, false, 0},
               {"mode, 0", 0, false, 1},      {"mode, 0x20", 0x20, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestSlot slot;
    if (c.read) {
      script->QueueReply(Code::ReadBlock, Reply{0, c.status, 1024});
      ASSERT_EQ(drv.ReadBlock(buffer.data(), 1024, slot, 1), 1);
      EXPECT_EQ(drv.WaitRead(slot), c.expected);
    } else {
      script->QueueReply(Code::SetMode, Reply{0, c.status, 1});
      ASSERT_EQ(drv.SetMode(0, slot, 1), 1);
      EXPECT_EQ(drv.WaitRequest(slot), c.expected);
    }
    EXPECT_FALSE(slot.HoldsRequest());
    EXPECT_EQ(slot.HoldsValue(), c.expected == 1);
  }
}

// A reply length of 0 means the driver writes nothing back, so 0xFFFFFFFF never reaches the
// record. The record starts zero-filled, so its status reads 0, the wait succeeds, and the value
// comes out 0.
TEST_F(CParDrvTest, ReplyNeverWrittenReadsAsZeroFromTheZeroFilledRecord) {
  RequestSlot slot;
  script->QueueReply(Code::SetMode, Reply{0, 0, 0xFFFFFFFF, 0});
  ASSERT_EQ(drv.SetMode(2, slot, 1), 1);
  EXPECT_EQ(slot.Request()->Status, 0);
  EXPECT_EQ(drv.WaitRequest(slot), 1);
  EXPECT_EQ(slot.Value(), 0u);
}

// FailStart makes the starting call itself fail with the given error. The operation must return 0,
// keep the prefilled 77 and free the event it opened.
TEST_F(CParDrvTest, FailedStartReleasesItsRecordAndLeavesTheSlot) {
  struct Case {
    Code code;
    DWORD error;
  } cases[] = {{Code::SetMode, ERROR_GEN_FAILURE},
               {Code::ReadBlock, ERROR_NOT_SUPPORTED},
               {Code::WriteBlock, ERROR_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    RequestSlot slot;
    Prefill(slot);
    script->FailStart(c.code, c.error);
    const int started = c.code == Code::SetMode     ? drv.SetMode(2, slot, 1)
                        : c.code == Code::ReadBlock ? drv.ReadBlock(buffer.data(), 1024, slot, 1)
                                                    : drv.WriteBlock(buffer.data(), 64, slot, 1);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(slot.Value(), 77u);
    EXPECT_EQ(OpenEvents(), events_);
  }
}

TEST_F(CParDrvTest, StartWithLastErrorZeroCountsAsStarted) {
  // A handle opened without the overlapped flag completes a request in the
  // starting call, which leaves last error 0.
  drv.CloseDriver();
  // Flags of 0 open the handle without FILE_FLAG_OVERLAPPED, replacing the one CloseDriver just
  // closed.
  drv.hDevice = CreateFileA(kDriverName, 0, 0, nullptr, 0, 0, 0);
  RequestSlot slot;
  script->QueueReply(Code::ReadBlock, Reply{0, 6, 5});
  ASSERT_EQ(drv.ReadBlock(buffer.data(), 1024, slot, 1), 1);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The request already finished inside ReadBlock. Waiting on it still takes the status 6 reply as
  // a success with value 5.
  EXPECT_EQ(drv.WaitRead(slot), 1);
  EXPECT_EQ(slot.Value(), 5u);
}

// An error reply lets the start succeed but fails the wait, which empties the slot and frees the
// event. A second wait of either kind then finds nothing to wait on and returns 0.
TEST_F(CParDrvTest, FailedWaitFreesTheRequestOnceAndTheSlotCannotBeWaitedAgain) {
  RequestSlot slot;
  script->QueueReply(Code::ReadBlock, Reply{ERROR_GEN_FAILURE});
  ASSERT_EQ(drv.ReadBlock(buffer.data(), 1024, slot, 1), 1);
  EXPECT_EQ(drv.WaitRead(slot), 0);
  EXPECT_FALSE(slot.HoldsRequest());
  EXPECT_FALSE(slot.HoldsValue());
  EXPECT_EQ(OpenEvents(), events_);
  EXPECT_EQ(drv.WaitRead(slot), 0);
  EXPECT_EQ(drv.WaitRequest(slot), 0);
}

// The UI thread ends the listener's blocked signal wait, by a cancel or by
// closing the driver; each round leaves no request record behind.
TEST_F(CParDrvTest, CancelOrCloseOnTheUiThreadEndsTheListenersSignalWait) {
  // Every ReadBlock now stays pending until it is released or cancelled.
  script->Hold(Code::ReadBlock);
  struct Way {
    const char* name;
    std::function<int(CParDrv&)> stop;
  } ways[] = {{"cancel", [](CParDrv& d) { return d.CancelRequests(); }},
              {"close", [](CParDrv& d) { return d.CloseDriver(); }}};
  int rounds = 0;
  for (const Way& way : ways) {
    for (int round = 0; round < 10; ++round, ++rounds) {
      SCOPED_TRACE(way.name);
      // A "close" round leaves the handle invalid, so the next round reopens it first.
      if (drv.hDevice == INVALID_HANDLE_VALUE) {
        ASSERT_EQ(drv.OpenDriver(), 1);
      }
      int result = -1;
      // `result` stays -1 if the start itself failed, which the check below would catch.
      std::thread listener([&] {
        RequestSlot slot;
        if (drv.ReadBlock(buffer.data(), 1024, slot, 1)) result = drv.WaitRead(slot);
      });
      // Waits until the driver holds the read, so the stop hits a running wait rather than racing
      // the start.
      ASSERT_TRUE(script->WaitHeld(Code::ReadBlock));
      EXPECT_EQ(way.stop(drv), 1);
      listener.join();
      EXPECT_EQ(result, 0);
      EXPECT_EQ(OpenEvents(), events_);
    }
  }
  // Every round, closes included, must have cancelled its held read: ten rounds for each of the
  // two ways.
  EXPECT_EQ(script->CancelledCount(), rounds);
}

TEST_F(CParDrvTest, ListenerThatKeepsStartingAfterACloseGetsNoRequestStarted) {
  // The listener keeps cycling: every start after the close must fail, and
  // every one before it must be waited for to its end.
  std::atomic<int> cycles{0};
  std::atomic<bool> stop{false};
  std::thread listener([&] {
    while (!stop) {
      RequestSlot slot;
      if (drv.ReadBlock(buffer.data(), 1024, slot, 1)) drv.WaitRead(slot);
      ++cycles;
    }
  });
  while (cycles < 50) std::this_thread::yield();
  EXPECT_EQ(drv.CloseDriver(), 1);
  // The listener must run 50 more cycles after the close, each of them a failed start, before it
  // is stopped.
  const int atClose = cycles;
  while (cycles < atClose + 50) std::this_thread::yield();
  stop = true;
  listener.join();
  EXPECT_EQ(OpenEvents(), events_);
}

// A slot with a pending request refuses every further operation, synchronous or overlapped. The
// refusal keeps the first request and its event, and only the first request ever reaches the
// driver.
TEST_F(CParDrvTest, SlotThatHoldsARequestTakesNoOther) {
  RequestSlot slot;
  script->QueueReply(Code::SetMode, Reply{0, 0, 41});
  ASSERT_EQ(drv.SetMode(2, slot, 1), 1);
  const IoRequest* first = slot.Request();
  const int startedEvents = OpenEvents();
  std::uint8_t data[8] = {};
  EXPECT_EQ(drv.SetMode(0, slot, 1), 0);
  EXPECT_EQ(drv.SetMode(0, slot, 0), 0);
  EXPECT_EQ(drv.WriteBlock(data, 8, slot, 0), 0);
  EXPECT_EQ(drv.ReadBlock(data, 8, slot, 1), 0);
  EXPECT_EQ(slot.Request(), first);
  EXPECT_EQ(OpenEvents(), startedEvents);
  EXPECT_EQ(drv.WaitRequest(slot), 1);
  EXPECT_EQ(slot.Value(), 41u);
  EXPECT_EQ(script->Requests().size(), 1u) << "a refused operation reached the driver";
  EXPECT_EQ(OpenEvents(), events_);
}

// A null block with a nonzero length is refused before any request is made, so no event is opened.
TEST_F(CParDrvTest, NullBlockWithALengthFails) {
  RequestSlot slot;
  EXPECT_EQ(drv.WriteBlock(nullptr, 1028, slot, 0), 0);
  EXPECT_EQ(drv.ReadBlock(nullptr, 1024, slot, 1), 0);
  EXPECT_TRUE(script->Requests().empty());
  EXPECT_EQ(OpenEvents(), events_);
}

TEST_F(CParDrvTest, SignalReadFillsTheBufferWhenTheReceiverSignals) {
  script->Hold(Code::ReadBlock);
  RequestSlot slot;
  ASSERT_EQ(drv.ReadBlock(buffer.data(), 1024, slot, 1), 1);
  // The release supplies a full-length reply with one data byte, and the wait must leave that byte
  // at the start of the buffer.
  ASSERT_TRUE(script->Release(Code::ReadBlock, Reply{0, 0, 1024}, {std::byte{0x5A}}));
  EXPECT_EQ(drv.WaitRead(slot), 1);
  EXPECT_EQ(buffer[0], 0x5A);
}

// Leaving this scope destroys the slot while its read is still held. The destruction cancels the
// request once and frees its event.
TEST_F(CParDrvTest, SlotDroppedWhileItsRequestRunsEndsItFirst) {
  script->Hold(Code::ReadBlock);
  {
    RequestSlot slot;
    ASSERT_EQ(drv.ReadBlock(buffer.data(), 1024, slot, 1), 1);
    ASSERT_TRUE(script->WaitHeld(Code::ReadBlock));
  }
  EXPECT_EQ(script->CancelledCount(), 1);
  EXPECT_EQ(OpenEvents(), events_);
}

// After ReleasePort fails by status, OpenDriver still returns 1 and only one driver handle stays
// open. Port 2 then opens again.
TEST_F(CParDrvTest, ReopenAfterAFailedReleaseGetsThePortBack) {
  ASSERT_EQ(drv.OpenLptPort(2, 1), 1);
  script->QueueReply(Code::ReleasePort, Reply{0, kStatusIoError});
  EXPECT_EQ(drv.ReleasePort(), 0);
  ASSERT_EQ(drv.OpenDriver(), 1);
  EXPECT_EQ(OpenDriverHandles(), 1);
  EXPECT_EQ(drv.OpenLptPort(2, 1), 1);
}

}  // namespace

namespace {

TEST_F(CParDrvTest, BoundedWaitCancelsARequestStillUnderWayAndFreesIt) {
  std::uint8_t data[4] = {};
  // Done within the bound: the reply's value, as an unbounded wait gives it.
  RequestSlot done;
  // No hold and no queued reply, so the write completes at once and its value is the 4 bytes asked
  // for.
  ASSERT_EQ(drv.WriteBlock(data, 4, done, 1), 1);
  EXPECT_EQ(drv.WaitRequestFor(done, 5000), 1);
  EXPECT_EQ(done.Value(), 4u);

  // Never done: cancelled once its time is up, and it fails.
  script->Hold(Code::WriteBlock);
  RequestSlot held;
  ASSERT_EQ(drv.WriteBlock(data, 4, held, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  // The held write is never answered, so the 200 ms bound runs out. The wait then cancels the
  // request once, empties the slot and returns 0.
  EXPECT_EQ(drv.WaitRequestFor(held, 200), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(script->CancelledCount(), 1);
  EXPECT_FALSE(held.HoldsRequest());
  // A bound of 0 on the now-empty slot still returns 0.
  EXPECT_EQ(drv.WaitRequestFor(held, 0), 0) << "an empty slot was waited on";

  // A failed reply within the bound fails too.
  script->Hold(Code::WriteBlock, false);
  script->QueueReply(Code::WriteBlock, Reply{0, kStatusIoError});
  RequestSlot refused;
  ASSERT_EQ(drv.WriteBlock(data, 4, refused, 1), 1);
  // Hold is off again, so the I/O-error status arrives within the bound and fails the wait.
  EXPECT_EQ(drv.WaitRequestFor(refused, 5000), 0);
}

}  // namespace
