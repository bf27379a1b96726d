// The port list and the LEDs as controls.
#include <gtest/gtest.h>

#include <QTest>

#include "ComComboBox.h"
#include "ComLed.h"
#include "ComPort.h"
#include "ScriptedDevice.h"

namespace comport {
namespace {

// Each test gets a combo box bound to a port that opens a fresh scripted line, filled with three
// device names; OnChange only counts its calls and checks that the box itself is the sender.
class ComComboBoxTest : public ::testing::Test {
 protected:
  ComComboBoxTest() {
    port.SetDeviceFactory(ScriptedFactory(line));
    box.SetComPort(&port);
    box.addItems({"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"});
    box.OnChange = [this](QObject* sender) {
      ++changes;
      EXPECT_EQ(sender, &box);
    };
  }
  std::shared_ptr<ScriptedLine> line = std::make_shared<ScriptedLine>();
  TComPort port;
  TComComboBox box;
  int changes = 0;
};

// Before any apply, the port still has the name "COM1".
TEST_F(ComComboBoxTest, SettingTheIndexFromCodeRaisesNoChangeAndAppliesNothing) {
  // Setting the index from code changes the text but raises no OnChange, and the port takes the
  // name only when ApplySettings runs.
  box.SetItemIndex(1);
  EXPECT_EQ(box.ItemIndex(), 1);
  EXPECT_EQ(box.Text(), "/dev/ttyS0");
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(port.Port(), "COM1");
  box.ApplySettings();
  EXPECT_EQ(port.Port(), "/dev/ttyS0");
}

// With three items, index 7 leaves no selection (-1) and empty text, so ApplySettings has nothing
// to copy and the port keeps "COM1".
TEST_F(ComComboBoxTest, AnIndexOutsideTheListSelectsNothingAndApplyKeepsThePort) {
  box.SetItemIndex(7);
  EXPECT_EQ(box.ItemIndex(), -1);
  EXPECT_EQ(box.Text(), "");
  box.ApplySettings();
  EXPECT_EQ(port.Port(), "COM1");
}

TEST_F(ComComboBoxTest, AUserPickRaisesOnChangeButDoesNotApply) {
  box.SetItemIndex(0);
  // Key_Down from index 0 is a user pick of index 1: it raises OnChange once, yet the port name
  // stays unchanged until an apply.
  QTest::keyClick(&box, Qt::Key_Down);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(box.Text(), "/dev/ttyS0");
  EXPECT_EQ(port.Port(), "COM1");  // automatic apply is off
}

// The colours are compared channel by channel: once on, a green LED shows more green than when off
// and more green than red, and a red LED shows more red than green.
TEST(ComLedTest, ShowsItsKindsColourLitOnlyWhenOn) {
  TComLed led;
  led.Kind = TLedKind::lkGreenLight;
  const QColor off = led.LitColor();
  led.Report(TLedState::lsOn);
  const QColor on = led.LitColor();
  EXPECT_GT(on.green(), off.green());
  EXPECT_GT(on.green(), on.red());
  led.Kind = TLedKind::lkRedLight;
  EXPECT_GT(led.LitColor().red(), led.LitColor().green());
}

TEST(ComLedTest, AReportHandlesTheEventsThatWait) {
  TComLed led;
  bool ran = false;
  // The queued call can run only if the event loop turns, so its running inside Report shows that
  // Report handles waiting events.
  QMetaObject::invokeMethod(&led, [&] { ran = true; }, Qt::QueuedConnection);
  led.Report(TLedState::lsOff);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace comport
