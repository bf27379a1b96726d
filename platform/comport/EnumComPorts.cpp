#include "EnumComPorts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace comport {
namespace {

// The 8250 driver registers ttyS0..N whether or not a UART answers; those
// without one have type 0 (unknown).
bool HasUart(const QString& classEntry) {
  QFile type(classEntry + QStringLiteral("/type"));
  if (!type.open(QIODevice::ReadOnly)) return true;  // no type attribute: trust the device link
  bool ok = false;
  const int value = QString::fromLatin1(type.readAll()).trimmed().toInt(&ok);
  return ok && value != 0;
}

}  // namespace

QStringList EnumComPortsIn(const QString& devDir, const QString& sysClassTtyDir) {
  QStringList ports;
  const QDir classDir(sysClassTtyDir);
  const QStringList names = classDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
  for (const QString& name : names) {
    const QString entry = classDir.filePath(name);
    // Virtual consoles, pseudo-terminals and the like have no device behind them.
    if (!QFileInfo::exists(entry + QStringLiteral("/device"))) continue;
    if (name.startsWith(QStringLiteral("ttyS")) && !HasUart(entry)) continue;
    const QString path = QDir(devDir).filePath(name);
    if (!QFileInfo::exists(path)) continue;
    ports << path;
  }
  ports.sort();
  return ports;
}

QStringList EnumComPorts() {
  return EnumComPortsIn(QStringLiteral("/dev"), QStringLiteral("/sys/class/tty"));
}

}  // namespace comport
