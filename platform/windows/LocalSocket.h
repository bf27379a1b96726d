#pragma once
// The few Unix-domain socket calls the window sockets need. Every descriptor
// is non-blocking and close-on-exec, so a started program inherits none.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace win::local {

// Owns a descriptor; closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

struct Peer {
  pid_t pid;
  uid_t uid;
};

// A listening socket bound at `path`; throws std::runtime_error naming the
// path and the system's error.
Fd Listen(const std::string& path);

// A connection to `path`, none when nothing listens there (no such file,
// refused, a full queue, a path that does not fit).
Fd Connect(const std::string& path);

// True only when a connect to `path` is refused: a socket file that no
// process listens on. A busy listener (a full queue) is not refused.
bool Refused(const std::string& path);

// The next waiting connection of a listening socket; none when none waits.
Fd Accept(int listener);

// Who holds the other end: for a connection that was accepted, the peer that
// connected; for one that connected, the process that listens.
std::optional<Peer> PeerOf(int fd);

// Sends a small frame whole; false when the peer is gone or it does not fit
// the socket's buffer at once.
bool SendFrame(int fd, const char* data, std::size_t size);

// Reads what is there, up to `size`: the count read, 0 at the peer's end,
// -1 when nothing is there yet, -2 on an error.
long ReadSome(int fd, char* data, std::size_t size);

}  // namespace win::local
