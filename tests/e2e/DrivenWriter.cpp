// Mardel as shipped, plus the automation that only this test build installs:
// a test drives the window line by line on standard input and reads the
// answers on standard output.
//
//   choose PAGE PATH   shows the page and clicks its open button; the open
//                      dialog answers PATH
//   erase PAGE         shows the page and clicks its erase button
//   program PAGE       shows the page and clicks its program button
//   log PAGE           prints the page's log: "log-begin", a line each, "log-end"
//   state              prints "state N" (the writer state)
//   delay MS           sets the send delay field to MS
//   pid                prints "pid N" (this process)
//   close              closes the window, as its close button does
//
// Every message box is answered Yes and printed as "box CAPTION: TEXT";
// every error the window shows is printed as "error TEXT".
// When set, JAQ_TEST_SILENCE_MS shortens the silence limit, JAQ_TEST_WATCHDOG_MS
// the watchdog (30 s each as shipped) and JAQ_TEST_ANSWER_MS the time another
// program's window has to handle a message (10 s as shipped).
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <cstdio>
#include <memory>
#include <unistd.h>

#include "PageLog.h"
#include "RunMardel.h"
#include "SDIMain.h"
#include "WinApi.h"
#include "ui_SDIMain.h"

namespace {

QString OneLine(QString text) {
  return text.replace('\\', QStringLiteral("\\\\")).replace('\n', QStringLiteral("\\n"));
}

void Print(const QString& line) {
  std::fputs((line + '\n').toLocal8Bit().constData(), stdout);
  std::fflush(stdout);
}

class Driver {
 public:
  QString nextFile;

  void Attach(TMardelForm* form) {
    form_ = form;
    notifier_ = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { ReadInput(); });
  }

 private:
  void ReadInput() {
    char buffer[4096];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) {
      notifier_->setEnabled(false);  // the test went away: the window stays as a user left it
      return;
    }
    pending_.append(buffer, static_cast<int>(n));
    for (int end; (end = pending_.indexOf('\n')) >= 0;) {
      const QString line = QString::fromLocal8Bit(pending_.left(end));
      pending_.remove(0, end + 1);
      Run(line);
    }
  }

  void Run(const QString& line) {
    const QString verb = line.section(' ', 0, 0);
    const int page = line.section(' ', 1, 1).toInt();
    Ui::TMardelForm& ui = *form_->ui;
    QToolButton* const open[] = {ui.ToolButton3, ui.ToolButton7, ui.ToolButton11};
    QToolButton* const erase[] = {ui.ToolButton19, ui.ToolButton24, ui.ToolButton28};
    QToolButton* const program[] = {ui.ToolButton16, ui.ToolButton17, ui.ToolButton18};
    if (verb == "choose" && page >= 0 && page <= 2) {
      nextFile = line.section(' ', 2);
      ui.PageControl1->setCurrentIndex(page);
      open[page]->click();
      Print("done");
    } else if ((verb == "erase" || verb == "program") && page >= 0 && page <= 2) {
      ui.PageControl1->setCurrentIndex(page);
      (verb == "erase" ? erase : program)[page]->click();
      Print("done");
    } else if (verb == "log" && page >= 0 && page <= 2) {
      Print("log-begin");
      TPageLog& log = form_->Log(page);
      for (int i = 0; i < log.Count(); ++i) Print(OneLine(log.Line(i)));
      Print("log-end");
    } else if (verb == "delay") {
      ui.Spin1->setValue(line.section(' ', 1, 1).toInt());
      Print("done");
    } else if (verb == "close") {
      form_->close();
    } else if (verb == "pid") {
      Print(QStringLiteral("pid %1").arg(::getpid()));
    } else if (verb == "state") {
      Print(QStringLiteral("state %1").arg(form_->WriterState));
    } else {
      Print("unknown " + line);
    }
  }

  TMardelForm* form_ = nullptr;
  std::unique_ptr<QSocketNotifier> notifier_;
  QByteArray pending_;
};

int IntervalFrom(const char* variable) { return qEnvironmentVariableIntValue(variable); }

}  // namespace

int main(int argc, char** argv) {
  Driver driver;
  TMardelHooks hooks;
  hooks.answerLimit = std::chrono::milliseconds(IntervalFrom("JAQ_TEST_ANSWER_MS"));
  hooks.BeforeWindow = [&driver](TMardelPlatform& platform) {
    win::SetMessageBoxHook([](QWidget*, const QString& text, const QString& caption, unsigned) {
      Print("box " + caption + ": " + OneLine(text));
      return win::IDYES;
    });
    win::SetExceptionHook([](const QString& message) { Print("error " + OneLine(message)); });
    platform.RunOpenDialog = [&driver](QWidget*, const QString&, const QString&, const QString&) {
      return driver.nextFile;
    };
  };
  hooks.WindowShown = [&driver](TMardelForm& form) {
    if (const int ms = IntervalFrom("JAQ_TEST_SILENCE_MS")) form.Timer3->setInterval(ms);
    if (const int ms = IntervalFrom("JAQ_TEST_WATCHDOG_MS")) form.Timer2->setInterval(ms);
    driver.Attach(&form);
    Print("ready");
  };
  return RunMardel(argc, argv, hooks);
}
