#include "Endpoints.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ReceiverWire.h"
#include "RuntimeDir.h"

namespace receiver {
namespace rw = receiverwire;

namespace {

// A control client gets this long to send its request.
constexpr int kControlRequestMs = 1000;

std::string TextOf(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Endpoints::Endpoints(int lpt) : lpt_(lpt) {}

Endpoints::~Endpoints() { Stop(); }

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
    if (int err = one.listener.Listen(path))
      throw std::runtime_error("Cannot publish " + path + ": " + TextOf(err));
  }
}

void Endpoints::Start() {
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void Endpoints::Stop() {
  stopping_ = true;
  waker_.Wake();
  if (thread_.joinable()) thread_.join();
  DropSerial();
  DropParallel();
  serialListener_.Close();
  parallelListener_.Close();
  controlListener_.Close();
}

void Endpoints::Run() {
  std::vector<bool> ready;
  while (!stopping_) {
    // A waiting parallel port is taken only once the one before let go.
    const int fds[] = {waker_.Descriptor(),
                       serialListener_.Descriptor(),
                       serial_.Descriptor(),
                       parallel_.Valid() ? -1 : parallelListener_.Descriptor(),
                       parallel_.Descriptor(),
                       controlListener_.Descriptor()};
    if (int err = packetsock::WaitReadable(fds, -1, &ready)) {
      std::fprintf(stderr, "jaq-receiver: endpoint wait failed: %s\n", TextOf(err).c_str());
      return;
    }
    if (ready[0]) waker_.Drain();
    if (stopping_) return;
    // A port that let go is dropped before the next one is taken, so a
    // close and a quick reopen never find the receiver busy.
    std::vector<std::byte> packet;
    while (ready[2]) {
      const int err = serial_.Receive(&packet, 0);
      if (err == EAGAIN) break;
      if (err != 0 || !HandleSerial(packet)) {
        DropSerial();
        break;
      }
    }
    if (ready[1]) AcceptSerial();
    if (ready[3]) AcceptParallel();
    while (ready[4]) {
      const int err = parallel_.Receive(&packet, 0);
      if (err == EAGAIN) break;
      if (err != 0 || !HandleParallel(packet)) {
        DropParallel();
        receiver_->ParallelDetached();
        break;
      }
    }
    if (ready[5]) ServeControl();
  }
}

void Endpoints::AcceptSerial() {
  packetsock::Connection peer;
  if (serialListener_.Accept(&peer) != 0) return;
  if (serial_.Valid()) {
    peer.Send(std::vector<std::byte>{rw::kSerialBusy});
    return;
  }
  {
    std::lock_guard lock(m_);
    serial_ = std::move(peer);
    serialGreeted_ = false;
  }
  receiver_->SerialAttached();
}

void Endpoints::AcceptParallel() {
  packetsock::Connection peer;
  if (parallelListener_.Accept(&peer) != 0) return;
  {
    std::lock_guard lock(m_);
    parallel_ = std::move(peer);
    parallelGreeted_ = false;
  }
  receiver_->ParallelAttached();
}

void Endpoints::ServeControl() {
  packetsock::Connection peer;
  if (controlListener_.Accept(&peer) != 0) return;
  std::vector<std::byte> packet;
  if (peer.Receive(&packet, kControlRequestMs) != 0) return;
  const std::string request(reinterpret_cast<const char*>(packet.data()), packet.size());
  const std::string answer = control_(request);
  std::vector<std::byte> out(answer.size());
  std::memcpy(out.data(), answer.data(), answer.size());
  peer.Send(out);
}

bool Endpoints::HandleSerial(std::span<const std::byte> packet) {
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

void Endpoints::DropSerial() {
  std::lock_guard lock(m_);
  serial_.Close();
  serialGreeted_ = false;
}

void Endpoints::DropParallel() {
  std::lock_guard lock(m_);
  parallel_.Close();
  parallelGreeted_ = false;
}

void Endpoints::SendSerial(const std::vector<std::byte>& packet) {
  std::lock_guard lock(m_);
  if (serialGreeted_) serial_.Send(packet);
}

void Endpoints::SendParallel(const std::vector<std::byte>& packet) {
  std::lock_guard lock(m_);
  if (parallelGreeted_) parallel_.Send(packet);
}

void Endpoints::SerialHello(std::uint8_t lines) {
  std::lock_guard lock(m_);
  if (!serial_.Valid()) return;
  serialGreeted_ = true;
  serial_.Send(std::vector<std::byte>{rw::kSerialHello, std::byte{lines}});
}

void Endpoints::SerialData(std::span<const std::byte> bytes) {
  std::vector<std::byte> packet{rw::kSerialData};
  packet.insert(packet.end(), bytes.begin(), bytes.end());
  SendSerial(packet);
}

void Endpoints::SerialLines(std::uint8_t lines) {
  SendSerial(std::vector<std::byte>{rw::kSerialLines, std::byte{lines}});
}

void Endpoints::ParallelHello() {
  std::lock_guard lock(m_);
  if (!parallel_.Valid()) return;
  parallelGreeted_ = true;
  parallel_.Send(std::vector<std::byte>{rw::kParHello});
}

void Endpoints::ParallelSignal(std::uint32_t id, std::uint32_t count) {
  auto packet = rw::Packet(rw::kParSignal, id);
  rw::Put32(packet, count);
  SendParallel(packet);
}

void Endpoints::ParallelAnswer(std::uint32_t id, std::uint16_t status, std::uint32_t value) {
  auto packet = rw::Packet(rw::kParAnswer, id);
  rw::Put16(packet, status);
  rw::Put32(packet, value);
  SendParallel(packet);
}

}  // namespace receiver
