/*
 * Starts the receiver program by handing the arguments to ProgramMain.
 */
#include "Program.h"

int main(int argc, char** argv) { return receiver::ProgramMain(argc, argv); }
