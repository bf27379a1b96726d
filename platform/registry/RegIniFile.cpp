/*
 * Provides INI-style section and ident access on top of TRegistry. A section is a key path
 * resolved from the key opened at construction, and an ident is a value in it. Reads run in a read
 * transaction and fall back to a default. Writes store text as REG_SZ, with integers as decimal
 * text, inside a write transaction that creates the section, then report through Committed.
 */
#include "Registry.h"
#include "RegistryDatabase.h"

namespace reg {

TRegIniFile::TRegIniFile(std::string_view fileName) : TRegIniFile(fileName, RegistryFilePath()) {}

TRegIniFile::TRegIniFile(std::string_view fileName, const std::string& storeFile)
    : TRegistry(storeFile) {
  // Not being able to open the key is not reported here: the store is left
  // without a current key, and LastError() tells why.
  OpenKey(fileName, true);
}

// Resolves from the current key, or from the root when the section starts with a backslash or no
// key is open. A lookup returns 0 for a missing section.
std::int64_t TRegIniFile::SectionKey(std::string_view section, bool create, std::string* fullPath) {
  return create ? CreateKey(section, fullPath) : FindKey(section, fullPath);
}

std::string TRegIniFile::ReadString(std::string_view section, std::string_view ident,
                                    std::string_view defaultValue) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TRegValue value;
  bool found = false;
  {
    RegistryDatabase::Transaction tx(*db_, false);
    const std::int64_t key = SectionKey(section, false, nullptr);
    found = key != 0 && db_->ReadValue(key, ident, value);
    tx.Commit();
  }
  if (!found) return std::string(defaultValue);
  // TextOf throws for a value that is not text, so a REG_DWORD ident throws rather than returning
  // the default.
  return TextOf(ident, value);
}

std::int32_t TRegIniFile::ReadInteger(std::string_view section, std::string_view ident,
                                      std::int32_t defaultValue) {
  // A missing value reads as the empty text, which is no number either.
  const std::string text = ReadString(section, ident, "");
  std::int32_t value = 0;
  // For example, "42" gives 42, while " 42" and "2147483648" give the default.
  return ParseDecimal(text, value) ? value : defaultValue;
}

void TRegIniFile::WriteString(std::string_view section, std::string_view ident,
                              std::string_view value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (db_->ReadOnly()) throw ERegistryException(db_->ReadOnlyMessage());
  const std::vector<std::uint8_t> data(value.begin(), value.end());
  std::string path;
  {
    RegistryDatabase::Transaction tx(*db_, true);
    const std::int64_t key = SectionKey(section, true, &path);
    db_->WriteValue(key, ident, REG_SZ, data);
    tx.Commit();
  }
  // The write is reported only after the transaction commits, under the stored spelling of the
  // section's path.
  Committed({path, std::string(ident), {REG_SZ, data}});
}

void TRegIniFile::WriteInteger(std::string_view section, std::string_view ident,
                               std::int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

void TRegIniFile::EraseSection(std::string_view section) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // An empty section would resolve to the current key itself.
  if (section.empty()) throw ERegistryException("Cannot erase a section without a name");
  if (db_->ReadOnly()) throw ERegistryException(db_->ReadOnlyMessage());
  RegistryDatabase::Transaction tx(*db_, true);
  const std::int64_t key = SectionKey(section, false, nullptr);
  // Erasing a section that does not exist is not an error.
  if (key == 0) return;
  // A section of just "\\" splits into no parts and resolves to the root.
  if (key == RegistryDatabase::kRootKey)
    throw ERegistryException("Cannot erase the root of the settings");
  db_->DeleteTree(key);
  tx.Commit();
}

}  // namespace reg
