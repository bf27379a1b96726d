#include "SystemBackends.h"

#include "Par1284.h"
#include "PpdevBackend.h"

namespace par1284 {

std::string ParportPath(unsigned port) { return "/dev/parport" + std::to_string(port - 1); }

std::shared_ptr<PortBackend> SystemBackendFor(unsigned port) {
  // ---- the simulated receiver's parallel endpoint -----------------------------
  // Here: when the simulated receiver has published its endpoint for LPT
  // `port` in the runtime directory (runtimedir::File), return its backend.
  // ---------------------------------------------------------------------------
  return std::make_shared<PpdevBackend>(ParportPath(port));
}

void InstallSystemBackends() {
  for (unsigned port = 1; port <= 3; ++port) InstallBackend(port, SystemBackendFor(port));
}

}  // namespace par1284
