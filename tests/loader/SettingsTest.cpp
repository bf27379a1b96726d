// The loader's settings: first start, what an existing key gives, the saved
// port's texts, the recent-file list's shifts and its drop-down list.
#include <QComboBox>
#include <QTimer>
#include <unistd.h>

#include <sys/stat.h>

#include "LoaderFixture.h"
#include "Program.h"

namespace {

// Settings key path; Raw and the key-exists checks append "\\" and a section name to it to reach
// sub-keys such as "File History" and "Config".
const char* const kKey = "SOFTWARE\\Nuv\\Quelmar";

// Fixture for the settings tests. TearDown clears the write hook, so a hook that captured a test's
// local vector is never called once that test has ended. The helpers read and write the five
// history slots through LoaderSettings and read the window's drop-down items.
class SettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { reg::SetWriteHook(nullptr); }
  // Makes the window; its constructor reads the settings.
  void Make() { form = std::make_unique<TMainForm>(); }
  // The raw value under the settings key (section "" is the key itself).
  reg::TRegValue Raw(const std::string& section, const char* name) {
    reg::TRegistry r;
    const std::string path = section.empty() ? kKey : std::string(kKey) + "\\" + section;
    reg::TRegValue v;
    // EXPECT rather than ASSERT: a failed open or read still returns the default-constructed
    // value, and the caller's own check on it then fails too.
    EXPECT_TRUE(r.OpenKey(path, false)) << path;
    EXPECT_TRUE(r.ReadValue(name, v)) << path << " " << name;
    return v;
  }
  // Reads slots "1" to "5" in order, with "?" as the default, so a missing slot reads as "?" and
  // an empty stored slot reads as "".
  std::vector<std::string> Slots() {
    std::vector<std::string> values;
    auto s = LoaderSettings();
    for (const char* n : {"1", "2", "3", "4", "5"}) values.push_back(s.ReadString("File History", n, "?"));
    return values;
  }
  // Writes values[i] to slot i+1 only; a shorter vector leaves the higher slots as they were. For
  // example, {"a","b"} writes slots "1" and "2".
  void SetSlots(const std::vector<std::string>& values) {
    auto s = LoaderSettings();
    for (std::size_t i = 0; i < values.size(); ++i)
      s.WriteString("File History", std::to_string(i + 1), values[i]);
  }
  // Item texts of the drop-down in index order, without its edit text.
  QStringList List() const {
    QStringList items;
    for (int i = 0; i < form->ComboBoxFName->count(); ++i) items << form->ComboBoxFName->itemText(i);
    return items;
  }

  // Supplies RegistryFile() and Path(), which the store-file tests below use.
  TempUserDirs dirs;
  std::unique_ptr<TMainForm> form;
};

TEST_F(SettingsTest, FirstStartCreatesTheKeyWithItsDefaults) {
  std::vector<std::string> written;
  // Records each write as "key path|name", so both the set of writes and their order are checked.
  reg::SetWriteHook([&](const reg::TRegWrite& w) { written.push_back(w.KeyPath + "|" + w.Name); });
  Make();
  const std::string key = "SOFTWARE\\Nuv\\Quelmar";
  // Expected order: the five history slots, then the port under Config, then Directory, and last
  // the root Version.
  EXPECT_EQ(written, (std::vector<std::string>{
                         key + "\\File History|1", key + "\\File History|2",
                         key + "\\File History|3", key + "\\File History|4",
                         key + "\\File History|5", key + "\\Config|Lpt Port",
                         key + "\\File History|Directory", key + "|Version"}));
  // Empty strings and not "?": the slots exist and hold empty values.
  EXPECT_EQ(Slots(), std::vector<std::string>(5, ""));
  EXPECT_EQ(LoaderSettings().ReadString("File History", "Directory", "?"), "c:\\");
  EXPECT_EQ(LoaderSettings().ReadString("Config", "Lpt Port", "?"), "1");
  // Strings without a terminating zero byte.
  const reg::TRegValue version = Raw("", "Version");
  EXPECT_EQ(version.Type, reg::REG_SZ);
  EXPECT_EQ(version.Data, (std::vector<std::uint8_t>{'1', '.', '0', '0'}));
  // An empty slot's data is zero bytes long, again with no terminating zero.
  EXPECT_TRUE(Raw("File History", "3").Data.empty());
  EXPECT_EQ(Raw("Config", "Lpt Port").Type, reg::REG_SZ);
  EXPECT_EQ(form->LptPort, 1);
  EXPECT_EQ(form->ComboBoxFName->count(), 0);
  // After the constructor, the window's RegIni is left at the settings key itself.
  EXPECT_EQ(form->RegIni->CurrentPath(), key);
}

// With the key already present, only Version is rewritten ("2.00" becomes "1.00"). The missing
// slots, Directory and Config are neither created nor filled.
TEST_F(SettingsTest, ExistingKeyGetsOnlyItsVersionWritten) {
  LoaderSettings().WriteString("", "Version", "2.00");
  LoaderSettings().WriteString("File History", "1", "/img/a.bin");
  std::vector<std::string> written;
  reg::SetWriteHook([&](const reg::TRegWrite& w) { written.push_back(w.Name); });
  Make();
  EXPECT_EQ(written, std::vector<std::string>{"Version"});
  EXPECT_EQ(LoaderSettings().ReadString("", "Version", ""), "1.00");
  // No "Config" sub-key: the port reads as 1 and is not written.
  EXPECT_EQ(form->LptPort, 1);
  reg::TRegistry r;
  EXPECT_FALSE(r.KeyExists(std::string(kKey) + "\\Config"));
}

TEST_F(SettingsTest, SavedPortTextReadsAsItsNumberOrOne) {
  // The whole text must be a number: "3x" and "abc" fall back to 1, while "0" and "-1" are kept as
  // they are.
  const std::pair<const char*, int> cases[] = {
      {"abc", 1}, {"", 1}, {"0", 0}, {"2", 2}, {"7", 7}, {"-1", -1}, {"3x", 1}};
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    LoaderSettings().WriteString("Config", "Lpt Port", text);
    Make();
    EXPECT_EQ(form->LptPort, port);
    // The window is destroyed before the next pass, so each Make reads the newly stored text
    // again.
    form.reset();
  }
}

// With slots {"/a.bin","","/c.bin","",""}, the empty slots are skipped and the order is kept. The
// box's edit text starts empty and no file is open yet.
TEST_F(SettingsTest, ListHoldsTheNonEmptySlotsInOrderAndTheBoxStaysEmpty) {
  SetSlots({"/a.bin", "", "/c.bin", "", ""});
  Make();
  EXPECT_EQ(List(), (QStringList{"/a.bin", "/c.bin"}));
  EXPECT_EQ(form->ComboBoxFName->currentText(), "");
  EXPECT_EQ(form->FileHandle, win::INVALID_HANDLE_VALUE);
}

TEST_F(SettingsTest, ValueOfAnotherTypeEndsTheStartUp) {
  reg::TRegistry r;
  // Creates the File History key and stores an integer in slot "2". Reading that slot as a string
  // during construction throws, and the window is not made.
  ASSERT_TRUE(r.OpenKey(std::string(kKey) + "\\File History", true));
  r.WriteInteger("2", 5);
  EXPECT_THROW(Make(), reg::ERegistryException);
}

// One shift case: the slots before, the file recorded, the slots after, and the drop-down items
// after.
struct HistoryCase {
  std::vector<std::string> before;
  std::string file;
  std::vector<std::string> after;
  QStringList listAfter;
};

class HistoryShift : public SettingsTest, public ::testing::WithParamInterface<HistoryCase> {};

// For before {a,b,c,d,e} and file "c": "c" moves to slot 1, "a" and "b" move down one, and "d" and
// "e" stay where they were, giving {c,a,b,d,e}.
TEST_P(HistoryShift, RecordsTheFileFirstAndShiftsTheRest) {
  const HistoryCase c = GetParam();
  SetSlots(c.before);
  Make();
  form->FileName = QString::fromStdString(c.file);
  form->AddToFileHistory();
  EXPECT_EQ(Slots(), c.after);
  EXPECT_EQ(List(), c.listAfter);
  EXPECT_EQ(form->ComboBoxFName->currentText(), "") << "the box's text moved with the list";
}

// When the file is already in a slot, the drop-down keeps its items. A new file pushes out slot 5,
// and the list becomes the non-empty slots, as in the {a,"",...} case giving {x,a}.
INSTANTIATE_TEST_SUITE_P(
    Slots, HistoryShift,
    ::testing::Values(
        HistoryCase{{"a", "b", "c", "d", "e"}, "a", {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d", "e"}},
        HistoryCase{{"a", "b", "c", "d", "e"}, "c", {"c", "a", "b", "d", "e"}, {"a", "b", "c", "d", "e"}},
        HistoryCase{{"a", "b", "c", "d", "e"}, "d", {"d", "a", "b", "c", "e"}, {"a", "b", "c", "d", "e"}},
        HistoryCase{{"a", "b", "c", "d", "e"}, "x", {"x", "a", "b", "c", "d"}, {"x", "a", "b", "c", "d"}},
        HistoryCase{{"a", "", "", "", ""}, "x", {"x", "a", "", "", ""}, {"x", "a"}},
        HistoryCase{{"", "", "", "", ""}, "x", {"x", "", "", "", ""}, {"x"}},
        // Compared byte for byte.
        HistoryCase{{"/IMG/A.BIN", "", "", "", ""}, "/img/a.bin", {"/img/a.bin", "/IMG/A.BIN", "", "", ""},
                    {"/img/a.bin", "/IMG/A.BIN"}}));

TEST_F(SettingsTest, DirectoryIsThePathUpToItsLastSeparator) {
  const std::pair<const char*, const char*> cases[] = {
      {"/images/flash.bin", "/images/"}, {"flash.bin", "flash.bin"}, {"/flash.bin", "/"}};
  Make();
  for (const auto& [file, directory] : cases) {
    SCOPED_TRACE(file);
    form->FileName = file;
    form->AddToFileHistory();
    EXPECT_EQ(LoaderSettings().ReadString("File History", "Directory", "?"), directory);
  }
  // The file that is already first writes "Directory" again.
  LoaderSettings().WriteString("File History", "Directory", "other");
  // FileName is still "/flash.bin" from the last pass, so this records the file that is already
  // first.
  form->AddToFileHistory();
  EXPECT_EQ(LoaderSettings().ReadString("File History", "Directory", "?"), "/");
}

TEST_F(SettingsTest, HistoryKeepsTheBoxTextWhenTheListChanges) {
  SetSlots({"a", "b", "c", "d", "e"});
  Make();
  // Shown, so that the box's current index and edit text behave as they do on screen.
  form->show();
  // The box shows the fifth entry, which the shift drops.
  form->ComboBoxFName->setCurrentIndex(4);
  form->ComboBoxFName->setEditText("x");
  form->FileName = "x";
  form->AddToFileHistory();
  // The edit text "x" survives the list being rebuilt, even though the entry that was showing
  // ("e") was dropped.
  EXPECT_EQ(form->ComboBoxFName->currentText(), "x");
  EXPECT_EQ(List(), (QStringList{"x", "a", "b", "c", "d"}));
}

TEST_F(SettingsTest, KeyThatCanNeitherBeOpenedNorCreatedIsAnErrorAtStart) {
  // A store file that cannot be written opens no key for full access.
  { LoaderSettings(); }
  ASSERT_EQ(::chmod(dirs.RegistryFile().toLocal8Bit().constData(), 0444), 0);
  // A user such as root can still write a 0444 file, and then the failure cannot be provoked.
  if (::access(dirs.RegistryFile().toLocal8Bit().constData(), W_OK) == 0)
    GTEST_SKIP() << "file permissions do not bind this user";
  // Top-level key names before and after the failed start must match.
  reg::TRegistry before;
  const auto keysBefore = before.GetKeyNames();
  try {
    Make();
    FAIL() << "the window was made";
  } catch (const reg::ERegistryException& e) {
    // The error text names the key that could not be opened.
    EXPECT_NE(std::string(e.what()).find("SOFTWARE\\Nuv\\Quelmar"), std::string::npos) << e.what();
  }
  reg::TRegistry after;
  EXPECT_EQ(after.GetKeyNames(), keysBefore) << "something was written outside the key";
}

TEST_F(SettingsTest, StartUpErrorIsShownInABoxCaptionedWithTheTitle) {
  // A store that is not ours cannot be used.
  { std::ofstream(dirs.RegistryFile().toStdString()) << "not a settings store"; }
  QString text, caption;
  unsigned type = 0;
  // Captures the message box instead of showing it and answers IDOK.
  win::SetMessageBoxHook([&](QWidget*, const QString& t, const QString& c, unsigned ty) {
    text = t;
    caption = c;
    type = ty;
    return win::IDOK;
  });
  const int exitCode = WinMain(*qApp);
  win::SetMessageBoxHook(nullptr);
  // A failed start still ends with exit code 0 and leaves MainForm null.
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(caption, "Tindrow");
  EXPECT_EQ(type, win::MB_OK | win::MB_ICONERROR);
  EXPECT_FALSE(text.isEmpty());
  EXPECT_EQ(MainForm, nullptr);
}

TEST_F(SettingsTest, CloseMessageEndsTheProgram) {
  // A port value other than the default, so the backup check below shows that stored data was
  // kept.
  LoaderSettings().WriteString("Config", "Lpt Port", "0");
  // The timer fires once WinMain's event loop is running, and closes the main window from inside
  // it.
  QTimer::singleShot(0, [] {
    ASSERT_NE(MainForm, nullptr);
    MainForm->close();
  });
  EXPECT_EQ(WinMain(*qApp), 0);
  EXPECT_EQ(MainForm, nullptr);
  // Its end folds the settings into the store file: a copy of the file alone
  // holds them.
  const QString copy = dirs.Path("backup.sqlite");
  ASSERT_TRUE(QFile::copy(dirs.RegistryFile(), copy));
  reg::TRegIniFile backup("SOFTWARE\\Nuv\\Quelmar", copy.toStdString());
  EXPECT_EQ(backup.ReadString("Config", "Lpt Port", "?"), "0");
}

}  // namespace
