#include "SDIMain.h"

void TMardelForm::WireLoaderHandlers() {}
