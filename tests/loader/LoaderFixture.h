#pragma once
// The loader's window on the scripted driver, with a settings store and a
// runtime directory of the test's own.
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>

#include "Main.h"
#include "Registry.h"
#include "TestTime.h"
#include "ScriptedDriver.h"
#include "WinApi.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Set up before the window is made: the settings store (a fresh file) and
// the per-user runtime directory of this test alone.
class TempUserDirs {
 public:
  TempUserDirs() {
    qputenv(reg::kRegistryFileVariable, RegistryFile().toLocal8Bit());
    const QString run = dir_.filePath("run");
    QDir().mkpath(run);
    QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", run.toLocal8Bit());
  }
  ~TempUserDirs() { qunsetenv(reg::kRegistryFileVariable); }
  QString RegistryFile() const { return dir_.filePath("registry.sqlite"); }
  QString Path(const char* name) const { return dir_.filePath(name); }

 private:
  QTemporaryDir dir_;
};

// The block by which the loader marks a download it cut short.
inline bool IsCutMarker(const par1284::RecordedRequest& r) {
  return r.code == par1284::Code::WriteBlock && r.bytes == std::vector<std::byte>(4, std::byte{0xFF});
}

// The codes of the requests after the first cut marker; empty when none came.
inline std::vector<par1284::Code> CodesAfterTheCutMarker(
    const std::vector<par1284::RecordedRequest>& requests) {
  std::vector<par1284::Code> after;
  auto marker = std::find_if(requests.begin(), requests.end(), IsCutMarker);
  if (marker == requests.end()) return after;
  for (auto it = marker + 1; it != requests.end(); ++it) after.push_back(it->code);
  return after;
}

// The loader's settings key, for tests to set up and read back.
inline reg::TRegIniFile LoaderSettings() { return reg::TRegIniFile("SOFTWARE\\Nuv\\Quelmar"); }

// Runs the event loop until `done` holds; false when it did not within `timeout`.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > testtime::Limit(timeout).count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

class LoaderWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::SetExceptionHook([this](const QString& message) { errors << message; });
  }
  void TearDown() override {
    form.reset();
    par1284::RemoveAllBackends();
    win::SetExceptionHook(nullptr);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_EQ(par1284::OpenDriverHandles(), 0) << "the driver stayed open";
  }

  // The scripted driver serves the driver itself and LPT1 to LPT3, except
  // the ports in `missing`.
  void InstallDriver(std::initializer_list<unsigned> missing = {}) {
    for (unsigned port = 0; port <= 3; ++port)
      if (std::find(missing.begin(), missing.end(), port) == missing.end())
        par1284::InstallBackend(port, script);
  }
  void SavePort(const char* text) { LoaderSettings().WriteString("Config", "Lpt Port", text); }
  // Makes the window and shows it, which selects the saved port.
  void Start() {
    form = std::make_unique<TMainForm>();
    form->show();
  }
  // The window shown without a saved port, then LPT1 opened by hand.
  void OpenLpt1WithoutListener() {
    InstallDriver();
    SavePort("0");
    Start();
    form->LptPort = 1;
    ASSERT_TRUE(form->OpenPort());
  }
  // With a listener started: waits until it waits for the signal.
  bool WaitingForSignal(int count = 1) {
    return script->WaitHeld(par1284::Code::ReadBlock, count, std::chrono::seconds(20));
  }
  QStringList Log() const {
    const QString text = form->Memo1->toPlainText();
    return text.isEmpty() ? QStringList{} : text.split('\n');
  }
  // Waits until the log shows `line` as its last line.
  bool LogEndsWith(const QString& line) {
    return WaitUntil([&] { return !Log().isEmpty() && Log().back() == line; });
  }
  std::vector<int> Modes() const {
    std::vector<int> modes;
    for (const auto& r : script->Requests(par1284::Code::SetMode)) modes.push_back(r.mode);
    return modes;
  }
  std::vector<par1284::Code> Codes() const {
    std::vector<par1284::Code> codes;
    for (const auto& r : script->Requests()) codes.push_back(r.code);
    return codes;
  }
  QString MakeFile(const char* name, std::size_t size) {
    const QString path = dirs.Path(name);
    std::ofstream out(path.toStdString(), std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
    return path;
  }
  // A paste into the file box, as the writer's hand-over does it.
  void PasteIntoFileBox(const QString& text) {
    QApplication::clipboard()->setText(text);
    form->ComboBoxFName->lineEdit()->selectAll();
    form->ComboBoxFName->lineEdit()->paste();
  }

  TempUserDirs dirs;
  std::shared_ptr<par1284::ScriptedDriver> script = std::make_shared<par1284::ScriptedDriver>();
  std::unique_ptr<TMainForm> form;
  QStringList errors;
};
