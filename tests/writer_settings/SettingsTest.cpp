// The writer's seven settings: loaded while the window is built, saved when it
// closes, and what happens when the store fails.
#include <QTest>
#include <fstream>
#include <iterator>

#include "ComComboBox.h"
#include "SettingsFixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using Settings = SettingsFixture;

// The order a save writes in: ComPort, Delay, then the five switches, which differs from the first
// start's read order, where Delay comes last.
std::vector<std::string> SaveOrder(int ComPort, int Delay, int FullCom, int ComStatus,
                                   int ConfLoad, int Freeze, int Startup) {
  return {"ComPort=" + std::to_string(ComPort),  "Delay=" + std::to_string(Delay),
          "FullCom=" + std::to_string(FullCom),  "ComStatus=" + std::to_string(ComStatus),
          "ConfLoad=" + std::to_string(ConfLoad), "Freeze=" + std::to_string(Freeze),
          "Startup=" + std::to_string(Startup)};
}

// Nothing is planted, so each read misses and writes its default at once, in read order.
TEST_F(Settings, FirstStartWritesTheSevenDefaultsInReadOrder) {
  ports = {"/dev/ttyS0", "/dev/ttyUSB0"};
  Build();
  EXPECT_THAT(writes, ElementsAre("ComPort=0", "FullCom=0", "ComStatus=0", "ConfLoad=1",
                                  "Freeze=1", "Startup=0", "Delay=500"));
  EXPECT_EQ(Ui().DecPort->count(), 2);
  EXPECT_EQ(Ui().DecPort->ItemIndex(), 0);
  EXPECT_EQ(form->Dec->Port(), "/dev/ttyS0");
  EXPECT_FALSE(Ui().CheckBox1->isChecked());
  EXPECT_FALSE(Ui().CheckBox2->isChecked());
  EXPECT_TRUE(Ui().CheckBox3->isChecked());
  EXPECT_FALSE(Ui().CheckBox4->isChecked());
  EXPECT_TRUE(Ui().CheckBox5->isChecked());
  EXPECT_EQ(Ui().Spin1->value(), 500);
  // Panel1 follows ComStatus, ticked by CheckBox2: hidden at 0 here, shown where ComStatus is 1 in
  // later tests.
  EXPECT_TRUE(Ui().Panel1->isHidden());
  EXPECT_FALSE(Ui().Panel2->isHidden());
  EXPECT_FALSE(Ui().Panel3->isHidden());
  EXPECT_TRUE(errors.isEmpty());

  // The first state: "Flash" shown, port closed, no file, write buttons off.
  EXPECT_EQ(Ui().PageControl1->currentIndex(), 0);
  EXPECT_FALSE(form->Dec->Connected());
  EXPECT_EQ(form->FileKind, fkNone);
  for (QToolButton* b : {Ui().ToolButton3, Ui().ToolButton16, Ui().ToolButton19})
    EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
  EXPECT_TRUE(Ui().ToolButton20->isEnabled());
  EXPECT_TRUE(Ui().ToolButton4->isEnabled());
}

// All seven values are present, so loading writes nothing; ComPort 2 selects the third port.
TEST_F(Settings, StoredValuesGoIntoTheControlsAndNothingIsWritten) {
  ports = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0"};
  PlantAll(2, 1, 1, 0, 0, 0, -250);
  Build();
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(Ui().DecPort->ItemIndex(), 2);
  EXPECT_EQ(form->Dec->Port(), "/dev/ttyUSB0");
  EXPECT_TRUE(Ui().CheckBox1->isChecked());
  EXPECT_TRUE(Ui().CheckBox2->isChecked());
  EXPECT_FALSE(Ui().CheckBox3->isChecked());
  EXPECT_FALSE(Ui().CheckBox5->isChecked());
  EXPECT_EQ(Ui().Spin1->value(), -250);  // shown unchanged
  EXPECT_FALSE(Ui().Panel1->isHidden());
  EXPECT_FALSE(Ui().Panel2->isHidden());
}

// Only Delay is missing, so it alone is written, with the field's starting value of 500.
TEST_F(Settings, OnlyTheMissingValueIsWrittenWithTheFieldsValue) {
  Plant("ComPort", 0);
  Plant("FullCom", 0);
  Plant("ComStatus", 0);
  Plant("ConfLoad", 1);
  Plant("Freeze", 1);
  Plant("Startup", 0);
  writes.clear();
  Build();
  EXPECT_THAT(writes, ElementsAre("Delay=500"));
}

// stored is the planted ComPort; index, portName and savedBack are the expected selection, port
// text and ComPort stored after close.
struct PortCase {
  const char* name;
  QStringList ports;
  std::int32_t stored;
  int index;
  const char* portName;
  int savedBack;
};
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class StoredPort : public SettingsFixture, public ::testing::WithParamInterface<PortCase> {};

// Only positions 0 to count-1 select a port: 3 of three ports, 5, -1 and 0 with no ports all leave
// index -1 and an empty name, and closing stores -1.
TEST_P(StoredPort, SelectsByPositionOrNothing) {
  const PortCase& c = GetParam();
  ports = c.ports;
  PlantAll(c.stored, 0, 0, 1, 1, 0, 500);
  Build();
  EXPECT_EQ(Ui().DecPort->ItemIndex(), c.index);
  EXPECT_EQ(Ui().DecPort->Text(), c.portName);
  EXPECT_EQ(form->Dec->Port(), c.portName);
  form->close();
  EXPECT_EQ(Stored("ComPort"), c.savedBack);
}

// Each case is named by its name field.
INSTANTIATE_TEST_SUITE_P(
    Ports, StoredPort,
    ::testing::Values(PortCase{"Second", {"a", "b", "c"}, 1, 1, "b", 1},
                      PortCase{"BeyondTheList", {"a", "b", "c"}, 5, -1, "", -1},
                      PortCase{"JustBeyond", {"a", "b", "c"}, 3, -1, "", -1},
                      PortCase{"Negative", {"a", "b", "c"}, -1, -1, "", -1},
                      PortCase{"NoPortsAtAll", {}, 0, -1, "", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// FullCom 7 and ComStatus -1 both tick their boxes; closing stores each as 1.
TEST_F(Settings, AnyNonZeroSwitchIsTickedAndSavedBackAsOne) {
  PlantAll(0, 7, -1, 1, 1, 0, 500);
  Build();
  EXPECT_TRUE(Ui().CheckBox1->isChecked());
  EXPECT_TRUE(Ui().CheckBox2->isChecked());
  form->close();
  EXPECT_EQ(Stored("FullCom"), 1);
  EXPECT_EQ(Stored("ComStatus"), 1);
}

TEST_F(Settings, CloseBoxSavesOnceInSaveOrderFromTheControls) {
  ports = {"a", "b"};
  Build();
  // Drops the defaults written by the first start, so only the close's save is compared.
  writes.clear();
  Ui().DecPort->SetItemIndex(1);
  Ui().Spin1->setValue(0);
  Ui().CheckBox1->setChecked(true);
  Ui().CheckBox3->setChecked(false);
  Ui().CheckBox4->setChecked(true);
  form->show();
  form->close();
  EXPECT_FALSE(form->isVisible());
  // CheckBox2 keeps its default off and CheckBox5 its default on, which gives ComStatus 0 and
  // Freeze 1.
  EXPECT_EQ(writes, SaveOrder(1, 0, 1, 0, 0, 1, 1));
}

TEST_F(Settings, ExitButtonSavesTwiceWithEqualValuesAndCloses) {
  ports = {"a"};
  Build();
  writes.clear();
  Ui().Spin1->setValue(-3);
  form->show();
  // This exit makes two full saves, so the expected list is the save order twice.
  Ui().ToolButton8->click();  // the "Firmware" page's exit
  EXPECT_FALSE(form->isVisible());
  std::vector<std::string> twice = SaveOrder(0, -3, 0, 0, 1, 1, 0);
  const auto once = twice;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(writes, twice);
  EXPECT_TRUE(errors.isEmpty());
}

// Deleting all of the field's text leaves no number, which DelayValue reads as 0 and the close
// stores as 0.
TEST_F(Settings, DelayFieldWithoutANumberSavesZero) {
  Build();
  form->show();
  Ui().Spin1->setFocus();
  Ui().Spin1->selectAll();
  QTest::keyClick(Ui().Spin1, Qt::Key_Delete);
  ASSERT_TRUE(Ui().Spin1->cleanText().isEmpty());
  EXPECT_EQ(form->DelayValue(), 0);
  form->close();
  EXPECT_EQ(Stored("Delay"), 0);
}

// Each round builds a new window over the same store; only the first round finds the other values
// missing and writes their defaults. Both int32 limits go through the spin box and back unchanged.
TEST_F(Settings, ExtremeDelaysAreStoredAndShownUnchanged) {
  for (std::int32_t delay : {INT32_MIN, -1, 0, INT32_MAX}) {
    SCOPED_TRACE(delay);
    Plant("Delay", delay);
    Build();
    EXPECT_EQ(Ui().Spin1->value(), delay);
    EXPECT_EQ(form->DelayValue(), delay);
    form->close();
    EXPECT_EQ(Stored("Delay"), delay);
    form.reset();
  }
}

// ---- a failing store -------------------------------------------------------

TEST_F(Settings, WrongTypeIsShownOnceAndTheOtherValuesStillCount) {
  // Freeze is planted and then overwritten as text, so its read fails on type; writes is cleared
  // again because PlantText was recorded.
  PlantAll(0, 0, 1, 1, 1, 0, 900);
  PlantText("Freeze", "0");
  writes.clear();
  Build();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_THAT(errors[0].toStdString(), HasSubstr("\"Freeze\""));
  EXPECT_TRUE(Ui().CheckBox2->isChecked());  // read before the failing value
  EXPECT_FALSE(Ui().Panel1->isHidden());
  // CheckBox5 shows Freeze, and it stays ticked as the form set it, since the read failed.
  EXPECT_TRUE(Ui().CheckBox5->isChecked());  // the failing one keeps the form's state
  EXPECT_EQ(Ui().Spin1->value(), 900);       // read after it
  EXPECT_TRUE(writes.empty());

  // Closing stores the window's values: the stored delay survives.
  form->close();
  EXPECT_EQ(errors.size(), 1);
  // Freeze is stored back as a DWORD 1, and no second error appears, so this save met no failure.
  EXPECT_EQ(Stored("Freeze"), 1);
  EXPECT_EQ(Stored("Delay"), 900);
}

// The file exists before Build but holds plain text, so opening it fails once and the error names
// the file.
TEST_F(Settings, StoreThatIsNotADatabaseIsReportedOnceAndNeverOverwritten) {
  QDir().mkpath(dir.filePath("config"));
  const std::string garbage = "not a settings database\n";
  std::ofstream(storeFile, std::ios::binary) << garbage;
  ports = {"a"};
  Build();
  ASSERT_EQ(errors.size(), 1);
  EXPECT_THAT(errors[0].toStdString(), HasSubstr(storeFile));
  // The window goes on with the defaults.
  EXPECT_EQ(Ui().DecPort->ItemIndex(), 0);
  EXPECT_EQ(form->Dec->Port(), "a");
  EXPECT_TRUE(Ui().CheckBox3->isChecked());
  EXPECT_TRUE(Ui().Panel1->isHidden());

  form->show();
  Ui().ToolButton4->click();  // saves twice: both fail, the same failure is not shown again
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(errors.size(), 1);
  std::ifstream in(storeFile, std::ios::binary);
  // The file is byte for byte what was written, so neither failed save replaced it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

// The store opened fine at Build; truncating it afterwards makes only the close's save fail, and
// the window still hides, with one error naming the file.
TEST_F(Settings, SaveFailureAtCloseIsShownAndTheCloseGoesOn) {
  Build();
  ASSERT_TRUE(errors.isEmpty());
  // Another program spoils the store while the window runs.
  std::ofstream(storeFile, std::ios::binary | std::ios::trunc) << "spoilt";
  form->show();
  form->close();
  EXPECT_FALSE(form->isVisible());
  ASSERT_EQ(errors.size(), 1);
  EXPECT_THAT(errors[0].toStdString(), HasSubstr(storeFile));
}

}  // namespace
