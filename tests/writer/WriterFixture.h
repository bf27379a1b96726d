/*
 * Builds a fresh TMardelForm for each test over a platform whose serial devices come from one
 * shared ScriptedLine, whose port list holds only COM1, and whose open dialog and loader-ending
 * calls go to the fixture's callbacks. Each message box is recorded in boxes and answered from the
 * front of answers; a box with no queued answer fails the test and gets IDNO. Reported exceptions
 * collect in errors. TearDown destroys the form while both hooks are still set, then removes them
 * and fails if any queued answer went unused.
 */
#pragma once
// A writer window built offscreen over a scripted serial line, with message
// boxes answered and errors recorded instead of shown.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTabWidget>
#include <QToolButton>
#include <deque>
#include <functional>
#include <memory>

#include "ComPort.h"
#include "ScriptedDevice.h"
#include "SDIMain.h"
#include "WinApi.h"
#include "ui_SDIMain.h"

struct Box {
  QString text, caption;
  unsigned type;
  QWidget* activeToolBar;  // the window's ActiveToolBar while the box is open
};

class WriterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    win::SetMessageBoxHook([this](QWidget*, const QString& text, const QString& caption,
                                  unsigned type) {
      // form is still null while the TMardelForm constructor runs at the end of SetUp, so a box
      // shown during construction records no toolbar.
      boxes.push_back({text, caption, type, form ? form->ActiveToolBar : nullptr});
      if (answers.empty()) {
        ADD_FAILURE() << "unexpected message box: " << text.toStdString();
        return win::IDNO;
      }
      const int answer = answers.front();
      answers.pop_front();
      return answer;
    });
    win::SetExceptionHook([this](const QString& message) { errors << message; });
    // The line is made before the platform so that ScriptedFactory and the tests share the same
    // ScriptedLine, which tests feed and inspect through this pointer.
    line = std::make_shared<comport::ScriptedLine>();
    // A fresh settings store per test, never the user's own.
    qputenv("JAQ_REGISTRY_FILE", registryDir.filePath("registry.sqlite").toLocal8Bit());
    TMardelPlatform platform;
    platform.SerialDevices = comport::ScriptedFactory(line);
    platform.EnumPorts = [] { return QStringList{"COM1"}; };
    platform.RunOpenDialog = [this](QWidget*, const QString&, const QString&, const QString&) {
      if (!openDialog) {
        ADD_FAILURE() << "unexpected open dialog";
        return QString();
      }
      return openDialog();
    };
    platform.EndLoader = [this](win::HWND window) {
      endedLoaders.push_back(window);
      if (endLoader) endLoader(window);
    };
    form = std::make_unique<TMardelForm>(std::move(platform));
  }

  void TearDown() override {
    form.reset();
    win::SetMessageBoxHook(nullptr);
    win::SetExceptionHook(nullptr);
    qunsetenv("JAQ_REGISTRY_FILE");
    EXPECT_TRUE(answers.empty()) << "unused message box answers";
  }

  Ui::TMardelForm& Ui() { return *form->ui; }

  // Opens the port and starts from empty logs.
  void OpenPort() {
    form->Dec->Open();
    for (int i = 0; i < 3; ++i) form->Log(i).Clear();
    // Drops the bytes the opening wrote, so a later TakeWritten returns only what the test itself
    // caused.
    line->TakeWritten();
  }

  QStringList Lines(int page) {
    QStringList lines;
    for (int i = 0; i < form->Log(page).Count(); ++i) lines << form->Log(page).Line(i);
    return lines;
  }

  void ShowPage(int index) { Ui().PageControl1->setCurrentIndex(index); }

  QTemporaryDir registryDir;
  std::shared_ptr<comport::ScriptedLine> line;
  std::unique_ptr<TMardelForm> form;
  std::deque<int> answers;
  std::vector<Box> boxes;
  QStringList errors;
  std::function<QString()> openDialog;  // the open dialog's answer
  std::vector<win::HWND> endedLoaders;  // loaders whose process the window ended
  std::function<void(win::HWND)> endLoader;
};

constexpr TColor kTeal = 0x808000;
constexpr TColor kNavy = 0x800000;
constexpr TColor kRed = 0x0000FF;
constexpr TColor kBlue = 0xFF0000;
