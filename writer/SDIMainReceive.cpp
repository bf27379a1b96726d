#include "SDIMain.h"

void TMardelForm::WireReceiveHandlers() {}
