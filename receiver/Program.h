#pragma once
// The receiver program's command line:
//
//   jaq-receiver run [--memory DIR] [--lpt N] [--on] [--parallel-rate BYTES_PER_S]
//       runs the simulated receiver until "quit", SIGINT or SIGTERM. It starts
//       switched off unless --on is given. DIR holds the memory files
//       (default $XDG_STATE_HOME/jaq/receiver, or ~/.local/state/jaq/receiver);
//       N is the LPT number its parallel endpoint serves (default 1).
//   jaq-receiver REQUEST...
//       sends one control request (see Control.h) to the running receiver
//       and prints its answer; the exit status is 0 only for "ok".

namespace receiver {

int ProgramMain(int argc, char** argv);

}  // namespace receiver
