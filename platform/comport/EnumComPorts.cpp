#include "EnumComPorts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "ReceiverDevice.h"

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

// A name split into its text and its trailing number ("ttyUSB", 10).
struct NameKey {
  QString stem;
  qulonglong number = 0;
  bool hasNumber = false;
};

NameKey KeyOf(const QString& name) {
  qsizetype digits = name.size();
  while (digits > 0 && name[digits - 1].isDigit()) --digits;
  NameKey key{name.left(digits)};
  if (digits < name.size()) key.number = name.mid(digits).toULongLong(&key.hasNumber);
  return key;
}

}  // namespace

bool PortNameLess(const QString& a, const QString& b) {
  const NameKey ka = KeyOf(a), kb = KeyOf(b);
  if (ka.stem != kb.stem) return ka.stem < kb.stem;
  if (ka.hasNumber != kb.hasNumber) return !ka.hasNumber;
  if (ka.number != kb.number) return ka.number < kb.number;
  return a < b;  // "ttyS01" and "ttyS1" still have an order
}

QStringList EnumComPortsIn(const QString& devDir, const QString& sysClassTtyDir) {
  QStringList ports;
  const QDir classDir(sysClassTtyDir);
  const QStringList entries = classDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
  for (const QString& entry : entries) {
    const QString classEntry = classDir.filePath(entry);
    // Virtual consoles, pseudo-terminals and the like have no device behind them.
    if (!QFileInfo::exists(classEntry + QStringLiteral("/device"))) continue;
    if (entry.startsWith(QStringLiteral("ttyS")) && !HasUart(classEntry)) continue;
    // sysfs writes a node in a subdirectory of /dev with '!' for '/'.
    const QString name = QString(entry).replace('!', '/');
    if (!QFileInfo::exists(QDir(devDir).filePath(name))) continue;
    ports << name;
  }
  std::sort(ports.begin(), ports.end(), PortNameLess);
  return ports;
}

QStringList EnumComPorts() {
  QStringList ports = EnumComPortsIn(QStringLiteral("/dev"), QStringLiteral("/sys/class/tty"));
  // ---- other sources of port names: appended after the system's ports -------
  ports << SimulatedReceiverPorts();
  return ports;
}

}  // namespace comport
