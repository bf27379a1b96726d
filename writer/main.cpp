#include <QApplication>
#include <memory>

#include "About.h"
#include "Registry.h"
#include "SDIMain.h"
#include "SocketWindows.h"
#include "WinApi.h"
#include "WindowServer.h"

int main(int argc, char** argv) {
  // Made first, so that it folds the settings log after every store object.
  reg::TFoldStoreAtEnd foldSettings;
  QApplication app(argc, argv);
  win::UseLocalFontStandIns();
  // The task bar groups and names the program by its application name; a
  // display name would be appended to the window's own caption instead.
  QApplication::setApplicationName(QStringLiteral("Jaq Writer 1.0"));
  // The loader's window is reached through the window sockets.
  win::SocketWindows windows;
  win::SetWindowSystem(&windows);
  TMardelForm form;
  TAboutBox about;
  form.show();
  // Other programs reach the window through its socket. Without one the
  // writer still works, so a failure is shown and the program goes on.
  std::unique_ptr<win::WindowServer> server;
  win::Guarded([&] { server = std::make_unique<win::WindowServer>(&form); });
  app.exec();
  return 0;
}
