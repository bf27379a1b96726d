#include "SDIMain.h"

void TMardelForm::WireLogHandlers() {}
