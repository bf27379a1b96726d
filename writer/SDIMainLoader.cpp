#include "SDIMain.h"

void TMardelForm::WireLoaderHandlers() {}

// Placeholder until the loader hand-over lands: no loader is ever started, so
// there is nothing to close.
void TMardelForm::CloseLoader() {}
