#pragma once
// The backends a program of this machine runs its LPT ports on.
//
// One rule per port n (1 to 3), decided when this is called: LPT n is the
// simulated receiver when it has published its parallel endpoint for LPT n
// in the per-user runtime directory; otherwise it is /dev/parport(n-1)
// through ppdev.

#include <memory>
#include <string>

#include "ParBackend.h"

namespace par1284 {

// The ppdev node of LPT `port` (1 to 3): "/dev/parport0" for LPT1.
std::string ParportPath(unsigned port);

// The backend that LPT `port` (1 to 3) gets by the rule above.
std::shared_ptr<PortBackend> SystemBackendFor(unsigned port);

// Installs SystemBackendFor(n) for the ports 1 to 3.
void InstallSystemBackends();

}  // namespace par1284
