#pragma once
// The system's serial ports, by their kernel names ("ttyS0", "ttyUSB10"):
// the port name TComPort opens as "/dev/" followed by the name, as a Windows
// port name is opened as "\\.\" followed by it.

#include <QString>
#include <QStringList>

namespace comport {

// The port list, in its order: the system's serial ports (below), then the
// simulated receiver's port while one runs for this user.
QStringList EnumComPorts();

// The serial ports of this machine, found by their sysfs entries under a
// given /sys/class/tty tree and /dev (tests use fake ones): a tty counts when
// its class entry has a device behind it and /dev holds its node; a ttyS
// entry counts only when a UART answers there (its type is not 0). Sorted by
// name with numbers by value: ttyACM0, ttyS0, ttyS2, ttyS10, ttyUSB0.
QStringList EnumComPortsIn(const QString& devDir, const QString& sysClassTtyDir);

// True when `a` sorts before `b` in that order.
bool PortNameLess(const QString& a, const QString& b);

}  // namespace comport
