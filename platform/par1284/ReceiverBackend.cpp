/*
 * Drives an LPT port whose other end is the simulated receiver's packet socket. Open connects,
 * waits for a one-byte greeting, and starts a reader thread on a shared Link. Execute answers
 * open, close, acquire and mode queries itself under m_, and passes mode changes, block writes and
 * the signal read to Exchange. Exchange sends a packet tagged with a fresh id and sleeps on the
 * Link's condition variable until the reader files an answer under that id. m_ guards link_,
 * acquired_ and mode_; Link::m guards the answers and flags. The code releases one mutex before it
 * takes the other, so the two are never held together.
 */
#include "ReceiverBackend.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "Par1284.h"
#include "PacketSocket.h"
#include "ReceiverWire.h"

namespace par1284 {
namespace rw = receiverwire;

// One open port: the connection and the thread that takes the receiver's
// answers and hands each to the request that waits for it.
struct ReceiverBackend::Link {
  // A signal packet is filed as kStatusOk with its 32-bit value; an answer packet brings its own
  // 16-bit status, followed by a 32-bit value.
  struct Answer {
    std::uint16_t status = kStatusOk;
    std::uint32_t value = 0;
  };

  packetsock::Connection connection;
  // Runs Run through a raw pointer. The destructor joins it, so the Link cannot be freed while the
  // thread still uses it.
  std::thread reader;
  std::mutex m;
  std::condition_variable_any arrived;
  // Keyed by request id. Each entry is erased by the Exchange that waits on that id, and a second
  // packet for the same id overwrites the first.
  std::map<std::uint32_t, Answer> answers;
  // Set by the reader on a receive error or a malformed packet, or by Exchange when a send fails.
  // Writes and mode changes then wake with kStatusIoError, but signal reads do not.
  bool broken = false;
  bool closed = false;  // the port was closed: every wait ends
  // Ids are taken under m, so requests running at the same time never share one.
  std::uint32_t nextId = 1;

  // Ends the connection; requests that wait end with kStatusNotOpen.
  void Close() {
    {
      std::lock_guard lock(m);
      closed = true;
    }
    arrived.notify_all();
    connection.Shutdown();
  }

  // A Link whose open failed before the reader started has nothing to join. Otherwise the join
  // must finish before the members the reader uses are destroyed.
  ~Link() {
    connection.Shutdown();
    if (reader.joinable()) reader.join();
  }

  // Blocks with no timeout and retries on EAGAIN. If the header is H bytes, a signal is H+4 bytes
  // with its value at H, and an answer is H+6 bytes with its status at H and its value at H+2.
  // Both carry the id at offset 1. Any error or other packet breaks the link for good: the thread
  // returns and is never restarted.
  void Run() {
    std::vector<std::byte> packet;
    for (;;) {
      const int err = connection.Receive(&packet, -1);
      if (err == EAGAIN) continue;
      std::lock_guard lock(m);
      const bool signal = packet.size() == rw::kParHeader + 4 && packet[0] == rw::kParSignal;
      const bool answer = packet.size() == rw::kParHeader + 6 && packet[0] == rw::kParAnswer;
      if (err != 0 || (!signal && !answer)) {
        broken = true;
        arrived.notify_all();
        return;
      }
      const std::uint32_t id = rw::Get32(packet, 1);
      answers[id] = signal ? Answer{kStatusOk, rw::Get32(packet, rw::kParHeader)}
                           : Answer{rw::Get16(packet, rw::kParHeader), rw::Get32(packet, rw::kParHeader + 2)};
      arrived.notify_all();
    }
  }
};

ReceiverBackend::ReceiverBackend(std::string endpointPath) : path_(std::move(endpointPath)) {}

ReceiverBackend::~ReceiverBackend() = default;

// One deadline covers both steps. The connect may use all of kOpenMs, and the greeting gets what
// is left, rounded up and never negative. For example, a connect that takes 2400 ms leaves 600 ms
// for the greeting. On any failure link_ stays empty, because Execute has already taken the old
// link out.
Reply ReceiverBackend::Open() {
  using Clock = std::chrono::steady_clock;
  // One bound for the connect and the greeting: the loader opens its port
  // on its UI thread.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kOpenMs);
  auto link = std::make_shared<Link>();
  const int refused = packetsock::Connection::Connect(path_, &link->connection, kOpenMs);
  if (refused == ETIMEDOUT) return Reply{0, kStatusBusy};
  if (refused != 0) return Reply{0, kStatusNotOpen};
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  std::vector<std::byte> hello;
  const int err = link->connection.Receive(&hello, static_cast<int>(std::max<long long>(left.count(), 0)));
  if (err == EAGAIN) return Reply{0, kStatusBusy};
  if (err != 0 || hello.size() != 1 || hello[0] != rw::kParHello) return Reply{0, kStatusNotOpen};
  // The reader starts only after a valid greeting, so it never sees the greeting packet.
  link->reader = std::thread([raw = link.get()] { raw->Run(); });
  std::lock_guard lock(m_);
  link_ = std::move(link);
  acquired_ = false;
  mode_ = kModeCompatible;
  return Reply{};
}

// OpenLptPort is handled before m_ is held for the call, because Open can block for up to kOpenMs.
// Configure succeeds without any effect. AcquirePort succeeds even when the port is already
// acquired.
Reply ReceiverBackend::Execute(const Request& request, std::stop_token stop) {
  if (request.code == Code::OpenLptPort) {
    std::shared_ptr<Link> old;
    {
      std::lock_guard lock(m_);
      old = std::move(link_);
    }
    if (old) old->Close();  // a port left open by a closed handle lets go first
    return Open();
  }
  std::unique_lock lock(m_);
  if (!link_) return Reply{0, kStatusNotOpen};
  switch (request.code) {
    case Code::Configure: return Reply{};
    case Code::CloseLptPort: {
      // m_ is released before Close because Close takes link->m, which would nest the two mutexes.
      std::shared_ptr<Link> old = std::move(link_);
      acquired_ = false;
      lock.unlock();
      old->Close();
      return Reply{};
    }
    case Code::AcquirePort: acquired_ = true; return Reply{};
    case Code::ReleasePort:
      if (!acquired_) return Reply{0, kStatusNotAcquired};
      acquired_ = false;
      return Reply{};
    case Code::GetMode:
      if (!acquired_) return Reply{0, kStatusNotAcquired};
      return Reply{0, kStatusOk, mode_};
    default: break;
  }
  if (!acquired_) return Reply{0, kStatusNotAcquired};
  // Exchange can wait with no end, so m_ must be free for a CloseLptPort from another thread.
  lock.unlock();
  return Exchange(request, stop);
}

// A mode change, a block write or the signal read, answered by the receiver.
Reply ReceiverBackend::Exchange(const Request& request, std::stop_token stop) {
  // The copied shared_ptr keeps the Link alive even if the port is closed while this request
  // waits.
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(m_);
    link = link_;
  }
  if (!link) return Reply{0, kStatusNotOpen};
  const bool read = request.code == Code::ReadBlock;
  std::unique_lock lock(link->m);
  const std::uint32_t id = link->nextId++;
  std::vector<std::byte> packet;
  switch (request.code) {
    case Code::SetMode:
      packet = rw::Packet(rw::kParMode, id);
      rw::Put16(packet, request.mode);
      break;
    case Code::WriteBlock:
      packet = rw::Packet(rw::kParWrite, id);
      packet.insert(packet.end(), request.data.begin(), request.data.end());
      break;
    case Code::ReadBlock:
      packet = rw::Packet(rw::kParRead, id);
      rw::Put32(packet, static_cast<std::uint32_t>(request.data.size()));
      break;
    default: return Reply{ERROR_NOT_SUPPORTED};
  }
  // Nothing is sent on a broken or closed link, and a failed send breaks the link so the wait
  // below ends at once for writes.
  if (!link->broken && !link->closed && link->connection.Send(packet) != 0) link->broken = true;
  // A receiver that is gone never signals; the read waits for its cancel.
  const bool answered = link->arrived.wait(lock, stop, [&] {
    return link->answers.count(id) != 0 || link->closed || (link->broken && !read);
  });
  if (!answered) {
    // Only a read tells the receiver to drop its pending signal. The result of that send is not
    // checked.
    if (read && !link->broken) {
      auto cancel = rw::Packet(rw::kParCancel, id);
      link->connection.Send(cancel);
    }
    return Reply{ERROR_OPERATION_ABORTED};
  }
  auto it = link->answers.find(id);
  // The wait ended without an answer, so the link was closed (kStatusNotOpen) or, for a non-read,
  // broken (kStatusIoError).
  if (it == link->answers.end()) return Reply{0, link->closed ? kStatusNotOpen : kStatusIoError};
  const Link::Answer answer = it->second;
  link->answers.erase(it);
  lock.unlock();
  // mode_ changes only when the receiver accepted the mode, and only after link->m is released.
  if (request.code == Code::SetMode && answer.status == kStatusOk) {
    std::lock_guard own(m_);
    mode_ = request.mode;
  }
  if (read) {
    // The signal carries no data worth reading; the bytes are not examined.
    const std::size_t count = std::min<std::size_t>(answer.value, request.data.size());
    std::fill_n(request.data.begin(), count, std::byte{0});
    return Reply{0, count < request.data.size() ? kStatusShortRead : kStatusOk,
                 static_cast<std::uint32_t>(count)};
  }
  return Reply{0, answer.status, answer.value};
}

}  // namespace par1284
