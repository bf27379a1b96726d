/*
 * Serves the receiver's three packet-socket endpoints (serial, one parallel port and control) on
 * one thread. Publish binds the listeners in the runtime directory, and Start launches Run. Run
 * waits on every descriptor, flushes queued output, releases paced answers, reads bounded batches
 * from each port and serves control peers. The Serial* and Parallel* senders take m_, then send or
 * queue a packet, and wake the loop through waker_ when it must also wait for room or for a pacing
 * time. A peer whose backlog reaches kPeerQueueLimit is marked cut off and is dropped by the loop.
 * Stop wakes the thread, joins it, and then closes everything.
 */
#include "Endpoints.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "ReceiverWire.h"
#include "RuntimeDir.h"

namespace receiver {
namespace rw = receiverwire;

namespace {

// Packets taken from one port in one turn, so a port that floods the
// receiver cannot keep the others waiting.
constexpr int kPacketsPerTurn = 64;

// The wait counts whole milliseconds: it ends at the one nearest an answer's
// time, and an answer goes out up to half of one early rather than up to a
// whole one late, so the pace keeps its rate.
constexpr auto kPaceSlack = std::chrono::microseconds(500);

std::string TextOf(int err) { return std::error_code(err, std::generic_category()).message(); }

// Layout: the packet's kind and id, then a 16-bit status and a 32-bit value.
std::vector<std::byte> AnswerPacket(std::uint32_t id, std::uint16_t status, std::uint32_t value) {
  auto packet = rw::Packet(rw::kParAnswer, id);
  rw::Put16(packet, status);
  rw::Put32(packet, value);
  return packet;
}

}  // namespace

Endpoints::Endpoints(int lpt) : lpt_(lpt) {
  serial_.name = "the serial port";
  parallel_.name = "LPT" + std::to_string(lpt);
}

Endpoints::~Endpoints() { Stop(); }

// Run uses receiver_ and control_ without checking them, so this must come before Start.
void Endpoints::Attach(Receiver* receiver, ControlHandler control) {
  receiver_ = receiver;
  control_ = std::move(control);
}

void Endpoints::Publish() {
  const struct {
    packetsock::Listener& listener;
    std::string name;
  } all[] = {{serialListener_, rw::kSerialEndpoint},
             {parallelListener_, rw::ParallelEndpoint(lpt_)},
             {controlListener_, rw::kControlEndpoint}};
  for (const auto& one : all) {
    const std::string path = runtimedir::File(one.name);
    // A failed listen throws; listeners already opened stay open until Stop closes them.
    if (int err = one.listener.Listen(path))
      throw std::runtime_error("Cannot publish " + path + ": " + TextOf(err));
  }
}

void Endpoints::Start() {
  // Cleared so that Start works again after a Stop.
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void Endpoints::Stop() {
  stopping_ = true;
  // The wake ends a blocked Wait at once, so the thread sees stopping_ without waiting out its
  // timeout.
  waker_.Wake();
  if (thread_.joinable()) thread_.join();
  // Peers and listeners are closed only after the thread has ended, so Run never uses a closed
  // descriptor.
  Drop(serial_);
  Drop(parallel_);
  controls_.clear();
  serialListener_.Close();
  parallelListener_.Close();
  controlListener_.Close();
}

void Endpoints::Run() {
  // The fixed watches come first, at indices 0 (waker), 1 (serial listener), 2 (serial
  // connection), 3 (parallel listener), 4 (parallel connection) and 5 (control listener); control
  // peers follow.
  constexpr std::size_t kFixed = 6;
  std::vector<packetsock::Watch> watches;
  while (!stopping_) {
    std::optional<Clock::time_point> pacedDue;
    {
      // The watches are built under m_, because the sender methods change the queues and the paced
      // list while holding it.
      std::lock_guard lock(m_);
      // A waiting parallel port is taken only once the one before let go.
      watches = {{waker_.Descriptor()},
                 {serialListener_.Descriptor()},
                 {serial_.connection.Descriptor(), !serial_.queue.empty()},
                 {parallel_.connection.Valid() ? -1 : parallelListener_.Descriptor()},
                 {parallel_.connection.Descriptor(), !parallel_.queue.empty()},
                 {controlListener_.Descriptor()}};
      if (!parallel_.paced.empty()) pacedDue = parallel_.paced.front().due;
    }
    int timeoutMs = -1;
    const auto now = Clock::now();
    const auto until = [&](std::chrono::milliseconds left) {
      // -1 waits without end; each deadline lowers the timeout to the earliest one, and an overdue
      // deadline gives 0.
      const int ms = static_cast<int>(std::max<long long>(0, left.count()));
      timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
    };
    // Paced times round to the nearest millisecond, and kPaceSlack releases whatever is then
    // within half a millisecond. Example: 2.4 ms left waits 2 ms, and the 0.4 ms that remains is
    // inside the slack. Control deadlines round up instead, so the wait never ends before they
    // pass.
    if (pacedDue) until(std::chrono::round<std::chrono::milliseconds>(*pacedDue - now));
    for (const ControlPeer& peer : controls_) {
      watches.push_back({peer.connection.Descriptor()});
      until(std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now));
    }
    // A failed wait ends the thread, and the endpoints stop being served.
    if (int err = packetsock::Wait(watches, timeoutMs)) {
      std::fprintf(stderr, "jaq-receiver: endpoint wait failed: %s\n", TextOf(err).c_str());
      return;
    }
    // Draining the waker keeps the next Wait from returning at once.
    if (watches[0].readable) waker_.Drain();
    if (stopping_) return;
    // Ports that CutOffWhenFull marked are dropped here, on the loop thread.
    if (CutOff(serial_)) Drop(serial_);
    if (CutOff(parallel_)) DropParallel();
    {
      std::lock_guard lock(m_);
      if (watches[2].writable) Flush(serial_);
      if (watches[4].writable) Flush(parallel_);
      ReleaseDue(parallel_, Clock::now() + kPaceSlack);
    }
    // A port that let go is dropped before the next one is taken, so a
    // close and a quick reopen never find the receiver busy.
    if (watches[2].readable && !ReadFrom(serial_, &Endpoints::HandleSerial)) Drop(serial_);
    if (watches[1].readable) AcceptSerial();
    if (watches[3].readable) AcceptParallel();
    if (watches[4].readable && !ReadFrom(parallel_, &Endpoints::HandleParallel)) DropParallel();
    // Backwards, so that ending one keeps the places of those before it.
    const auto end = Clock::now();
    // Control watches follow kFixed in the order of controls_, and controls_ changes only after
    // this loop, so index i names the same peer in both lists.
    for (std::size_t i = watches.size() - kFixed; i-- > 0;) {
      const bool done = watches[kFixed + i].readable ? ServeControl(controls_[i])
                                                     : controls_[i].deadline <= end;
      if (done) controls_.erase(controls_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Taken after the loop, so a new peer is never matched to a watch from this turn.
    if (watches[5].readable) AcceptControl();
  }
}

bool Endpoints::ReadFrom(Peer& peer, bool (Endpoints::*handle)(std::span<const std::byte>)) {
  std::vector<std::byte> packet;
  for (int i = 0; i < kPacketsPerTurn; ++i) {
    if (!peer.connection.Valid()) return true;
    // Timeout 0 does not block; EAGAIN means nothing more is waiting now.
    const int err = peer.connection.Receive(&packet, 0);
    if (err == EAGAIN) return true;
    // A receive error, a malformed packet or a cut-off returns false, and the caller then drops
    // the port.
    if (err != 0 || !(this->*handle)(packet) || CutOff(peer)) return false;
  }
  return true;
}

void Endpoints::AcceptSerial() {
  packetsock::Connection peer;
  if (serialListener_.Accept(&peer) != 0) return;
  if (serial_.connection.Valid()) {
    // A second serial client gets one busy packet and is not kept.
    peer.TrySend(std::vector<std::byte>{rw::kSerialBusy});
    return;
  }
  {
    std::lock_guard lock(m_);
    serial_.connection = std::move(peer);
  }
  receiver_->SerialAttached();
}

void Endpoints::AcceptParallel() {
  packetsock::Connection peer;
  if (parallelListener_.Accept(&peer) != 0) return;
  {
    std::lock_guard lock(m_);
    parallel_.connection = std::move(peer);
  }
  receiver_->ParallelAttached();
}

void Endpoints::AcceptControl() {
  packetsock::Connection peer;
  if (controlListener_.Accept(&peer) != 0) return;
  // At kControlPeers, the oldest peer is removed to make room for the new one.
  if (controls_.size() >= kControlPeers) controls_.erase(controls_.begin());
  // Each control peer has kControlRequestMs to send its request.
  controls_.push_back({std::move(peer), Clock::now() + std::chrono::milliseconds(kControlRequestMs)});
}

bool Endpoints::ServeControl(ControlPeer& peer) {
  std::vector<std::byte> packet;
  const int err = peer.connection.Receive(&packet, 0);
  // false keeps the peer waiting; any other error ends it without an answer.
  if (err == EAGAIN) return false;
  if (err != 0) return true;
  const std::string request(reinterpret_cast<const char*>(packet.data()), packet.size());
  const std::string answer = control_(request);
  std::vector<std::byte> out(answer.size());
  std::memcpy(out.data(), answer.data(), answer.size());
  // A fresh socket takes one answer; a peer that left gets none.
  peer.connection.TrySend(out);
  return true;
}
bool Endpoints::HandleSerial(std::span<const std::byte> packet) {
  // A data packet needs at least one byte after its kind. A settings packet has exactly
  // kSettingsSize bytes: a 32-bit value at offset 1, then bytes 5, 6 and 7.
  if (packet.empty()) return false;
  if (packet[0] == rw::kSerialData) {
    if (packet.size() < 2) return false;
    receiver_->SerialBytes(packet.subspan(1));
    return true;
  }
  if (packet[0] == rw::kSerialSettings) {
    if (packet.size() != rw::kSettingsSize) return false;
    receiver_->SerialSettings(rw::Get32(packet, 1), std::to_integer<int>(packet[5]),
                              static_cast<char>(packet[6]), std::to_integer<int>(packet[7]));
    return true;
  }
  return false;
}

bool Endpoints::HandleParallel(std::span<const std::byte> packet) {
  // Every kind carries its id at offset 1. A read carries 32 bits after the header, a mode 16
  // bits, a cancel nothing, and a write any number of bytes, none included.
  if (packet.size() < rw::kParHeader) return false;
  const std::uint32_t id = rw::Get32(packet, 1);
  const std::byte kind = packet[0];
  if (kind == rw::kParRead && packet.size() == rw::kParHeader + 4) {
    receiver_->ParallelRead(id, rw::Get32(packet, rw::kParHeader));
  } else if (kind == rw::kParCancel && packet.size() == rw::kParHeader) {
    receiver_->ParallelCancel(id);
  } else if (kind == rw::kParWrite) {
    receiver_->ParallelWrite(id, packet.subspan(rw::kParHeader));
  } else if (kind == rw::kParMode && packet.size() == rw::kParHeader + 2) {
    receiver_->ParallelMode(id, rw::Get16(packet, rw::kParHeader));
  } else {
    return false;
  }
  return true;
}

bool Endpoints::CutOff(const Peer& peer) {
  // The lock is taken because senders set cutOff while holding m_.
  std::lock_guard lock(m_);
  return peer.cutOff;
}

void Endpoints::Drop(Peer& peer) {
  std::lock_guard lock(m_);
  peer.connection.Close();
  // greeted is cleared so that nothing reaches the next connection before its hello.
  peer.greeted = false;
  peer.cutOff = false;
  peer.queue.clear();
  peer.paced.clear();
}

void Endpoints::DropParallel() {
  // Only a live connection reports ParallelDetached, so dropping twice reports a single detach.
  if (!parallel_.connection.Valid()) return;
  Drop(parallel_);
  receiver_->ParallelDetached();
}

void Endpoints::Send(Peer& peer, std::vector<std::byte> packet) {
  // Nothing goes to a peer before its hello, after it was cut off, or once its backlog is full.
  if (!peer.greeted || peer.cutOff || CutOffWhenFull(peer)) return;
  Deliver(peer, std::move(packet));
}

void Endpoints::SendAt(Peer& peer, std::vector<std::byte> packet, Clock::time_point due) {
  if (!peer.greeted || peer.cutOff || CutOffWhenFull(peer)) return;
  peer.paced.push_back({due, std::move(packet)});
  // Paced packets leave in the order given, each behind those before it; the loop waits only on
  // the front's time, so only the first packet needs a wake.
  if (peer.paced.size() == 1) waker_.Wake();  // the endpoint thread now waits for it too
}

void Endpoints::ReleaseDue(Peer& peer, Clock::time_point by) {
  while (!peer.paced.empty() && peer.paced.front().due <= by) {
    std::vector<std::byte> packet = std::move(peer.paced.front().packet);
    peer.paced.pop_front();
    Deliver(peer, std::move(packet));
  }
}

void Endpoints::Deliver(Peer& peer, std::vector<std::byte> packet) {
  if (peer.cutOff) return;
  // A direct send is tried only while nothing is queued, which keeps packets in order.
  if (peer.queue.empty()) {
    // Sent, or the peer is gone and its hang-up is read next.
    if (peer.connection.TrySend(packet) != EAGAIN) return;
    peer.queue.push_back(std::move(packet));
    waker_.Wake();  // the endpoint thread now waits for room as well
    return;
  }
  peer.queue.push_back(std::move(packet));
}

bool Endpoints::CutOffWhenFull(Peer& peer) {
  // Queued and paced packets count together toward the limit.
  if (peer.queue.size() + peer.paced.size() < kPeerQueueLimit) return false;
  peer.cutOff = true;
  peer.queue.clear();
  peer.paced.clear();
  std::fprintf(stderr, "jaq-receiver: cut off %s: it stopped reading\n", peer.name.c_str());
  waker_.Wake();
  return true;
}

void Endpoints::Flush(Peer& peer) {
  while (!peer.queue.empty()) {
    const int err = peer.connection.TrySend(peer.queue.front());
    if (err == EAGAIN) return;
    // Any error other than EAGAIN discards the queue; the hang-up is read later and drops the
    // peer.
    if (err != 0) {
      peer.queue.clear();
      return;
    }
    peer.queue.pop_front();
  }
}

void Endpoints::SerialHello(std::uint8_t lines) {
  std::lock_guard lock(m_);
  if (!serial_.connection.Valid()) return;
  // Marking the peer greeted lets this packet and all later Sends through.
  serial_.greeted = true;
  Send(serial_, {rw::kSerialHello, std::byte{lines}});
}

void Endpoints::SerialData(std::span<const std::byte> bytes) {
  std::vector<std::byte> packet{rw::kSerialData};
  packet.insert(packet.end(), bytes.begin(), bytes.end());
  std::lock_guard lock(m_);
  Send(serial_, std::move(packet));
}

void Endpoints::SerialLines(std::uint8_t lines) {
  std::lock_guard lock(m_);
  Send(serial_, {rw::kSerialLines, std::byte{lines}});
}

void Endpoints::ParallelHello() {
  std::lock_guard lock(m_);
  if (!parallel_.connection.Valid()) return;
  parallel_.greeted = true;
  Send(parallel_, {rw::kParHello});
}

void Endpoints::ParallelSignal(std::uint32_t id, std::uint32_t count) {
  // The packet is built before m_ is taken, so the lock covers only the send.
  auto packet = rw::Packet(rw::kParSignal, id);
  rw::Put32(packet, count);
  std::lock_guard lock(m_);
  Send(parallel_, std::move(packet));
}

void Endpoints::ParallelAnswer(std::uint32_t id, std::uint16_t status, std::uint32_t value) {
  auto packet = AnswerPacket(id, status, value);
  std::lock_guard lock(m_);
  Send(parallel_, std::move(packet));
}

void Endpoints::ParallelAnswerAt(std::uint32_t id, std::uint16_t status, std::uint32_t value,
                                 Clock::time_point due) {
  auto packet = AnswerPacket(id, status, value);
  std::lock_guard lock(m_);
  SendAt(parallel_, std::move(packet), due);
}

}  // namespace receiver
