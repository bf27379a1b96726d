#include "Program.h"

#include <QApplication>
#include <exception>
#include <memory>

#include "Main.h"
#include "Registry.h"
#include "StartupShow.h"
#include "WinApi.h"
#include "WindowServer.h"

namespace {
const QString kTitle = QStringLiteral("Tindrow");
}

int WinMain(QApplication& app, const std::function<void()>& prepare) {
  // Made first, so that it folds the settings log after the window's store.
  reg::TFoldStoreAtEnd foldSettings;
  // The title names the program; unlike a display name it is not appended to
  // the window's caption.
  QApplication::setApplicationName(kTitle);
  try {
    if (prepare) prepare();
    TMainForm form;
    // Minimised when the writer started it so.
    win::ShowMainWindow(form);
    // The writer finds the window, hands it the file name and closes it
    // through its socket. Without one the loader still works on its own, so
    // a failure is shown and the program goes on.
    std::unique_ptr<win::WindowServer> server;
    win::Guarded([&] { server = std::make_unique<win::WindowServer>(&form); });
    app.exec();
  } catch (const std::exception& e) {
    QString text = QString::fromLocal8Bit(e.what());
    if (!text.isEmpty() && text.back() > QChar('.')) text += '.';
    win::MessageBoxA(nullptr, text, kTitle, win::MB_OK | win::MB_ICONERROR);
  }
  return 0;
}
