// Jaq_par: the loader program.
#include <QApplication>
#include <exception>

#include "Main.h"
#include "SystemBackends.h"
#include "WinApi.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  win::UseLocalFontStandIns();
  // The title names the program; unlike a display name it is not appended to
  // the window's caption.
  QApplication::setApplicationName(QStringLiteral("Tindrow"));
  try {
    // LPT1 to LPT3: real ports through ppdev, or the simulated receiver.
    par1284::InstallSystemBackends();
    TMainForm form;
    form.show();
    app.exec();
  } catch (const std::exception& e) {
    QString text = QString::fromLocal8Bit(e.what());
    if (!text.isEmpty() && text.back() > QChar('.')) text += '.';
    win::MessageBoxA(nullptr, text, QStringLiteral("Tindrow"), win::MB_OK | win::MB_ICONERROR);
  }
  return 0;
}
