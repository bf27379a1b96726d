#pragma once
// An LPT port that is the simulated receiver's parallel endpoint, a packet
// socket in the per-user runtime directory.
//
// Opening the port (0x4) connects and waits for the receiver's greeting;
// while another port holds the receiver that greeting comes only once it let
// go, as a claimed parallel port does, and the connect itself waits while
// the receiver's queue of waiting ports is full. After kOpenMs for the two
// together the open answers kStatusBusy. No receiver there answers
// kStatusNotOpen. Mode changes, block
// writes and the signal read go to the receiver and wait for its answer; the
// signal read waits until the receiver signals, is cancelled, or the port
// closes. A receiver that ended under an open port fails every write and
// mode change with kStatusIoError; its signal read waits on (no signal
// comes) until it is cancelled, so a listener never spins.
//
// Modes, reads and writes need the port acquired (0x6) and answer
// kStatusNotAcquired otherwise.

#include <memory>
#include <mutex>
#include <string>

#include "ParBackend.h"

namespace par1284 {

class ReceiverBackend : public PortBackend {
 public:
  static constexpr int kOpenMs = 3000;

  explicit ReceiverBackend(std::string endpointPath);
  ~ReceiverBackend() override;

  Reply Execute(const Request& request, std::stop_token stop) override;

 private:
  struct Link;
  Reply Open();
  Reply Exchange(const Request& request, std::stop_token stop);

  const std::string path_;
  std::mutex m_;
  std::shared_ptr<Link> link_;  // while the port is open
  bool acquired_ = false;
  std::uint16_t mode_ = kModeCompatible;
};

}  // namespace par1284
