#pragma once
// The modem-line calls of the termios backend, behind one seam so that tests
// can play a UART's lines without one.
//
// Each returns 0 or a positive errno value. WaitChange is TIOCMIWAIT: it
// blocks until one of the input lines changes, has no time-out, and is not
// woken by closing the descriptor; it fails with EINTR when the waiting
// thread gets a signal, which is how its waiter is woken.

#include <array>

namespace comport {

// How often each input line changed since the device was set up (TIOCGICOUNT).
struct LineCounts {
  std::array<int, 4> counts{};  // CTS, DSR, Ring, RLSD
  bool operator==(const LineCounts&) const = default;
};

class ModemLineIo {
 public:
  virtual ~ModemLineIo() = default;
  // The input lines, as ModemLine bits (TIOCMGET).
  virtual int Get(int fd, unsigned* lines) = 0;
  virtual int Counts(int fd, LineCounts* counts) = 0;
  virtual int WaitChange(int fd) = 0;
};

ModemLineIo& RealModemLineIo();

// The ModemLine bits whose counters differ between `before` and `after`.
unsigned LinesCountedBetween(const LineCounts& before, const LineCounts& after);

}  // namespace comport
