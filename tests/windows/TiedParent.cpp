// A process that starts a copy of itself tied to it, prints its own and that
// copy's process ids and waits to be killed. The copy (TIED_ROLE=child) just waits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TiedProcess.h"

extern char** environ;

int main() {
  const char* role = std::getenv("TIED_ROLE");
  if (role && std::string(role) == "child") {
    for (;;) ::pause();
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.emplace_back("TIED_ROLE=child");
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  const pid_t child = win::StartTiedProcess(self, environment);
  std::printf("%d %d\n", int(::getpid()), int(child));
  std::fflush(stdout);
  if (child < 0) return 1;
  for (;;) ::pause();
}
