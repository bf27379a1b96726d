// Jaq_par: the loader program.
#include <QApplication>

#include "Program.h"
#include "SystemBackends.h"
#include "WinApi.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  win::UseLocalFontStandIns();
  // LPT1 to LPT3: real ports through ppdev, or the simulated receiver.
  return WinMain(app, [] { par1284::InstallSystemBackends(); });
}
