#include "SDIMain.h"
