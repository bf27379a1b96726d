#include "SDIMain.h"

void TMardelForm::WireFileHandlers() {}
