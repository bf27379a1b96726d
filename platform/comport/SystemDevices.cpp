/*
 * Picks the device for a port name: the simulated receiver for that wire's own port name, a
 * termios tty otherwise.
 */
#include "SystemDevices.h"

#include "ReceiverDevice.h"
#include "ReceiverWire.h"
#include "TermiosDevice.h"

namespace comport {

std::unique_ptr<ComDevice> MakeSystemDevice(const QString& port) {
  if (port == QLatin1String(receiverwire::kSerialPortName)) return std::make_unique<ReceiverDevice>();
  return std::make_unique<TermiosDevice>();
}

}  // namespace comport
