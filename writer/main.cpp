/*
 * Passes the arguments to RunMardel and exits with its result.
 */
#include "RunMardel.h"

int main(int argc, char** argv) { return RunMardel(argc, argv); }
