// How the shipped writer ends a write and ends itself, with the real
// programs: a loader that stops answering in the middle of a download, and a
// writer closed while its loader runs.
#include <QFile>
#include <chrono>
#include <optional>

#include "EndToEnd.h"
#include "ProcessIdentity.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Sets a variable for the children started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class WriterEnd : public EndToEnd {
 protected:
  // The loader the writer started, once its download runs.
  std::optional<win::ProcessIdentity> LoaderInTheMiddleOfADownload() {
    return LoaderWaiting("Download started");
  }
  // The loader the writer started, once the receiver said `text`.
  std::optional<win::ProcessIdentity> LoaderWaiting(const std::string& text) {
    EXPECT_TRUE(Choose(kFlashPage, ImageFile(Image(524288))));
    EXPECT_EQ(Control({"power", "on"}), 0);
    EXPECT_TRUE(Holds(WaitLog(kFlashPage, text), text));
    const pid_t writer = WriterProcess();
    for (pid_t pid : WindowProcesses())
      if (pid != writer) return win::IdentifyProcess(pid);
    return std::nullopt;
  }
  bool Ends(const win::ProcessIdentity& process, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (win::IsRunning(process) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return !win::IsRunning(process);
  }
  void TearDown() override {
    if (stopped_ && win::IsRunning(*stopped_)) ::kill(stopped_->pid, SIGKILL);
    EndToEnd::TearDown();
  }
  std::optional<win::ProcessIdentity> stopped_;
};

TEST_F(WriterEnd, LoaderStoppedMidDownloadIsEndedAndTheWatchdogMakesTheWriterReady) {
  // 30 s and 10 s as shipped; the test build waits less.
  const int watchdogMs = testtime::Ms(5000);
  const int answerMs = testtime::Ms(2000);
  ASSERT_NO_FATAL_FAILURE(StartReceiver({"--parallel-rate", "100000"}));
  ASSERT_NO_FATAL_FAILURE(StoreWriterSettings());
  {
    ScopedEnv watchdog("JAQ_TEST_WATCHDOG_MS", std::to_string(watchdogMs));
    ScopedEnv answer("JAQ_TEST_ANSWER_MS", std::to_string(answerMs));
    ASSERT_NO_FATAL_FAILURE(StartWriter());
  }
  stopped_ = LoaderInTheMiddleOfADownload();
  ASSERT_TRUE(stopped_) << "no loader runs";
  ASSERT_EQ(::kill(stopped_->pid, SIGSTOP), 0);
  const auto stoppedAt = Clock::now();
  const std::vector<std::string> log =
      WaitLog(kFlashPage, kWatchdogLine, watchdogMs + answerMs + testtime::Ms(10000));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stoppedAt);
  EXPECT_LE(took.count(), watchdogMs + answerMs + testtime::Ms(5000)) << Joined(log);
  EXPECT_FALSE(Holds(log, kEndLine)) << Joined(log);
  EXPECT_EQ(WriterState(), 4) << "the writer is not ready again";
  EXPECT_TRUE(Ends(*stopped_, kStartMs)) << "the stopped loader was not ended";
}

TEST_F(WriterEnd, WriterClosedWhileItsLoaderRunsLeavesEveryValueInTheStoreFileAlone) {
  ASSERT_NO_FATAL_FAILURE(StartReceiver({"--parallel-rate", "100000"}));
  ASSERT_NO_FATAL_FAILURE(StoreWriterSettings());
  {
    // Slow disk syncs in both programs: the loader's end then takes long.
    ScopedEnv preload("LD_PRELOAD", JAQ_SLOW_SYNC_LIBRARY);
    ScopedEnv delay("JAQ_TEST_SYNC_DELAY_MS", "10");
#if defined(__SANITIZE_ADDRESS__)
    const char* asan = std::getenv("ASAN_OPTIONS");
    ScopedEnv asanOptions("ASAN_OPTIONS",
                          std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                              "verify_asan_link_order=0");
#endif
    ASSERT_NO_FATAL_FAILURE(StartWriter());
  }
  // The loader waits for the receiver's signal, which does not come.
  ASSERT_EQ(Control({"fault", "no-signal"}), 0);
  const std::optional<win::ProcessIdentity> loader = LoaderWaiting("Memory Alocation");
  ASSERT_TRUE(loader) << "no loader runs";
  // The last value: the writer saves it as its window closes.
  ASSERT_EQ(Ask("delay 777", "done").back(), "done");
  ASSERT_TRUE(CloseWriter(kStartMs)) << "the writer did not end";
  EXPECT_FALSE(win::IsRunning(*loader)) << "the writer ended before its loader";

  // A user's backup: the store file alone, without what lies beside it.
  QTemporaryDir backup;
  const QString copy = backup.filePath("registry.sqlite");
  ASSERT_TRUE(QFile::copy(RegistryFile(), copy));
  ScopedEnv store("JAQ_REGISTRY_FILE", copy.toStdString());
  reg::TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\JaqWriter", false));
  EXPECT_EQ(reg.ReadInteger("Delay"), 777) << "the copy misses the writer's last save";
  EXPECT_EQ(reg.ReadInteger("Freeze"), 1);
}

}  // namespace
}  // namespace e2e
