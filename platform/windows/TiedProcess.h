#pragma once
// Starting a program that must not outlive the process that started it.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace win {

// Starts the program file `program` with no arguments and the environment
// `environment` ("NAME=value" entries), its standard channels, directory and
// session those of the caller. The kernel ends it (SIGKILL) as soon as the
// calling process ends, however it ends, and a caller that is already gone
// when the program would start starts nothing. The ended program is reaped.
// Call it from the thread that lives as long as the process (the UI thread):
// the tie is to the thread that starts. Returns the program's process id, or
// -1 with errno set when it could not be started.
pid_t StartTiedProcess(const std::string& program, const std::vector<std::string>& environment);

// Ends (SIGKILL) the program `pid` when this process started it and it has not
// ended yet; a pid that names anything else is left alone. True when it was
// ended here.
bool EndTiedProcess(pid_t pid);

// Waits until every program started here has ended, at most `timeout`; true
// when none runs any more. Any thread may wait.
bool WaitForTiedProcesses(std::chrono::milliseconds timeout);

}  // namespace win
