// Jaq_par as shipped, plus what only this test build does:
// - its log memo, which lies hidden under the notice box, is written whole to
//   the file that JAQ_LOADER_LOG names at every change, so a test can read
//   the loader's lines;
// - the file that JAQ_LOADER_CONTROL names is read for commands, one a line,
//   as a user would act on the window:
//     kill        clicks "Fine Thread"
//     start       clicks "Avvia Thread"
//     type TEXT   types TEXT into the file box, a key at a time
//     close       closes the window, as its title bar does
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>

#include "Program.h"
#include "SystemBackends.h"
#include "WinApi.h"

namespace {

QWidget* LoaderWindow() {
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->findChild<QPlainTextEdit*>(QStringLiteral("Memo1"))) return window;
  return nullptr;
}

void MirrorLogMemo() {
  const QString file = qEnvironmentVariable("JAQ_LOADER_LOG");
  QWidget* window = LoaderWindow();
  if (file.isEmpty() || !window) return;
  auto* memo = window->findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
  auto write = [memo, file] {
    QSaveFile out(file);
    if (out.open(QIODevice::WriteOnly)) {
      out.write(memo->toPlainText().toLocal8Bit());
      out.commit();
    }
  };
  QObject::connect(memo, &QPlainTextEdit::textChanged, memo, write);
  write();
}

void Run(const QString& line) {
  QWidget* window = LoaderWindow();
  if (!window) return;
  const QString verb = line.section(' ', 0, 0);
  if (verb == "kill" || verb == "start") {
    window->findChild<QPushButton*>(verb == "kill" ? "KillButton" : "StartButton")->click();
  } else if (verb == "type") {
    QLineEdit* edit = window->findChild<QComboBox*>("ComboBoxFName")->lineEdit();
    edit->end(false);
    for (const QChar c : line.section(' ', 1)) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(edit, &press);
    }
  } else if (verb == "close") {
    window->close();
  }
}

// Reads the commands added to the control file since the last look.
void WatchControlFile() {
  const QString file = qEnvironmentVariable("JAQ_LOADER_CONTROL");
  if (file.isEmpty()) return;
  auto* timer = new QTimer(qApp);
  auto read = std::make_shared<qint64>(0);
  QObject::connect(timer, &QTimer::timeout, [file, read] {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly) || !in.seek(*read)) return;
    const QByteArray added = in.readAll();
    const qsizetype end = added.lastIndexOf('\n');
    if (end < 0) return;
    *read += end + 1;
    for (const QByteArray& command : added.left(end).split('\n')) Run(QString::fromLocal8Bit(command));
  });
  timer->start(20);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  win::UseLocalFontStandIns();
  // Runs once the loop runs, when the window exists.
  QTimer::singleShot(0, &app, [] {
    MirrorLogMemo();
    WatchControlFile();
  });
  return WinMain(app, [] { par1284::InstallSystemBackends(); });
}
