/*
 * Wraps the Unix-domain socket calls in Fd, an owning descriptor that Listen, Connect and Accept
 * return and that closes on destruction. FillAddress and NewSocket are shared by Listen, Connect
 * and Refused. PeerOf, SendFrame and ReadSome act on raw descriptors that the caller's Fd still
 * owns. Accept, SendFrame and ReadSome retry a call interrupted by a signal. Listen throws; the
 * other calls report failure as an empty Fd, false, nullopt or a negative count.
 */
#include "LocalSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace win::local {
namespace {

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating null, so a path of exactly sizeof sun_path
  // bytes is already too long.
  if (path.size() >= sizeof address.sun_path) return false;
  // The size + 1 bytes copied include the terminating null.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int NewSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error("Window socket " + path + " " + what + ": " + std::strerror(error));
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check, a self-move would close the very descriptor it then keeps.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Fd Listen(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, address)) Fail("cannot be made", path, ENAMETOOLONG);
  Fd fd(NewSocket());
  // NewSocket gives -1 on failure, which tests false as an Fd.
  if (!fd) Fail("cannot be made", path, errno);
  // A file already at the path, even a socket nobody listens on, makes bind fail with EADDRINUSE.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    Fail("cannot be bound", path, errno);
  if (::listen(fd.Get(), 16) != 0) {
    // errno is saved first because unlink may overwrite it.
    const int error = errno;
    ::unlink(path.c_str());
    Fail("cannot listen", path, error);
  }
  return fd;
}

Fd Connect(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, address)) return {};
  Fd fd(NewSocket());
  if (!fd) return {};
  // A local connect completes at once or not at all.
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  return fd;
}

bool Refused(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, address)) return false;
  const Fd fd(NewSocket());
  if (!fd) return false;
  // errno is read only when connect failed. A missing file, a full queue (EAGAIN) and every other
  // error give false.
  return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
         errno == ECONNREFUSED;
}

Fd Accept(int listener) {
  for (;;) {
    // Accepted descriptors get the same flags as the ones NewSocket makes.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    // Nothing waiting (EAGAIN) and a real error both give an empty Fd.
    if (errno != EINTR) return {};
  }
}

std::optional<Peer> PeerOf(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // A short answer is treated as a failure, so Peer is filled only from a complete ucred.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials)
    return std::nullopt;
  return Peer{credentials.pid, credentials.uid};
}

bool SendFrame(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a vanished peer give EPIPE instead of raising SIGPIPE.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // On this non-blocking socket a full buffer gives EAGAIN, which fails the send even when
      // part of the frame has already gone out.
      return false;
    }
    data += sent;
    size -= std::size_t(sent);
  }
  return true;
}

long ReadSome(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, data, size);
    if (got >= 0) return long(got);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
  }
}

}  // namespace win::local
