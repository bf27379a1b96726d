#include "RegistryDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace reg {
namespace {

// "JAQR": marks a settings database of ours in the file header.
constexpr std::int64_t kApplicationId = 0x4A415152;
constexpr std::int64_t kSchemaVersion = 1;
// Long enough to wait out another of our programs' write; a store that stays
// locked beyond it is reported, not waited on for ever.
constexpr int kBusyTimeoutMs = 10000;

const char* const kSchema =
    "CREATE TABLE keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER,"
    "  name BLOB NOT NULL,"
    "  fold BLOB NOT NULL,"
    "  UNIQUE(parent, fold));"
    "CREATE TABLE vals("
    "  key INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"
    "  fold BLOB NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, fold)) WITHOUT ROWID;"
    "INSERT INTO keys(id, parent, name, fold) VALUES(1, NULL, x'', x'');";

[[noreturn]] void Raise(const std::string& text) { throw ERegistryException(text); }

std::string Errno() { return std::strerror(errno); }

// Creates every missing directory above `file` with mode 0700.
void MakeParentDirectories(const std::string& file) {
  for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
       slash = file.find('/', slash + 1)) {
    const std::string dir = file.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      Raise("Cannot create the settings directory " + dir + ": " + Errno());
  }
}

// Creates the store file with mode 0600 when it is missing; an existing file
// is left exactly as it is.
void PrepareStoreFile(const std::string& file) {
  if (file.empty()) Raise("The settings file has no name");
  MakeParentDirectories(file);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) Raise("Cannot create the settings file " + file + ": " + Errno());
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    Raise("Cannot open the settings file " + file + ": " + Errno());
  if (!S_ISREG(st.st_mode)) Raise("The settings file " + file + " is not a regular file");
}

// Empty blobs must still bind as blobs: a null pointer would bind NULL.
const std::uint8_t kEmpty = 0;

class Stmt {
 public:
  Stmt(const RegistryDatabase& owner, sqlite3* db, const char* sql) : owner_(owner) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) owner_.Fail("Cannot read");
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Int(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Stmt& Blob(int index, const void* data, std::size_t size) {
    sqlite3_bind_blob64(stmt_, index, size ? data : &kEmpty, size, SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Blob(int index, std::string_view text) { return Blob(index, text.data(), text.size()); }

  // True for a row, false when done; raises on anything else.
  bool Step(const char* what) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    owner_.Fail(what);
  }
  std::int64_t ColumnInt(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string ColumnText(int column) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
  }
  std::vector<std::uint8_t> ColumnBytes(int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
  }

 private:
  const RegistryDatabase& owner_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

std::string FoldName(std::string_view name) {
  std::string fold(name);
  for (char& c : fold)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return fold;
}

RegistryDatabase::RegistryDatabase(std::string file) : file_(std::move(file)) {
  PrepareStoreFile(file_);
  const int rc = sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    Raise("Cannot open the settings file " + file_ + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  try {
    CheckOwnedOrCreateSchema();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

RegistryDatabase::~RegistryDatabase() {
  if (db_) sqlite3_close(db_);
}

void RegistryDatabase::Fail(const std::string& what) const {
  const int code = sqlite3_errcode(db_);
  std::string reason = sqlite3_errmsg(db_);
  if ((code & 0xFF) == SQLITE_NOTADB) Raise("The settings file " + file_ + " is not a database");
  Raise(what + " (settings file " + file_ + ": " + reason + ")");
}

void RegistryDatabase::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("Cannot use the settings");
}

void RegistryDatabase::CheckOwnedOrCreateSchema() {
  auto readId = [this] {
    Stmt s(*this, db_, "PRAGMA application_id");
    return s.Step("Cannot read the settings") ? s.ColumnInt(0) : 0;
  };
  auto tableCount = [this] {
    Stmt s(*this, db_, "SELECT count(*) FROM sqlite_master");
    return s.Step("Cannot read the settings") ? s.ColumnInt(0) : 0;
  };
  auto foreign = [this] {
    Raise("The settings file " + file_ + " holds another program's database; it is left untouched");
  };

  // Only a file that is ours, or empty, is ever written to. Both facts come
  // from one snapshot: another of our programs may be setting it up now.
  std::int64_t id = 0;
  bool empty = false;
  {
    Transaction tx(*this, false);
    id = readId();
    empty = id == 0 && tableCount() == 0;
    tx.Commit();
  }
  if (id != kApplicationId && !empty) foreign();

  // WAL lets a reader go on while another program writes.
  Exec("PRAGMA journal_mode=WAL");

  if (id == 0) {
    Transaction tx(*this, true);
    // Another of our programs may have set it up meanwhile.
    id = readId();
    if (id == 0 && tableCount() == 0) {
      Exec(kSchema);
      Exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
      Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      id = kApplicationId;
    }
    tx.Commit();
    if (id != kApplicationId) foreign();
  }
  Stmt s(*this, db_, "PRAGMA user_version");
  const std::int64_t version = s.Step("Cannot read the settings") ? s.ColumnInt(0) : 0;
  if (version != kSchemaVersion)
    Raise("The settings file " + file_ + " has an unknown layout (version " +
          std::to_string(version) + "); it is left untouched");
}

RegistryDatabase::Transaction::Transaction(RegistryDatabase& db, bool write) : db_(db) {
  db_.Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
  open_ = true;
}

RegistryDatabase::Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void RegistryDatabase::Transaction::Commit() {
  db_.Exec("COMMIT");
  open_ = false;
}

std::int64_t RegistryDatabase::FindChild(std::int64_t parent, std::string_view name,
                                         std::string* storedName) {
  Stmt s(*this, db_, "SELECT id, name FROM keys WHERE parent = ?1 AND fold = ?2");
  s.Int(1, parent).Blob(2, FoldName(name));
  if (!s.Step("Cannot read a key")) return 0;
  if (storedName) *storedName = s.ColumnText(1);
  return s.ColumnInt(0);
}

std::int64_t RegistryDatabase::CreateChild(std::int64_t parent, std::string_view name) {
  Stmt s(*this, db_, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
  s.Int(1, parent).Blob(2, name).Blob(3, FoldName(name));
  s.Step("Cannot create a key");
  return sqlite3_last_insert_rowid(db_);
}

bool RegistryDatabase::KeyAlive(std::int64_t key) {
  Stmt s(*this, db_, "SELECT 1 FROM keys WHERE id = ?1");
  s.Int(1, key);
  return s.Step("Cannot read a key");
}

void RegistryDatabase::DeleteTree(std::int64_t key) {
  static const char* const kTree =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
      "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) ";
  {
    Stmt s(*this, db_, (std::string(kTree) + "DELETE FROM vals WHERE key IN tree").c_str());
    s.Int(1, key).Step("Cannot delete a key");
  }
  Stmt s(*this, db_, (std::string(kTree) + "DELETE FROM keys WHERE id IN tree").c_str());
  s.Int(1, key).Step("Cannot delete a key");
}

std::vector<std::string> RegistryDatabase::KeyNames(std::int64_t key) {
  std::vector<std::string> names;
  Stmt s(*this, db_, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold");
  s.Int(1, key);
  while (s.Step("Cannot read a key")) names.push_back(s.ColumnText(0));
  return names;
}

std::vector<std::string> RegistryDatabase::ValueNames(std::int64_t key) {
  std::vector<std::string> names;
  Stmt s(*this, db_, "SELECT name FROM vals WHERE key = ?1 ORDER BY fold");
  s.Int(1, key);
  while (s.Step("Cannot read a value")) names.push_back(s.ColumnText(0));
  return names;
}

bool RegistryDatabase::ReadValue(std::int64_t key, std::string_view name, TRegValue& value) {
  Stmt s(*this, db_, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
  s.Int(1, key).Blob(2, FoldName(name));
  if (!s.Step("Cannot read a value")) return false;
  value.Type = static_cast<TRegDataType>(s.ColumnInt(0));
  value.Data = s.ColumnBytes(1);
  return true;
}

void RegistryDatabase::WriteValue(std::int64_t key, std::string_view name, TRegDataType type,
                                  const std::vector<std::uint8_t>& data) {
  // An existing value keeps the case of its name, as a new write of a key does.
  Stmt s(*this, db_,
         "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  s.Int(1, key).Blob(2, name).Blob(3, FoldName(name)).Int(4, type).Blob(5, data.data(), data.size());
  s.Step("Cannot write a value");
}

}  // namespace reg
