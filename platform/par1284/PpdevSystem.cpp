/*
 * Carries out the port's system calls for the backend: each call returns its result, or the
 * negative errno when it fails, and RealPpdevSystem hands out the one shared instance.
 */
#include "PpdevSystem.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace par1284 {
namespace {

// A failed call's -1 becomes the negative errno (EAGAIN gives -EAGAIN), so callers test below zero
// and negate.
long Result(long r) { return r < 0 ? -errno : r; }

class RealSystem : public PpdevSystem {
 public:
  int Open(const std::string& path, int flags) override {
    return static_cast<int>(Result(::open(path.c_str(), flags)));
  }
  int Ioctl(int fd, unsigned long request, int* arg) override {
    // A null argument calls ioctl without one, as for PPEXCL, PPCLAIM and PPRELEASE.
    return static_cast<int>(Result(arg ? ::ioctl(fd, request, arg) : ::ioctl(fd, request)));
  }
  int SetNonBlocking(int fd, bool on) override {
    // Reads the current flags first so that only O_NONBLOCK changes.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -errno;
    return static_cast<int>(
        Result(::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK)));
  }
  long Read(int fd, void* buffer, std::size_t size) override {
    return Result(::read(fd, buffer, size));
  }
  long Write(int fd, const void* buffer, std::size_t size) override {
    return Result(::write(fd, buffer, size));
  }
  int Poll(pollfd* fds, int count, int timeoutMs) override {
    return static_cast<int>(Result(::poll(fds, static_cast<nfds_t>(count), timeoutMs)));
  }
  int Close(int fd) override { return static_cast<int>(Result(::close(fd))); }
  // Steady clock, so a change of wall time cannot fake or hide a write stall.
  long long NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

PpdevSystem& RealPpdevSystem() {
  static RealSystem system;
  return system;
}

}  // namespace par1284
