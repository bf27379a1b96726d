/*
 * Maps the kernel's modem-line bits and interrupt counters onto the ModemLine bits that the rest
 * of the port code uses, and supplies the one real ModemLineIo that issues the ioctls. Counters
 * rather than levels tell which lines changed: LinesCountedBetween compares two TIOCGICOUNT
 * snapshots index by index.
 */
#include "ModemLines.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "ComDevice.h"
#include "SystemError.h"

namespace comport {
namespace {

// Same index order as LineCounts::counts, which RealIo fills from cts, dsr, rng and dcd in that
// order.
constexpr unsigned kLineOrder[4] = {kLineCTS, kLineDSR, kLineRing, kLineRLSD};

unsigned LinesOf(int bits) {
  unsigned lines = 0;
  if (bits & TIOCM_CTS) lines |= kLineCTS;
  if (bits & TIOCM_DSR) lines |= kLineDSR;
  if (bits & TIOCM_RNG) lines |= kLineRing;
  if (bits & TIOCM_CAR) lines |= kLineRLSD;
  return lines;
}

class RealIo : public ModemLineIo {
 public:
  int Get(int fd, unsigned* lines) override {
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) != 0) return SystemError();
    *lines = LinesOf(bits);
    return 0;
  }
  int Counts(int fd, LineCounts* counts) override {
    serial_icounter_struct icount{};
    if (ioctl(fd, TIOCGICOUNT, &icount) != 0) return SystemError();
    counts->counts = {icount.cts, icount.dsr, icount.rng, icount.dcd};
    return 0;
  }
  int WaitChange(int fd) override {
    const unsigned long mask = TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR;
    return ioctl(fd, TIOCMIWAIT, mask) == 0 ? 0 : SystemError();
  }
};

}  // namespace

ModemLineIo& RealModemLineIo() {
  static RealIo io;
  return io;
}

// A pulse shows up here even though the level is back where it was: CTS counts of 1 then 3 give
// kLineCTS.
unsigned LinesCountedBetween(const LineCounts& before, const LineCounts& after) {
  unsigned lines = 0;
  for (int i = 0; i < 4; ++i)
    if (before.counts[i] != after.counts[i]) lines |= kLineOrder[i];
  return lines;
}

}  // namespace comport
