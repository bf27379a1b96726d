// The ThreadSanitizer set-up silences Qt's own threads only: a race between
// our thread and the UI thread on a Qt string must still be reported, and a
// Qt thread pool hand-over must not be.
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <thread>

#include "TestTime.h"

namespace {

int Race() {
  QString shared(64, QChar('a'));
  std::thread other([&] { shared[3] = QChar('b'); });
  shared[3] = QChar('c');
  other.join();
  return 0;
}

int PoolHandOver() {
  int value = 0;
  QThreadPool::globalInstance()->start([&] { value = 1; });
  QThreadPool::globalInstance()->waitForDone();
  return value == 1 ? 0 : 1;
}

struct Outcome {
  int exitCode;
  QString errors;
};

Outcome RunChild(const char* mode) {
  QProcess child;
  // The child reports to its own stderr, not to the run's report files.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TSAN_OPTIONS", "log_path=stderr");
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(), {QString("--child=") + mode});
  EXPECT_TRUE(child.waitForFinished(testtime::Ms(60000)));
  return {child.exitCode(), QString::fromLocal8Bit(child.readAllStandardError())};
}

#if defined(__SANITIZE_THREAD__)
TEST(ThreadSanitizerSetUp, ReportsARaceOfOurThreadOnAQtString) {
  const Outcome outcome = RunChild("race");
  EXPECT_NE(outcome.exitCode, 0);
  EXPECT_TRUE(outcome.errors.contains("ThreadSanitizer: data race")) << outcome.errors.toStdString();
}

TEST(ThreadSanitizerSetUp, StaysQuietOnQtsOwnThreadPool) {
  const Outcome outcome = RunChild("pool");
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_FALSE(outcome.errors.contains("ThreadSanitizer")) << outcome.errors.toStdString();
}
#else
TEST(ThreadSanitizerSetUp, OnlyMeaningfulInAThreadSanitizerBuild) {
  GTEST_SKIP() << "not a ThreadSanitizer build";
}
#endif

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (QString(argv[i]) == "--child=race") return Race();
    if (QString(argv[i]) == "--child=pool") return PoolHandOver();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
