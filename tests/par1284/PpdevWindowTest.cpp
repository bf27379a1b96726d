// The loader's window on a real-port backend over scripted ppdev calls: each
// port failure a user meets ends in the window's own log line, and a port
// that opens runs the listener's cycle on it until the window goes.
#include <linux/parport.h>

#include <QPushButton>

#include "LoaderFixture.h"
#include "PpdevBackend.h"
#include "PpdevMock.h"

namespace {

namespace m = par1284::mock;
constexpr int kFd = m::ScriptedPpdev::kFd;
const std::string kNode = "/dev/parport0";

class PpdevWindowTest : public LoaderWindowTest {
 protected:
  void SetUp() override {
    LoaderWindowTest::SetUp();
    par1284::InstallBackend(1, backend);
    SavePort("1");
  }
  void TearDown() override {
    LoaderWindowTest::TearDown();
    EXPECT_TRUE(sys.Done(std::chrono::milliseconds(0))) << "made: " << sys.Trace();
  }
  bool NoListenerButton() const {
    return !form->KillButton->isVisible() && !form->StartButton->isVisible();
  }

  m::ScriptedPpdev sys;
  std::vector<std::string> diagnostics;
  std::shared_ptr<par1284::PpdevBackend> backend = std::make_shared<par1284::PpdevBackend>(
      kNode, sys, [this](const std::string& line) { diagnostics.push_back(line); });
};

TEST_F(PpdevWindowTest, NoNodeOrNoPermissionLogsCannotOpenLptPort) {
  for (const int err : {ENOENT, EACCES}) {
    SCOPED_TRACE(err);
    diagnostics.clear();
    sys.Expect({m::Open(kNode, -err)});
    Start();
    EXPECT_EQ(Log(), QStringList{"CRITICAL ERROR!! - Cannot Open Lpt Port"});
    EXPECT_FALSE(form->PortOpen);
    EXPECT_TRUE(NoListenerButton());
    EXPECT_EQ(diagnostics.size(), 1u);
    form.reset();
  }
}

TEST_F(PpdevWindowTest, APortHeldByAnotherDriverLogsCannotAcquirePort) {
  sys.Expect({m::Open(kNode, kFd), m::Ioctl(PPEXCL), m::Ioctl(PPCLAIM, -ENXIO), m::Close()});
  Start();
  EXPECT_EQ(Log(), QStringList{"CRITICAL ERROR!! - Cannot Acquire Port"});
  EXPECT_FALSE(form->PortOpen);
  EXPECT_TRUE(NoListenerButton());
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_NE(diagnostics[0].find("another driver or program"), std::string::npos);
}

TEST_F(PpdevWindowTest, AnOpenPortWaitsForTheSignalInEcpAndIsGivenBackAtTheEnd) {
  sys.Expect({
      m::Open(kNode, kFd), m::Ioctl(PPEXCL), m::Ioctl(PPCLAIM),
      m::Ioctl(PPGETMODE, 0, IEEE1284_MODE_COMPAT),
      // The listener: compatible, then ECP, then the wait for the signal.
      m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_COMPAT), m::Ioctl(PPSETMODE, 0, IEEE1284_MODE_COMPAT),
      m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_ECP), m::Ioctl(PPSETMODE, 0, IEEE1284_MODE_ECP),
      m::Ioctl(PPGETMODE, 0, IEEE1284_MODE_ECP),
      m::NonBlocking(true), m::Read(-EAGAIN), m::PollBlocks(),
      // The window goes: the wait ends, then release and close.
      m::Ioctl(PPRELEASE), m::Close(),
  });
  Start();
  EXPECT_EQ(Log(), (QStringList{"Port Open Successfully", "Waiting for IRD signal"}));
  ASSERT_TRUE(sys.Blocked());
  EXPECT_TRUE(form->KillButton->isVisible());
  form.reset();
  EXPECT_TRUE(diagnostics.empty());
}

}  // namespace
