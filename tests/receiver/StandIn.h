#pragma once
// The simulated receiver as a user runs it: the jaq-receiver program in a
// fresh runtime directory of its own, driven by its command line, reached by
// the real serial device and the real LPT driver.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "LptClient.h"
#include "SlowDisk.h"
#include "Spawn.h"
#include "TestTime.h"

namespace receivertest {

inline const int kDeadlineMs = testtime::Ms(20000);

class StandIn {
 public:
  struct Launch {
    std::vector<std::string> args;  // after "run --memory DIR"
    std::vector<std::string> env;   // "NAME=value" for the program alone
    // The memory files are made erased beforehand, so the program has none
    // to create and sync at its start.
    bool erasedMemory = false;
  };

  explicit StandIn(std::vector<std::string> extra = {}) : StandIn(Launch{std::move(extra), {}}) {}
  explicit StandIn(const Launch& launch) {
    ::chmod(runtime_.path().toLocal8Bit().constData(), 0700);
    qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
    if (launch.erasedMemory && !MakeErasedMemories(memory_.path())) return;
    std::vector<std::string> argv{JAQ_RECEIVER_PROGRAM, "run", "--memory",
                                  memory_.path().toStdString()};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    process_ = std::make_unique<Child>(argv, true, false, launch.env);
    ready_ = process_->Started() && process_->ReadUntil("ready", kDeadlineMs);
  }
  ~StandIn() {
    if (process_ && !process_->Wait(0)) {
      Control({"quit"});
      process_->Wait(10000);
    }
  }

  bool Ready() const { return ready_; }
  // Waits for the program to end; true when it has.
  bool WaitExit() { return process_->Wait(kDeadlineMs); }
  void Terminate() { process_->Terminate(); }
  // True once the program wrote `text` (standard output or error), waiting
  // up to `timeoutMs` for it.
  bool Said(const std::string& text, int timeoutMs = kDeadlineMs) {
    return process_->ReadUntil(text, timeoutMs);
  }
  QString MemoryDir() const { return memory_.path(); }
  QString RuntimeDir() const { return runtime_.path() + "/jaq"; }

  // Runs "jaq-receiver ARGS..." as a user would; the exit code and the output.
  struct Result {
    int exitCode = -1;
    QString output;
  };
  static Result Run(const std::vector<std::string>& argv) {
    Child child(argv, true);
    if (!child.Wait(kDeadlineMs)) return {};
    return {child.ExitCode(), QString::fromStdString(child.Output())};
  }
  static Result Control(const QStringList& args) {
    std::vector<std::string> argv{JAQ_RECEIVER_PROGRAM};
    for (const QString& a : args) argv.push_back(a.toStdString());
    return Run(argv);
  }
  // Waits until "status" holds `line`.
  static bool WaitStatus(const QString& line) {
    return QTest::qWaitFor([&] { return Control({"status"}).output.contains(line); }, kDeadlineMs);
  }

  QByteArray Memory(const char* file) const {
    QFile f(memory_.filePath(file));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

 private:
  QTemporaryDir runtime_;
  QTemporaryDir memory_;
  std::unique_ptr<Child> process_;
  bool ready_ = false;
};

}  // namespace receivertest
