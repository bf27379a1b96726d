#include "SDIMain.h"

void TMardelForm::WireSettingsHandlers() {}
