#pragma once
// Message-preserving local sockets (SOCK_SEQPACKET) in the per-user runtime
// directory. Every peer is checked to run as this user (SO_PEERCRED), on
// both sides: a connection from or to anybody else is refused.
//
// All calls return 0 or a positive errno value. A packet is sent and received
// whole; one larger than kMaxPacket is refused (EMSGSIZE) on both ends.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace packetsock {

inline constexpr std::size_t kMaxPacket = 65536 + 64;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to the socket at `path`; ECONNREFUSED or ENOENT when nobody
  // listens there, EPERM when the listener runs as another user. While the
  // listener's queue of connections not yet taken is full, the connect
  // waits for room: for ever with `timeoutMs` < 0, else at most that long,
  // and then fails with ETIMEDOUT.
  static int Connect(const std::string& path, Connection* out, int timeoutMs = -1);
  // Wraps an accepted or pre-made descriptor (tests use socketpair).
  static Connection Adopt(int fd);

  bool Valid() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }

  // Sends one packet; EPIPE once the peer has gone. Safe from several threads.
  int Send(std::span<const std::byte> packet) const;
  int Send(const std::vector<std::byte>& packet) const { return Send(std::span(packet)); }
  // Sends one packet without waiting: EAGAIN (nothing sent) while the peer's
  // queue is full, EPIPE once the peer has gone.
  int TrySend(std::span<const std::byte> packet) const;
  // Waits up to `timeoutMs` (-1: for ever) for one packet. EAGAIN when none
  // came in time; ECONNRESET when the peer has closed; EMSGSIZE when a packet
  // was too large (it is dropped). An empty packet is never valid here and is
  // reported as ECONNRESET as well, since it is what a closed peer reads as.
  int Receive(std::vector<std::byte>* packet, int timeoutMs) const;
  // Ends both directions: a Receive blocked in another thread returns.
  void Shutdown() const;
  void Close();

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class Listener {
 public:
  Listener() = default;
  ~Listener();  // closes and removes the socket file it made
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens at `path`. A socket file left there by an ended program is
  // replaced; EADDRINUSE when a live program listens there, EEXIST when the
  // path is anything but a socket.
  int Listen(const std::string& path);
  int Descriptor() const { return fd_; }
  // Takes one waiting connection (no wait). EPERM for a peer of another user,
  // whose connection is closed at once; EAGAIN when none waits.
  int Accept(Connection* out);
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
  std::uint64_t inode_ = 0;
};

// A wake-up that a poll loop watches next to its sockets.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int Descriptor() const { return fd_; }
  void Wake() const;
  void Drain() const;

 private:
  int fd_ = -1;
};

// Waits up to `timeoutMs` (-1: for ever) until one of `fds` (entries < 0 are
// skipped) is readable or hung up; `ready[i]` tells which. Returns 0 (also on
// time-out, with nothing ready) or an errno value.
int WaitReadable(std::span<const int> fds, int timeoutMs, std::vector<bool>* ready);

// One descriptor for Wait: `fd` < 0 is skipped; with `write` it is also
// watched for room to send. Wait fills in the two results.
struct Watch {
  int fd = -1;
  bool write = false;
  bool readable = false;  // readable, hung up or failed
  bool writable = false;
};
// As WaitReadable, for descriptors that may also wait for room to send.
int Wait(std::span<Watch> watches, int timeoutMs);

// True when `path` is a socket file (something may listen there).
bool IsSocketFile(const std::string& path);

}  // namespace packetsock
