#pragma once
// The system's serial ports, as device paths sorted as text.

#include <QString>
#include <QStringList>

namespace comport {

// The serial ports of this machine: the real UARTs among /dev/ttyS*, and every
// other tty with hardware behind it (/dev/ttyUSB*, /dev/ttyACM*, ...).
QStringList EnumComPorts();

// The same over a given /dev and /sys/class/tty tree (tests use fake ones).
// A tty counts when /dev holds it and its class entry has a device behind it;
// a ttyS entry counts only when its UART type is known (not 0).
QStringList EnumComPortsIn(const QString& devDir, const QString& sysClassTtyDir);

}  // namespace comport
