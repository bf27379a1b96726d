// The block download through a capturing driver, and the window it runs in.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "LoaderFixture.h"

using namespace par1284;

namespace {

// The data bytes in one full block; with the 4 CRC bytes a block is 65535 bytes.
constexpr std::uint32_t kFull = 65531;

// Deterministic bytes from a linear congruential step, keeping bits 16 to 23 of the state. The
// same size always gives the same content, so a test can rebuild the expected blocks or write the
// file again.
std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> v(size);
  std::uint32_t x = 0x12345678;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

// The blocks the receiver must get for `content`: data, then its CRC-32 most
// significant byte first (zlib as the reference).
std::vector<std::vector<std::byte>> ExpectedBlocks(const std::vector<std::uint8_t>& content) {
  std::vector<std::vector<std::byte>> blocks;
  std::size_t offset = 0;
  // A do-while runs at least once, so empty content still yields one block holding only the CRC of
  // no bytes. For example, 65532 bytes give a full block of 65531, then a block of 1 data byte
  // plus its CRC.
  do {
    const std::size_t n = std::min<std::size_t>(kFull, content.size() - offset);
    std::vector<std::byte> block(n + 4);
    std::copy_n(reinterpret_cast<const std::byte*>(content.data()) + offset, n, block.begin());
    const auto crc = static_cast<std::uint32_t>(crc32(0, content.data() + offset, n));
    block[n] = std::byte(crc >> 24);
    block[n + 1] = std::byte(crc >> 16);
    block[n + 2] = std::byte(crc >> 8);
    block[n + 3] = std::byte(crc);
    blocks.push_back(std::move(block));
    offset += n;
  } while (offset < content.size());
  return blocks;
}

class DownloadTest : public ::testing::Test {
 protected:
  // Every port from 0 to 3 gets a backend driven by the same script, so whichever port the form
  // opens, its requests land in one record.
  void SetUp() override {
    // The driver and its LPT ports, which a cut that cannot be marked takes anew.
    for (unsigned port = 0; port <= 3; ++port) InstallBackend(port, script);
    ASSERT_EQ(form.Driver->OpenDriver(), 1);
    // Records each value the bar changes to. A setValue to the current value emits nothing, so
    // only real moves are recorded.
    QObject::connect(form.ProgressBar, &QProgressBar::valueChanged,
                     [this](int v) { positions.push_back(v); });
  }
  void TearDown() override { RemoveAllBackends(); }

  std::string PathOf(const char* name) { return dir.filePath(name).toStdString(); }

  void OpenInput(const std::vector<std::uint8_t>& content) {
    path = PathOf("image.bin");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    OpenPath();
  }
  // Opens the file at path for reading, with share mode 0. OpenInput writes the file first; the
  // size-limit test resizes it and calls this directly.
  void OpenPath() {
    form.FileHandle = win::CreateFileA(QString::fromStdString(path), win::GENERIC_READ, 0,
                                       win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(form.FileHandle, win::INVALID_HANDLE_VALUE);
  }

  QStringList Log() const { return form.Memo1->toPlainText().split('\n'); }
  std::vector<RecordedRequest> Writes() const { return script->Requests(Code::WriteBlock); }
  // Every mode change must go through the overlapped path; the returned list keeps the order the
  // modes were set.
  std::vector<int> Modes() const {
    std::vector<int> modes;
    for (const auto& r : script->Requests(Code::SetMode)) {
      EXPECT_TRUE(r.overlapped);
      modes.push_back(r.mode);
    }
    return modes;
  }

  // Declared before form, so it is constructed before the window and destroyed after it.
  TempUserDirs userDirs;
  // A shared_ptr to the base type, so DownloadMeddled can point it at its own driver before SetUp
  // installs the backends.
  std::shared_ptr<ScriptedDriver> script = std::make_shared<ScriptedDriver>();
  TMainForm form;
  QTemporaryDir dir;
  std::string path;
  std::vector<int> positions;
};

// Expected block count, data bytes in the last block, bar maximum in whole KiB of the file, and
// the sum of each block's whole KiB.
struct SizeCase {
  std::size_t size;
  std::size_t blocks;
  std::size_t lastData;
  int maximum;
  int finalPosition;
};

class DownloadSizes : public DownloadTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DownloadSizes, SendsFramedBlocksWithProgressInKiB) {
  const SizeCase c = GetParam();
  const auto content = Pattern(c.size);
  OpenInput(content);
  form.DownloadFile();

  const auto writes = Writes();
  const auto expected = ExpectedBlocks(content);
  ASSERT_EQ(writes.size(), c.blocks);
  ASSERT_EQ(expected.size(), c.blocks);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(writes[i].overlapped);
    EXPECT_EQ(writes[i].buffer, reinterpret_cast<const std::byte*>(form.FileBuffer.get()));
    EXPECT_EQ(writes[i].bytes, expected[i]);
  }
  EXPECT_EQ(writes.back().length, c.lastData + 4);

  // Progress: the range in KiB, the position after each block, then 0.
  EXPECT_EQ(form.ProgressBar->minimum(), 0);
  EXPECT_EQ(form.ProgressBar->maximum(), c.maximum);
  std::vector<int> steps;
  int position = 0;
  for (const auto& w : writes) {
    // Each block adds only its whole KiB of data. A full block adds 65531 / 1024 = 63, so 524288
    // bytes reach 8 * 63 = 504 (the last 40 bytes add 0), while the maximum is 524288 / 1024 =
    // 512.
    position += static_cast<int>((w.length - 4) / 1024);
    // A step is kept only when the position moves, and a leading 0 is never kept, since the bar
    // starts at 0 and emits nothing for it.
    if (steps.empty() ? position != 0 : steps.back() != position) steps.push_back(position);
  }
  EXPECT_EQ(position, c.finalPosition);
  // The closing reset to 0 shows up only if the bar moved at all. For files under 1 KiB nothing is
  // expected.
  if (!steps.empty()) steps.push_back(0);
  EXPECT_EQ(positions, steps);
  EXPECT_EQ(form.ProgressBar->value(), 0);

  EXPECT_EQ(form.Edit1->text(), QString::number(c.blocks));
  EXPECT_EQ(Log(), QStringList{"Waiting for IRD signal"});
  EXPECT_EQ(Modes(), (std::vector<int>{0, 2}));
}

// Traced: 65532 bytes give 2 blocks with 1 byte last, maximum 65532 / 1024 = 63 and position 63 +
// 0. Twice 65531 gives maximum 127 but position 63 + 63 = 126.
INSTANTIATE_TEST_SUITE_P(FileSizes, DownloadSizes,
                         // Under 1 KiB the bar shows empty, not Qt's busy bar of an empty range.
                         ::testing::Values(SizeCase{0, 1, 0, 1, 0}, SizeCase{1023, 1, 1023, 1, 0},
                                           SizeCase{4096, 1, 4096, 4, 4},
                                           SizeCase{65531, 1, 65531, 63, 63},
                                           SizeCase{65532, 2, 1, 63, 63},
                                           SizeCase{2 * 65531, 2, 65531, 127, 126},
                                           SizeCase{524288, 9, 40, 512, 504}));

TEST_F(DownloadTest, EmptyFileIsOneBlockOfFourZeroBytes) {
  OpenInput({});
  form.DownloadFile();
  ASSERT_EQ(Writes().size(), 1u);
  // The CRC-32 of no bytes is 0, so the block is four zero bytes.
  EXPECT_EQ(Writes()[0].bytes, std::vector<std::byte>(4, std::byte{0}));
}

// A driver that does something to the input file, or fails one write, once
// block `after` went out.
struct MeddlingDriver : ScriptedDriver {
  // Runs after each write that reaches the base driver, with the write count including that write.
  std::function<void(int block)> afterWrite;
  // The number of the write, counted from 1, that is recorded and then fails with an I/O status; 0
  // never matches.
  int failOnce = 0;
  // Writes from this number on never finish by themselves; 0 turns this off.
  int hangFrom = 0;
  std::atomic<int> writes{0};
  std::atomic<bool> hungCancelled{false};
  // Only WriteBlock requests increment writes, because each increment sits after the code check in
  // a short-circuiting condition.
  Reply Execute(const Request& r, std::stop_token stop) override {
    if (r.code == Code::WriteBlock && hangFrom > 0 && writes + 1 >= hangFrom) {
      ++writes;
      ScriptedDriver::Execute(r, stop);
      // The predicate is always false, so the wait ends only when the stop token is requested. The
      // reply then reports the operation as aborted and sets hungCancelled.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      hungCancelled = true;
      return Reply{ERROR_OPERATION_ABORTED};
    }
    if (r.code == Code::WriteBlock && ++writes == failOnce) {
      ScriptedDriver::Execute(r, stop);  // recorded: its bytes may be on the wire
      return Reply{0, kStatusIoError};
    }
    const Reply reply = ScriptedDriver::Execute(r, stop);
    if (r.code == Code::WriteBlock && afterWrite) afterWrite(writes.load());
    return reply;
  }
};

struct EarlyEndCase {
  const char* name;
  const char* line;
  // Sets the driver up to end the download of a 9-block image after block 2.
  std::function<void(MeddlingDriver& driver, const std::string& path)> arrange;
  friend void PrintTo(const EarlyEndCase& c, std::ostream* os) { *os << c.name; }
};

class DownloadMeddled : public DownloadTest {
 protected:
  void SetUp() override {
    // Must precede the base SetUp, which installs the backends with whatever script holds at that
    // moment.
    script = meddling;
    DownloadTest::SetUp();
  }
  std::shared_ptr<MeddlingDriver> meddling = std::make_shared<MeddlingDriver>();
};

class DownloadEarlyEnd : public DownloadMeddled, public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(DownloadEarlyEnd, MarksTheCutBeforeTheModeResetAndLogsTheFailure) {
  const EarlyEndCase& c = GetParam();
  form.Memo1->setPlainText("Memo1");
  OpenInput(Pattern(524288));
  c.arrange(*meddling, path);
  form.DownloadFile();

  // Two blocks of the image, then the cut's block and only then the modes.
  const auto requests = script->Requests();
  // Keeps the positions of the writes within all requests, so adjacency can be checked.
  std::vector<std::size_t> writes;
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (requests[i].code == Code::WriteBlock) writes.push_back(i);
  ASSERT_EQ(writes.size(), 3u);
  // The second block left unchanged proves the meddling took effect only after it.
  EXPECT_EQ(requests[writes[1]].bytes, ExpectedBlocks(Pattern(524288))[1]);
  // The third write must come right after the second, with no other request between, and it must
  // be the cut marker, not image data.
  ASSERT_EQ(writes[2], writes[1] + 1) << "the port did something before the cut was marked";
  EXPECT_TRUE(IsCutMarker(requests[writes[2]]));
  EXPECT_EQ(Modes(), (std::vector<int>{0, 2}));
  // Memo1 is set above; the download adds its start line and the case's failure line, and nothing
  // else.
  EXPECT_EQ(Log(), (QStringList{"Memo1", "Starting Download!", c.line}));
  EXPECT_EQ(form.ProgressBar->value(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DownloadEarlyEnd,
    ::testing::Values(
        EarlyEndCase{"FailedWrite", "Communication Error!!",
                     [](MeddlingDriver& d, const std::string&) { d.failOnce = 2; }},
        EarlyEndCase{"FileCutShort", "Error!!! Input file changed during download!!",
                     [](MeddlingDriver& d, const std::string& path) {
                       d.afterWrite = [path](int block) {
                         // Shrinks the 9-block file to exactly 3 blocks once block 2 is out.
                         if (block == 2) std::filesystem::resize_file(path, 3 * kFull);
                       };
                     }},
        EarlyEndCase{"FileRewrittenInPlace", "Error!!! Input file changed during download!!",
                     [](MeddlingDriver& d, const std::string& path) {
                       // Same size, other bytes: only its last write tells.
                       d.afterWrite = [path](int block) {
                         if (block != 2) return;
                         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                         // Offset 4 * kFull is the start of the fifth block; the file size stays
                         // 524288.
                         f.seekp(4 * kFull);
                         f.write("other", 5);
                       };
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, FailedWriteStopsTheDownloadAndKeepsTheLog) {
  // 1 and 9 are the first and last blocks of the 524288-byte image.
  for (const int failing : {1, 9}) {
    SCOPED_TRACE(failing);
    script->ClearRecord();
    positions.clear();
    form.Memo1->setPlainText("Memo1");
    script->FailWritesFrom(failing);
    OpenInput(Pattern(524288));
    form.DownloadFile();
    // The failed block and the cut's block, which fails too.
    EXPECT_EQ(Writes().size(), static_cast<std::size_t>(failing) + 1);
    EXPECT_TRUE(IsCutMarker(Writes().back()));
    EXPECT_EQ(Log(), (QStringList{"Memo1", "Starting Download!", "Communication Error!!"}));
    EXPECT_EQ(form.ProgressBar->value(), 0);
    EXPECT_EQ(Modes(), (std::vector<int>{0, 2}));
    // Closed and reset to invalid so the next round's OpenInput starts from a closed handle.
    win::CloseHandle(form.FileHandle);
    form.FileHandle = win::INVALID_HANDLE_VALUE;
  }
}

TEST_F(DownloadTest, CutThatCannotBeMarkedClosesTheLptPortAndTakesItAgain) {
  // The cut marker is write 3, which fails too, so the port must be released, closed, opened and
  // taken again. The reopened port must be the one configured here, 2.
  form.LptPort = 2;
  form.Memo1->setPlainText("Memo1");
  script->FailWritesFrom(3);
  OpenInput(Pattern(524288));
  form.DownloadFile();
  const auto requests = script->Requests();
  ASSERT_NE(std::find_if(requests.begin(), requests.end(), IsCutMarker), requests.end());
  const std::vector<Code> after = CodesAfterTheCutMarker(requests);
  // The receiver sees the port go away before any mode change.
  EXPECT_EQ(after, (std::vector<Code>{Code::ReleasePort, Code::CloseLptPort, Code::OpenLptPort,
                                      Code::AcquirePort, Code::SetMode, Code::SetMode}));
  EXPECT_EQ(script->Requests(Code::OpenLptPort).back().port, 2);
  EXPECT_EQ(Log(), (QStringList{"Memo1", "Starting Download!", "Communication Error!!"}));
}

TEST_F(DownloadMeddled, CutMarkerThatHangsIsCancelledAndThePortClosed) {
  meddling->failOnce = 2;
  // Write 2 fails and write 3 is the cut marker, which hangs until the download cancels it.
  meddling->hangFrom = 3;  // the cut's block never ends by itself
  OpenInput(Pattern(524288));
  // Runs on another thread so a hang shows as a timeout here instead of blocking the test.
  auto download = std::async(std::launch::async, [&] { form.DownloadFile(); });
  ASSERT_EQ(download.wait_for(testtime::Limit(std::chrono::seconds(10))), std::future_status::ready)
      << "the cut's block held the download";
  EXPECT_TRUE(meddling->hungCancelled);
  const auto requests = script->Requests();
  ASSERT_NE(std::find_if(requests.begin(), requests.end(), IsCutMarker), requests.end());
  const std::vector<Code> after = CodesAfterTheCutMarker(requests);
  EXPECT_EQ(after, (std::vector<Code>{Code::ReleasePort, Code::CloseLptPort, Code::OpenLptPort,
                                      Code::AcquirePort, Code::SetMode, Code::SetMode}));
}

TEST_F(DownloadTest, WithoutAFileSendsNothingButResetsModesAndProgress) {
  // FileHandle is still invalid from construction, so no file is open.
  form.Memo1->setPlainText("Memo1");
  form.ProgressBar->setValue(7);
  form.DownloadFile();
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(Log(), (QStringList{"Memo1", "Error!!! Download Started without opening file!!"}));
  EXPECT_EQ(Modes(), (std::vector<int>{0, 2}));
  EXPECT_EQ(form.ProgressBar->value(), 0);
}

TEST_F(DownloadTest, ModeResetFollowsTheModeOrderAndSurvivesARefusedStart) {
  // Swaps the default order of 0 then 2, so the check shows the reset follows these fields.
  form.FirstMode = 2;
  form.FinalMode = 0;
  script->FailStart(Code::SetMode, ERROR_GEN_FAILURE);
  OpenInput(Pattern(100));
  form.DownloadFile();
  EXPECT_EQ(Modes(), (std::vector<int>{2, 0}));
  EXPECT_EQ(Log(), QStringList{"Waiting for IRD signal"});
}

TEST_F(DownloadTest, SecondDownloadSendsTheSameBlocksFromTheStart) {
  // 200000 bytes are 3 full blocks plus 3407 bytes, so 4 blocks each time, all from offset 0.
  OpenInput(Pattern(200000));
  form.DownloadFile();
  const auto first = Writes();
  script->ClearRecord();
  form.DownloadFile();
  const auto second = Writes();
  ASSERT_EQ(first.size(), 4u);
  ASSERT_EQ(second.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(second[i].bytes, first[i].bytes) << i;
  EXPECT_EQ(form.Edit1->text(), "4");
}

TEST_F(DownloadTest, SizeLimitIsJustBelow64MiB) {
  script->RecordData(false);
  path = PathOf("big.bin");
  std::ofstream(path, std::ios::binary).close();

  // Exactly 64 MiB is refused before any write, while the modes are still reset.
  std::filesystem::resize_file(path, 64ull * 1024 * 1024);
  OpenPath();
  form.DownloadFile();
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(Log().back(), "Error!!! Input file too large (64 MiB or more)!!");
  EXPECT_EQ(Modes(), (std::vector<int>{0, 2}));
  win::CloseHandle(form.FileHandle);

  // Larger than 4 GiB: the low word alone (16 bytes) must not pass.
  std::filesystem::resize_file(path, (1ull << 32) + 16);
  OpenPath();
  form.DownloadFile();
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(Log().back(), "Error!!! Input file too large (64 MiB or more)!!");
  win::CloseHandle(form.FileHandle);

  // One byte under the limit: 1024 full blocks hold 67103744 bytes, leaving 5119 for a 1025th. The
  // maximum is 67108863 / 1024 = 65535.
  std::filesystem::resize_file(path, 64ull * 1024 * 1024 - 1);
  OpenPath();
  form.DownloadFile();
  EXPECT_EQ(form.ProgressBar->maximum(), 65535);
  EXPECT_EQ(Writes().size(), 1025u);
  EXPECT_EQ(Log(), QStringList{"Waiting for IRD signal"});
}

TEST_F(DownloadTest, OnTheUiThreadPendingEventsRunBetweenBlocks) {
  OpenInput(Pattern(3 * kFull));
  std::size_t writesWhenHandled = 0;
  // The zero-delay timer can fire only if the download pumps events; catching it after one write
  // shows that it does so between blocks.
  QTimer::singleShot(0, [&] { writesWhenHandled = Writes().size(); });
  form.DownloadFile();
  EXPECT_EQ(writesWhenHandled, 1u) << "the window is not kept responsive during the transfer";
  EXPECT_EQ(Writes().size(), 3u);
}

TEST_F(DownloadTest, RunsOffTheUiThreadWithQueuedWindowUpdates) {
  const auto content = Pattern(300000);
  OpenInput(content);
  // The UI thread handles nothing meanwhile: the download must not wait for it.
  auto listener = std::async(std::launch::async, [&] { form.DownloadFile(); });
  const bool finished =
      listener.wait_for(testtime::Limit(std::chrono::seconds(10))) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the download waited for the UI thread";
  // Pumps events until the download thread ends, even if it missed the time limit, so the future
  // never blocks.
  while (listener.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // Memo1 still holds its construction text, since the window was not shown and no queued update
  // has run yet.
  EXPECT_EQ(Log(), QStringList{"Memo1"}) << "updates arrive only through the UI thread's queue";
  QCoreApplication::processEvents();
  EXPECT_EQ(Log(), QStringList{"Waiting for IRD signal"});
  EXPECT_EQ(form.ProgressBar->maximum(), 292);
  EXPECT_EQ(form.ProgressBar->value(), 0);
  // 300000 bytes: 4 full blocks at 63 KiB each, then 37876 bytes giving 36, so 288 against a
  // maximum of 300000 / 1024 = 292.
  EXPECT_EQ(positions, (std::vector<int>{63, 126, 189, 252, 288, 0}));
  EXPECT_EQ(form.Edit1->text(), "5");
  EXPECT_EQ(Writes().size(), 5u);
}

TEST_F(DownloadTest, DownloadButtonDoesNothingWithoutAFile) {
  form.Memo1->setPlainText("Memo1");
  // Unlike a direct DownloadFile call, the button with no file issues no request at all, not even
  // the mode reset.
  form.DownloadButton->click();
  EXPECT_TRUE(script->Requests().empty());
  EXPECT_EQ(Log(), QStringList{"Memo1"});

  OpenInput(Pattern(10));
  form.DownloadButton->click();
  EXPECT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Log(), QStringList{"Waiting for IRD signal"});
}

// ---- the window as stored ---------------------------------------------------

TEST(LoaderWindow, ControlsStandAsStored) {
  TempUserDirs userDirs;
  // No saved port: the show opens nothing.
  LoaderSettings().WriteString("Config", "Lpt Port", "0");
  TMainForm form;
  EXPECT_EQ(form.Memo1->toPlainText(), "Memo1");
  EXPECT_EQ(MainForm, &form);
  EXPECT_EQ(form.windowTitle(), "Comunicazione parallela");
  EXPECT_EQ(form.CaptionPrefix, "Comunicazione parallela ");
  EXPECT_EQ(form.FirstMode, 0);
  EXPECT_EQ(form.FinalMode, 2);
  EXPECT_EQ(form.FileHandle, win::INVALID_HANDLE_VALUE);
  ASSERT_NE(form.FileBuffer, nullptr);
  EXPECT_EQ(form.Driver->hDevice.load(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(form.font().family(), "Tahoma");
  EXPECT_EQ(form.font().pixelSize(), 11);
  form.show();

  struct Stored {
    const char* name;
    QRect place;
    bool visible;
    bool enabled;
    const char* text;
  } table[] = {
      {"Label1", {192, 224, 103, 44}, true, true, "Avanzamento Download"},
      {"Memo1", {8, 32, 369, 177}, true, true, ""},  // cleared at the show
      {"KillButton", {305, 224, 73, 25}, false, false, "Fine Thread"},
      {"StatusLine", {0, 289, 453, 23}, false, true, ""},
      {"StatusButton", {376, 240, 75, 25}, false, true, "Status"},
      {"StartButton", {305, 224, 73, 25}, false, true, "Avvia Thread"},
      {"OpenButton", {376, 240, 75, 25}, false, true, "Apri porta"},
      {"SendButton", {376, 240, 75, 25}, false, true, "Invia"},
      {"GroupBox1", {16, 216, 161, 57}, false, true, "Modalità"},
      {"BitBtn1", {8, 24, 65, 25}, false, true, "Compatta"},
      {"BitBtn2", {80, 24, 65, 25}, false, true, "ECP"},
      {"ProgressBar", {192, 256, 186, 16}, true, true, ""},
      {"DownloadButton", {376, 240, 75, 25}, false, true, "Download"},
      {"Edit1", {272, 224, 25, 21}, false, true, ""},
      {"ComboBoxFName", {8, 8, 369, 21}, true, true, ""},
      {"LptGroup", {8, 216, 175, 55}, true, true, "Parallela"},
      {"Panel", {8, 32, 369, 177}, true, true, ""},
      {"Label", {8, 24, 353, 113}, true, true,
       "This software is part of Jaq Writer packages. It cannot work alone. Take a look to Jaq "
       "Writer help for having more information..."},
  };
  // The controls stack in the order the window lists them, the last on top.
  QStringList listed, stacked;
  // form.children() lists direct children only, so the two mode buttons and the notice label must
  // not be direct children of the window.
  for (const Stored& s : table)
    if (std::string_view(s.name) != "BitBtn1" && std::string_view(s.name) != "BitBtn2" &&
        std::string_view(s.name) != "Label")
      listed << s.name;
  // Widget children in creation order, which is also their stacking order.
  for (QObject* child : form.children())
    if (child->isWidgetType()) stacked << child->objectName();
  EXPECT_EQ(stacked, listed);

  for (const Stored& s : table) {
    SCOPED_TRACE(s.name);
    auto* w = form.findChild<QWidget*>(s.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), s.place);
    EXPECT_EQ(w->isVisible(), s.visible);
    EXPECT_EQ(w->isEnabled(), s.enabled);
    QString text;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
    if (auto* m = qobject_cast<QPlainTextEdit*>(w)) text = m->toPlainText();
    if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
    if (auto* c = qobject_cast<QComboBox*>(w)) text = c->currentText();
    EXPECT_EQ(text, QString::fromUtf8(s.text));
  }
  EXPECT_TRUE(form.Memo1->isReadOnly());
  EXPECT_TRUE(form.Edit1->isReadOnly());
  EXPECT_TRUE(form.ComboBoxFName->isEditable());
  EXPECT_EQ(form.ComboBoxFName->count(), 0);
  EXPECT_EQ(form.ProgressBar->minimum(), 0);
  EXPECT_EQ(form.ProgressBar->maximum(), 15);
  EXPECT_TRUE(form.Timer1->isActive());
  EXPECT_EQ(form.Timer1->interval(), 1000);
  for (const char* item : {"Lpt1", "Lpt2", "Lpt3"}) {
    auto* radio = form.findChild<QAbstractButton*>(item);
    ASSERT_NE(radio, nullptr);
    EXPECT_FALSE(radio->isChecked());
  }
  // The notice lies over the log, so the log is not seen.
  EXPECT_EQ(form.childAt(form.Memo1->geometry().center())->objectName(), "Label");
  // A minimum size equal to the maximum keeps the window at a fixed size.
  EXPECT_EQ(form.minimumSize(), form.maximumSize());
  EXPECT_EQ(form.findChild<QLabel*>("Label")->font().pointSize(), 14);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
}

TEST(LoaderWindow, LogAndFileBoxAreSilverOnBlack) {
  TempUserDirs userDirs;
  TMainForm form;
  form.show();
  const QColor black(Qt::black), silver(192, 192, 192);
  // Both the log and the file box must use a black base with silver text.
  for (QWidget* w : {static_cast<QWidget*>(form.Memo1), static_cast<QWidget*>(form.ComboBoxFName)}) {
    SCOPED_TRACE(w->objectName().toStdString());
    EXPECT_EQ(w->palette().color(QPalette::Base), black);
    EXPECT_EQ(w->palette().color(QPalette::Text), silver);
  }
}

TEST(LoaderWindow, TabKeyFollowsTheStoredTabOrder) {
  TempUserDirs userDirs;
  TMainForm form;
  const QStringList stored = {"StatusButton", "Memo1",         "StartButton", "OpenButton",
                              "KillButton",   "SendButton",    "BitBtn1",     "BitBtn2",
                              "DownloadButton", "Edit1",       "ComboBoxFName", "Lpt1",
                              "Lpt2",         "Lpt3"};
  QStringList chain;
  QWidget* w = form.StatusButton;
  // Walks the focus chain from StatusButton and keeps only the stored names. It stops when the
  // chain returns to its start or once it holds more names than stored, so a chain that never
  // returns still ends.
  do {
    if (stored.contains(w->objectName())) chain << w->objectName();
    w = w->nextInFocusChain();
  } while (w != form.StatusButton && chain.size() <= stored.size());
  EXPECT_EQ(chain, stored);
}

TEST(LoaderWindow, StatusLineHasItsTwoPanels) {
  TempUserDirs userDirs;
  TMainForm form;
  auto* first = form.StatusLine->findChild<QLabel*>("StatusPanel0");
  auto* second = form.StatusLine->findChild<QLabel*>("StatusPanel1");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The first panel is 51 pixels wide and raised; the second is 180 wide and lies to its right.
  EXPECT_EQ(first->width(), 51);
  EXPECT_EQ(first->frameShadow(), QFrame::Raised);
  EXPECT_EQ(second->width(), 180);
  EXPECT_LT(first->x(), second->x());
}

}  // namespace

TEST(LoaderWindow, NoticeIsSeenOverTheLog) {
  TempUserDirs userDirs;
  LoaderSettings().WriteString("Config", "Lpt Port", "0");
  TMainForm form;
  form.show();
  // Text in the black log would darken the sampled spot, so a light pixel there shows the notice
  // on top.
  form.Memo1->setPlainText(QString(40, 'X'));
  QCoreApplication::processEvents();
  const QImage shot = form.grab().toImage();
  // Where the log lies, the notice box's light face shows, not the log's black.
  const QRect log = form.Memo1->geometry();
  // A point 20 pixels inside the log's bottom-left corner, away from the log's first line of text.
  const QPoint blank(log.left() + 20, log.bottom() - 20);
  EXPECT_GT(shot.pixelColor(blank).lightness(), 200) << shot.pixelColor(blank).name().toStdString();
  // And the notice's text is drawn on it.
  auto* notice = form.findChild<QLabel*>("Label");
  ASSERT_NE(notice, nullptr);
  const QRect text(notice->mapTo(&form, QPoint(0, 0)), notice->size());
  int dark = 0;
  // Counts dark pixels within the notice's rectangle, in window coordinates. More than 500 means
  // its text was drawn.
  for (int y = text.top(); y <= text.bottom(); ++y)
    for (int x = text.left(); x <= text.right(); ++x)
      if (shot.pixelColor(x, y).lightness() < 100) ++dark;
  EXPECT_GT(dark, 500) << "the notice cannot be read";
}
