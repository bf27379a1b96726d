#pragma once
// Three real programs on a display of their own: the simulated receiver, the
// writer (its test build, driven line by line) and the loader that the
// writer starts. Each test has its own X display (so its own clipboard), its
// own runtime directory and its own settings store, so tests run side by side.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "EnumComPorts.h"
#include "LptClient.h"
#include "Registry.h"
#include "ReceiverWire.h"
#include "Spawn.h"
#include "TestTime.h"

namespace e2e {

using receivertest::Child;
using Clock = std::chrono::steady_clock;

inline const int kStartMs = testtime::Ms(30000);
// A write ends, or the 30 s watchdog expires, well within this.
inline const int kWriteMs = testtime::Ms(90000);

inline constexpr char kEndLine[] = "Now your receiver can start a new download...";
inline constexpr char kWatchdogLine[] =
    "Receiver cannot continue download. Check cable connection and return receiver on...";
inline constexpr char kDelayHint[] =
    "Something goes wrong on writing data: maybe increase \"Send comand delay\"...";

enum Page { kFlashPage = 0, kFirmwarePage = 1, kEepromPage = 2 };

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(runtime_.path().toLocal8Bit().constData(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit().constData(), 1);
    setenv("JAQ_REGISTRY_FILE", (work_.path() + "/registry.sqlite").toLocal8Bit().constData(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("JAQ_LOADER_LOG", LoaderLogFile().toLocal8Bit().constData(), 1);
    setenv("JAQ_LOADER_CONTROL", work_.filePath("loader-control.txt").toLocal8Bit().constData(), 1);
    StartDisplay();
  }
  void TearDown() override {
    if (writer_) {
      writer_->Send("close");
      writer_.reset();
    }
    if (receiver_) {
      Control({"quit"});
      receiver_.reset();
    }
    display_->Terminate();
    display_.reset();
  }

  void StartDisplay() {
    display_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                 "1280x1024x24", "-nolisten", "tcp"},
        false);
    std::string number;
    ASSERT_TRUE(display_->TakeLine(&number, kStartMs)) << "no virtual display";
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }

  // The receiver with its memory in `memory`; its serial port is then the one
  // the writer's settings choose, the port opened at start-up.
  void StartReceiver(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{JAQ_RECEIVER_PROGRAM, "run", "--memory", MemoryDir()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    receiver_ = std::make_unique<Child>(argv, true);
    ASSERT_TRUE(receiver_->ReadUntil("ready", kStartMs)) << receiver_->Output();
  }

  // The settings a user leaves: the receiver's port, opened at start-up, no
  // confirmation question, "Always freeze".
  void StoreWriterSettings(bool fullCommunication = false) {
    const QStringList ports = comport::EnumComPorts();
    const int index = ports.indexOf(QString::fromLatin1(receiverwire::kSerialPortName));
    ASSERT_GE(index, 0);
    reg::TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\JaqWriter", true));
    reg.WriteInteger("ComPort", index);
    reg.WriteInteger("FullCom", fullCommunication ? 1 : 0);
    reg.WriteInteger("ComStatus", 1);
    reg.WriteInteger("ConfLoad", 0);
    reg.WriteInteger("Freeze", 1);
    reg.WriteInteger("Startup", 1);
    reg.WriteInteger("Delay", 500);
  }

  void StartWriter() {
    writer_ = std::make_unique<Child>(std::vector<std::string>{JAQ_DRIVEN_WRITER}, true, true);
    std::string line;
    do {
      ASSERT_TRUE(writer_->TakeLine(&line, kStartMs)) << "the writer did not start";
    } while (line != "ready");
  }

  pid_t WriterProcess() {
    for (const std::string& l : Ask("pid", "pid "))
      if (l.rfind("pid ", 0) == 0) return std::atoi(l.c_str() + 4);
    return -1;
  }
  // Closes the writer's window, as its close button does; true once the
  // writer's process has ended.
  bool CloseWriter(int timeoutMs) {
    if (!writer_->Send("close") || !writer_->Wait(timeoutMs)) return false;
    writer_.reset();
    return true;
  }
  // Kills the writer outright (SIGKILL), as a crash or `kill -9` would.
  void KillWriter(pid_t writer) {
    ASSERT_GT(writer, 0);
    ::kill(writer, SIGKILL);
    writer_.reset();
  }

  void StartAll(bool fullCommunication = false) {
    ASSERT_NO_FATAL_FAILURE(StartReceiver());
    ASSERT_NO_FATAL_FAILURE(StoreWriterSettings(fullCommunication));
    ASSERT_NO_FATAL_FAILURE(StartWriter());
  }

  // One request to the driven writer; the lines of its answer, up to the one
  // that starts with `last`.
  std::vector<std::string> Ask(const std::string& request, const std::string& last) {
    std::vector<std::string> lines;
    if (!writer_->Send(request)) return lines;
    std::string line;
    while (writer_->TakeLine(&line, kStartMs)) {
      lines.push_back(line);
      if (line.rfind(last, 0) == 0 || line.rfind("unknown", 0) == 0) break;
    }
    return lines;
  }
  // The lines of a page's log, without the framing.
  std::vector<std::string> Log(Page page) {
    std::vector<std::string> lines = Ask("log " + std::to_string(page), "log-end");
    std::vector<std::string> log;
    bool inside = false;
    for (const std::string& l : lines) {
      if (l == "log-begin") inside = true;
      else if (l == "log-end") inside = false;
      else if (inside) log.push_back(l);
      else other_.push_back(l);  // a message box or an error printed meanwhile
    }
    return log;
  }
  static bool Holds(const std::vector<std::string>& log, const std::string& text) {
    for (const std::string& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Waits until the page's log holds `text`; the log as it then stands.
  std::vector<std::string> WaitLog(Page page, const std::string& text, int timeoutMs = kWriteMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::string> log;
    do {
      log = Log(page);
      if (Holds(log, text)) return log;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // poll interval, not a wait for an event
    } while (Clock::now() < deadline);
    ADD_FAILURE() << "the log never held \"" << text << "\"; it holds:\n" << Joined(log);
    return log;
  }
  static std::string Joined(const std::vector<std::string>& log) {
    std::string all;
    for (const std::string& l : log) all += l + "\n";
    return all;
  }
  int WriterState() {
    for (const std::string& l : Ask("state", "state "))
      if (l.rfind("state ", 0) == 0) return std::atoi(l.c_str() + 6);
    return -1;
  }
  bool Choose(Page page, const QString& path) {
    const auto answer = Ask("choose " + std::to_string(page) + " " + path.toStdString(), "done");
    return !answer.empty() && answer.back() == "done";
  }
  bool Erase(Page page) { return Click("erase", page); }
  bool Program(Page page) { return Click("program", page); }
  bool Click(const std::string& button, Page page) {
    const auto answer = Ask(button + " " + std::to_string(page), "done");
    for (const auto& l : answer) other_.push_back(l);
    return !answer.empty() && answer.back() == "done";
  }
  static int Control(const std::vector<std::string>& args) {
    std::vector<std::string> argv{JAQ_RECEIVER_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, true);
    return child.Wait(kStartMs) ? child.ExitCode() : -1;
  }

  QString RegistryFile() const { return work_.filePath("registry.sqlite"); }
  QString RuntimeDir() const { return runtime_.path() + "/jaq"; }
  // Window sockets in the runtime directory: one a running program window.
  int Windows() const {
    return static_cast<int>(
        QDir(RuntimeDir()).entryList({"*.sock"}, QDir::System | QDir::Files).size());
  }
  bool WaitWindows(int count) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
    while (Windows() != count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // The processes whose windows serve a socket now: window-<pid>-....sock.
  std::vector<pid_t> WindowProcesses() const {
    std::vector<pid_t> pids;
    for (const QString& name :
         QDir(runtime_.path() + "/jaq").entryList({"window-*.sock"}, QDir::System | QDir::Files))
      pids.push_back(name.section('-', 1, 1).toInt());
    return pids;
  }

  // The loader's log memo, as its test build copies it.
  QString LoaderLogFile() const { return work_.filePath("loader-log.txt"); }
  QString LoaderLog() const {
    QFile f(LoaderLogFile());
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
  }

  // A command to the loader's test build (see DrivenLoader.cpp).
  void LoaderCommand(const std::string& command) const {
    QFile f(work_.filePath("loader-control.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
    f.write((command + "\n").c_str());
  }

  std::string MemoryDir() const { return (work_.path() + "/memory").toStdString(); }
  QByteArray Memory(const char* file) const {
    QFile f(QString::fromStdString(MemoryDir()) + "/" + file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  QString ImageFile(const QByteArray& content, const char* name = "image.bin") const {
    const QString path = work_.filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(content);
    return path;
  }

  std::vector<std::string> other_;  // box and error lines of the writer

 private:
  QTemporaryDir runtime_;
  QTemporaryDir work_;
  std::unique_ptr<Child> display_;
  std::unique_ptr<Child> receiver_;
  std::unique_ptr<Child> writer_;
};

using receivertest::Image;

}  // namespace e2e
