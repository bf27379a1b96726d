#pragma once
// The simulated receiver's three endpoints in the per-user runtime directory:
// the serial one (one port at a time; a second is told it is busy), the
// parallel one for one LPT number (one port at a time; a second waits until
// the first lets go, as a claimed parallel port does) and the control one
// (one text request, one text answer). One thread serves them all; peers of
// another user are refused, and a peer that sends a malformed packet is cut
// off.
//
// No peer can hold up another: nothing here waits on a peer. What a port's
// socket cannot take at once waits in that port's own queue, and so do the
// answers to its paced blocks until they fall due; a port that lets
// kPeerQueueLimit packets pile up in both together has stopped reading (or
// sends without waiting for its answers) and is cut off, with a line on
// standard error. Whatever waits for a port goes with it. A control peer
// gets kControlRequestMs to send its request while the others are served.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "PacketSocket.h"
#include "Receiver.h"

namespace receiver {

class Endpoints : public Wires {
 public:
  using ControlHandler = std::function<std::string(const std::string& request)>;

  static constexpr std::size_t kPeerQueueLimit = 1024;
  static constexpr int kControlRequestMs = 1000;
  static constexpr std::size_t kControlPeers = 16;  // waiting at once; the oldest goes first

  using Clock = std::chrono::steady_clock;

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
  void ParallelAnswerAt(std::uint32_t id, std::uint16_t status, std::uint32_t value,
                        Clock::time_point due) override;

 private:
  struct Paced {
    Clock::time_point due;
    std::vector<std::byte> packet;
  };
  // A connected port and what was said to it that its socket has not taken.
  struct Peer {
    std::string name;  // in the line that cuts it off
    packetsock::Connection connection;
    bool greeted = false;
    bool cutOff = false;
    std::deque<std::vector<std::byte>> queue;
    std::deque<Paced> paced;  // not due yet, in the order they fall due
  };
  struct ControlPeer {
    packetsock::Connection connection;
    Clock::time_point deadline;
  };

  void Run();
  void AcceptSerial();
  void AcceptParallel();
  void AcceptControl();
  // True once the peer is done with: answered, gone or wrong.
  bool ServeControl(ControlPeer& peer);
  bool HandleSerial(std::span<const std::byte> packet);
  bool HandleParallel(std::span<const std::byte> packet);
  // Takes what the peer sent; false once it is to be dropped.
  bool ReadFrom(Peer& peer, bool (Endpoints::*handle)(std::span<const std::byte>));
  bool CutOff(const Peer& peer);
  void Drop(Peer& peer);
  void DropParallel();
  // Under m_: sends or queues; cuts the peer off when its queues are full.
  void Send(Peer& peer, std::vector<std::byte> packet);
  // Under m_: keeps the packet until `due`; cuts the peer off the same way.
  void SendAt(Peer& peer, std::vector<std::byte> packet, Clock::time_point due);
  // Under m_: the peer's packets that fall due by `by` go out or queue.
  void ReleaseDue(Peer& peer, Clock::time_point by);
  // Under m_: sends now, or queues behind what waits for room.
  void Deliver(Peer& peer, std::vector<std::byte> packet);
  // Under m_: true (and the peer cut off) once its queues are full.
  bool CutOffWhenFull(Peer& peer);
  void Flush(Peer& peer);

  const int lpt_;
  Receiver* receiver_ = nullptr;
  ControlHandler control_;

  packetsock::Listener serialListener_;
  packetsock::Listener parallelListener_;
  packetsock::Listener controlListener_;
  packetsock::Waker waker_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::vector<ControlPeer> controls_;  // the endpoint thread's alone

  // Connections: replaced only by the endpoint thread, under m_; the
  // receiver's output is sent under m_ too, and only once greeted.
  std::mutex m_;
  Peer serial_;
  Peer parallel_;
};

}  // namespace receiver
