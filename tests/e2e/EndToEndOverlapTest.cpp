// Writes that end badly, with the real programs: a writer killed in the
// middle of a download, a receiver that never answers its update command.
#include <chrono>

#include "EndToEnd.h"
#include "ProcessIdentity.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

TEST_F(EndToEnd, WriterKilledMidWriteTakesItsLoaderAlongAndTheNextWriterWritesItsOwnImage) {
  // Slow enough that the download is still running when the writer dies.
  ASSERT_NO_FATAL_FAILURE(StartReceiver({"--parallel-rate", "100000"}));
  ASSERT_NO_FATAL_FAILURE(StoreWriterSettings());
  ASSERT_NO_FATAL_FAILURE(StartWriter());
  const QByteArray first = Image(524288);
  QByteArray second = first;
  for (char& byte : second) byte = char(~byte);
  ASSERT_TRUE(Choose(kFlashPage, ImageFile(first, "first.dat")));
  ASSERT_EQ(Control({"power", "on"}), 0);
  ASSERT_TRUE(Holds(WaitLog(kFlashPage, "Download started"), "Download started"));

  const pid_t writer = WriterProcess();
  std::optional<win::ProcessIdentity> loader;
  for (pid_t pid : WindowProcesses())
    if (pid != writer) loader = win::IdentifyProcess(pid);
  ASSERT_TRUE(loader) << "no loader runs";
  ASSERT_NO_FATAL_FAILURE(KillWriter(writer));
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
  while (win::IsRunning(*loader) && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(win::IsRunning(*loader)) << "the loader outlived its writer";

  // The user switches the receiver off and on and writes again, with a new
  // writer and a new image.
  ASSERT_EQ(Control({"power", "off"}), 0);
  ASSERT_NO_FATAL_FAILURE(StartWriter());
  ASSERT_TRUE(Choose(kFlashPage, ImageFile(second, "second.dat")));
  ASSERT_EQ(Control({"power", "on"}), 0);
  const std::vector<std::string> log = WaitLog(kFlashPage, kEndLine);
  EXPECT_FALSE(Holds(log, kDelayHint)) << Joined(log);
  EXPECT_EQ(Memory("flash.bin"), second) << "the receiver does not hold the second image";
  if (win::IsRunning(*loader)) ::kill(loader->pid, SIGKILL);
}

TEST_F(EndToEnd, SilentReceiverEndsTheWriteLikeADownloadThatDidNotBegin) {
  // The writer's limit is 30 s; its test build waits 3 s.
  constexpr int kSilenceMs = 3000;
  setenv("JAQ_TEST_SILENCE_MS", std::to_string(kSilenceMs).c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(StartAll());
  unsetenv("JAQ_TEST_SILENCE_MS");
  ASSERT_EQ(Control({"fault", "silent"}), 0);
  const QByteArray before = Memory("flash.bin");
  ASSERT_TRUE(Choose(kFlashPage, ImageFile(Image(524288))));
  const auto poweredOn = Clock::now();  // before the update command
  ASSERT_EQ(Control({"power", "on"}), 0);
  const std::vector<std::string> log = WaitLog(kFlashPage, kWatchdogLine);
  EXPECT_GE(Clock::now() - poweredOn, std::chrono::milliseconds(kSilenceMs));
  EXPECT_TRUE(Holds(log, "Sending flash updating string...")) << Joined(log);
  EXPECT_FALSE(Holds(log, kEndLine));
  EXPECT_TRUE(WaitWindows(1)) << "the loader was not closed";
  EXPECT_EQ(WriterState(), 4) << "the writer is not ready again";
  EXPECT_EQ(Memory("flash.bin"), before);
}

}  // namespace
}  // namespace e2e
