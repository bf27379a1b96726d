// TRegIniFile: sections as sub-keys of a current key, texts and decimal integers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempStore.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using reg::TRegIniFile;
using reg::TRegistry;
using reg::TRegValue;

// Fixture whose tests work on the settings key kKey. Plant goes through a plain TRegistry, so a
// test can put in a value of a type or bytes that TRegIniFile's own writers do not produce, such
// as a REG_DWORD or a REG_EXPAND_SZ.
class RegIniFileTest : public TempStoreTest {
 protected:
  static constexpr const char* kKey = "SOFTWARE\\Nuv\\Quelmar";
  // Plants a raw value in a section of the settings key.
  void Plant(const std::string& section, const std::string& name, reg::TRegDataType type,
             std::vector<std::uint8_t> data) {
    TRegistry r;
    // The section path is kKey joined by a backslash, e.g. "SOFTWARE\\Nuv\\Quelmar\\Config".
    // Passing true creates the section and any missing parents.
    ASSERT_TRUE(r.OpenKey(std::string(kKey) + "\\" + section, true));
    r.WriteValue(name, type, data);
  }
};

TEST_F(RegIniFileTest, MakingAStoreOpensOrCreatesItsKey) {
  {
    TRegIniFile ini(kKey);
    EXPECT_TRUE(ini.HasCurrentKey());
    EXPECT_EQ(ini.CurrentPath(), kKey);
  }
  TRegIniFile root("");
  EXPECT_TRUE(root.HasCurrentKey());
  EXPECT_EQ(root.CurrentPath(), "");
  EXPECT_TRUE(root.KeyExists("software\\nuv\\quelmar"));
}

TEST_F(RegIniFileTest, OpenExistingKeyDoesNotCreate) {
  TRegIniFile ini("");
  EXPECT_FALSE(ini.OpenKey(kKey, false));
  EXPECT_FALSE(ini.KeyExists(kKey));
  EXPECT_EQ(ini.CurrentPath(), "");  // a failed open leaves the current key
  { TRegIniFile made(kKey); }
  EXPECT_TRUE(ini.OpenKey(kKey, false));
  EXPECT_EQ(ini.CurrentPath(), kKey);
}

TEST_F(RegIniFileTest, WritesTextsAndIntegersAsStrings) {
  TRegIniFile ini(kKey);
  ini.WriteString("", "Version", "1.00");
  // An empty text is still written, as a REG_SZ with no bytes (checked below).
  ini.WriteString("File History", "1", "");
  ini.WriteInteger("Config", "Lpt Port", 3);
  ini.WriteInteger("Config", "Negative", -12);

  TRegistry r;
  TRegValue v;
  ASSERT_TRUE(r.OpenKey(kKey, false));
  ASSERT_TRUE(r.ReadValue("Version", v));
  EXPECT_EQ(v.Type, reg::REG_SZ);
  EXPECT_EQ(v.Data.size(), 4u);  // no terminating zero
  ASSERT_TRUE(r.OpenKey("File History", false));
  ASSERT_TRUE(r.ReadValue("1", v));
  EXPECT_EQ(v.Type, reg::REG_SZ);
  EXPECT_TRUE(v.Data.empty());
  // The leading backslash starts from the root, because r's current key is now "File History".
  ASSERT_TRUE(r.OpenKey(std::string("\\") + kKey + "\\Config", false));
  ASSERT_TRUE(r.ReadValue("Lpt Port", v));
  EXPECT_EQ(v.Type, reg::REG_SZ);
  EXPECT_EQ(std::string(v.Data.begin(), v.Data.end()), "3");
  EXPECT_EQ(r.ReadString("Negative"), "-12");
}

TEST_F(RegIniFileTest, SectionOperationsLeaveTheCurrentKey) {
  TRegIniFile ini(kKey);
  ini.WriteString("File History", "1", "a");
  EXPECT_EQ(ini.ReadString("File History", "1", "x"), "a");
  ini.EraseSection("Config");
  EXPECT_EQ(ini.CurrentPath(), kKey);
}

// One case for ReadInteger with a default of 1. PrintTo makes gtest show the case's name instead
// of its bytes.
struct IntegerCase {
  const char* name;
  const char* stored;  // null: the value is missing
  std::int32_t expected;
};
void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }


class RegIniIntegerTest : public RegIniFileTest,
                          public ::testing::WithParamInterface<IntegerCase> {};

TEST_P(RegIniIntegerTest, ReadsDecimalTextOrTheDefault) {
  const IntegerCase& c = GetParam();
  // The bytes are planted without a terminating zero, the way WriteString stores them.
  if (c.stored) Plant("Config", "Lpt Port", reg::REG_SZ, {c.stored, c.stored + strlen(c.stored)});
  TRegIniFile ini(kKey);
  EXPECT_EQ(ini.ReadInteger("Config", "Lpt Port", 1), c.expected);
}

// Only whole decimal text with an optional sign, inside the int32 range, is read. Anything else
// gives the default 1, e.g. "2147483648" is one past the largest and reads as 1. Smallest is
// written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Texts, RegIniIntegerTest,
    ::testing::Values(IntegerCase{"Missing", nullptr, 1}, IntegerCase{"Three", "3", 3},
                      IntegerCase{"Zero", "0", 0}, IntegerCase{"Seven", "7", 7},
                      IntegerCase{"Negative", "-4", -4}, IntegerCase{"Plus", "+2", 2},
                      IntegerCase{"Letters", "abc", 1}, IntegerCase{"Empty", "", 1},
                      IntegerCase{"TrailingJunk", "3x", 1}, IntegerCase{"Spaces", " 3", 1},
                      IntegerCase{"Hex", "0x10", 1}, IntegerCase{"SignOnly", "-", 1},
                      IntegerCase{"Largest", "2147483647", 2147483647},
                      IntegerCase{"Smallest", "-2147483648", -2147483647 - 1},
                      IntegerCase{"TooLarge", "2147483648", 1},
                      IntegerCase{"TooSmall", "-2147483649", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads leave no section behind. Writing "2" creates File History, yet "1" in it still reads as
// the default.
TEST_F(RegIniFileTest, MissingSectionOrValueReadsTheDefaultWithoutCreating) {
  TRegIniFile ini(kKey);
  EXPECT_EQ(ini.ReadString("File History", "1", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadInteger("Config", "Lpt Port", 1), 1);
  EXPECT_FALSE(ini.KeyExists("File History"));
  EXPECT_FALSE(ini.KeyExists("Config"));
  ini.WriteString("File History", "2", "b");
  EXPECT_EQ(ini.ReadString("File History", "1", "dflt"), "dflt");
}

TEST_F(RegIniFileTest, EmptyTextIsNotTheDefault) {
  // Only whether the value exists decides the default, not whether it is empty.
  Plant("File History", "1", reg::REG_SZ, {});
  TRegIniFile ini(kKey);
  EXPECT_EQ(ini.ReadString("File History", "1", "dflt"), "");
}

TEST_F(RegIniFileTest, ExpandTextIsReadUnexpandedUpToItsZero) {
  // The text ends at the first zero byte, so the 'x' after it is dropped. %H% stays as written.
  Plant("File History", "1", reg::REG_EXPAND_SZ, {'%', 'H', '%', 0, 'x'});
  TRegIniFile ini(kKey);
  EXPECT_EQ(ini.ReadString("File History", "1", ""), "%H%");
}

TEST_F(RegIniFileTest, NonTextValueRaises) {
  // A value of the wrong type raises rather than reading as the default. A missing value and a
  // mistyped one are told apart.
  Plant("Config", "Lpt Port", reg::REG_DWORD, {2, 0, 0, 0});
  TRegIniFile ini(kKey);
  EXPECT_THROW(ini.ReadInteger("Config", "Lpt Port", 1), reg::ERegistryException);
  EXPECT_THROW(ini.ReadString("Config", "Lpt Port", ""), reg::ERegistryException);
}

TEST_F(RegIniFileTest, EraseSectionTakesSubKeysAndLeavesSiblings) {
  // With the root current, section names are full paths. The erase matches them without case,
  // takes the whole subtree and keeps the sibling "Other". A missing section is no error, but the
  // root itself cannot be erased.
  TRegIniFile ini("");
  ini.WriteString("SOFTWARE\\Nuv\\Quelmar\\File History", "1", "a");
  ini.WriteString("SOFTWARE\\Nuv\\Quelmar\\Config\\Deep", "x", "1");
  ini.WriteString("SOFTWARE\\Nuv\\Other", "keep", "1");
  ASSERT_TRUE(ini.KeyExists(kKey));
  ini.EraseSection("software\\nuv\\quelmar");
  EXPECT_FALSE(ini.KeyExists(kKey));
  EXPECT_FALSE(ini.KeyExists("SOFTWARE\\Nuv\\Quelmar\\Config\\Deep"));
  EXPECT_EQ(ini.ReadString("SOFTWARE\\Nuv\\Other", "keep", ""), "1");
  EXPECT_NO_THROW(ini.EraseSection("SOFTWARE\\Nuv\\Quelmar"));  // already gone
  EXPECT_THROW(ini.EraseSection(""), reg::ERegistryException);
}

TEST_F(RegIniFileTest, StartUpPathOfTheLoader) {
  // Open the root, fail to open the key, make a store on it, write defaults.
  auto ini = std::make_unique<TRegIniFile>("");
  ASSERT_FALSE(ini->OpenKey(kKey, false));
  EXPECT_FALSE(ini->KeyExists(kKey));
  // The new object is built before the old root object is destroyed by the assignment.
  ini = std::make_unique<TRegIniFile>(kKey);
  for (const char* n : {"1", "2", "3", "4", "5"}) ini->WriteString("File History", n, "");
  ini->WriteInteger("Config", "Lpt Port", 1);
  ini->WriteString("File History", "Directory", "c:\\");
  ini->WriteString("", "Version", "1.00");

  TRegIniFile next("");
  ASSERT_TRUE(next.OpenKey(kKey, false));
  EXPECT_EQ(next.ReadInteger("Config", "Lpt Port", 9), 1);
  EXPECT_EQ(next.ReadString("File History", "Directory", ""), "c:\\");
  EXPECT_EQ(next.ReadString("", "Version", ""), "1.00");
  ASSERT_TRUE(next.OpenKey("File History", false));
  EXPECT_THAT(next.GetValueNames(), ElementsAre("1", "2", "3", "4", "5", "Directory"));
}

TEST_F(RegIniFileTest, WriteIntoADeletedCurrentKeyRaises) {
  TRegIniFile ini(kKey);
  // The temporary root object erases kKey while ini still has it as its current key.
  TRegIniFile("").EraseSection(kKey);
  EXPECT_THAT(
      [&] {
        try {
          ini.WriteString("Config", "Lpt Port", "1");
        } catch (const reg::ERegistryException& e) {
          return std::string(e.what());
        }
        return std::string();
      }(),
      HasSubstr("deleted"));
  // A read in the deleted key gives the default; it does not bring the key back.
  EXPECT_EQ(ini.ReadString("Config", "Lpt Port", "d"), "d");
}
