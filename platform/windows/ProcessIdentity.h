#pragma once
// One process, named so that a later process with the same id is never taken
// for it: its id together with the time it started.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace win {

struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t startTime = 0;  // in clock ticks since boot
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the running process `pid`; none when it has ended (a
// process that ended but was not reaped yet counts as ended).
std::optional<ProcessIdentity> IdentifyProcess(pid_t pid);

// Whether exactly that process still runs.
bool IsRunning(const ProcessIdentity& process);

}  // namespace win
