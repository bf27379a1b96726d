#pragma once
// The one place where the termios backend turns system failures into the
// error numbers that EComPort shows, and where it decides what a failure means.

namespace comport {

// The error number of the failed call that just returned (errno), made
// uniform: a lock that another holder keeps (EWOULDBLOCK/EAGAIN) is EBUSY, as
// is an exclusive tty that another opener holds. Never 0: an unknown failure
// is EIO.
int SystemError();
int SystemError(int err);

// A modem-line ioctl on a device without modem lines (a pseudo-terminal, a
// gadget tty) fails with one of these; that means "lines off", not a fault.
bool MeansNoModemLines(int err);

// The device went away under an open descriptor (a USB adapter pulled out, the
// peer of a pseudo-terminal closed).
bool MeansDeviceGone(int err);

}  // namespace comport
