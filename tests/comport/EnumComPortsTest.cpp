// Port enumeration over a fake /dev and /sys/class/tty tree.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "EnumComPorts.h"

namespace comport {
namespace {

struct FakeTty {
  const char* name;
  bool inDev;
  bool hasDevice;
  const char* uartType;  // nullptr: no type attribute
};

class EnumComPortsTest : public ::testing::Test {
 protected:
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
        QFile f(root.filePath(QStringLiteral("dev/") + t.name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      }
    }
  }
  QStringList Ports() { return EnumComPortsIn(tmp.path() + "/dev", tmp.path() + "/sys"); }
  QString Dev(const char* name) { return tmp.path() + "/dev/" + name; }

  QTemporaryDir tmp;
};

TEST_F(EnumComPortsTest, ListsTtysWithHardwareSortedAsText) {
  Make({
      {"ttyUSB0", true, true, nullptr},
      {"ttyS10", true, true, "4\n"},
      {"ttyS2", true, true, "4\n"},
      {"ttyS1", true, true, "0\n"},      // registered, no UART behind it
      {"ttyACM0", true, true, nullptr},
      {"tty1", true, false, nullptr},     // virtual console
      {"ptmx", true, false, nullptr},
      {"ttyUSB1", false, true, nullptr},  // no node in /dev
  });
  EXPECT_EQ(Ports(), QStringList({Dev("ttyACM0"), Dev("ttyS10"), Dev("ttyS2"), Dev("ttyUSB0")}));
}

TEST_F(EnumComPortsTest, AnEmptyOrMissingTreeListsNothing) {
  EXPECT_TRUE(Ports().isEmpty());
  EXPECT_TRUE(EnumComPortsIn(tmp.path() + "/none", tmp.path() + "/none").isEmpty());
}

TEST_F(EnumComPortsTest, AnUnreadableUartTypeCountsAsNoUart) {
  Make({{"ttyS0", true, true, "garbage"}});
  EXPECT_TRUE(Ports().isEmpty());
}

}  // namespace
}  // namespace comport
