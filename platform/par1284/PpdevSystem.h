#pragma once
// The system calls the ppdev backend makes, behind one seam so that tests can
// script a port's answers. Every call returns its result (a descriptor, a
// byte count, 0) or -errno on failure, so no errno crosses a thread.

#include <poll.h>

#include <cstddef>
#include <string>

namespace par1284 {

class PpdevSystem {
 public:
  virtual ~PpdevSystem() = default;

  virtual int Open(const std::string& path, int flags) = 0;
  // `arg` is the ioctl's int argument, or null for requests without one.
  virtual int Ioctl(int fd, unsigned long request, int* arg) = 0;
  // Sets or clears O_NONBLOCK.
  virtual int SetNonBlocking(int fd, bool on) = 0;
  virtual long Read(int fd, void* buffer, std::size_t size) = 0;
  virtual long Write(int fd, const void* buffer, std::size_t size) = 0;
  virtual int Poll(pollfd* fds, int count, int timeoutMs) = 0;
  virtual int Close(int fd) = 0;
  // A monotonic clock, in milliseconds.
  virtual long long NowMs() = 0;
};

// The real calls.
PpdevSystem& RealPpdevSystem();

}  // namespace par1284
