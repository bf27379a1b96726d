#pragma once
// The per-user registry (HKEY_CURRENT_USER) of both programs.
//
// One SQLite file per user holds a tree of keys; each key holds named values
// with a type and their exact data bytes. Key and value names compare without
// regard to letter case and keep the case they were created with. Every write
// is one transaction, so two of our programs writing at once lose nothing;
// TRegUpdate makes several calls one transaction, with one sync to disk.
//
// Contract of the classes below:
// - A store file that cannot be opened, or that is not a settings database of
//   ours, raises ERegistryException naming the file. It is never deleted,
//   truncated or rewritten, nor are the journal, log or index beside it.
// - Reads never change the store. Writes either commit whole or raise.
// - A store this process may not write (its directory read-only, say) is
//   read as it stands; every write to it raises ReadOnlyMessage's text.
// - An object may be shared between threads; each call is atomic with respect
//   to the object's current key.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace reg {

using HKEY = std::uint32_t;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;

enum TRegDataType : std::uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_DWORD_BIG_ENDIAN = 5,
  REG_LINK = 6,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value as stored: its type and data bytes.
struct TRegValue {
  TRegDataType Type = REG_NONE;
  std::vector<std::uint8_t> Data;
};

// Where the store lives: $JAQ_REGISTRY_FILE when set, otherwise
// $XDG_CONFIG_HOME/jaq/registry.sqlite (XDG_CONFIG_HOME defaulting to
// ~/.config; a relative value is ignored, as the XDG rules say).
inline constexpr const char* kRegistryFileVariable = "JAQ_REGISTRY_FILE";
std::string RegistryFilePath();

class RegistryDatabase;

// Seam for tests: called after every committed value write, in commit order,
// with the key's full path (as stored) and the value's name as given.
struct TRegWrite {
  std::string KeyPath;
  std::string Name;
  TRegValue Value;
};
using WriteHook = std::function<void(const TRegWrite&)>;
void SetWriteHook(WriteHook hook);

class TRegistry {
 public:
  // Opens the user's store (RegistryFilePath()); raises when it cannot.
  TRegistry();
  explicit TRegistry(const std::string& storeFile);
  virtual ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey() const { return HKEY_CURRENT_USER; }
  // The full path of the current key, empty when none (or the root) is current.
  std::string CurrentPath() const;
  bool HasCurrentKey() const;

  // Opens `key` (relative to the current key, or to the root with a leading
  // backslash or while no key is current) and makes it current. With
  // `canCreate` a missing key is created with every missing key above it.
  // False when the key is missing and may not be created, or cannot be
  // created; LastError() then tells why.
  bool OpenKey(std::string_view key, bool canCreate);
  void CloseKey();
  bool KeyExists(std::string_view key);
  // Deletes `key` and every key below it. False when it does not exist.
  bool DeleteKey(std::string_view key);

  // Names of the current key's sub-keys and values, in their stored case.
  std::vector<std::string> GetKeyNames();
  std::vector<std::string> GetValueNames();

  bool ValueExists(std::string_view name);
  // The stored value; false when there is none.
  bool ReadValue(std::string_view name, TRegValue& value);
  void WriteValue(std::string_view name, TRegDataType type, const std::vector<std::uint8_t>& data);

  // Numbers are REG_DWORD; anything else under the name, or no value, raises.
  std::int32_t ReadInteger(std::string_view name);
  void WriteInteger(std::string_view name, std::int32_t value);
  // A switch: any non-zero number reads as true; written as 1 or 0.
  bool ReadBool(std::string_view name);
  void WriteBool(std::string_view name, bool value);
  // Texts are REG_SZ or REG_EXPAND_SZ (used unexpanded), up to the first zero
  // byte; a missing value reads as the empty text, another type raises.
  std::string ReadString(std::string_view name);
  // Stored without a terminating zero byte.
  void WriteString(std::string_view name, std::string_view value);
  void WriteExpandString(std::string_view name, std::string_view value);

  const std::string& StoreFile() const;
  const std::string& LastError() const { return lastError_; }
  // Whether writes are refused, and the one text they are refused with.
  bool ReadOnly() const;
  std::string ReadOnlyMessage() const;

 protected:
  friend class TRegUpdate;
  struct TUpdate;
  // Where a committed write is reported: at once, or at the end of an update.
  void Committed(TRegWrite write);
  // Key ids: 0 means none. The root of HKEY_CURRENT_USER has an id of its own.
  std::int64_t CurrentKeyId() const;
  // The key to work on for `path`: resolved from the current key.
  std::int64_t FindKey(std::string_view path, std::string* fullPath = nullptr);
  std::int64_t CreateKey(std::string_view path, std::string* fullPath = nullptr);
  bool ReadValueIn(std::int64_t key, std::string_view name, TRegValue& value);
  void WriteValueIn(std::int64_t key, const std::string& keyPath, std::string_view name,
                    TRegDataType type, const std::vector<std::uint8_t>& data);
  static std::string TextOf(std::string_view name, const TRegValue& value);

  std::shared_ptr<RegistryDatabase> db_;
  mutable std::recursive_mutex mutex_;
  std::int64_t currentKey_ = 0;
  std::string currentPath_;
  std::string lastError_;
  std::unique_ptr<TUpdate> update_;  // while a TRegUpdate lives
};

// Makes every call on `registry` while it lives one transaction: the calls
// see each other's writes, Commit stores them all with one sync, and an end
// without Commit (an exception on the way) stores none. Other threads' calls
// on the object wait until it ends; other programs see all or nothing.
class TRegUpdate {
 public:
  explicit TRegUpdate(TRegistry& registry);
  ~TRegUpdate();
  TRegUpdate(const TRegUpdate&) = delete;
  TRegUpdate& operator=(const TRegUpdate&) = delete;
  // Raises when the store refuses the transaction; nothing is stored then.
  void Commit();

 private:
  TRegistry& registry_;
  std::unique_lock<std::recursive_mutex> lock_;
};

// Sections and values over a current key: a section is a sub-key of the
// current key, the empty section the current key itself.
class TRegIniFile : public TRegistry {
 public:
  // Opens (creating when missing) `fileName` under HKEY_CURRENT_USER and makes
  // it current. A key that cannot be opened leaves no key current; the store
  // file itself failing raises.
  explicit TRegIniFile(std::string_view fileName);
  TRegIniFile(std::string_view fileName, const std::string& storeFile);

  using TRegistry::ReadInteger;
  using TRegistry::ReadString;
  using TRegistry::WriteInteger;
  using TRegistry::WriteString;

  // A missing section or value reads as `defaultValue`; a value that is not
  // text raises.
  std::string ReadString(std::string_view section, std::string_view ident,
                         std::string_view defaultValue);
  // Read as text; a text that is not a decimal number reads as the default.
  std::int32_t ReadInteger(std::string_view section, std::string_view ident,
                           std::int32_t defaultValue);
  // A missing section is created; a failure raises.
  void WriteString(std::string_view section, std::string_view ident, std::string_view value);
  // Stored as decimal text.
  void WriteInteger(std::string_view section, std::string_view ident, std::int32_t value);
  // Deletes the section's key and every key below it; nothing when missing.
  void EraseSection(std::string_view section);

 private:
  std::int64_t SectionKey(std::string_view section, bool create, std::string* fullPath);
};

// Folds the write-ahead log that saves leave beside the store file back into
// it, so that the file alone holds every value, and removes the log when no
// other program has the store open. A missing store or one without a log is
// left alone. False when the store is read-only or another program, in the
// middle of a read or save, kept part of the log (its own end folds it);
// raises when the store cannot be opened or folded.
bool FoldStoreLog(const std::string& storeFile);

// Folds the user's store (RegistryFilePath()) when it goes away. A program
// makes one before any store object, so that it goes last. A failure is
// written to standard error: the values are still safe in the log.
class TFoldStoreAtEnd {
 public:
  TFoldStoreAtEnd() = default;
  ~TFoldStoreAtEnd();
  TFoldStoreAtEnd(const TFoldStoreAtEnd&) = delete;
  TFoldStoreAtEnd& operator=(const TFoldStoreAtEnd&) = delete;
};

// The decimal rule of the section store: optional sign, digits, within 32 bits.
bool ParseDecimal(std::string_view text, std::int32_t& value);

}  // namespace reg
