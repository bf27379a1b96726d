/*
 * Keeps settings shaped like the Windows registry in a RegistryDatabase file. TRegistry holds a
 * current key (an id and a display path) under a recursive mutex. It resolves backslash-separated
 * paths from that key or from the root, and reads or writes typed values, each in its own
 * transaction. Each committed write is reported as a TRegWrite to a hook shared by the whole
 * process: at once, or inside a TRegUpdate only after that update commits. It also finds the store
 * file, parses decimals, and folds the write-ahead log at program end.
 */
#include "Registry.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "RegistryDatabase.h"

namespace reg {
namespace {

// Built on first use, so the hook is ready even when set during static initialisation.
std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
WriteHook& Hook() {
  static WriteHook hook;
  return hook;
}

// The hook is copied under the lock and called outside it. A hook that calls SetWriteHook
// therefore does not deadlock, and a concurrent SetWriteHook cannot destroy the function while it
// runs.
void NotifyWrite(const TRegWrite& write) {
  WriteHook hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = Hook();
  }
  if (hook) hook(write);
}

// Empty parts are dropped. For example, "\\A\\\\B\\" gives A and B, while "" and "\\" give
// nothing, which means the starting key itself.
std::vector<std::string_view> SplitKeyPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('\\');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A path built from the root has no leading backslash.
std::string JoinKeyPath(const std::string& base, std::string_view name) {
  return base.empty() ? std::string(name) : base + "\\" + std::string(name);
}

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

const char* TypeName(TRegDataType type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
  }
  return "an unknown type";
}

// Little-endian. For example, -2 becomes 0xFFFFFFFE and is stored as FE FF FF FF.
std::vector<std::uint8_t> DwordBytes(std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
}

// A non-empty HOME comes first, then the user's password entry.
std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  throw ERegistryException("Cannot find the settings file: the user has no home directory");
}

}  // namespace

// The variable replaces the whole path. Otherwise, with HOME=/home/u and no XDG_CONFIG_HOME, the
// result is /home/u/.config/jaq/registry.sqlite.
std::string RegistryFilePath() {
  if (const char* file = std::getenv(kRegistryFileVariable); file && *file) return file;
  std::string base;
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    base = xdg;
  else
    base = HomeDirectory() + "/.config";
  return base + "/jaq/registry.sqlite";
}

void SetWriteHook(WriteHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hook() = std::move(hook);
}

// Accepts an optional sign and one or more digits, with no spaces. value is left untouched on
// false.
bool ParseDecimal(std::string_view text, std::int32_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  std::int64_t n = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
    // Stopping at 2^31 keeps long digit strings from overflowing n, and still lets "-2147483648"
    // through.
    if (n > 2147483648LL) return false;
  }
  if (negative) n = -n;
  // "2147483648" passes the loop but fails here, because only its negative fits.
  if (n > 2147483647LL) return false;
  value = static_cast<std::int32_t>(n);
  return true;
}

// ---- TRegistry --------------------------------------------------------------

struct TRegistry::TUpdate {
  // Holds one write transaction for the whole update, so its writes commit together.
  explicit TUpdate(RegistryDatabase& db) : tx(db, true) {}
  RegistryDatabase::Transaction tx;
  std::vector<TRegWrite> written;  // reported once committed
};

// Writes made during an update wait in its list. If the update ends without Commit, they are
// dropped unreported.
void TRegistry::Committed(TRegWrite write) {
  if (update_)
    update_->written.push_back(std::move(write));
  else
    NotifyWrite(write);
}

bool TRegistry::ReadOnly() const { return db_->ReadOnly(); }

std::string TRegistry::ReadOnlyMessage() const { return db_->ReadOnlyMessage(); }

// lock_ holds the registry's mutex for the update's whole life, so other threads wait. Because the
// mutex is recursive, this thread can still call the registry. Nested updates are refused.
TRegUpdate::TRegUpdate(TRegistry& registry) : registry_(registry), lock_(registry.mutex_) {
  if (registry_.update_) throw ERegistryException("An update of the settings is already open");
  registry_.update_ = std::make_unique<TRegistry::TUpdate>(*registry_.db_);
}

// After Commit, update_ is already empty and this does nothing.
TRegUpdate::~TRegUpdate() { registry_.update_.reset(); }

void TRegUpdate::Commit() {
  if (!registry_.update_) throw ERegistryException("The update of the settings has ended");
  // update_ is emptied first, so a second Commit throws and writes made by a hook during the
  // reports are reported directly rather than queued. If the commit throws, the queued writes are
  // never reported.
  std::unique_ptr<TRegistry::TUpdate> update = std::move(registry_.update_);
  update->tx.Commit();
  for (const TRegWrite& write : update->written) NotifyWrite(write);
}

TRegistry::TRegistry() : TRegistry(RegistryFilePath()) {}

TRegistry::TRegistry(const std::string& storeFile)
    : db_(std::make_shared<RegistryDatabase>(storeFile)) {}

TRegistry::~TRegistry() = default;

const std::string& TRegistry::StoreFile() const { return db_->File(); }

std::string TRegistry::CurrentPath() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return currentPath_;
}

bool TRegistry::HasCurrentKey() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return currentKey_ != 0;
}

std::int64_t TRegistry::CurrentKeyId() const { return currentKey_; }

// The caller holds the mutex and a transaction. Returns 0, with fullPath untouched, when the
// starting key was deleted or any part is missing. For example, with "Software\\App" open,
// "Sub\\X" gives "Software\\App\\Sub\\X", spelled with the names as stored.
std::int64_t TRegistry::FindKey(std::string_view path, std::string* fullPath) {
  const bool fromRoot = (!path.empty() && path.front() == '\\') || currentKey_ == 0;
  std::int64_t key = fromRoot ? RegistryDatabase::kRootKey : currentKey_;
  std::string full = fromRoot ? std::string() : currentPath_;
  if (!db_->KeyAlive(key)) return 0;
  for (std::string_view part : SplitKeyPath(path)) {
    std::string stored;
    key = db_->FindChild(key, part, &stored);
    if (key == 0) return 0;
    full = JoinKeyPath(full, stored);
  }
  if (fullPath) *fullPath = full;
  return key;
}

// Parts that exist keep their stored spelling, and parts created here take the caller's spelling.
std::int64_t TRegistry::CreateKey(std::string_view path, std::string* fullPath) {
  const bool fromRoot = (!path.empty() && path.front() == '\\') || currentKey_ == 0;
  std::int64_t key = fromRoot ? RegistryDatabase::kRootKey : currentKey_;
  std::string full = fromRoot ? std::string() : currentPath_;
  if (!db_->KeyAlive(key))
    throw ERegistryException("Cannot create key " + Quoted(path) + ": the key " +
                             Quoted(currentPath_) + " was deleted");
  for (std::string_view part : SplitKeyPath(path)) {
    std::string stored;
    const std::int64_t child = db_->FindChild(key, part, &stored);
    key = child ? child : db_->CreateChild(key, part);
    full = JoinKeyPath(full, child ? std::string_view(stored) : part);
  }
  if (fullPath) *fullPath = full;
  return key;
}

bool TRegistry::OpenKey(std::string_view key, bool canCreate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  lastError_.clear();
  // A store that cannot be written still opens the keys it has.
  const bool create = canCreate && !db_->ReadOnly();
  std::string full;
  std::int64_t id = 0;
  try {
    RegistryDatabase::Transaction tx(*db_, create);
    // Errors are kept in lastError_ rather than thrown. On any failure the previous current key
    // stays open.
    id = create ? CreateKey(key, &full) : FindKey(key, &full);
    tx.Commit();
  } catch (const ERegistryException& e) {
    lastError_ = e.what();
    return false;
  }
  if (id == 0) {
    // An id of 0 after a downgraded create means the key could only be missing because the store
    // is read-only.
    lastError_ = create != canCreate ? db_->ReadOnlyMessage()
                                     : "the key " + Quoted(key) + " does not exist";
    return false;
  }
  currentKey_ = id;
  currentPath_ = full;
  return true;
}

void TRegistry::CloseKey() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  currentKey_ = 0;
  currentPath_.clear();
}

bool TRegistry::KeyExists(std::string_view key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RegistryDatabase::Transaction tx(*db_, false);
  const bool exists = FindKey(key) != 0;
  tx.Commit();
  return exists;
}

// Resolves from the current key. Deleting the open key leaves currentKey_ on a dead id, which
// later writes report as deleted.
bool TRegistry::DeleteKey(std::string_view key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (db_->ReadOnly()) throw ERegistryException(db_->ReadOnlyMessage());
  RegistryDatabase::Transaction tx(*db_, true);
  const std::int64_t id = FindKey(key);
  if (id == 0) return false;
  if (id == RegistryDatabase::kRootKey)
    throw ERegistryException("Cannot delete the root of the settings");
  db_->DeleteTree(id);
  tx.Commit();
  return true;
}

// A key of 0, meaning no key is open, reads as not found.
bool TRegistry::ReadValueIn(std::int64_t key, std::string_view name, TRegValue& value) {
  RegistryDatabase::Transaction tx(*db_, false);
  const bool found = key != 0 && db_->ReadValue(key, name, value);
  tx.Commit();
  return found;
}

void TRegistry::WriteValueIn(std::int64_t key, const std::string& keyPath, std::string_view name,
                             TRegDataType type, const std::vector<std::uint8_t>& data) {
  RegistryDatabase::Transaction tx(*db_, true);
  // The check runs inside the write transaction, so a key deleted since it was opened is caught
  // before writing.
  if (!db_->KeyAlive(key))
    throw ERegistryException("Cannot write value " + Quoted(name) + ": the key " + Quoted(keyPath) +
                             " was deleted");
  db_->WriteValue(key, name, type, data);
  tx.Commit();
  // The write is reported only after it commits.
  Committed({keyPath, std::string(name), {type, data}});
}

std::vector<std::string> TRegistry::GetKeyNames() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // With no key open, the list is empty rather than an error.
  if (currentKey_ == 0) return {};
  RegistryDatabase::Transaction tx(*db_, false);
  auto names = db_->KeyNames(currentKey_);
  tx.Commit();
  return names;
}

std::vector<std::string> TRegistry::GetValueNames() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (currentKey_ == 0) return {};
  RegistryDatabase::Transaction tx(*db_, false);
  auto names = db_->ValueNames(currentKey_);
  tx.Commit();
  return names;
}

// A value of any type counts.
bool TRegistry::ValueExists(std::string_view name) {
  TRegValue value;
  return ReadValue(name, value);
}

bool TRegistry::ReadValue(std::string_view name, TRegValue& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return ReadValueIn(currentKey_, name, value);
}

void TRegistry::WriteValue(std::string_view name, TRegDataType type,
                           const std::vector<std::uint8_t>& data) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (db_->ReadOnly()) throw ERegistryException(db_->ReadOnlyMessage());
  if (currentKey_ == 0)
    throw ERegistryException("Cannot write value " + Quoted(name) + ": no key is open" +
                             (lastError_.empty() ? std::string() : " (" + lastError_ + ")"));
  WriteValueIn(currentKey_, currentPath_, name, type, data);
}

std::int32_t TRegistry::ReadInteger(std::string_view name) {
  TRegValue value;
  std::string path;
  bool found = false;
  {
    // The lock covers only the read and the path. The checks and errors below work on the copies.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    found = ReadValueIn(currentKey_, name, value);
    path = currentPath_;
  }
  if (!found)
    throw ERegistryException("The value " + Quoted(name) + " of key " + Quoted(path) +
                             " does not exist");
  if (value.Type != REG_DWORD)
    throw ERegistryException("Invalid data type for value " + Quoted(name) + " of key " +
                             Quoted(path) + ": " + TypeName(value.Type) + " where REG_DWORD is expected");
  if (value.Data.size() != 4)
    throw ERegistryException("Invalid data size for value " + Quoted(name) + " of key " +
                             Quoted(path) + ": " + std::to_string(value.Data.size()) + " bytes");
  // Data[3] is widened first because a byte promotes to int, and 0xFF shifted left by 24 does not
  // fit in an int. For example, FE FF FF FF gives -2.
  const std::uint32_t u = value.Data[0] | (value.Data[1] << 8) | (value.Data[2] << 16) |
                          (static_cast<std::uint32_t>(value.Data[3]) << 24);
  return static_cast<std::int32_t>(u);
}

void TRegistry::WriteInteger(std::string_view name, std::int32_t value) {
  WriteValue(name, REG_DWORD, DwordBytes(value));
}

// Throws like ReadInteger. Any nonzero value is true.
bool TRegistry::ReadBool(std::string_view name) { return ReadInteger(name) != 0; }

void TRegistry::WriteBool(std::string_view name, bool value) { WriteInteger(name, value ? 1 : 0); }

std::string TRegistry::TextOf(std::string_view name, const TRegValue& value) {
  if (value.Type != REG_SZ && value.Type != REG_EXPAND_SZ)
    throw ERegistryException("Invalid data type for value " + Quoted(name) + ": " +
                             TypeName(value.Type) + " where a text is expected");
  std::string text(value.Data.begin(), value.Data.end());
  // Text stops at the first NUL. For example, the bytes a, b, 0, c read as "ab".
  if (const std::size_t zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
  return text;
}

std::string TRegistry::ReadString(std::string_view name) {
  TRegValue value;
  // A missing value reads as empty text, whereas ReadInteger throws.
  if (!ReadValue(name, value)) return {};
  return TextOf(name, value);
}

void TRegistry::WriteString(std::string_view name, std::string_view value) {
  WriteValue(name, REG_SZ, std::vector<std::uint8_t>(value.begin(), value.end()));
}

void TRegistry::WriteExpandString(std::string_view name, std::string_view value) {
  // Stored as given. TextOf returns it unexpanded too.
  WriteValue(name, REG_EXPAND_SZ, std::vector<std::uint8_t>(value.begin(), value.end()));
}

// ---- the end of a program ----------------------------------------------------

bool FoldStoreLog(const std::string& storeFile) {
  // Only a file known to be missing is nothing to fold; any other failure
  // to look is the store's open's to report.
  auto missing = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  // With either file missing, this returns true without opening the store. Otherwise the result is
  // FoldLog's.
  if (missing(storeFile) || missing(FileBeside(storeFile, "-wal"))) return true;
  RegistryDatabase db(storeFile);
  return db.FoldLog();
}

TFoldStoreAtEnd::~TFoldStoreAtEnd() {
  // Errors are caught so that none leaves the destructor. The failure is only reported, and the
  // program's end goes on.
  try {
    FoldStoreLog(RegistryFilePath());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "The settings log was not folded back into the file: %s\n", e.what());
  }
}

}  // namespace reg
