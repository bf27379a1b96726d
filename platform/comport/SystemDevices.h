#pragma once
// The device a port name opens when no test factory is set: the simulated
// receiver for its own port name, a termios tty for every other name.

#include <QString>
#include <memory>

#include "ComDevice.h"

namespace comport {

std::unique_ptr<ComDevice> MakeSystemDevice(const QString& port);

}  // namespace comport
