#include "Program.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "Control.h"
#include "Endpoints.h"
#include "Memory.h"
#include "Receiver.h"

namespace receiver {
namespace {

// How long the end waits for a memory write under way, well within the
// second the receiver may take to end.
constexpr int kSyncPatienceMs = 300;

struct Options {
  std::string memory;
  int lpt = 1;
  bool on = false;
  double parallelRate = 0;
};

std::string DefaultMemoryDirectory() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    return std::string(state) + "/jaq/receiver";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/state/jaq/receiver";
}

int Usage() {
  std::fprintf(stderr,
               "usage: jaq-receiver run [--memory DIR] [--lpt 1-3] [--on] "
               "[--parallel-rate BYTES_PER_S]\n"
               "       jaq-receiver power on|off | fault ... | status | quit\n");
  return 2;
}

bool ParseRun(int argc, char** argv, Options* o) {
  o->memory = DefaultMemoryDirectory();
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--on") {
      o->on = true;
    } else if (arg == "--memory" && hasValue) {
      o->memory = argv[++i];
    } else if (arg == "--lpt" && hasValue) {
      const std::string v = argv[++i];
      if (v != "1" && v != "2" && v != "3") return false;
      o->lpt = v[0] - '0';
    } else if (arg == "--parallel-rate" && hasValue) {
      char* end = nullptr;
      o->parallelRate = std::strtod(argv[++i], &end);
      if (!end || *end || o->parallelRate < 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

int Run(const Options& o) {
  // Signals are taken by this thread alone, so every thread started below
  // inherits the blocked set.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Memory memory(o.memory);
  Timing timing;
  timing.parallelBytesPerSecond = o.parallelRate;
  Endpoints endpoints(o.lpt);
  Receiver receiver(memory, timing, endpoints);
  endpoints.Attach(&receiver, [&receiver](const std::string& request) {
    bool quit = false;
    std::string answer = HandleControl(receiver, request, &quit);
    if (quit) ::kill(::getpid(), SIGTERM);
    return answer;
  });
  try {
    memory.Prepare();
    endpoints.Publish();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jaq-receiver: %s\n", e.what());
    return 1;
  }
  receiver.Start();
  endpoints.Start();
  if (o.on) receiver.PowerOn();
  std::printf("jaq-receiver: ready, serial port \"Simulated receiver\", LPT%d, memory in %s\n",
              o.lpt, o.memory.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  endpoints.Stop();
  // The end waits for no slow disk: a memory file is replaced only once its
  // new content is synced, so ending in the middle leaves the old content
  // or the new, never a mix.
  if (!receiver.StopWithin(std::chrono::milliseconds(kSyncPatienceMs))) {
    std::fprintf(stderr,
                 "jaq-receiver: ended while a memory file was being synced; it keeps its old "
                 "content unless the new one was already in place\n");
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int ProgramMain(int argc, char** argv) {
  if (argc < 2) return Usage();
  if (std::string(argv[1]) == "run") {
    Options options;
    if (!ParseRun(argc, argv, &options)) return Usage();
    return Run(options);
  }
  std::string request;
  for (int i = 1; i < argc; ++i) request += (i > 1 ? " " : "") + std::string(argv[i]);
  std::string answer;
  const int err = SendControl(request, &answer);
  if (err != 0) {
    std::fprintf(stderr, "jaq-receiver: %s\n", answer.c_str());
    return 1;
  }
  std::printf("%s\n", answer.c_str());
  return answer.rfind("ok", 0) == 0 ? 0 : 1;
}

}  // namespace receiver
