// Every write from end to end: the writer's window, the loader it starts and
// hands the path to through the real clipboard, and the simulated receiver.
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
