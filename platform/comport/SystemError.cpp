/*
 * Maps errno values to the uniform error numbers the backend reports, and sorts failures into
 * missing modem lines or a vanished device.
 */
#include "SystemError.h"

#include <cerrno>

namespace comport {

int SystemError() { return SystemError(errno); }

int SystemError(int err) {
  if (err == EWOULDBLOCK || err == EAGAIN) return EBUSY;
  return err > 0 ? err : EIO;
}

bool MeansNoModemLines(int err) { return err == ENOTTY || err == EINVAL; }

bool MeansDeviceGone(int err) { return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE; }

}  // namespace comport
