#include "SDIMain.h"

void TMardelForm::WireCommandHandlers() {}
