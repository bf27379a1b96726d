// Every write from end to end: the writer's window, the loader it starts and
// hands the path to through the real clipboard, and the simulated receiver.
#include <signal.h>

#include <iostream>

#include "EndToEnd.h"

namespace e2e {
namespace {

struct WriteCase {
  const char* name;
  Page page;
  int size;
  const char* memoryFile;
  int capacity;
  bool fullCommunication;
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

class EndToEndWrite : public EndToEnd, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(EndToEndWrite, MemoryHoldsTheImageAndTheLoaderIsClosed) {
  const WriteCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartAll(c.fullCommunication));
  const QByteArray image = Image(c.size);
  ASSERT_TRUE(Choose(c.page, ImageFile(image)));
  ASSERT_EQ(Control({"power", "on"}), 0);
  const std::vector<std::string> log = WaitLog(c.page, kEndLine);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), kEndLine) << Joined(log);
  EXPECT_FALSE(Holds(log, kDelayHint));
  EXPECT_TRUE(Holds(log, "Received start string..."));
  const QByteArray memory = Memory(c.memoryFile);
  const bool matches = memory.size() == c.capacity && memory.left(c.size) == image &&
                       memory.mid(c.size) == QByteArray(c.capacity - c.size, '\xFF');
  // What a user would look at: the page's log and the receiver's memory.
  std::cout << "The writer's log:\n" << Joined(log) << "The receiver's " << c.memoryFile
            << (matches ? " holds the image byte for byte" : " does NOT hold the image") << "\n";
  EXPECT_TRUE(matches);
  EXPECT_TRUE(WaitWindows(1)) << "the loader's window is still there";
  EXPECT_EQ(WriterState(), 4);
  EXPECT_FALSE(LoaderLog().contains("ERROR")) << LoaderLog().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EndToEndWrite,
    ::testing::Values(WriteCase{"Flash", kFlashPage, 524288, "flash.bin", 524288, false},
                      WriteCase{"FlashFullCommunication", kFlashPage, 524288, "flash.bin", 524288,
                                true},
                      WriteCase{"Firmware", kFirmwarePage, 1024000, "firmware.bin", 2097152, false},
                      WriteCase{"Eeprom", kEepromPage, 4096, "eeprom.bin", 4096, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEnd, EraseEmptiesFlashAndEepromWithoutALoader) {
  // A receiver whose memories hold an earlier image.
  QDir().mkpath(QString::fromStdString(MemoryDir()));
  for (auto [file, size] : {std::pair{"flash.bin", 524288}, std::pair{"eeprom.bin", 4096}}) {
    QFile f(QString::fromStdString(MemoryDir()) + "/" + file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(Image(size));
  }
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_EQ(Control({"power", "on"}), 0);
  // Frozen with no file chosen: the writer is ready for an erase.
  ASSERT_TRUE(Holds(WaitLog(kFlashPage, "Receiver \"freeze\"..."), "Receiver \"freeze\"..."));
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
  while (WriterState() != 4 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(Erase(kFlashPage));
  const std::vector<std::string> log = WaitLog(kFlashPage, kEndLine);
  EXPECT_TRUE(Holds(log, "Sending cleanup string...")) << Joined(log);
  EXPECT_EQ(Memory("flash.bin"), QByteArray(524288, '\xFF'));
  EXPECT_EQ(Memory("eeprom.bin"), QByteArray(4096, '\xFF'));
  EXPECT_EQ(Windows(), 1) << "a loader was started";
}

TEST_F(EndToEnd, CorruptedBlockEndsWithTheHintAndKeepsTheMemory) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_EQ(Control({"fault", "corrupt-block", "2"}), 0);
  const QByteArray before = Memory("flash.bin");
  ASSERT_TRUE(Choose(kFlashPage, ImageFile(Image(524288))));
  ASSERT_EQ(Control({"power", "on"}), 0);
  const std::vector<std::string> log = WaitLog(kFlashPage, kEndLine);
  EXPECT_TRUE(Holds(log, "Failed to write"));
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], kDelayHint);
  EXPECT_EQ(Memory("flash.bin"), before);
  EXPECT_TRUE(WaitWindows(1));
}

// The loader of this test's writer: the one program window that is Jaq_par.
pid_t LoaderPid(const QString& runtimeDir) {
  for (const QString& name : QDir(runtimeDir).entryList({"window-*.sock"}, QDir::System)) {
    const pid_t pid = name.section('-', 1, 1).toInt();
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (pid > 0 && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "Jaq_par") return pid;
  }
  return -1;
}

std::string ReceiverStatus() {
  Child child({JAQ_RECEIVER_PROGRAM, "status"}, true);
  child.Wait(kStartMs);
  return child.Output();
}

int LastIndexOf(const std::vector<std::string>& log, const std::string& line) {
  for (int i = static_cast<int>(log.size()) - 1; i >= 0; --i)
    if (log[i].find(line) != std::string::npos) return i;
  return -1;
}

// A loader killed between two blocks: the write it served must fail with the
// receiver's line, and a write started again must leave the whole image,
// never the blocks the killed one got through.
TEST_F(EndToEnd, LoaderKilledMidImageThenProgramAgainLeavesTheWholeImage) {
  // About a second a block, time to kill the loader between two.
  ASSERT_NO_FATAL_FAILURE(StartReceiver({"--parallel-rate", "65531"}));
  ASSERT_NO_FATAL_FAILURE(StoreWriterSettings());
  ASSERT_NO_FATAL_FAILURE(StartWriter());
  const QByteArray before = Memory("flash.bin");
  const QByteArray image = Image(524288);
  ASSERT_TRUE(Choose(kFlashPage, ImageFile(image)));
  ASSERT_EQ(Control({"power", "on"}), 0);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteMs);
  while (ReceiverStatus().find("state taking-blocks") == std::string::npos) {
    ASSERT_LT(Clock::now(), deadline) << "the receiver never took a block";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // poll interval
  }
  const pid_t loader = LoaderPid(RuntimeDir());
  ASSERT_GT(loader, 0);
  ASSERT_EQ(::kill(loader, SIGKILL), 0);

  // The first write ends: with the receiver's line, or else by the watchdog.
  std::vector<std::string> log;
  do {
    log = Log(kFlashPage);
    if (Holds(log, kEndLine) || Holds(log, kWatchdogLine)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // poll interval
  } while (Clock::now() < deadline);
  EXPECT_TRUE(Holds(log, "Failed to write FLASH: the download broke off after block")) << Joined(log);
  EXPECT_TRUE(Holds(log, kDelayHint)) << Joined(log);
  EXPECT_EQ(Memory("flash.bin"), before);
  const int firstEnd = std::max(LastIndexOf(log, kEndLine), LastIndexOf(log, kWatchdogLine));
  ASSERT_GE(firstEnd, 0) << Joined(log);

  ASSERT_TRUE(Program(kFlashPage));
  do {
    log = Log(kFlashPage);
    if (LastIndexOf(log, kEndLine) > firstEnd || LastIndexOf(log, kWatchdogLine) > firstEnd) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // poll interval
  } while (Clock::now() < deadline + std::chrono::milliseconds(kWriteMs));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), kEndLine) << Joined(log);
  const std::vector<std::string> second(log.begin() + firstEnd + 1, log.end());
  EXPECT_FALSE(Holds(second, kDelayHint)) << Joined(log);
  const QByteArray memory = Memory("flash.bin");
  EXPECT_TRUE(memory == image) << "the memory holds " << (memory == before ? "its old content"
                                 : memory.left(65531) == image.left(65531) ? "a fragment of the image"
                                                                           : "something else");
}

// The watchdog cases wait its 30 s each; they run side by side.
class EndToEndWatchdog : public EndToEnd {
 protected:
  // Starts a FLASH write of an image that the receiver must not keep, and
  // waits for the watchdog line; the writer must be ready again.
  void ExpectWatchdog(const std::function<void()>& afterChoice = [] {}) {
    const QByteArray before = Memory("flash.bin");
    const QString file = ImageFile(Image(524288));
    ASSERT_TRUE(Choose(kFlashPage, file));
    afterChoice();
    // The least it waited counts from before its cause, the most from after it.
    const auto beforeArming = Clock::now();
    ASSERT_EQ(Control({"power", "on"}), 0);
    ASSERT_TRUE(Holds(WaitLog(kFlashPage, "Memory Alocation"), "Memory Alocation"));
    const auto armed = Clock::now();
    const std::vector<std::string> log = WaitLog(kFlashPage, kWatchdogLine);
    const auto since = [&](Clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    EXPECT_GE(since(beforeArming), 25000) << "the watchdog expired early";
    EXPECT_LE(since(armed), testtime::Ms(60000)) << "the watchdog expired late";
    EXPECT_FALSE(Holds(log, kEndLine));
    EXPECT_EQ(Memory("flash.bin"), before);
    EXPECT_TRUE(WaitWindows(1)) << "the loader was not closed";
    EXPECT_EQ(WriterState(), 4);
  }
};

TEST_F(EndToEndWatchdog, PowerOffInTheMiddleOfAWrite) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_EQ(Control({"fault", "power-off-at-block", "3"}), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectWatchdog());
  EXPECT_TRUE(Holds(Log(kFlashPage), "Receiver turn off..."));
  // The block after the power-off found nobody on the port.
  EXPECT_TRUE(LoaderLog().contains("Communication Error!!")) << LoaderLog().toStdString();
}

TEST_F(EndToEndWatchdog, NoSignal) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_EQ(Control({"fault", "no-signal"}), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectWatchdog());
  EXPECT_FALSE(Holds(Log(kFlashPage), "Download started"));
}

TEST_F(EndToEndWatchdog, ImageMissingWhenTheLoaderOpensIt) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_NO_FATAL_FAILURE(ExpectWatchdog([this] { QFile::remove(ImageFile({})); }));
  EXPECT_FALSE(Holds(Log(kFlashPage), "Download started"));
  const QString loader = LoaderLog();
  EXPECT_TRUE(loader.contains("CRITICAL ERROR!! Cannot Open Input File")) << loader.toStdString();
  EXPECT_TRUE(loader.contains("Error!!! Download Started without opening file!!"))
      << loader.toStdString();
}

}  // namespace
}  // namespace e2e
