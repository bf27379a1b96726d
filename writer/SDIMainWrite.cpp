#include "SDIMain.h"

void TMardelForm::WireWriteHandlers() {}
