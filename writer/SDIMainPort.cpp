#include "SDIMain.h"

void TMardelForm::WirePortHandlers() {}
