// Port enumeration over a fake /dev and /sys/class/tty tree.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>

#include "EnumComPorts.h"

namespace comport {
namespace {

// One fake tty: its entry name under sys, whether it has a /dev node, whether its sys entry has a
// device subdirectory, and the text of its type file.
struct FakeTty {
  const char* name;
  bool inDev;
  bool hasDevice;
  const char* uartType;  // nullptr: no type attribute
};

class EnumComPortsTest : public ::testing::Test {
 protected:
  // Make builds sys/<name>, with an optional device directory and type file, and an empty /dev
  // node; a '!' in the name becomes '/' for the node, so "serial!ttyX3" gives dev/serial/ttyX3.
  void Make(const std::vector<FakeTty>& ttys) {
    QDir root(tmp.path());
    root.mkpath("dev");
    root.mkpath("sys");
    for (const FakeTty& t : ttys) {
      const QString entry = root.filePath(QStringLiteral("sys/") + t.name);
      QDir().mkpath(entry);
      if (t.hasDevice) QDir().mkpath(entry + "/device");
      if (t.uartType) {
        QFile f(entry + "/type");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(t.uartType);
      }
      if (t.inDev) {
        const QString node = root.filePath(QStringLiteral("dev/") + QString(t.name).replace('!', '/'));
        QDir().mkpath(QFileInfo(node).path());
        QFile f(node);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      }
    }
  }
  // Ports enumerates the temporary tree instead of the real /dev and /sys.
  QStringList Ports() { return EnumComPortsIn(tmp.path() + "/dev", tmp.path() + "/sys"); }

  QTemporaryDir tmp;
};

// Only entries with both a device directory and a /dev node are listed, and a type of "0" drops
// one; the names sort by stem and then by number value, so ttyS2 comes before ttyS10.
TEST_F(EnumComPortsTest, ListsTtysWithHardwareByWholeNameNumbersByValue) {
  Make({
      {"ttyUSB10", true, true, nullptr},
      {"ttyUSB1", true, true, nullptr},
      {"ttyUSB0", true, true, nullptr},
      {"ttyS10", true, true, "4\n"},
      {"ttyS2", true, true, "4\n"},
      {"ttyS1", true, true, "0\n"},      // registered, no UART behind it
      {"ttyACM0", true, true, nullptr},
      {"tty1", true, false, nullptr},     // virtual console
      {"ptmx", true, false, nullptr},
      {"ttyUSB2", false, true, nullptr},  // no node in /dev
      {"serial!ttyX3", true, true, nullptr},  // a node in a subdirectory of /dev
  });
  EXPECT_EQ(Ports(), QStringList({"serial/ttyX3", "ttyACM0", "ttyS2", "ttyS10", "ttyUSB0",
                                  "ttyUSB1", "ttyUSB10"}));
}

// Each neighbour must be strictly less than the next and not the other way round: a bare stem
// comes first, and numbers compare by value, so ttyUSB99 precedes ttyUSB100.
TEST(PortNameOrder, ByStemThenNumberValue) {
  const QStringList sorted = {"ttyACM2", "ttyS", "ttyS0", "ttyS01", "ttyS1", "ttyS9", "ttyS10",
                              "ttyUSB0", "ttyUSB99", "ttyUSB100"};
  for (int i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_TRUE(PortNameLess(sorted[i], sorted[i + 1])) << sorted[i].toStdString();
    EXPECT_FALSE(PortNameLess(sorted[i + 1], sorted[i])) << sorted[i].toStdString();
  }
}

// Without Make neither directory exists, and both that tree and paths that were never created list
// nothing.
TEST_F(EnumComPortsTest, AnEmptyOrMissingTreeListsNothing) {
  EXPECT_TRUE(Ports().isEmpty());
  EXPECT_TRUE(EnumComPortsIn(tmp.path() + "/none", tmp.path() + "/none").isEmpty());
}

// A type file that is not a number counts as having no UART, so the port is left out.
TEST_F(EnumComPortsTest, AnUnreadableUartTypeCountsAsNoUart) {
  Make({{"ttyS0", true, true, "garbage"}});
  EXPECT_TRUE(Ports().isEmpty());
}

}  // namespace
}  // namespace comport
