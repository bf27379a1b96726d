/*
 * Reads the starter's show state from the environment, clears it so it is not inherited, and shows
 * the window minimised for either minimised state.
 */
#include "StartupShow.h"

#include <QWidget>
#include <QtGlobal>

#include "WinApi.h"

namespace win {

void ShowMainWindow(QWidget& window) {
  bool ok = false;
  const unsigned state = qEnvironmentVariable(kShowStateVariable).toUInt(&ok);
  qunsetenv(kShowStateVariable);
  constexpr unsigned kShowMinNoActive = 7;
  if (ok && (state == SW_SHOWMINIMIZED || state == kShowMinNoActive))
    window.showMinimized();
  else
    window.show();
}

}  // namespace win
