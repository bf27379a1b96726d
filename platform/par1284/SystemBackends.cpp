#include "SystemBackends.h"

#include <stdexcept>

#include "PacketSocket.h"
#include "Par1284.h"
#include "PpdevBackend.h"
#include "ReceiverBackend.h"
#include "ReceiverWire.h"
#include "RuntimeDir.h"

namespace par1284 {
namespace {

// The simulated receiver's endpoint for LPT `port`, when it is published.
std::shared_ptr<PortBackend> SimulatedReceiverFor(unsigned port) {
  std::string path;
  try {
    path = runtimedir::File(receiverwire::ParallelEndpoint(static_cast<int>(port)));
  } catch (const std::runtime_error&) {
    return nullptr;  // no usable runtime directory, so no receiver in it
  }
  if (!packetsock::IsSocketFile(path)) return nullptr;
  return std::make_shared<ReceiverBackend>(path);
}

}  // namespace

std::string ParportPath(unsigned port) { return "/dev/parport" + std::to_string(port - 1); }

std::shared_ptr<PortBackend> SystemBackendFor(unsigned port) {
  if (auto simulated = SimulatedReceiverFor(port)) return simulated;
  // Its reasons of failure reach the loader's log as well as standard error.
  return std::make_shared<PpdevBackend>(ParportPath(port), RealPpdevSystem(), ReportFailureText);
}

void InstallSystemBackends() {
  for (unsigned port = 1; port <= 3; ++port) InstallBackend(port, SystemBackendFor(port));
}

}  // namespace par1284
