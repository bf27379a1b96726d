/*
 * SetUp points the store variable at a file inside a fresh temporary directory and installs hooks
 * that record each reported store write, each message box and each reported exception, answering
 * boxes from the answers queue. Build then gives a new TMardelForm a platform made of the shared
 * scripted line, the ports list, programFile and, unless realDialog is set, an open dialog that
 * answers from picks. Tests fill ports, picks, answers and planted values before calling Build.
 * TearDown destroys the form before it removes the hooks, and fails the test if queued answers or
 * picks were never used.
 */
#pragma once
// The real writer window offscreen, over a fresh settings store, a scripted
// port list, a scripted open dialog and scripted message-box answers. The
// window is built by Build(), so that a test can plant stored values first.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <deque>
#include <functional>
#include <memory>

#include "ComPort.h"
#include "Registry.h"
#include "SDIMain.h"
#include "ScriptedDevice.h"
#include "WinApi.h"
#include "ui_SDIMain.h"

constexpr TColor kNavy = 0x800000;
constexpr TColor kBlue = 0xFF0000;

// One message-box call as the hook received it, kept in boxes.
struct TBox {
  QString text, caption;
  unsigned type;
};

// The arguments of one scripted open-dialog call, kept in dialogCalls.
struct TDialogCall {
  QString filter, initialDir, fileName;
};

class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // The config subdirectory need not exist yet; the variable is set before any store is opened,
    // so Plant, Stored and the window all use this one file.
    storeFile = dir.filePath("config/registry.sqlite").toStdString();
    qputenv(reg::kRegistryFileVariable, QByteArray::fromStdString(storeFile));
    // Each write is recorded through Number, so a value that is not a four-byte DWORD shows up as
    // "Name=-999999".
    reg::SetWriteHook([this](const reg::TRegWrite& w) {
      writes.push_back(w.Name + "=" + std::to_string(Number(w.Value)));
    });
    win::SetMessageBoxHook([this](QWidget*, const QString& text, const QString& caption,
                                  unsigned type) {
      // The box is recorded before onBox runs, so onBox can already see it in boxes or queue the
      // answer it needs.
      boxes.push_back({text, caption, type});
      if (onBox) onBox();
      // With no answer queued the test fails, and the window gets IDNO so that it can go on.
      if (answers.empty()) {
        ADD_FAILURE() << "unexpected message box: " << text.toStdString();
        return win::IDNO;
      }
      const int answer = answers.front();
      answers.pop_front();
      return answer;
    });
    // Reported exceptions land in errors, which lets tests count how often a failure was shown.
    win::SetExceptionHook([this](const QString& message) { errors << message; });
    // Made here rather than in Build, so a test can script the line before the window exists.
    line = std::make_shared<comport::ScriptedLine>();
  }

  void TearDown() override {
    // The form goes first, so anything it does while being destroyed still meets the hooks and the
    // temporary store.
    form.reset();
    reg::SetWriteHook(nullptr);
    win::SetMessageBoxHook(nullptr);
    win::SetExceptionHook(nullptr);
    qunsetenv(reg::kRegistryFileVariable);
    // A leftover answer or pick means an expected message box or dialog never came.
    EXPECT_TRUE(answers.empty()) << "unused message box answers";
    EXPECT_TRUE(picks.empty()) << "unused dialog picks";
  }

  void Build() {
    TMardelPlatform platform;
    platform.SerialDevices = comport::ScriptedFactory(line);
    // The lambda reads ports when it is called, so a later change to ports affects later
    // enumerations.
    platform.EnumPorts = [this] { return ports; };
    platform.ProgramFile = programFile;
    // With realDialog set, RunOpenDialog stays unset and the window opens its own modal dialog.
    if (!realDialog)
      platform.RunOpenDialog = [this](QWidget*, const QString& filter, const QString& initialDir,
                                      const QString& fileName) {
        dialogCalls.push_back({filter, initialDir, fileName});
        if (onDialog) onDialog();
        // With no pick queued the test fails, and the window gets an empty file name, as if the
        // dialog had been cancelled.
        if (picks.empty()) {
          ADD_FAILURE() << "unexpected open dialog";
          return QString();
        }
        const QString pick = picks.front();
        picks.pop_front();
        return pick;
      };
    // A second Build replaces the earlier window, which is then destroyed.
    form = std::make_unique<TMardelForm>(std::move(platform));
  }

  // Valid only after Build.
  Ui::TMardelForm& Ui() { return *form->ui; }

  // ---- the store ------------------------------------------------------------
  static std::int64_t Number(const reg::TRegValue& v) {
    // Reads the four bytes little-endian; the top byte is widened to uint32 so that the shift by
    // 24 cannot overflow, and the int32 cast restores the sign: bytes F4 01 00 00 give 500, and FF
    // FF FF FF give -1.
    if (v.Type != reg::REG_DWORD || v.Data.size() != 4) return -999999;
    return std::int32_t(v.Data[0] | v.Data[1] << 8 | v.Data[2] << 16 | std::uint32_t(v.Data[3]) << 24);
  }
  // Opening with true creates the key if needed; the write also passes the write hook, so it lands
  // in writes.
  void Plant(const char* name, std::int32_t value) {
    reg::TRegistry r;
    ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", true));
    r.WriteInteger(name, value);
  }
  void PlantText(const char* name, const char* text) {
    reg::TRegistry r;
    ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", true));
    r.WriteString(name, text);
  }
  // Plants in the order given and then clears writes, so only the window's own writes remain
  // afterwards.
  void PlantAll(std::int32_t comPort, std::int32_t fullCom, std::int32_t comStatus,
                std::int32_t confLoad, std::int32_t freeze, std::int32_t startup,
                std::int32_t delay) {
    Plant("ComPort", comPort);
    Plant("FullCom", fullCom);
    Plant("ComStatus", comStatus);
    Plant("ConfLoad", confLoad);
    Plant("Freeze", freeze);
    Plant("Startup", startup);
    Plant("Delay", delay);
    writes.clear();
  }
  // The stored number, or -999999 for another type, -888888 when missing.
  std::int64_t Stored(const char* name) {
    reg::TRegistry r;
    reg::TRegValue v;
    // Opening with false never creates the key, so an empty store reads as missing.
    if (!r.OpenKey("Software\\JaqWriter", false) || !r.ReadValue(name, v)) return -888888;
    return Number(v);
  }

  // ---- logs -----------------------------------------------------------------
  QStringList Lines(int page) {
    QStringList lines;
    for (int i = 0; i < form->Log(page).Count(); ++i) lines << form->Log(page).Line(i);
    return lines;
  }
  std::vector<TColor> Colors(int page) {
    std::vector<TColor> colors;
    for (int i = 0; i < form->Log(page).Count(); ++i) colors.push_back(form->Log(page).LineColor(i));
    return colors;
  }
  void ShowPage(int index) { Ui().PageControl1->setCurrentIndex(index); }

  QTemporaryDir dir;
  std::string storeFile;
  QStringList ports;
  QString programFile;
  bool realDialog = false;  // the window's own modal file dialog, not the script
  std::shared_ptr<comport::ScriptedLine> line;
  std::unique_ptr<TMardelForm> form;

  std::vector<std::string> writes;  // "Name=value" in commit order
  std::deque<int> answers;
  std::vector<TBox> boxes;
  std::function<void()> onBox;
  std::deque<QString> picks;
  std::vector<TDialogCall> dialogCalls;
  std::function<void()> onDialog;
  QStringList errors;
};
