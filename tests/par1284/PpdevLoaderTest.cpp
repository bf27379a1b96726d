// The loader's driver interface over the ppdev backend: each step the loader
// logs a failure for fails exactly when the port's system call does, and the
// listener's wait for the signal ends at a stop.
#include <gtest/gtest.h>
#include <linux/parport.h>

#include <future>
#include <thread>

#include "Par1284.h"
#include "Parioctl.h"
#include "PpdevBackend.h"
#include "PpdevMock.h"

using namespace par1284;
namespace m = par1284::mock;

namespace {

constexpr int kFd = m::ScriptedPpdev::kFd;
const std::string kNode = "/dev/parport0";

class LoaderOverPpdev : public ::testing::Test {
 protected:
  void SetUp() override { InstallBackend(1, backend); }
  void TearDown() override {
    driver.CloseDriver();
    RemoveAllBackends();
    EXPECT_TRUE(sys.Done(std::chrono::milliseconds(0))) << "made: " << sys.Trace();
  }
  // The loader's opening: driver, configuration, LPT1, acquire. Returns the
  // step that failed (0: none).
  int Open() {
    if (!driver.OpenDriver()) return 1;
    driver.Configure(0x250);
    if (!driver.OpenLptPort(1, 1)) return 2;
    if (!driver.AcquirePort()) return 3;
    return 0;
  }

  m::ScriptedPpdev sys;
  std::shared_ptr<PpdevBackend> backend =
      std::make_shared<PpdevBackend>(kNode, sys, [](const std::string&) {});
  CParDrv driver;
};

TEST_F(LoaderOverPpdev, EachPortFailureFailsTheStepWhoseLineTheLoaderLogs) {
  const struct {
    const char* name;
    std::vector<m::Call> calls;
    int failedStep;  // 2: "Cannot Open Lpt Port", 3: "Cannot Acquire Port"
  } cases[] = {
      {"no node", {m::Open(kNode, -ENOENT)}, 2},
      {"no permission", {m::Open(kNode, -EACCES)}, 2},
      {"claimed by another", {m::Open(kNode, kFd), m::Ioctl(PPEXCL), m::Ioctl(PPCLAIM, -ENXIO)}, 3},
      {"opens", {m::Open(kNode, kFd), m::Ioctl(PPEXCL), m::Ioctl(PPCLAIM)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& call : c.calls) sys.Expect({call});
    EXPECT_EQ(Open(), c.failedStep);
    // The loader's close: only a release that succeeds closes the port.
    if (c.failedStep == 0) sys.Expect({m::Ioctl(PPRELEASE), m::Close()});
    if (driver.ReleasePort()) {
      EXPECT_EQ(c.failedStep, 0);
      driver.CloseLptPort();
    } else if (c.failedStep == 3) {
      sys.Expect({m::Close()});
      driver.CloseLptPort();  // the failed open's leftovers, before the next try
    }
    driver.CloseDriver();
    EXPECT_TRUE(sys.Done(std::chrono::milliseconds(0))) << sys.Trace();
  }
}

// The calls of one listener cycle, in its order: both modes, the signal read
// in ECP, ECP again, the block, and the mode reset the download ends with.
// The signal read leaves the bus reversed: only a negotiation keeps the phase
// that makes the block's write turn the bus around first.
TEST_F(LoaderOverPpdev, TheListenersCycleNegotiatesEachModeAndNeverResetsThePhase) {
  sys.Expect({m::Open(kNode, kFd), m::Ioctl(PPEXCL), m::Ioctl(PPCLAIM)});
  ASSERT_EQ(Open(), 0);
  sys.Expect({
      m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_COMPAT),
      m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_ECP),
      m::Ioctl(PPGETMODE, 0, IEEE1284_MODE_ECP),
      m::NonBlocking(true),
      m::Read(-EAGAIN),
      m::PollTimesOut(),
      m::Read(1024, "signal"),
      m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_ECP),  // ECP again, with no PPSETMODE after it
      m::Ioctl(PPGETMODE, 0, IEEE1284_MODE_ECP),
      m::Write(4096, 4096),
      m::Write(4096, 2048),
      m::Write(2048, 2048),
      m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_COMPAT),
      m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_ECP),
  });
  const auto setMode = [&](std::uint16_t mode) {
    RequestSlot slot;
    ASSERT_EQ(driver.SetMode(mode, slot, 1), 1);
    EXPECT_EQ(driver.WaitRequest(slot), 1);
  };
  const auto showMode = [&] {
    std::uint16_t mode = 99;
    EXPECT_EQ(driver.GetMode(mode), 1);
    EXPECT_EQ(mode, kModeEcp);
  };
  setMode(kModeCompatible);
  setMode(kModeEcp);
  showMode();
  RequestSlot slot;
  std::vector<std::byte> io(1024);
  ASSERT_EQ(driver.ReadBlock(io.data(), 1024, slot, 1), 1);
  EXPECT_EQ(driver.WaitRead(slot), 1);
  setMode(kModeEcp);
  showMode();
  std::vector<std::byte> block(8192, std::byte{0x5A});
  EXPECT_EQ(driver.WriteBlock(block.data(), 8192, slot, 0), 1);
  setMode(kModeCompatible);
  setMode(kModeEcp);
  sys.Expect({m::Ioctl(PPRELEASE), m::Close()});
  EXPECT_EQ(driver.ReleasePort(), 1);
  driver.CloseLptPort();
}

TEST_F(LoaderOverPpdev, AStopEndsTheWaitForTheSignalAndThePortThenCloses) {
  sys.Expect({m::Open(kNode, kFd), m::Ioctl(PPEXCL), m::Ioctl(PPCLAIM)});
  ASSERT_EQ(Open(), 0);
  sys.Expect({m::NonBlocking(true), m::Read(-EAGAIN), m::PollBlocks()});
  auto listener = std::async(std::launch::async, [&] {
    RequestSlot slot;
    std::vector<std::byte> io(1024);
    if (!driver.ReadBlock(io.data(), 1024, slot, 1)) return -1;
    return driver.WaitRead(slot);
  });
  ASSERT_TRUE(sys.Blocked());
  EXPECT_EQ(driver.CancelRequests(), 1);
  EXPECT_EQ(listener.get(), 0);
  sys.Expect({m::Ioctl(PPRELEASE), m::Close()});
  EXPECT_EQ(driver.ReleasePort(), 1);
  driver.CloseLptPort();
}

}  // namespace
