#include "ProcessIdentity.h"

#include <fstream>
#include <sstream>
#include <string>

namespace win {

std::optional<ProcessIdentity> IdentifyProcess(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(file, stat)) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields start after
  // the last ')'. Then: state, and start time as field 22 of the line.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  if (state.empty() || state == "Z" || state == "X" || state == "x") return std::nullopt;
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  std::uint64_t startTime = 0;
  if (!(fields >> startTime)) return std::nullopt;
  return ProcessIdentity{pid, startTime};
}

bool IsRunning(const ProcessIdentity& process) {
  const auto now = IdentifyProcess(process.pid);
  return now && *now == process;
}

}  // namespace win
