// Writes many values into one store while another process does the same.
// Usage: registry_race_helper <store file> <prefix> <count> <go file>
// Starts when <go file> exists, so that the writers begin together.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Registry.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string file = argv[1], prefix = argv[2], go = argv[4];
  const int count = std::atoi(argv[3]);
  while (::access(go.c_str(), F_OK) != 0) ::usleep(500);
  try {
    for (int i = 0; i < count;) {
      // A new object now and then: opening races with the other writer too.
      reg::TRegIniFile ini(prefix == "a" ? "Software\\Race" : "SOFTWARE\\race", file);
      if (!ini.HasCurrentKey()) throw reg::ERegistryException(ini.LastError());
      for (int j = 0; j < 10 && i < count; ++j, ++i) {
        ini.WriteInteger(prefix == "a" ? "Shared" : "SHARED", prefix + std::to_string(i), i);
        reg::TRegistry r(file);
        if (!r.OpenKey("Software\\Race\\Counters", true)) throw reg::ERegistryException(r.LastError());
        r.WriteInteger(prefix + std::to_string(i), i);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
