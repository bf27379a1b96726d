// Jaq_par as shipped, plus what only this test build does: its log memo,
// which lies hidden under the notice box, is written whole to the file that
// JAQ_LOADER_LOG names at every change, so a test can read the loader's lines.
#include <QApplication>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTimer>

#include "Program.h"
#include "SystemBackends.h"
#include "WinApi.h"

namespace {

void MirrorLogMemo() {
  const QString file = qEnvironmentVariable("JAQ_LOADER_LOG");
  if (file.isEmpty()) return;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* memo = window->findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
    if (!memo) continue;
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
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  win::UseLocalFontStandIns();
  // Runs once the loop runs, when the window exists.
  QTimer::singleShot(0, &app, MirrorLogMemo);
  return WinMain(app, [] { par1284::InstallSystemBackends(); });
}
