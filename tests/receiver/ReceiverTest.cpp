// The simulated receiver run as a program: the writer's side through the
// serial port component, the loader's side through the LPT driver, control
// through the receiver's command line.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <atomic>
#include <optional>
#include <thread>

#include "ComPort.h"
#include "EnumComPorts.h"
#include "PortTrace.h"
#include "PacketSocket.h"
#include "ReceiverBackend.h"
#include "RuntimeDir.h"
#include "ReceiverWire.h"
#include "StandIn.h"

namespace receivertest {
namespace {

using comport::TComPort;
using comport::TLedSignal;
using comport::TLedState;
using comport::testing::PortTrace;

const QByteArray kStart("AT\r");
const QByteArray kFreezeAck("\x02S000,0\x03");
const QByteArray kFreezePair("JQWFRZ#1JQWFRZ#2");

bool WaitFor(const std::function<bool()>& pred) { return QTest::qWaitFor(pred, kDeadlineMs); }

// The writer's end of the serial line, with every chunk kept apart.
struct Writer {
  TComPort port;
  PortTrace trace{port};
  std::vector<QByteArray> chunks;

  Writer() {
    port.SetPort(QString::fromLatin1(receiverwire::kSerialPortName));
    trace.onRx = [this](const QByteArray& chunk) { chunks.push_back(chunk); };
  }
  ~Writer() { port.Close(); }
  void Send(const QByteArray& bytes) { port.Write(bytes.constData(), static_cast<int>(bytes.size())); }
  bool Has(const QByteArray& text) const { return trace.received.contains(text); }
  bool WaitText(const QByteArray& text) { return WaitFor([&] { return Has(text); }); }
  bool Chunk(const QByteArray& chunk) const {
    return std::find(chunks.begin(), chunks.end(), chunk) != chunks.end();
  }
  TLedState Line(TLedSignal s) { return trace.Led(s).State(); }
  // Power on, start string, freeze pair, freeze acknowledgement.
  bool Freeze() {
    if (StandIn::Control({"power", "on"}).exitCode != 0) return false;
    if (!WaitFor([&] { return Chunk(kStart); })) return false;
    Send(kFreezePair.left(8));
    Send(kFreezePair.mid(8));
    return WaitFor([&] { return Chunk(kFreezeAck); });
  }
};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standIn.Ready()); }
  StandIn standIn;
};

TEST_F(ReceiverTest, PowerOnRaisesDsrAndSendsTheStartStringAsOneChunk) {
  Writer writer;
  writer.port.Open();
  EXPECT_EQ(writer.Line(TLedSignal::lsDSR), TLedState::lsOff);
  ASSERT_EQ(StandIn::Control({"power", "on"}).exitCode, 0);
  ASSERT_TRUE(WaitFor([&] { return writer.Chunk(kStart); }));
  EXPECT_EQ(writer.Line(TLedSignal::lsDSR), TLedState::lsOn);
  EXPECT_EQ(writer.Line(TLedSignal::lsRLSD), TLedState::lsOn);
  EXPECT_EQ(writer.Line(TLedSignal::lsCTS), TLedState::lsOn);
  // DSR came on before the start string.
  const int dsr = writer.trace.events.indexOf("DSR:on");
  const int start = writer.trace.events.indexOf("Rx:AT\r");
  EXPECT_GE(dsr, 0);
  EXPECT_LT(dsr, start);
}

TEST_F(ReceiverTest, FreezePairGetsTheAcknowledgementAndLeavesRlsdOnWithDsrOff) {
  Writer writer;
  writer.port.Open();
  ASSERT_TRUE(writer.Freeze());
  ASSERT_TRUE(WaitFor([&] { return writer.Line(TLedSignal::lsDSR) == TLedState::lsOff; }));
  EXPECT_EQ(writer.Line(TLedSignal::lsRLSD), TLedState::lsOn);
  EXPECT_TRUE(StandIn::Control({"status"}).output.contains("state frozen"));

  // A port opened now sees the frozen receiver: RLSD on, DSR off.
  writer.port.Close();
  writer.trace.events.clear();
  writer.port.Open();
  EXPECT_EQ(writer.Line(TLedSignal::lsRLSD), TLedState::lsOn);
  EXPECT_EQ(writer.Line(TLedSignal::lsDSR), TLedState::lsOff);
}

TEST_F(ReceiverTest, PowerOffDropsDsrAndRlsd) {
  Writer writer;
  writer.port.Open();
  ASSERT_TRUE(writer.Freeze());
  ASSERT_EQ(StandIn::Control({"power", "off"}).exitCode, 0);
  ASSERT_TRUE(WaitFor([&] { return writer.Line(TLedSignal::lsRLSD) == TLedState::lsOff; }));
  EXPECT_EQ(writer.Line(TLedSignal::lsDSR), TLedState::lsOff);
  EXPECT_TRUE(StandIn::Control({"status"}).output.contains("power off"));
}

TEST_F(ReceiverTest, AnotherLineSettingHearsNoiseAndIsNotHeard) {
  Writer writer;
  writer.port.Settings.baudRate = 9600;
  writer.port.Open();
  ASSERT_EQ(StandIn::Control({"power", "on"}).exitCode, 0);
  ASSERT_TRUE(WaitFor([&] { return writer.trace.received.size() >= 3; }));
  EXPECT_FALSE(writer.Has(kStart));
  writer.Send(kFreezePair);
  EXPECT_TRUE(StandIn::WaitStatus("state waiting-freeze"));
  QTest::qWait(300);  // time for a wrong acknowledgement to arrive
  EXPECT_FALSE(writer.Has(kFreezeAck));
}

TEST_F(ReceiverTest, ASecondPortFindsTheReceiverBusy) {
  Writer first;
  first.port.Open();
  TComPort second;
  second.SetPort(QString::fromLatin1(receiverwire::kSerialPortName));
  try {
    second.Open();
    FAIL() << "a second port opened the receiver";
  } catch (const comport::EComPort& e) {
    EXPECT_EQ(e.WinCode(), EBUSY);
  }
  // Once the first lets go the receiver is free again.
  first.port.Close();
  EXPECT_NO_THROW(second.Open());
  second.Close();
}

TEST_F(ReceiverTest, PortListShowsTheReceiverLastWhileItRuns) {
  const QStringList ports = comport::EnumComPorts();
  ASSERT_FALSE(ports.isEmpty());
  EXPECT_EQ(ports.back(), QString::fromLatin1(receiverwire::kSerialPortName));
  ASSERT_EQ(StandIn::Control({"quit"}).exitCode, 0);
  ASSERT_TRUE(standIn.WaitExit());
  EXPECT_FALSE(comport::EnumComPorts().contains(QString::fromLatin1(receiverwire::kSerialPortName)));
}

TEST_F(ReceiverTest, ReceiverThatEndsUnderAnOpenPortIsAGoneDevice) {
  Writer writer;
  writer.port.Open();
  ASSERT_EQ(StandIn::Control({"quit"}).exitCode, 0);
  ASSERT_TRUE(standIn.WaitExit());
  ASSERT_TRUE(WaitFor([&] { return !writer.trace.errors.isEmpty(); }));
  EXPECT_TRUE(writer.trace.errors.front().startsWith("ReadFile function failed"))
      << writer.trace.errors.front().toStdString();
  QTest::qWait(200);  // a spinning event thread would report again meanwhile
  EXPECT_EQ(writer.trace.errors.size(), 1);
}

// ---- writes ------------------------------------------------------------------

struct WriteCase {
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  QByteArray command;
  const char* file;
  int imageSize;
  int capacity;
  const char* completion;
};

class ReceiverWriteTest : public ReceiverTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ReceiverWriteTest, UpdateTakesTheBlocksAndKeepsTheImage) {
  const WriteCase& c = GetParam();
  Writer writer;
  writer.port.Open();
  Lpt lpt;
  ASSERT_TRUE(lpt.Valid());
  ASSERT_EQ(lpt.Open(), 0);
  ASSERT_TRUE(writer.Freeze());
  ASSERT_TRUE(lpt.StartRead());
  writer.Send(c.command);
  ASSERT_TRUE(writer.WaitText("Memory Alocation"));
  ASSERT_TRUE(lpt.Signalled(kDeadlineMs));
  const QByteArray image = Image(c.imageSize);
  ASSERT_EQ(lpt.Send(image), 0);
  ASSERT_TRUE(writer.WaitText(c.completion)) << writer.trace.received.toStdString();
  EXPECT_TRUE(writer.Has("Download started"));
  EXPECT_FALSE(writer.Has("Failed to write"));
  // The text came in pieces, as from a real line.
  EXPECT_GT(writer.chunks.size(), 4u);
  const QByteArray memory = standIn.Memory(c.file);
  ASSERT_EQ(memory.size(), c.capacity);
  EXPECT_EQ(memory.left(c.imageSize), image);
  EXPECT_EQ(memory.mid(c.imageSize), QByteArray(c.capacity - c.imageSize, '\xFF'));
  EXPECT_TRUE(StandIn::Control({"status"}).output.contains("completed 1"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReceiverWriteTest,
    ::testing::Values(
        WriteCase{"Flash", "\x02" "C042,5\x03", "flash.bin", 524288, 524288, "C042,0"},
        WriteCase{"Eeprom", "\x02" "C043,5\x03", "eeprom.bin", 4096, 4096, "C043,0"},
        WriteCase{"SmallEeprom", "\x02" "C043,5\x03", "eeprom.bin", 1000, 4096, "C043,0"},
        WriteCase{"Firmware", "\x02" "C246,2\x03", "firmware.bin", 1024000, 2097152, "C246,0"},
        // Two full blocks: the image ends at the mode change that follows.
        WriteCase{"FirmwareOnBlockBoundary", "\x02" "C246,2\x03", "firmware.bin", 2 * 65531,
                  2097152, "C246,0"}),
    [](const auto& info) { return std::string(info.param.name); });

class ReceiverFaultTest : public ReceiverTest {
 protected:
  // Freezes, sends the FLASH update command and waits for the signal.
  void StartFlash() {
    writer.port.Open();
    ASSERT_EQ(lpt.Open(), 0);
    ASSERT_TRUE(writer.Freeze());
    ASSERT_TRUE(lpt.StartRead());
    writer.Send("\x02" "C042,5\x03");
    ASSERT_TRUE(writer.WaitText("Memory Alocation"));
  }
  Writer writer;
  Lpt lpt;
};

TEST_F(ReceiverFaultTest, CorruptedBlockFailsTheWriteAndKeepsTheMemory) {
  ASSERT_EQ(StandIn::Control({"fault", "corrupt-block", "3"}).exitCode, 0);
  const QByteArray before = standIn.Memory("flash.bin");
  StartFlash();
  ASSERT_TRUE(lpt.Signalled(kDeadlineMs));
  ASSERT_EQ(lpt.Send(Image(524288)), 0);
  ASSERT_TRUE(writer.WaitText("C042,1"));
  // Failure and completion stand on one line, so the writer sees both.
  EXPECT_TRUE(writer.Has("Failed to write FLASH: CRC error in block 3. End of update C042,1\r\n"));
  EXPECT_EQ(standIn.Memory("flash.bin"), before);
  EXPECT_TRUE(StandIn::Control({"status"}).output.contains("failed 1"));
}

// A loader that ends a download early sends the cut mark right after the
// last whole block; its port's mode changes follow. The write fails on the
// mark, whatever follows it, and nothing is programmed.
TEST_F(ReceiverFaultTest, CutMarkAfterWholeBlocksFailsTheWriteAndKeepsTheMemory) {
  writer.port.Open();
  ASSERT_EQ(lpt.Open(), 0);
  ASSERT_TRUE(writer.Freeze());
  const std::vector<QByteArray> blocks = Blocks(Image(524288, 21));  // 8 whole and a short one
  const QByteArray before = standIn.Memory("flash.bin");
  for (const int whole : {1, 2, 8}) {
    SCOPED_TRACE(whole);
    ASSERT_TRUE(lpt.StartRead());
    writer.Send("\x02" "C042,5\x03");
    ASSERT_TRUE(lpt.Signalled(kDeadlineMs));
    ASSERT_EQ(lpt.SetMode(par1284::kModeEcp), 0);
    for (int i = 0; i < whole; ++i) ASSERT_EQ(lpt.Write(blocks[i]), 0);
    ASSERT_EQ(lpt.Write(CutMark()), 0);
    EXPECT_EQ(lpt.SetMode(par1284::kModeCompatible), 0);
    EXPECT_EQ(lpt.SetMode(par1284::kModeEcp), 0);
    const QByteArray line = "Failed to write FLASH: CRC error in block " + QByteArray::number(whole + 1) +
                            ". End of update C042,1\r\n";
    ASSERT_TRUE(writer.WaitText(line)) << writer.trace.received.toStdString();
    EXPECT_EQ(standIn.Memory("flash.bin"), before);
  }
  const QString status = StandIn::Control({"status"}).output;
  EXPECT_TRUE(status.contains("failed 3")) << status.toStdString();
  EXPECT_TRUE(status.contains("completed 0")) << status.toStdString();
  EXPECT_FALSE(writer.Has("C042,0"));
}

// Whole blocks that come faster than the serial line carries their dots
// leave the failure line no long wait behind the dots.
TEST_F(ReceiverFaultTest, FailureLineDoesNotWaitBehindTheDotsOfAFloodOfBlocks) {
  StartFlash();
  ASSERT_TRUE(lpt.Signalled(kDeadlineMs));
  // 5000 blocks' dots take 2.6 s on the line at 19200 baud.
  constexpr int kBlocks = 5000;
  const QByteArray whole = Blocks(Image(65531))[0];
  std::atomic<bool> sent{false};
  int refused = 0;
  QElapsedTimer clock;
  std::thread loader([&] {
    for (int i = 0; i < kBlocks; ++i) refused += lpt.Write(whole) != 0;
    clock.start();
    refused += lpt.Write(CutMark()) != 0;
    sent = true;
  });
  // The writer's side takes the text meanwhile, as the writer does.
  const bool done = WaitFor([&] { return sent.load(); });
  loader.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(refused, 0);
  ASSERT_TRUE(writer.WaitText("C042,1")) << writer.trace.received.right(200).toStdString();
  EXPECT_LT(clock.elapsed(), testtime::Ms(800));
  EXPECT_TRUE(writer.Has("CRC error in block " + QByteArray::number(kBlocks + 1)));
}

TEST_F(ReceiverFaultTest, OversizeImageFailsTheWrite) {
  writer.port.Open();
  ASSERT_EQ(lpt.Open(), 0);
  ASSERT_TRUE(writer.Freeze());
  ASSERT_TRUE(lpt.StartRead());
  writer.Send("\x02" "C043,5\x03");
  ASSERT_TRUE(lpt.Signalled(kDeadlineMs));
  ASSERT_EQ(lpt.Send(Image(5000)), 0);
  ASSERT_TRUE(writer.WaitText("C043,2"));
  EXPECT_TRUE(writer.Has("Failed to write EEPROM"));
  EXPECT_EQ(standIn.Memory("eeprom.bin"), QByteArray(4096, '\xFF'));
}

TEST_F(ReceiverFaultTest, PowerOffAtABlockDropsTheLinesAndRefusesTheRest) {
  ASSERT_EQ(StandIn::Control({"fault", "power-off-at-block", "2"}).exitCode, 0);
  const QByteArray before = standIn.Memory("flash.bin");
  StartFlash();
  ASSERT_TRUE(lpt.Signalled(kDeadlineMs));
  const std::vector<QByteArray> blocks = Blocks(Image(524288));
  EXPECT_EQ(lpt.Write(blocks[0]), 0);
  EXPECT_EQ(lpt.Write(blocks[1]), 0);
  EXPECT_EQ(lpt.Write(blocks[2]), par1284::kStatusIoError);
  ASSERT_TRUE(WaitFor([&] { return writer.Line(TLedSignal::lsRLSD) == TLedState::lsOff; }));
  EXPECT_EQ(writer.Line(TLedSignal::lsDSR), TLedState::lsOff);
  EXPECT_EQ(standIn.Memory("flash.bin"), before);
  EXPECT_FALSE(writer.Has("C042"));
}

TEST_F(ReceiverFaultTest, LoaderThatLeavesMidImageFailsTheWriteAndNothingIsProgrammed) {
  writer.port.Open();
  ASSERT_TRUE(writer.Freeze());
  const QByteArray before = standIn.Memory("flash.bin");
  const std::vector<QByteArray> blocks = Blocks(Image(300000));
  ASSERT_EQ(blocks.size(), 5u);
  {
    RawLpt first;
    ASSERT_TRUE(first.Valid());
    writer.Send("\x02" "C042,5\x03");
    ASSERT_TRUE(first.Signalled());
    ASSERT_EQ(first.Write(blocks[0]), 0);
    ASSERT_EQ(first.Write(blocks[1]), 0);
  }  // it leaves after two full blocks of five
  ASSERT_TRUE(writer.WaitText("C042,4")) << writer.trace.received.toStdString();
  EXPECT_TRUE(writer.Has(
      "Failed to write FLASH: the download broke off after block 2. End of update C042,4\r\n"));
  EXPECT_EQ(standIn.Memory("flash.bin"), before);
  const QString status = StandIn::Control({"status"}).output;
  EXPECT_TRUE(status.contains("failed 1")) << status.toStdString();
  EXPECT_TRUE(status.contains("completed 0")) << status.toStdString();

  // The next loader's first mode changes end no image.
  RawLpt second;
  ASSERT_TRUE(second.Valid());
  ASSERT_EQ(second.Mode(par1284::kModeCompatible), 0);
  ASSERT_EQ(second.Mode(par1284::kModeEcp), 0);
  EXPECT_TRUE(StandIn::Control({"status"}).output.contains("state frozen"));
  EXPECT_EQ(standIn.Memory("flash.bin"), before);
  // Written again, the image is taken whole.
  const QByteArray image = Image(300000, 3);
  writer.Send("\x02" "C042,5\x03");
  ASSERT_TRUE(second.Signalled());
  ASSERT_EQ(second.Send(image), 0);
  ASSERT_TRUE(writer.WaitText("C042,0")) << writer.trace.received.toStdString();
  const QByteArray memory = standIn.Memory("flash.bin");
  EXPECT_EQ(memory.left(image.size()), image);
  EXPECT_EQ(memory.mid(image.size()), QByteArray(524288 - image.size(), '\xFF'));
}

TEST_F(ReceiverFaultTest, LoaderThatLeavesBeforeTheFirstBlockLeavesTheWriteToTheNext) {
  writer.port.Open();
  ASSERT_TRUE(writer.Freeze());
  {
    RawLpt first;
    ASSERT_TRUE(first.Valid());
    writer.Send("\x02" "C042,5\x03");
    ASSERT_TRUE(first.Signalled());
  }
  RawLpt second;
  ASSERT_TRUE(second.Valid());
  const QByteArray image = Image(524288, 5);
  ASSERT_TRUE(second.Signalled());
  ASSERT_EQ(second.Send(image), 0);
  ASSERT_TRUE(writer.WaitText("C042,0")) << writer.trace.received.toStdString();
  EXPECT_FALSE(writer.Has("Failed to write"));
  EXPECT_EQ(standIn.Memory("flash.bin"), image);
}

TEST_F(ReceiverFaultTest, NoSignalLeavesTheReadWaiting) {
  ASSERT_EQ(StandIn::Control({"fault", "no-signal"}).exitCode, 0);
  StartFlash();
  EXPECT_FALSE(lpt.Signalled(2500));  // longer than the receiver's signal interval
}

TEST_F(ReceiverFaultTest, SilentReceiverSaysNothingAfterTheCommand) {
  ASSERT_EQ(StandIn::Control({"fault", "silent"}).exitCode, 0);
  writer.port.Open();
  ASSERT_EQ(lpt.Open(), 0);
  ASSERT_TRUE(writer.Freeze());
  ASSERT_TRUE(lpt.StartRead());
  const auto before = writer.trace.received.size();
  writer.Send("\x02" "C042,5\x03");
  EXPECT_FALSE(lpt.Signalled(2500));
  EXPECT_EQ(writer.trace.received.size(), before);
}

TEST_F(ReceiverFaultTest, SlowReceiverAnswersLater) {
  ASSERT_EQ(StandIn::Control({"fault", "slow", "1500"}).exitCode, 0);
  writer.port.Open();
  // From before the request: the receiver's delay starts when it takes it.
  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(StandIn::Control({"power", "on"}).exitCode, 0);
  ASSERT_TRUE(WaitFor([&] { return writer.Chunk(kStart); }));
  EXPECT_GE(clock.elapsed(), 1500);
}

TEST_F(ReceiverFaultTest, UnansweredSignalIsGivenAgainAndTheWholeFileThenTaken) {
  StartFlash();
  ASSERT_TRUE(lpt.Signalled(kDeadlineMs));
  // No file yet: the loader resets its modes and waits again.
  lpt.SetMode(par1284::kModeCompatible);
  lpt.SetMode(par1284::kModeEcp);
  ASSERT_TRUE(lpt.StartRead());
  ASSERT_TRUE(lpt.Signalled(kDeadlineMs));
  const QByteArray image = Image(524288, 99);
  ASSERT_EQ(lpt.Send(image), 0);
  ASSERT_TRUE(writer.WaitText("C042,0"));
  EXPECT_EQ(standIn.Memory("flash.bin"), image);
}

TEST_F(ReceiverFaultTest, CleanupErasesFlashAndEeprom) {
  StartFlash();
  ASSERT_TRUE(lpt.Signalled(kDeadlineMs));
  ASSERT_EQ(lpt.Send(Image(524288)), 0);
  ASSERT_TRUE(writer.WaitText("C042,0"));
  writer.Send("\x02" "C044,2\x03");
  ASSERT_TRUE(writer.WaitText("End of cleanup C044,0"));
  EXPECT_EQ(standIn.Memory("flash.bin"), QByteArray(524288, '\xFF'));
  EXPECT_EQ(standIn.Memory("eeprom.bin"), QByteArray(4096, '\xFF'));
}

TEST_F(ReceiverFaultTest, FaultNoneClearsEveryFault) {
  ASSERT_EQ(StandIn::Control({"fault", "corrupt-block", "1"}).exitCode, 0);
  ASSERT_EQ(StandIn::Control({"fault", "none"}).exitCode, 0);
  StartFlash();
  ASSERT_TRUE(lpt.Signalled(kDeadlineMs));
  ASSERT_EQ(lpt.Send(Image(524288)), 0);
  EXPECT_TRUE(writer.WaitText("C042,0"));
}

// ---- the LPT port -------------------------------------------------------------

TEST_F(ReceiverTest, LptPortIsTheReceiverOnlyWhereItPublishedOne) {
  Lpt lpt;
  EXPECT_EQ(lpt.Open(1), 0);
  EXPECT_NE(dynamic_cast<par1284::ReceiverBackend*>(par1284::SystemBackendFor(1).get()), nullptr);
  EXPECT_EQ(dynamic_cast<par1284::ReceiverBackend*>(par1284::SystemBackendFor(2).get()), nullptr);
}

TEST_F(ReceiverTest, ReceiverThatEndsFailsWritesAndLeavesTheReadWaitingForItsCancel) {
  Lpt lpt;
  ASSERT_EQ(lpt.Open(), 0);
  ASSERT_TRUE(lpt.StartRead());
  ASSERT_EQ(StandIn::Control({"quit"}).exitCode, 0);
  ASSERT_TRUE(standIn.WaitExit());
  EXPECT_TRUE(WaitFor([&] { return lpt.Write(QByteArray(8, 'x')) == par1284::kStatusIoError; }));
  EXPECT_FALSE(lpt.Signalled(300));
  // ~Lpt cancels the read; it must end.
}

TEST_F(ReceiverTest, WritesOutsideAnUpdateAreTakenAndDropped) {
  Lpt lpt;
  ASSERT_EQ(lpt.Open(), 0);
  ASSERT_EQ(StandIn::Control({"power", "on"}).exitCode, 0);
  ASSERT_TRUE(StandIn::WaitStatus("state waiting-freeze"));
  // The loader's test block, written while no update runs.
  EXPECT_EQ(lpt.Write(QByteArray(1024, 'T')), 0);
  EXPECT_TRUE(StandIn::Control({"status"}).output.contains("state waiting-freeze"));
}

// ---- peers that stop reading -------------------------------------------------------

// What every other peer must still get while one stalls: control answers,
// the serial greeting, the parallel greeting.
void ExpectOthersServed(bool serialStalls) {
  const StandIn::Result status = StandIn::Control({"status"});
  EXPECT_EQ(status.exitCode, 0) << status.output.toStdString();
  if (serialStalls) {
    RawLpt lpt;
    EXPECT_TRUE(lpt.Valid()) << "no parallel greeting";
  } else {
    TComPort port;
    port.SetPort(QString::fromLatin1(receiverwire::kSerialPortName));
    EXPECT_NO_THROW(port.Open()) << "no serial greeting";
    port.Close();
  }
}

// Floods LPT1 with empty blocks in rounds of 100, reading no answer, until
// the receiver cuts it off, and checks meanwhile that the others are served;
// then that its place is free again.
void ExpectFloodCutOff(StandIn& standIn, int rounds) {
  RawLpt flooding;
  ASSERT_TRUE(flooding.Valid());
  bool cutOff = false;
  for (int round = 0; round < rounds && !cutOff && !::testing::Test::HasFailure(); ++round) {
    cutOff = !flooding.Flood(100) || standIn.Said("cut off LPT1: it stopped reading", 1);
    if (!cutOff && round % 4 == 3) ExpectOthersServed(false);
  }
  EXPECT_TRUE(standIn.Said("jaq-receiver: cut off LPT1: it stopped reading"));
  RawLpt next;
  EXPECT_TRUE(next.Valid());
}

TEST_F(ReceiverTest, ParallelPortThatNeverReadsHoldsUpNobodyAndIsCutOff) {
  // Far more answers than its socket holds before the receiver cuts it off.
  ExpectFloodCutOff(standIn, 200);
}

TEST_F(ReceiverTest, SerialPortThatNeverReadsHoldsUpNobodyAndIsCutOff) {
  packetsock::Connection stalled;
  ASSERT_EQ(packetsock::Connection::Connect(runtimedir::File(receiverwire::kSerialEndpoint), &stalled), 0);
  std::vector<std::byte> packet;
  ASSERT_EQ(stalled.Receive(&packet, kDeadlineMs), 0);
  const auto data = [](const QByteArray& bytes) {
    std::vector<std::byte> out{receiverwire::kSerialData};
    for (char c : bytes) out.push_back(std::byte(c));
    return out;
  };
  const auto awaitText = [&](const QByteArray& text) {
    QByteArray heard;
    while (!heard.contains(text) && stalled.Receive(&packet, kDeadlineMs) == 0)
      if (packet[0] == receiverwire::kSerialData)
        heard.append(reinterpret_cast<const char*>(packet.data()) + 1, packet.size() - 1);
    return heard.contains(text);
  };
  ASSERT_EQ(StandIn::Control({"power", "on"}).exitCode, 0);
  ASSERT_TRUE(awaitText(kStart));
  ASSERT_EQ(stalled.Send(data(kFreezePair)), 0);
  ASSERT_TRUE(awaitText(kFreezeAck));
  // From here on it reads nothing: cleanup commands, each answered with a
  // line of text, far more of it than its socket holds.
  const QByteArray eight = QByteArray("\x02" "C044,2\x03").repeated(8);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(stalled.Send(data(eight)), 0);
  QElapsedTimer clock;
  clock.start();
  do ExpectOthersServed(true);
  while (!standIn.Said("cut off the serial port: it stopped reading", 50) && !HasFailure() &&
         clock.elapsed() < kDeadlineMs);
  EXPECT_TRUE(standIn.Said("jaq-receiver: cut off the serial port: it stopped reading"));
  Writer writer;
  EXPECT_NO_THROW(writer.port.Open());
}

// A receiver asked to end while a peer it cannot send to holds on.
TEST_F(ReceiverTest, EndsWhenAskedWhileAPortHasStoppedReading) {
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "quit");
    std::optional<StandIn> own;
    StandIn* receiver = &standIn;
    if (bySignal) receiver = &own.emplace();
    ASSERT_TRUE(receiver->Ready());
    RawLpt stalled;
    ASSERT_TRUE(stalled.Valid());
    ASSERT_TRUE(stalled.Flood(600));  // more than its socket holds, less than cuts it off
    ASSERT_EQ(StandIn::Control({"status"}).exitCode, 0);
    if (bySignal)
      receiver->Terminate();
    else
      EXPECT_EQ(StandIn::Control({"quit"}).exitCode, 0);
    EXPECT_TRUE(receiver->WaitExit());
  }
}

TEST_F(ReceiverTest, ControlPeersThatSayNothingHoldUpNobody) {
  std::vector<packetsock::Connection> silent(24);  // more than are kept waiting at once
  for (auto& peer : silent)
    ASSERT_EQ(packetsock::Connection::Connect(runtimedir::File(receiverwire::kControlEndpoint), &peer), 0);
  ExpectOthersServed(false);
  ExpectOthersServed(true);
}

// ---- paced blocks ---------------------------------------------------------------------

// Paced so slowly that an answer a port does not wait for falls due long
// after the test: a 4-byte block takes 40 ms, a whole one 11 minutes.
class PacedReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standIn.Ready()); }
  StandIn standIn{{"--parallel-rate", "100"}};
};

TEST_F(PacedReceiverTest, PortThatLeavesWithAnswersPendingHoldsUpNoNextPort) {
  Writer writer;
  writer.port.Open();
  ASSERT_TRUE(writer.Freeze());
  const QByteArray whole = Blocks(Image(65531))[0];
  {
    RawLpt first;
    ASSERT_TRUE(first.Valid());
    writer.Send("\x02" "C042,5\x03");
    ASSERT_TRUE(first.Signalled());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(first.Post(whole));
  }  // it leaves without one answer
  ASSERT_TRUE(writer.WaitText("C042,4")) << writer.trace.received.toStdString();

  RawLpt second;
  ASSERT_TRUE(second.Valid());
  writer.Send("\x02" "C042,5\x03");
  ASSERT_TRUE(second.Signalled());
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(second.Write(Blocks(QByteArray())[0]), 0);  // an empty image
  EXPECT_LT(clock.elapsed(), testtime::Ms(2000));
  EXPECT_TRUE(writer.WaitText("C042,0")) << writer.trace.received.toStdString();
}

TEST_F(PacedReceiverTest, PortThatFloodsPacedWritesIsCutOffAndHoldsUpNobody) {
  // Switched on, the receiver takes every write and answers it at the pace.
  ASSERT_EQ(StandIn::Control({"power", "on"}).exitCode, 0);
  ASSERT_TRUE(StandIn::WaitStatus("state waiting-freeze"));
  // Its answers, none of them due yet, count toward its limit.
  ExpectFloodCutOff(standIn, 40);
}

// ---- a slow disk ------------------------------------------------------------------

// Every sync of the receiver's memory files takes 3 s: it answers meanwhile,
// and ends within a second when asked, leaving the old memory or the new.
TEST(ReceiverSlowSyncTest, EndsWhenAskedWhileAMemoryFileSyncsAndAnswersMeanwhile) {
  for (const bool bySignal : {true, false}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "quit");
    StandIn standIn(StandIn::Launch{{}, SlowSyncEnvironment(JAQ_SLOW_SYNC_LIBRARY, 3000), true});
    ASSERT_TRUE(standIn.Ready());
    Writer writer;
    writer.port.Open();
    ASSERT_TRUE(writer.Freeze());
    Lpt lpt;
    ASSERT_EQ(lpt.Open(), 0);
    const QByteArray before = standIn.Memory("flash.bin");
    ASSERT_TRUE(lpt.StartRead());
    writer.Send("\x02" "C042,5\x03");
    ASSERT_TRUE(lpt.Signalled(kDeadlineMs));
    const QByteArray image = Image(524288, 13);
    ASSERT_EQ(lpt.Send(image), 0);
    // The new memory is written whole beside the file, then synced.
    const QString aside = standIn.MemoryDir() + "/flash.bin.new";
    ASSERT_TRUE(WaitFor([&] { return QFileInfo(aside).size() == 524288; }));

    QElapsedTimer clock;
    clock.start();
    const StandIn::Result status = StandIn::Control({"status"});
    EXPECT_LT(clock.elapsed(), testtime::Ms(1000));
    EXPECT_TRUE(status.output.contains("state programming")) << status.output.toStdString();

    clock.restart();
    if (bySignal)
      standIn.Terminate();
    else
      EXPECT_EQ(StandIn::Control({"quit"}).exitCode, 0);
    EXPECT_TRUE(standIn.WaitExit());
    EXPECT_LT(clock.elapsed(), testtime::Ms(1000));
    const QByteArray after = standIn.Memory("flash.bin");
    EXPECT_TRUE(after == before || after == image) << "a mix of the old memory and the new";
  }
}

// ---- what the endpoints refuse ---------------------------------------------------

// A peer that sends nonsense is cut off; the receiver goes on serving others.
TEST_F(ReceiverTest, MalformedPacketsCutThePeerOffAndHarmNothing) {
  const struct {
    const char* endpoint;
    std::vector<std::byte> packet;
  } cases[] = {
      {receiverwire::kSerialEndpoint, {std::byte{'?'}, std::byte{1}}},
      {receiverwire::kSerialEndpoint, {receiverwire::kSerialData}},
      {receiverwire::kSerialEndpoint, {receiverwire::kSerialSettings, std::byte{0}}},
      {"lpt1", {receiverwire::kParRead, std::byte{1}}},
      {"lpt1", {receiverwire::kParMode, std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}}},
      {"lpt1", {std::byte{'Z'}, std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}}},
  };
  for (const auto& c : cases) {
    packetsock::Connection peer;
    ASSERT_EQ(packetsock::Connection::Connect(runtimedir::File(c.endpoint), &peer), 0);
    std::vector<std::byte> hello;
    ASSERT_EQ(peer.Receive(&hello, kDeadlineMs), 0) << c.endpoint;
    ASSERT_EQ(peer.Send(c.packet), 0);
    std::vector<std::byte> answer;
    EXPECT_EQ(peer.Receive(&answer, kDeadlineMs), ECONNRESET) << c.endpoint;
  }
  Writer writer;
  writer.port.Open();
  EXPECT_TRUE(writer.Freeze());
  Lpt lpt;
  EXPECT_EQ(lpt.Open(), 0);
}

TEST_F(ReceiverTest, ASecondReceiverDoesNotTakeThePublishedEndpoints) {
  QTemporaryDir memory;
  const StandIn::Result second =
      StandIn::Run({JAQ_RECEIVER_PROGRAM, "run", "--memory", memory.path().toStdString()});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_TRUE(second.output.contains("Cannot publish")) << second.output.toStdString();
  EXPECT_TRUE(StandIn::Control({"status"}).output.startsWith("ok"));
}

TEST(ReceiverMemoryTest, AMemoryFileOfAnotherSizeIsLeftAlone) {
  QTemporaryDir runtime, memory;
  ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  QFile foreign(memory.filePath("flash.bin"));
  ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
  foreign.write("not a memory");
  foreign.close();
  const StandIn::Result receiver =
      StandIn::Run({JAQ_RECEIVER_PROGRAM, "run", "--memory", memory.path().toStdString()});
  EXPECT_EQ(receiver.exitCode, 1);
  EXPECT_TRUE(receiver.output.contains("flash.bin")) << receiver.output.toStdString();
  ASSERT_TRUE(foreign.open(QIODevice::ReadOnly));
  EXPECT_EQ(foreign.readAll(), QByteArray("not a memory"));
}

// ---- control --------------------------------------------------------------------

TEST_F(ReceiverTest, ControlRefusesWhatItDoesNotKnow) {
  const struct {
    QStringList args;
  } refused[] = {{{"fly"}},
                 {{"power", "sideways"}},
                 {{"fault", "corrupt-block", "0"}},
                 {{"fault", "corrupt-block", "x"}},
                 {{"fault", "slow", "-5"}},
                 {{"fault"}}};
  for (const auto& r : refused) {
    const StandIn::Result result = StandIn::Control(r.args);
    EXPECT_EQ(result.exitCode, 1) << r.args.join(' ').toStdString();
    EXPECT_TRUE(result.output.startsWith("error:")) << result.output.toStdString();
  }
  EXPECT_TRUE(StandIn::Control({"status"}).output.contains("state off"));
}

TEST(ReceiverControlTest, NoReceiverRunningIsAnError) {
  QTemporaryDir runtime;
  ::chmod(runtime.path().toLocal8Bit().constData(), 0700);
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  const StandIn::Result result = StandIn::Control({"status"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(result.output.contains("no receiver answers")) << result.output.toStdString();
}

}  // namespace
}  // namespace receivertest
