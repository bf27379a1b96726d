#include <QApplication>

#include "About.h"
#include "SDIMain.h"
#include "WinApi.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  win::UseLocalFontStandIns();
  // The task bar groups and names the program by its application name; a
  // display name would be appended to the window's own caption instead.
  QApplication::setApplicationName(QStringLiteral("Jaq Writer 1.0"));
  TMardelForm form;
  TAboutBox about;
  form.show();
  app.exec();
  return 0;
}
