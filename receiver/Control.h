#pragma once
// The receiver's control requests, one line of words each, as the command
// line and the control endpoint take them:
//
//   power on | power off
//   fault power-off-at-block K   power goes off once block K was taken
//   fault corrupt-block K        block K arrives with one bit changed
//   fault no-signal              never signal on the parallel port
//   fault silent                 say nothing after an update command
//   fault slow MS                every reply comes MS milliseconds later
//   fault none                   clear every fault
//   status                       power, state, lines, counts, last result
//   quit                         end the receiver program
//
// Faults add up until "fault none". The answer is "ok" (followed by the
// status lines for "status") or "error: " and what was wrong.

#include <string>

#include "Receiver.h"

namespace receiver {

std::string HandleControl(Receiver& receiver, const std::string& request, bool* quit);

// Sends `request` to the receiver that runs for this user; 0 with its answer,
// or an errno value with `*answer` saying what failed.
int SendControl(const std::string& request, std::string* answer);

}  // namespace receiver
