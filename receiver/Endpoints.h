#pragma once
// The simulated receiver's three endpoints in the per-user runtime directory:
// the serial one (one port at a time; a second is told it is busy), the
// parallel one for one LPT number (one port at a time; a second waits until
// the first lets go, as a claimed parallel port does) and the control one
// (one text request, one text answer). One thread serves them all; peers of
// another user are refused, and a peer that sends a malformed packet is cut
// off.

#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "PacketSocket.h"
#include "Receiver.h"

namespace receiver {

class Endpoints : public Wires {
 public:
  using ControlHandler = std::function<std::string(const std::string& request)>;

  explicit Endpoints(int lpt);
  ~Endpoints() override;

  void Attach(Receiver* receiver, ControlHandler control);
  // Listens on all three; throws std::runtime_error naming the endpoint.
  void Publish();
  void Start();
  void Stop();

  void SerialHello(std::uint8_t lines) override;
  void SerialData(std::span<const std::byte> bytes) override;
  void SerialLines(std::uint8_t lines) override;
  void ParallelHello() override;
  void ParallelSignal(std::uint32_t id, std::uint32_t count) override;
  void ParallelAnswer(std::uint32_t id, std::uint16_t status, std::uint32_t value) override;

 private:
  void Run();
  void AcceptSerial();
  void AcceptParallel();
  void ServeControl();
  bool HandleSerial(std::span<const std::byte> packet);
  bool HandleParallel(std::span<const std::byte> packet);
  void DropSerial();
  void DropParallel();
  void SendSerial(const std::vector<std::byte>& packet);
  void SendParallel(const std::vector<std::byte>& packet);

  const int lpt_;
  Receiver* receiver_ = nullptr;
  ControlHandler control_;

  packetsock::Listener serialListener_;
  packetsock::Listener parallelListener_;
  packetsock::Listener controlListener_;
  packetsock::Waker waker_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  // Connections: replaced only by the endpoint thread, under m_; the
  // receiver's output is sent under m_ too, and only once greeted.
  std::mutex m_;
  packetsock::Connection serial_;
  bool serialGreeted_ = false;
  packetsock::Connection parallel_;
  bool parallelGreeted_ = false;
};

}  // namespace receiver
