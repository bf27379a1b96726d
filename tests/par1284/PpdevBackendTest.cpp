// The ppdev backend of an LPT port, driven through the driver entry against a
// scripted ppdev: the system calls of each request, in order, and what the
// loader gets back.
#include <gtest/gtest.h>
#include <linux/parport.h>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <thread>

#include "Par1284.h"
#include "PpdevBackend.h"
#include "PpdevMock.h"
#include "SystemBackends.h"

using namespace par1284;
namespace m = par1284::mock;

namespace {

// The descriptor the scripted ppdev returns for a successful open; scripts pass it to m::Open so
// that the later ioctls and writes are made on it.
constexpr int kFd = m::ScriptedPpdev::kFd;
// The node the backend under test is built with; LPT2 maps to it because LPT numbers count from
// parport0.
const std::string kNode = "/dev/parport1";

// One decoded reply. When ok is false the request itself failed, and only error is meaningful.
struct Answer {
  bool ok = false;
  DWORD error = 0;  // last error when not ok
  std::uint16_t status = 0;
  std::uint32_t value = 0;  // SetMode, blocks: the 32-bit value; GetMode: the mode
};

// Packs a request's arguments into the 8-byte input buffer and sets *size. OpenLptPort truncates a
// and b to 16 bits each, putting the port in bytes 0-1 and the value in bytes 2-3. Block requests
// put the mapped buffer in bytes 0-3 and the length in bytes 4-7. Codes without arguments get size
// 0, and Sync then passes a null input buffer.
std::array<unsigned char, 8> Input(Code code, std::uint32_t a, std::uint32_t b, DWORD* size) {
  std::array<unsigned char, 8> in{};
  switch (code) {
    case Code::Configure: *size = 4; std::memcpy(in.data(), &a, 4); break;
    case Code::OpenLptPort: {
      *size = 4;
      const auto port = static_cast<std::uint16_t>(a), value = static_cast<std::uint16_t>(b);
      std::memcpy(in.data(), &port, 2);
      std::memcpy(in.data() + 2, &value, 2);
      break;
    }
    case Code::SetMode: {
      *size = 2;
      const auto mode = static_cast<std::uint16_t>(a);
      std::memcpy(in.data(), &mode, 2);
      break;
    }
    case Code::WriteBlock:
    case Code::ReadBlock:
      *size = 8;
      std::memcpy(in.data(), &a, 4);
      std::memcpy(in.data() + 4, &b, 4);
      break;
    default: *size = 0;
  }
  return in;
}

// Only called after DeviceIoControl succeeded, so ok is true and error stays 0. Bytes 0-1 are the
// status. GetMode carries the mode in bytes 2-3, and every other code carries a 32-bit value in
// bytes 4-7. For 2-byte replies those bytes are never written, so value stays 0.
Answer Decode(Code code, const std::array<unsigned char, 8>& reply) {
  Answer a{true};
  std::memcpy(&a.status, reply.data(), 2);
  if (code == Code::GetMode) {
    std::uint16_t mode = 0;
    std::memcpy(&mode, reply.data() + 2, 2);
    a.value = mode;
  } else {
    std::memcpy(&a.value, reply.data() + 4, 4);
  }
  return a;
}

// Each test gets a fresh scripted ppdev, a backend installed as LPT2 and one overlapped driver
// handle. Teardown then checks that every scripted call was made, that no driver handle is left
// and that no event was leaked.
class PpdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before any test runs, so teardown can tell whether an overlapped request's event was
    // left open.
    events_ = OpenEvents();
    InstallBackend(2, backend);
    device = CreateFileA(kDriverName, 0, 0, nullptr, 0,
                         FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE, 0);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // Closing the handle comes before removing the backends; a port still open on it is given back
    // by the handle close, as the handle-closed test shows.
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    RemoveAllBackends();
    // A zero wait: every expected call must already have happened, or the trace of calls made is
    // printed.
    EXPECT_TRUE(sys.Done(std::chrono::milliseconds(0))) << "calls not made; made: " << sys.Trace();
    EXPECT_EQ(OpenDriverHandles(), 0);
    EXPECT_EQ(OpenEvents(), events_);
  }

  // Issues one request synchronously and checks that the driver filled exactly the expected reply
  // size before decoding it.
  Answer Sync(Code code, std::uint32_t a = 0, std::uint32_t b = 0) {
    DWORD inSize = 0;
    const auto in = Input(code, a, b, &inSize);
    std::array<unsigned char, 8> reply{};
    // GetMode replies with status and mode (4 bytes); SetMode and both block requests add a 32-bit
    // value (8 bytes); everything else returns the 2-byte status only.
    const DWORD replySize = code == Code::GetMode ? 4 : (code == Code::SetMode || code == Code::WriteBlock || code == Code::ReadBlock) ? 8 : 2;
    DWORD returned = 0;
    if (!DeviceIoControl(device, static_cast<DWORD>(code), inSize ? in.data() : nullptr, inSize,
                         reply.data(), replySize, &returned, nullptr))
      return Answer{false, GetLastError()};
    EXPECT_EQ(returned, replySize);
    return Decode(code, reply);
  }
  // The buffer goes through MapUserBuffer and travels as a 32-bit value, with the length as the
  // second argument.
  Answer Block(Code code, void* data, std::uint32_t length) {
    return Sync(code, MapUserBuffer(data, length), length);
  }
  // Opens LPT2 and claims it.
  void OpenAndAcquire() {
    // The open request alone makes only open(); PPEXCL and PPCLAIM belong to AcquirePort, as the
    // test of work before the claim confirms.
    sys.Expect({m::Open(kNode, kFd), m::Ioctl(PPEXCL), m::Ioctl(PPCLAIM)});
    ASSERT_TRUE(Sync(Code::OpenLptPort, 2, 1).ok);
    ASSERT_TRUE(Sync(Code::AcquirePort).ok);
  }
  // Closing an acquired port expects close() alone, with no PPRELEASE before it.
  void ClosePort() {
    sys.Expect({m::Close()});
    EXPECT_EQ(Sync(Code::CloseLptPort).status, kStatusOk);
  }

  // Expect appends calls to one ordered script; a call made out of that order shows up in Trace.
  m::ScriptedPpdev sys;
  std::vector<std::string> diagnostics;
  // Every line the backend reports lands in diagnostics, so tests can count and search them.
  std::shared_ptr<PpdevBackend> backend = std::make_shared<PpdevBackend>(
      kNode, sys, [this](const std::string& line) { diagnostics.push_back(line); });
  HANDLE device = INVALID_HANDLE_VALUE;
  int events_ = 0;
};

TEST(PpdevModes, PortModesAndIeee1284ModesAreKeptApart) {
  EXPECT_EQ(PpdevBackend::Ieee1284Mode(kModeCompatible), IEEE1284_MODE_COMPAT);
  EXPECT_EQ(PpdevBackend::Ieee1284Mode(kModeEpp), IEEE1284_MODE_EPP);
  EXPECT_EQ(PpdevBackend::Ieee1284Mode(kModeEcp), IEEE1284_MODE_ECP);
  // 3 is none of the three port modes, so there is no IEEE 1284 mode for it.
  EXPECT_EQ(PpdevBackend::Ieee1284Mode(3), -1);
  // The capability bit that shares its value with ECP is no mode of ours.
  static_assert(PARPORT_MODE_COMPAT == IEEE1284_MODE_ECP);
  const struct {
    int ieee;
    std::uint16_t mode;
  } cases[] = {
      {IEEE1284_MODE_COMPAT, kModeCompatible},
      {IEEE1284_MODE_NIBBLE, kModeCompatible},
      {IEEE1284_MODE_BYTE, kModeCompatible},
      {IEEE1284_MODE_EPP, kModeEpp},
      {IEEE1284_MODE_EPP | IEEE1284_ADDR, kModeEpp},
      {IEEE1284_MODE_ECP, kModeEcp},
      {IEEE1284_MODE_ECPRLE, kModeEcp},
      {IEEE1284_MODE_ECPSWE, kModeEcp},
      {IEEE1284_MODE_BECP, PpdevBackend::kUnknownMode},
  };
  // Nibble and byte both read back as compatible mode, EPP with the address flag is still EPP, and
  // BECP has no port mode.
  for (const auto& c : cases) EXPECT_EQ(PpdevBackend::PortMode(c.ieee), c.mode) << c.ieee;
}

TEST(PpdevNodes, LptNumbersMapToParportNodesFromZero) {
  // LPT n maps to /dev/parport(n-1): LPT1 gives parport0 and LPT3 gives parport2.
  EXPECT_EQ(ParportPath(1), "/dev/parport0");
  EXPECT_EQ(ParportPath(3), "/dev/parport2");
  const auto backend = std::dynamic_pointer_cast<PpdevBackend>(SystemBackendFor(2));
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->Path(), "/dev/parport1");
}

TEST_F(PpdevTest, TheLoadersRoundTripMakesTheseCallsInOrder) {
  sys.Expect({
      m::Open(kNode, kFd),
      m::Ioctl(PPEXCL),
      m::Ioctl(PPCLAIM),
      // A negotiation also sets the mode; PPSETMODE would drop the bus phase.
      m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_COMPAT),
      m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_ECP),
      m::Ioctl(PPGETMODE, 0, IEEE1284_MODE_ECP),
      m::Ioctl(PPRELEASE),
      m::Close(),
  });
  // Configure makes no system call; the script's first call is the open.
  EXPECT_TRUE(Sync(Code::Configure, 0x250).ok);
  EXPECT_TRUE(Sync(Code::OpenLptPort, 2, 1).ok);
  EXPECT_EQ(Sync(Code::AcquirePort).status, kStatusOk);
  // Each SetMode is one PPNEGOT with the IEEE 1284 mode, and is never followed by a PPSETMODE.
  EXPECT_EQ(Sync(Code::SetMode, kModeCompatible).status, kStatusOk);
  EXPECT_EQ(Sync(Code::SetMode, kModeEcp).status, kStatusOk);
  const Answer mode = Sync(Code::GetMode);
  EXPECT_EQ(mode.status, kStatusOk);
  // PPGETMODE's ECP answer comes back translated into kModeEcp.
  EXPECT_EQ(mode.value, kModeEcp);
  EXPECT_EQ(Sync(Code::ReleasePort).status, kStatusOk);
  EXPECT_EQ(Sync(Code::CloseLptPort).status, kStatusOk);
  EXPECT_TRUE(diagnostics.empty());
}

TEST_F(PpdevTest, OpenAndClaimFailuresCarryTheErrorNumberAndSayWhatToDo) {
  const struct {
    const char* name;
    std::vector<m::Call> calls;
    Code failing;
    DWORD error;
    const char* hint;
  } cases[] = {
      {"no node", {m::Open(kNode, -ENOENT)}, Code::OpenLptPort, ENOENT, "modprobe ppdev"},
      {"no permission", {m::Open(kNode, -EACCES)}, Code::OpenLptPort, EACCES, "group lp"},
      {"held by another driver",
       {m::Open(kNode, kFd), m::Ioctl(PPEXCL), m::Ioctl(PPCLAIM, -ENXIO), m::Close()},
       Code::AcquirePort, ENXIO, "another driver or program"},
      {"busy",
       {m::Open(kNode, kFd), m::Ioctl(PPEXCL), m::Ioctl(PPCLAIM, -EBUSY), m::Close()},
       Code::AcquirePort, EBUSY, "another driver or program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.clear();
    for (const auto& call : c.calls) sys.Expect({call});
    const Answer open = Sync(Code::OpenLptPort, 2, 1);
    // An open failure is read from the open's own answer; a claim failure only shows at
    // AcquirePort, after open() succeeded.
    const Answer failed = c.failing == Code::OpenLptPort ? open : Sync(Code::AcquirePort);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, c.error);
    // Exactly one line, naming the node, the errno as "(error N)" and the hint; for example,
    // ENOENT must mention modprobe ppdev.
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_NE(diagnostics[0].find(kNode), std::string::npos) << diagnostics[0];
    EXPECT_NE(diagnostics[0].find("(error " + std::to_string(c.error) + ")"), std::string::npos)
        << diagnostics[0];
    EXPECT_NE(diagnostics[0].find(c.hint), std::string::npos) << diagnostics[0];
    // Not acquired, so a release fails and nothing is closed by it.
    if (open.ok) {
      EXPECT_EQ(Sync(Code::ReleasePort).status, kStatusNotAcquired);
      // The scripts for claim failures end with m::Close(), and this close request is what makes
      // that call.
      EXPECT_EQ(Sync(Code::CloseLptPort).status, kStatusOk);
    }
    // Checked per case, so a call one case leaves unmade cannot be taken by the next.
    EXPECT_TRUE(sys.Done(std::chrono::milliseconds(0))) << sys.Trace();
  }
}

// Only open and close are scripted, so each refused request below must make no system call at all.
TEST_F(PpdevTest, PortWorkBeforeTheClaimIsRefusedWithoutTouchingTheDevice) {
  sys.Expect({m::Open(kNode, kFd), m::Close()});
  ASSERT_TRUE(Sync(Code::OpenLptPort, 2, 1).ok);
  std::array<std::byte, 16> buffer{};
  EXPECT_EQ(Sync(Code::SetMode, kModeEcp).status, kStatusNotAcquired);
  EXPECT_EQ(Block(Code::WriteBlock, buffer.data(), 16).status, kStatusNotAcquired);
  EXPECT_EQ(Block(Code::ReadBlock, buffer.data(), 16).status, kStatusNotAcquired);
  EXPECT_EQ(Sync(Code::ReleasePort).status, kStatusNotAcquired);
  EXPECT_EQ(Sync(Code::CloseLptPort).status, kStatusOk);
}

TEST_F(PpdevTest, AModeThePeripheralDoesNotTakeIsRefusedAndNotSet) {
  OpenAndAcquire();
  sys.Expect({
      m::Ioctl(PPNEGOT, -EIO, IEEE1284_MODE_ECP),  // nothing IEEE 1284 at the other end
      m::Ioctl(PPNEGOT, -ENXIO, IEEE1284_MODE_EPP),  // it refused the mode
      m::Ioctl(PPNEGOT, -EFAULT, IEEE1284_MODE_ECP),
      m::Ioctl(PPGETMODE, 0, IEEE1284_MODE_BECP),
      m::Ioctl(PPGETMODE, -EIO),
      m::Close(),
  });
  // EIO and ENXIO from PPNEGOT both come back as a refused mode with ok still true.
  EXPECT_EQ(Sync(Code::SetMode, kModeEcp).status, kStatusModeRefused);
  EXPECT_EQ(Sync(Code::SetMode, kModeEpp).status, kStatusModeRefused);
  // Any other negotiation errno fails the request itself and carries that errno.
  const Answer failed = Sync(Code::SetMode, kModeEcp);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, static_cast<DWORD>(EFAULT));
  // No call is scripted for mode 7, so it is refused before any ioctl.
  EXPECT_EQ(Sync(Code::SetMode, 7).status, kStatusModeRefused);
  // BECP has no port mode, so GetMode reports kUnknownMode.
  EXPECT_EQ(Sync(Code::GetMode).value, PpdevBackend::kUnknownMode);
  // A failing PPGETMODE fails the request.
  EXPECT_FALSE(Sync(Code::GetMode).ok);
  EXPECT_EQ(Sync(Code::CloseLptPort).status, kStatusOk);
}

// The i/251 term keeps the bytes from repeating every 256: i=0 gives 0, but i=256 gives 1792+1,
// which truncates to 1.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// A block sent after a refused mode is answered ModeRefused with no write call, and the refusal is
// reported only once however often the cycle repeats.
TEST_F(PpdevTest, AfterARefusedModeNoBlockGoesOutUntilAModeIsTaken) {
  OpenAndAcquire();
  const std::string block = Pattern(100);
  for (const int refusal : {EIO, ENXIO}) {
    SCOPED_TRACE(refusal);
    diagnostics.clear();
    // Every cycle of a listener tries again: compatible, then ECP; and each
    // signal of the receiver brings a block, which the kernel's fallback to
    // compatibility mode refuses unsent.
    for (int cycle = 0; cycle < 3; ++cycle) {
      sys.Expect({m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_COMPAT),
                  m::Ioctl(PPNEGOT, -refusal, IEEE1284_MODE_ECP)});
      EXPECT_EQ(Sync(Code::SetMode, kModeCompatible).status, kStatusOk);
      EXPECT_EQ(Sync(Code::SetMode, kModeEcp).status, kStatusModeRefused);
      // No Write is scripted here, so this block must be refused before it reaches the device.
      EXPECT_EQ(Block(Code::WriteBlock, const_cast<char*>(block.data()), 100).status,
                kStatusModeRefused);
    }
    ASSERT_EQ(diagnostics.size(), 2u) << "the refusal once, then the block once";
    EXPECT_NE(diagnostics[0].find("(error " + std::to_string(refusal) + ")"), std::string::npos)
        << diagnostics[0];
    EXPECT_NE(diagnostics[1].find("not sent"), std::string::npos) << diagnostics[1];
    // A mode that is taken lets blocks go again.
    sys.Expect({m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_ECP)});
    // The first pass sets non-blocking mode on this opening; the second pass reuses the same
    // opening and must not set it again.
    if (refusal == EIO) sys.Expect({m::NonBlocking(true)});  // once per opening
    sys.Expect({m::Write(100, 100)});
    EXPECT_EQ(Sync(Code::SetMode, kModeEcp).status, kStatusOk);
    EXPECT_EQ(Block(Code::WriteBlock, const_cast<char*>(block.data()), 100).status, kStatusOk);
    EXPECT_TRUE(sys.Done(std::chrono::milliseconds(0))) << sys.Trace();
  }
  // Only the two blocks sent after an accepted mode reach the device.
  EXPECT_EQ(sys.Written(), block + block);
  ClosePort();
}

// Each write asks for at most 4096 bytes. The trace: 1024 go; EINTR retries; 0 waits in poll, and
// after the time-out the write is tried again; EAGAIN waits for POLLIN, which is followed by
// PPCLRIRQ. Then 4096+4096 bring the total to 9216, and the last 784 make 10000.
TEST_F(PpdevTest, AWriteLoopsOverShortAndEmptyPiecesUntilEveryByteWent) {
  OpenAndAcquire();
  const std::string block = Pattern(10000);
  sys.Expect({
      m::NonBlocking(true),
      m::Write(4096, 1024),  // ppdev moves 1024-byte pieces
      m::Write(4096, -EINTR),
      m::Write(4096, 0),  // the peripheral paused: wait, then go on
      m::PollTimesOut(),
      m::Write(4096, -EAGAIN),
      m::PollReports(POLLIN),  // the port's interrupt
      m::Ioctl(PPCLRIRQ, 0, 1),
      m::Write(4096, 4096),
      m::Write(4096, 4096),
      m::Write(784, 784),
  });
  const Answer a = Block(Code::WriteBlock, const_cast<char*>(block.data()), 10000);
  EXPECT_EQ(a.status, kStatusOk);
  // The value returned is the count of bytes sent.
  EXPECT_EQ(a.value, 10000u);
  EXPECT_EQ(sys.Written(), block);
  EXPECT_TRUE(diagnostics.empty());
  ClosePort();
}

TEST_F(PpdevTest, AWriteFailsWhenThePeripheralTakesNothingForTheInactivityTimeOut) {
  OpenAndAcquire();
  const std::string block = Pattern(6000);
  // Non-blocking mode is set once, on the first write of this opening, and not again for the later
  // cases.
  sys.Expect({m::NonBlocking(true)});
  const struct {
    const char* name;
    std::vector<m::Call> calls;
    std::uint16_t status;
    std::uint32_t sent;
    const char* reason;  // in the diagnostics; null: none
  } cases[] = {
      {"failed", {m::Write(4096, 1024), m::Write(4096, -EIO)}, kStatusIoError, 1024,
       "Input/output error"},
      // Each piece that moves restarts the time-out: a slow peripheral is no stalled one.
      {"slow",
       {m::Stalls(PpdevBackend::kWriteStallMs - 100), m::Write(4096, 3000),
        m::Stalls(PpdevBackend::kWriteStallMs - 100), m::Write(3000, 3000)},
       kStatusOk, 6000, nullptr},
      // Last: the stall lasts until the port is closed.
      {"stalled", {m::Write(4096, 1024), m::Stalls()}, kStatusIoError, 1024, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.clear();
    for (const auto& call : c.calls) sys.Expect({call});
    // Measured on the script's own clock, so the stalled case can check that the write waited out
    // the whole time-out.
    const long long start = sys.NowMs();
    const Answer a = Block(Code::WriteBlock, const_cast<char*>(block.data()), 6000);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.value, c.sent);
    if (!c.reason) {
      EXPECT_TRUE(diagnostics.empty());
      continue;
    }
    ASSERT_EQ(diagnostics.size(), 1u);
    // Both failing cases had sent a first 1024-byte piece, so the message gives that count and the
    // total.
    EXPECT_NE(diagnostics[0].find("after 1024 of 6000 bytes"), std::string::npos) << diagnostics[0];
    EXPECT_NE(diagnostics[0].find(c.reason), std::string::npos) << diagnostics[0];
    if (std::string(c.name) == "stalled") {
      EXPECT_GE(sys.NowMs() - start, PpdevBackend::kWriteStallMs);
    }
  }
  ClosePort();
}

// How a stalled write is ended from another thread, and what it answers:
// whether it waits in poll() for the peripheral or the kernel holds its
// write() (which only a signal ends), a stop, a release or a close ends it
// well within the time the kernel would hold it, and it never counts as
// sent.
TEST_F(PpdevTest, ACancelReleaseOrCloseEndsAStalledOrKernelHeldWriteAtOnce) {
  // Larger than the first 1024-byte piece, so the write is still running when the stall starts.
  const std::string block = Pattern(20000);
  const struct {
    const char* name;
    std::vector<m::Call> calls;  // after a first piece that went
  } stalls[] = {
      {"waiting for the peripheral", {m::Write(4096, 0), m::PollBlocks()}},
      {"held in the kernel", {m::HeldInKernel(4096)}},
  };
  // Shared by reference between the writing thread and the cancel that targets this one request.
  OVERLAPPED ov{};  // of the overlapped write
  const struct {
    const char* name;
    bool overlapped;  // the write is an overlapped request
    std::function<void()> end;
    DWORD error;           // the write's last error, or 0
    std::uint16_t status;  // its status when error is 0
  } ends[] = {
      {"cancel", false, [this] { EXPECT_TRUE(CancelIoEx(device, nullptr)); },
       ERROR_OPERATION_ABORTED, 0},
      // The loader's bounded wait for a last block, then its cancel.
      {"cancel of an overlapped write", true, [&] { EXPECT_TRUE(CancelIoEx(device, &ov)); },
       ERROR_OPERATION_ABORTED, 0},
      {"release",
       false,
       [this] {
         sys.Expect({m::Ioctl(PPRELEASE)});
         EXPECT_EQ(Sync(Code::ReleasePort).status, kStatusOk);
       },
       0, kStatusNotAcquired},
      {"close",
       false,
       [this] {
         // close() only once the write left its wait: never under a poll.
         sys.Expect({m::Close()});
         EXPECT_EQ(Sync(Code::CloseLptPort).status, kStatusOk);
       },
       ERROR_OPERATION_ABORTED, 0},
  };
  // Each of the two stalls meets each of the four ends, with a fresh open and claim every time.
  for (const auto& stall : stalls) {
    for (const auto& c : ends) {
      SCOPED_TRACE(std::string(stall.name) + ", " + c.name);
      diagnostics.clear();
      OpenAndAcquire();
      sys.Expect({m::NonBlocking(true), m::Write(4096, 1024)});
      for (const auto& call : stall.calls) sys.Expect({call});
      // Run on its own thread because the write blocks until one of the ends arrives.
      auto write = std::async(std::launch::async, [&] {
        char* data = const_cast<char*>(block.data());
        if (!c.overlapped) return Block(Code::WriteBlock, data, 20000);
        DWORD inSize = 0;
        const auto in = Input(Code::WriteBlock, MapUserBuffer(data, 20000), 20000, &inSize);
        std::array<unsigned char, 8> reply{};
        // Reset for every run and given its own manual-reset event, which is closed again so
        // teardown finds no leaked event.
        ov = OVERLAPPED{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD count = 0;
        DeviceIoControl(device, static_cast<DWORD>(Code::WriteBlock), in.data(), inSize,
                        reply.data(), 8, &count, &ov);
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        const BOOL ok = GetOverlappedResult(device, &ov, &count, TRUE);
        const Answer a = ok ? Decode(Code::WriteBlock, reply) : Answer{false, GetLastError()};
        CloseHandle(ov.hEvent);
        return a;
      });
      // The end is only sent once the script reports the write blocked, so it ends a write that is
      // really stalled.
      ASSERT_TRUE(sys.Blocked());
      const auto before = std::chrono::steady_clock::now();
      c.end();
      const Answer a = write.get();
      const auto took = std::chrono::steady_clock::now() - before;
      EXPECT_LT(took, testtime::Limit(std::chrono::milliseconds(250)));
      // A cancel or a close fails the write as aborted; a release completes it with NotAcquired
      // and nothing counted as sent.
      EXPECT_EQ(a.ok ? 0 : a.error, c.error);
      if (a.ok) {
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.value, 0u) << "counted as sent";
      }
      EXPECT_TRUE(diagnostics.empty()) << diagnostics[0];
      // The close case has already closed the port; the others still hold it.
      if (std::string(c.name) != "close") ClosePort();
      EXPECT_TRUE(sys.Done(std::chrono::milliseconds(0))) << sys.Trace();
    }
  }
}

// A read sets non-blocking mode once. EAGAIN and EIO both lead to a poll and a retry, and POLLIN
// is followed by PPCLRIRQ. A full 1024 bytes is Ok, while 100 of 1024 is a short read. The write
// that follows must not set non-blocking mode again.
TEST_F(PpdevTest, AReadCompletesWhenDataCameAndSetsNonBlockingModeOnce) {
  OpenAndAcquire();
  std::array<std::byte, 1024> buffer{};
  sys.Expect({
      m::NonBlocking(true),
      m::Read(-EAGAIN),
      m::PollTimesOut(),
      m::Read(-EIO),  // no peripheral answered the reverse negotiation yet
      m::PollReports(POLLIN),  // the port's interrupt
      m::Ioctl(PPCLRIRQ, 0, 1),
      m::Read(1024, std::string(1024, 'S')),
      // A second read stays non-blocking; a short one answers status 6.
      m::Read(100, "signal"),
      // So does the write after it.
      m::Write(0, 16),
  });
  const Answer first = Block(Code::ReadBlock, buffer.data(), 1024);
  EXPECT_EQ(first.status, kStatusOk);
  EXPECT_EQ(first.value, 1024u);
  EXPECT_EQ(buffer[1023], std::byte{'S'});
  const Answer second = Block(Code::ReadBlock, buffer.data(), 1024);
  EXPECT_EQ(second.status, kStatusShortRead);
  EXPECT_EQ(second.value, 100u);
  EXPECT_EQ(Block(Code::WriteBlock, buffer.data(), 16).status, kStatusOk);
  ClosePort();
}

// ENODEV fails the read at once; POLLERR during a wait fails the next read.
TEST_F(PpdevTest, AReadThatTheDeviceFailsEndsWithAnIoError) {
  OpenAndAcquire();
  std::array<std::byte, 1024> buffer{};
  sys.Expect({
      m::NonBlocking(true),
      m::Read(-ENODEV),
      m::Read(-EAGAIN),
      m::PollReports(POLLERR),
  });
  EXPECT_EQ(Block(Code::ReadBlock, buffer.data(), 1024).status, kStatusIoError);
  EXPECT_EQ(Block(Code::ReadBlock, buffer.data(), 1024).status, kStatusIoError);
  ClosePort();
}

// An overlapped read, as the listener waits for the receiver's signal.
struct PendingRead {
  OVERLAPPED ov{};
  // Receives the status in bytes 0-1 and the count in bytes 4-7.
  std::array<unsigned char, 8> reply{};
  std::array<std::byte, 1024> buffer{};
};

// Returns true only if the read is pending. The caller must then call FinishRead, which closes the
// event.
bool StartRead(HANDLE device, PendingRead& r) {
  r.ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD inSize = 0;
  const auto in = Input(Code::ReadBlock, MapUserBuffer(r.buffer.data(), 1024), 1024, &inSize);
  DWORD returned = 0;
  DeviceIoControl(device, static_cast<DWORD>(Code::ReadBlock), in.data(), inSize, r.reply.data(),
                  8, &returned, &r.ov);
  return GetLastError() == ERROR_IO_PENDING;
}

// Waits for completion and returns 0 on success or the request's last error; closes the event
// either way.
DWORD FinishRead(HANDLE device, PendingRead& r) {
  DWORD transferred = 0;
  const BOOL ok = GetOverlappedResult(device, &r.ov, &transferred, TRUE);
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(r.ov.hEvent);
  return error;
}

// A cancelled read leaves the claim in place: release and close still make their own calls.
TEST_F(PpdevTest, ACancelEndsAReadWaitingForTheSignalAtOnce) {
  OpenAndAcquire();
  sys.Expect({m::NonBlocking(true), m::Read(-EAGAIN), m::PollBlocks()});
  PendingRead read;
  ASSERT_TRUE(StartRead(device, read));
  ASSERT_TRUE(sys.Blocked());
  EXPECT_TRUE(CancelIoEx(device, &read.ov));
  EXPECT_EQ(FinishRead(device, read), ERROR_OPERATION_ABORTED);
  // The port is still ours and works.
  sys.Expect({m::Ioctl(PPRELEASE), m::Close()});
  EXPECT_EQ(Sync(Code::ReleasePort).status, kStatusOk);
  EXPECT_EQ(Sync(Code::CloseLptPort).status, kStatusOk);
}

TEST_F(PpdevTest, ClosingThePortEndsAWaitingReadBeforeTheNodeIsClosed) {
  OpenAndAcquire();
  // close() comes only after the read left its wait: never under a poll.
  sys.Expect({m::NonBlocking(true), m::Read(-EAGAIN), m::PollBlocks(), m::Close()});
  PendingRead read;
  ASSERT_TRUE(StartRead(device, read));
  ASSERT_TRUE(sys.Blocked());
  // The close answers Ok while the read is pending; the read then ends as aborted.
  EXPECT_EQ(Sync(Code::CloseLptPort).status, kStatusOk);
  EXPECT_EQ(FinishRead(device, read), ERROR_OPERATION_ABORTED);
}

TEST_F(PpdevTest, AReleaseWhileAReadWaitsEndsThatReadAsNotAcquired) {
  OpenAndAcquire();
  sys.Expect({m::NonBlocking(true), m::Read(-EAGAIN), m::PollBlocks()});
  PendingRead read;
  ASSERT_TRUE(StartRead(device, read));
  ASSERT_TRUE(sys.Blocked());
  sys.Expect({m::Ioctl(PPRELEASE), m::Close()});
  EXPECT_EQ(Sync(Code::ReleasePort).status, kStatusOk);
  // The read completes without error, and its reply carries the NotAcquired status.
  EXPECT_EQ(FinishRead(device, read), 0u);
  std::uint16_t status = 0;
  std::memcpy(&status, read.reply.data(), 2);
  EXPECT_EQ(status, kStatusNotAcquired);
  // This request makes the close() scripted together with PPRELEASE.
  EXPECT_EQ(Sync(Code::CloseLptPort).status, kStatusOk);
}

TEST_F(PpdevTest, AHandleClosedWithThePortStillOpenGivesThePortBack) {
  OpenAndAcquire();
  sys.Expect({m::Close()});
  // Closing the handle makes the close() of the port by itself.
  CloseHandle(device);  // without releasing or closing the port
  EXPECT_TRUE(sys.Done(std::chrono::milliseconds(0))) << sys.Trace();
  // Another handle gets it.
  device = CreateFileA(kDriverName, 0, 0, nullptr, 0, FILE_FLAG_OVERLAPPED, 0);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  OpenAndAcquire();
  ClosePort();
}

// Opening an open port first closes the old descriptor, then opens the node again. The new opening
// is unclaimed, so SetMode is refused with no PPNEGOT.
TEST_F(PpdevTest, ASecondOpenOfAnOpenPortStartsItAfresh) {
  OpenAndAcquire();
  sys.Expect({m::Close(), m::Open(kNode, kFd)});
  EXPECT_TRUE(Sync(Code::OpenLptPort, 2, 1).ok);
  EXPECT_EQ(Sync(Code::SetMode, kModeEcp).status, kStatusNotAcquired);
  ClosePort();
}

}  // namespace
