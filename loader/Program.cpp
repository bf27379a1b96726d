#include "Program.h"

#include <QApplication>
#include <exception>

#include "Main.h"
#include "WinApi.h"

namespace {
const QString kTitle = QStringLiteral("Tindrow");
}

int WinMain(QApplication& app, const std::function<void()>& prepare) {
  // The title names the program; unlike a display name it is not appended to
  // the window's caption.
  QApplication::setApplicationName(kTitle);
  try {
    if (prepare) prepare();
    TMainForm form;
    form.show();
    app.exec();
  } catch (const std::exception& e) {
    QString text = QString::fromLocal8Bit(e.what());
    if (!text.isEmpty() && text.back() > QChar('.')) text += '.';
    win::MessageBoxA(nullptr, text, kTitle, win::MB_OK | win::MB_ICONERROR);
  }
  return 0;
}
