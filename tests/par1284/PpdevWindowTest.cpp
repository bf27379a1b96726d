// The loader's window on a real-port backend over scripted ppdev calls: each
// port failure a user meets ends in the window's own log line, and a port
// that opens runs the listener's cycle on it until the window goes.
#include <linux/parport.h>

#include <QPushButton>
#include <cstdint>
#include <zlib.h>

#include <fstream>
#include <iterator>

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
  // The window with `size` bytes open in its file box, shown on LPT1: the
  // port opens and the listener starts.
  void StartWithFile(std::size_t size) {
    image = MakeFile("image.bin", size);
    form = std::make_unique<TMainForm>();
    form->FileName = image;
    ASSERT_TRUE(form->OpenInputFile());
    form->show();
  }
  // The file's framed blocks, as they must reach the port.
  std::string Framed() const {
    std::ifstream in(image.toStdString(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string framed;
    for (std::size_t at = 0; at < data.size(); at += TMainForm::kBlockData) {
      const std::string block = data.substr(at, TMainForm::kBlockData);
      const auto crc = static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size())));
      framed += block;
      for (int shift = 24; shift >= 0; shift -= 8) framed += static_cast<char>(crc >> shift);
    }
    return framed;
  }
  // The opening and the listener's cycle up to the signal, which comes at
  // once; each ECP negotiation answers `ecp` (0 or -errno).
  void ExpectOpenAndSignal(long ecp = 0) {
    const int mode = ecp == 0 ? IEEE1284_MODE_ECP : IEEE1284_MODE_COMPAT;
    sys.Expect({
        m::Open(kNode, kFd), m::Ioctl(PPEXCL), m::Ioctl(PPCLAIM),
        m::Ioctl(PPGETMODE, 0, IEEE1284_MODE_COMPAT),
        m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_COMPAT), m::Ioctl(PPNEGOT, ecp, IEEE1284_MODE_ECP),
        m::Ioctl(PPGETMODE, 0, mode),
        m::NonBlocking(true), m::Read(1024, "signal"),
        // ECP once more before the download, by negotiation alone: the read
        // left the bus reversed, and the first block's write must turn it.
        m::Ioctl(PPNEGOT, ecp, IEEE1284_MODE_ECP),
        m::Ioctl(PPGETMODE, 0, mode),
    });
  }
  // The mark of a cut download that could not go out: the port is given back,
  // so the receiver sees the download break off, and taken again.
  void ExpectPortTakenAgain() {
    sys.Expect({
        m::Ioctl(PPRELEASE), m::Close(),
        m::Open(kNode, kFd), m::Ioctl(PPEXCL), m::Ioctl(PPCLAIM),
    });
  }
  // The mode reset after a download and the next cycle's wait, which waits on.
  // A port taken again sets its new descriptor non-blocking first.
  void ExpectResetAndNextWait(long ecp = 0, bool takenAgain = false) {
    sys.Expect({
        m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_COMPAT), m::Ioctl(PPNEGOT, ecp, IEEE1284_MODE_ECP),
        m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_COMPAT), m::Ioctl(PPNEGOT, ecp, IEEE1284_MODE_ECP),
        m::Ioctl(PPGETMODE, 0, ecp == 0 ? IEEE1284_MODE_ECP : IEEE1284_MODE_COMPAT),
    });
    if (takenAgain) sys.Expect({m::NonBlocking(true)});
    sys.Expect({m::Read(-EAGAIN), m::PollBlocks()});
  }
  // Each framed block of `size` file bytes in 4096-byte pieces.
  void ExpectBlocks(std::size_t size) {
    for (std::size_t at = 0; at < size; at += TMainForm::kBlockData) {
      std::size_t left = std::min<std::size_t>(TMainForm::kBlockData, size - at) + 4;
      for (; left > 0; left -= std::min<std::size_t>(left, 4096)) {
        const long piece = static_cast<long>(std::min<std::size_t>(left, 4096));
        sys.Expect({m::Write(static_cast<std::size_t>(piece), piece)});
      }
    }
  }

  bool NoListenerButton() const {
    return !form->KillButton->isVisible() && !form->StartButton->isVisible();
  }

  m::ScriptedPpdev sys;
  QString image;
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
      m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_COMPAT), m::Ioctl(PPNEGOT, 0, IEEE1284_MODE_ECP),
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

TEST_F(PpdevWindowTest, TheListenerSendsTheFileInItsCycleOrderAndWaitsAgain) {
  constexpr std::size_t kSize = 70000;  // a full block and a short one
  ExpectOpenAndSignal();
  ExpectBlocks(kSize);
  ExpectResetAndNextWait();
  sys.Expect({m::Ioctl(PPRELEASE), m::Close()});
  StartWithFile(kSize);
  ASSERT_TRUE(sys.Blocked()) << sys.Trace();
  EXPECT_EQ(sys.Written(), Framed());
  EXPECT_TRUE(LogEndsWith("Waiting for IRD signal"));
  form.reset();
  EXPECT_TRUE(diagnostics.empty());
}

// A receiver that refuses ECP but signals: the download logs its failure
// and sends nothing, rather than the image in compatibility mode.
TEST_F(PpdevWindowTest, ARefusedEcpSendsNoBlockAndTheDownloadFails) {
  ExpectOpenAndSignal(-ENXIO);
  // The mark of the cut is refused like the block.
  ExpectPortTakenAgain();
  ExpectResetAndNextWait(-ENXIO, true);
  sys.Expect({m::Ioctl(PPRELEASE), m::Close()});
  StartWithFile(1000);
  ASSERT_TRUE(sys.Blocked()) << sys.Trace();
  EXPECT_TRUE(LogEndsWith("Communication Error!!"));
  EXPECT_EQ(sys.Written(), "");
  form.reset();
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_NE(diagnostics[0].find("refused the mode (error 6)"), std::string::npos) << diagnostics[0];
  EXPECT_NE(diagnostics[1].find("not sent"), std::string::npos) << diagnostics[1];
}

// A block the receiver stops taking: "Fine Thread" or closing the window
// ends the write at once, without a line, whether it waits for the
// peripheral or the kernel holds its write(); unstopped, the stall fails the
// download. Each cut is then marked: a peripheral that takes again gets the
// mark; one that takes nothing gets it for a bounded time, after which the
// port is given back and taken again.
TEST_F(PpdevWindowTest, AStalledBlockWriteEndsAtAStopOrCloseAndFailsWithoutOne) {
  enum class End { Stop, Close, None };
  // The mark's own bounded wait, on top of the end of the stalled write.
  constexpr auto kMarkMs = std::chrono::milliseconds(500);
  const std::string kMark(4, '\xFF');
  const struct {
    const char* name;
    std::vector<m::Call> stall;  // after the block's first piece
    End end;
    bool markTaken;  // else the peripheral takes nothing of the mark either
  } cases[] = {
      {"stopped while the peripheral takes nothing", {m::Write(4096, 0), m::PollBlocks()},
       End::Stop, false},
      {"stopped while held in the kernel", {m::HeldInKernel(4096)}, End::Stop, true},
      {"closed while held in the kernel", {m::HeldInKernel(4096)}, End::Close, true},
      {"stalled", {m::Stalls()}, End::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.clear();
    const std::size_t before = sys.Written().size();
    ExpectOpenAndSignal();
    sys.Expect({m::Write(4096, 1024)});
    for (const auto& call : c.stall) sys.Expect({call});
    if (c.markTaken) {
      sys.Expect({m::Write(4, 4)});
    } else {
      // A stalled peripheral swallows the mark's writes and polls by itself.
      if (c.end != End::None) sys.Expect({m::Write(4, 0), m::PollBlocks()});
      ExpectPortTakenAgain();
    }
    if (c.end == End::None) ExpectResetAndNextWait(0, true);
    StartWithFile(100000);
    ASSERT_TRUE(sys.Blocked()) << sys.Trace();
    const auto ended = std::chrono::steady_clock::now();
    const auto quick = [&] {
      EXPECT_LT(std::chrono::steady_clock::now() - ended,
                testtime::Limit(std::chrono::milliseconds(250) +
                                (c.markTaken ? std::chrono::milliseconds(0) : kMarkMs)));
    };
    const std::string mark = c.markTaken ? kMark : std::string();
    if (c.end == End::Close) {
      // The listener stops, the cut is marked, then the port is given back.
      sys.Expect({m::Ioctl(PPRELEASE), m::Close()});
      form.reset();
      quick();
      EXPECT_TRUE(diagnostics.empty());
      EXPECT_EQ(sys.Written().substr(before), Framed().substr(0, 1024) + mark);
      EXPECT_TRUE(sys.Done(std::chrono::milliseconds(0))) << sys.Trace();
      continue;
    }
    if (c.end == End::Stop) {
      // The UI thread waits for the listener: the stalled write must let it go.
      form->KillButton->click();
      quick();
      EXPECT_TRUE(form->StartButton->isVisible());
      EXPECT_TRUE(diagnostics.empty());
    } else {
      EXPECT_TRUE(LogEndsWith("Communication Error!!"));
      ASSERT_GE(diagnostics.size(), 1u);
      EXPECT_NE(diagnostics[0].find("after 1024 of 65535 bytes"), std::string::npos)
          << diagnostics[0];
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(Log().back(), c.end == End::Stop ? QString("Starting Download!")
                                                : QString("Communication Error!!"));
    EXPECT_EQ(sys.Written().substr(before), Framed().substr(0, 1024) + mark);
    sys.Expect({m::Ioctl(PPRELEASE), m::Close()});
    form.reset();
    EXPECT_TRUE(sys.Done(std::chrono::milliseconds(0))) << sys.Trace();
  }
}

}  // namespace
