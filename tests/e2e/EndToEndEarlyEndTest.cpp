// Downloads the loader ends early, with the real programs: whatever ends a
// FLASH download after two whole blocks, the receiver keeps its old memory
// and the writer logs a failure, never the end of a good update. A download
// that ends whole is still programmed.
#include <functional>
#include <iostream>

#include "EndToEnd.h"

namespace e2e {
namespace {

constexpr int kBlockData = 65531;
constexpr int kFlashSize = 524288;
constexpr char kGoodEnd[] = "End of update C042,0";

class EndToEndEarlyEnd : public EndToEnd {
 protected:
  // A receiver that takes about one block a second and holds an older image.
  void StartPaced() {
    QDir().mkpath(QString::fromStdString(MemoryDir()));
    QFile f(QString::fromStdString(MemoryDir()) + "/flash.bin");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(Image(kFlashSize, 99));
    f.close();
    ASSERT_NO_FATAL_FAILURE(StartReceiver({"--parallel-rate", std::to_string(kBlockData)}));
    ASSERT_NO_FATAL_FAILURE(StoreWriterSettings());
    ASSERT_NO_FATAL_FAILURE(StartWriter());
  }
};

class EndToEndEarlyEnds;

struct EarlyEndCase {
  const char* name;
  // What ends the download; `image` is the path the loader reads.
  std::function<void(EndToEndEarlyEnds& test, const QString& image)> end;
  friend void PrintTo(const EarlyEndCase& c, std::ostream* os) { *os << c.name; }
};

class EndToEndEarlyEnds : public EndToEndEarlyEnd,
                          public ::testing::WithParamInterface<EarlyEndCase> {
 public:
  void Command(const std::string& command) { LoaderCommand(command); }
};

TEST_P(EndToEndEarlyEnds, ReceiverKeepsItsMemoryAndTheWriterLogsAFailure) {
  ASSERT_NO_FATAL_FAILURE(StartPaced());
  const QByteArray before = Memory("flash.bin");
  const QString image = ImageFile(Image(kFlashSize));
  ASSERT_TRUE(Choose(kFlashPage, image));
  ASSERT_EQ(Control({"power", "on"}), 0);
  ASSERT_TRUE(Holds(WaitLog(kFlashPage, "Download started .."), "Download started .."));
  GetParam().end(*this, image);

  const std::vector<std::string> log = WaitLog(kFlashPage, kEndLine);
  // What a user would look at: the writer's log and the receiver's memory.
  std::cout << "The writer's log:\n" << Joined(log) << "The loader's log:\n"
            << LoaderLog().toStdString() << "\n";
  EXPECT_FALSE(Holds(log, kGoodEnd)) << "a cut image was taken for a whole one";
  // The cut shows on the wire itself, ahead of any close of the port: a real
  // receiver on a cable sees no port go away.
  EXPECT_TRUE(Holds(log, "Failed to write FLASH: CRC error in block")) << Joined(log);
  EXPECT_TRUE(Holds(log, kDelayHint)) << Joined(log);
  EXPECT_EQ(Memory("flash.bin"), before) << "the receiver programmed a fragment";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EndToEndEarlyEnds,
    ::testing::Values(
        EarlyEndCase{"FineThreadThenAvviaThread",
                     [](EndToEndEarlyEnds& test, const QString&) {
                       test.Command("kill");
                       test.Command("start");
                     }},
        EarlyEndCase{"FileBoxEdited",
                     [](EndToEndEarlyEnds& test, const QString&) { test.Command("type x"); }},
        EarlyEndCase{"InputFileCutShortByAnotherProgram",
                     [](EndToEndEarlyEnds&, const QString& image) {
                       ASSERT_TRUE(QFile::resize(image, 3 * kBlockData));
                     }},
        EarlyEndCase{"LoaderWindowClosed",
                     [](EndToEndEarlyEnds& test, const QString&) { test.Command("close"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// An image that ends on a full block is whole: nothing follows its last block.
TEST_F(EndToEndEarlyEnd, ImageOfTwoFullBlocksIsProgrammedAndLoggedAsASuccess) {
  ASSERT_NO_FATAL_FAILURE(StartPaced());
  const QByteArray image = Image(2 * kBlockData);
  ASSERT_TRUE(Choose(kFlashPage, ImageFile(image)));
  ASSERT_EQ(Control({"power", "on"}), 0);
  const std::vector<std::string> log = WaitLog(kFlashPage, kEndLine);
  EXPECT_TRUE(Holds(log, kGoodEnd)) << Joined(log);
  EXPECT_FALSE(Holds(log, "Failed to write")) << Joined(log);
  EXPECT_FALSE(Holds(log, kDelayHint)) << Joined(log);
  EXPECT_EQ(Memory("flash.bin"), image + QByteArray(kFlashSize - image.size(), '\xFF'));
}

}  // namespace
}  // namespace e2e
