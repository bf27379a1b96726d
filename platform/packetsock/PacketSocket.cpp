/*
 * Wraps Unix SOCK_SEQPACKET sockets in owning handles: Connection, Listener and Waker each hold
 * one descriptor and close it when destroyed. Connect builds the address, connects within a
 * deadline and checks the peer's uid before handing the descriptor to a Connection. Listen clears
 * a dead socket file, binds a non-blocking socket and records the file's inode, and Accept checks
 * each peer the same way. Receive polls first and then reads without blocking, so a time-out or a
 * packet taken by another thread yields EAGAIN. Wait and WaitReadable wrap one poll call that is
 * retried on EINTR.
 */
#include "PacketSocket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace packetsock {
namespace {

// Falls back to EIO so that a failure is never reported as 0, which callers read as success.
int Errno() { return errno != 0 ? errno : EIO; }

int AddressOf(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The path and its terminating NUL must fit in sun_path; an empty path is refused with the same
  // error.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return ENAMETOOLONG;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return 0;
}

// Anything in the runtime directory is trusted to be ours, so every peer is
// checked to be this user before a byte is exchanged.
int CheckPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Errno();
  // Compares the uid the peer had when the connection was made with this process's real uid.
  return cred.uid == ::getuid() ? 0 : EPERM;
}

int SetSendTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // Splits milliseconds into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : Errno();
}

// A local connect waits for room in a full listen queue, bounded only by the
// socket's send time-out (then EAGAIN). The time-out is taken back
// afterwards, so that sends block as before.
int ConnectWithin(int fd, const sockaddr_un& addr, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (bool first = true;; first = false) {
    if (timeoutMs >= 0) {
      // Rounds up, so 0.4 ms left becomes a 1 ms time-out rather than 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        if (!first) return ETIMEDOUT;
        left = std::chrono::milliseconds(1);  // a time-out of 0 would wait for ever
      }
      if (int err = SetSendTimeout(fd, left)) return err;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = Errno();
    if (err == EINTR) continue;
    // A send time-out that ran out during connect shows up as EAGAIN, which here means the
    // deadline passed.
    if (err == EAGAIN && timeoutMs >= 0) return ETIMEDOUT;
    return err;
  }
  // A zero SO_SNDTIMEO means no time-out, so later sends block again.
  return timeoutMs >= 0 ? SetSendTimeout(fd, std::chrono::milliseconds(0)) : 0;
}

}  // namespace

Connection::~Connection() { Close(); }

// The source is left at -1, so its destructor and Close do nothing.
Connection::Connection(Connection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int Connection::Connect(const std::string& path, Connection* out, int timeoutMs) {
  sockaddr_un addr;
  if (int err = AddressOf(path, &addr)) return err;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno();
  if (int err = ConnectWithin(fd, addr, timeoutMs)) {
    ::close(fd);
    return err;
  }
  if (int err = CheckPeer(fd)) {
    ::close(fd);
    return err;
  }
  *out = Connection(fd);
  return 0;
}

Connection Connection::Adopt(int fd) { return Connection(fd); }

int Connection::Send(std::span<const std::byte> packet) const {
  if (fd_ < 0) return EBADF;
  // An empty packet is refused because Receive reads a zero-length packet as a closed peer.
  if (packet.empty() || packet.size() > kMaxPacket) return EMSGSIZE;
  for (;;) {
    const ssize_t n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(packet.size())) return 0;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? Errno() : EIO;
  }
}

int Connection::TrySend(std::span<const std::byte> packet) const {
  if (fd_ < 0) return EBADF;
  if (packet.empty() || packet.size() > kMaxPacket) return EMSGSIZE;
  for (;;) {
    const ssize_t n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(packet.size())) return 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EWOULDBLOCK) return EAGAIN;
    return n < 0 ? Errno() : EIO;
  }
}

int Connection::Receive(std::vector<std::byte>* packet, int timeoutMs) const {
  packet->clear();
  if (fd_ < 0) return EBADF;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errno();
    if (r == 0) return EAGAIN;
    break;
  }
  // One spare byte plus MSG_TRUNC lets an oversized packet show its true length: a 70000-byte
  // packet returns n = 70000, above kMaxPacket (65600), and is dropped with EMSGSIZE.
  packet->resize(kMaxPacket + 1);
  for (;;) {
    const ssize_t n = ::recv(fd_, packet->data(), packet->size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    // Readable at poll but empty at recv: another thread took the packet first.
    if (n < 0 && errno == EAGAIN) {
      packet->clear();
      return EAGAIN;
    }
    if (n < 0) {
      packet->clear();
      return Errno();
    }
    if (n == 0) {
      packet->clear();
      return ECONNRESET;
    }
    if (static_cast<std::size_t>(n) > kMaxPacket) {
      packet->clear();
      return EMSGSIZE;
    }
    packet->resize(static_cast<std::size_t>(n));
    return 0;
  }
}

void Connection::Shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Listener::~Listener() { Close(); }

int Listener::Listen(const std::string& path) {
  Close();
  sockaddr_un addr;
  if (int err = AddressOf(path, &addr)) return err;
  struct stat st {};
  // lstat looks at the path itself, not at where a symbolic link there points.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return EEXIST;
    // A socket nobody answers on was left by an ended program.
    Connection probe;
    const int err = Connection::Connect(path, &probe);
    // A connect that succeeds, or that reaches a listener of another user, proves a live program;
    // only ECONNREFUSED marks the file as stale.
    if (err == 0 || err == EPERM) return EADDRINUSE;
    if (err != ECONNREFUSED) return err;
    if (::unlink(path.c_str()) != 0) return Errno();
  }
  // Non-blocking, so Accept returns EAGAIN instead of waiting when no connection is queued.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errno();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    const int err = Errno();
    ::close(fd);
    return err;
  }
  // The inode recorded here lets Close tell its own socket file from one put at the path later.
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = Errno();
    ::close(fd);
    return err;
  }
  fd_ = fd;
  path_ = path;
  inode_ = st.st_ino;
  return 0;
}

int Listener::Accept(Connection* out) {
  if (fd_ < 0) return EBADF;
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return errno == EWOULDBLOCK ? EAGAIN : Errno();
    if (int err = CheckPeer(fd)) {
      ::close(fd);
      return err;
    }
    *out = Connection::Adopt(fd);
    return 0;
  }
}

void Listener::Close() {
  if (fd_ < 0) return;
  // Remove the file only while it is still the one we made.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

// Non-blocking, so Drain returns at once when no wake is pending.
Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::Wake() const {
  if (fd_ >= 0) eventfd_write(fd_, 1);
}

// One read resets the eventfd counter to zero, however many Wake calls came before it.
void Waker::Drain() const {
  eventfd_t value = 0;
  if (fd_ >= 0) eventfd_read(fd_, &value);
}

int WaitReadable(std::span<const int> fds, int timeoutMs, std::vector<bool>* ready) {
  std::vector<Watch> watches;
  watches.reserve(fds.size());
  for (int fd : fds) watches.push_back({fd});
  const int err = Wait(watches, timeoutMs);
  // Filled even when Wait failed, and then with every entry false.
  ready->assign(fds.size(), false);
  for (std::size_t i = 0; i < watches.size(); ++i) (*ready)[i] = watches[i].readable;
  return err;
}

int Wait(std::span<Watch> watches, int timeoutMs) {
  std::vector<pollfd> polls;
  polls.reserve(watches.size());
  for (Watch& w : watches) {
    polls.push_back({w.fd, static_cast<short>(POLLIN | (w.write ? POLLOUT : 0)), 0});
    w.readable = w.writable = false;
  }
  for (;;) {
    const int r = ::poll(polls.data(), polls.size(), timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errno();
    break;
  }
  for (std::size_t i = 0; i < polls.size(); ++i) {
    // poll ignores negative descriptors and leaves their revents 0, so they stay false here.
    if (polls[i].fd < 0) continue;
    // Hang-up and error count as readable, so the caller's next read sees the failure.
    watches[i].readable = polls[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL);
    watches[i].writable = polls[i].revents & POLLOUT;
  }
  return 0;
}

bool IsSocketFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace packetsock
