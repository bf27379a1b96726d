#include <QApplication>

#include "About.h"
#include "SDIMain.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Jaq Writer 1.0"));
  TMardelForm form;
  TAboutBox about;
  form.show();
  app.exec();
  return 0;
}
