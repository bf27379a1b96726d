#include "RegistryDatabase.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace reg {
namespace {

// "JAQR": marks a settings database of ours in the file header.
constexpr std::int64_t kApplicationId = 0x4A415152;
constexpr std::int64_t kSchemaVersion = 1;
// Long enough to wait out another of our programs' save (milliseconds), short
// enough that a store that stays locked is reported while the user waits, and
// well below the hand-over to the loader, which the UI thread must not miss.
constexpr int kBusyTimeoutMs = 1000;
// A commit that leaves the log this many pages long folds it back into the
// file and empties it, so the log stays near a MiB, and opening a store,
// which reads the whole log when no other program has it open, costs the same
// however many saves came before. SQLite's own fold would not do: it only
// empties a log within one connection's life, and ours last one save.
constexpr int kLogFoldPages = 256;
// A log that grew past its fold (a reader kept it from restarting) shrinks to
// this once folded.
constexpr int kLogSizeLimit = 4 << 20;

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
// is left exactly as it is. Returns whether an empty file there may become a
// store: not when it is a link, whose empty target lies elsewhere.
bool PrepareStoreFile(const std::string& file) {
  if (file.empty()) Raise("The settings file has no name");
  MakeParentDirectories(file);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != EEXIST) Raise("Cannot create the settings file " + file + ": " + Errno());
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0)
    Raise("Cannot open the settings file " + file + ": " + Errno());
  if (!S_ISREG(st.st_mode)) Raise("The settings file " + file + " is not a regular file");
  // A database is whole pages of at least 512 bytes. The log beside it may
  // hold every page, so a spoilt file is refused here, before it is opened.
  if (st.st_size != 0 && (st.st_size < 512 || st.st_size % 512 != 0))
    Raise("The settings file " + file + " is not a database");
  struct stat link {};
  return ::lstat(file.c_str(), &link) == 0 && !S_ISLNK(link.st_mode);
}

std::string DirectoryOf(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

// Held while a store is checked and set up, so two of our programs starting
// at once never set up one file together. An advisory lock on the store's
// directory: a descriptor of the store file itself must not be closed beside
// the database's, which would drop the database's own locks.
class SetupLock {
 public:
  explicit SetupLock(const std::string& file)
      : fd_(::open(DirectoryOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) Raise("Cannot open the settings directory of " + file + ": " + Errno());
    // Waited for no longer than a busy store: a program stopped while setting
    // up must not freeze the others.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (error == EINTR) continue;
      ::close(fd_);
      if (error == EWOULDBLOCK)
        Raise("The settings file " + file + " is locked: another program is setting it up");
      errno = error;
      Raise("Cannot lock the settings directory of " + file + ": " + Errno());
    }
  }
  ~SetupLock() { ::close(fd_); }
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;

 private:
  int fd_;
};

// What lies at `path` when it is not a file SQLite could use beside the
// store; empty when it is one or nothing is there.
std::string WhatIsAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : "cannot be looked at: " + Errno();
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  return "";
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Whether this process may change the file: it and its directory (for the
// journal beside it) writable.
bool Writable(const std::string& file) {
  return ::access(file.c_str(), W_OK) == 0 && ::access(DirectoryOf(file).c_str(), W_OK) == 0;
}

// Empty blobs must still bind as blobs: a null pointer would bind NULL.
const std::uint8_t kEmpty = 0;

}  // namespace

// A prepared statement of the connection, kept for its next use; reset and
// unbound when done with.
class RegistryDatabase::Stmt {
 public:
  Stmt(RegistryDatabase& owner, const char* sql) : owner_(owner), stmt_(owner.Prepared(sql)) {}
  ~Stmt() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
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
  RegistryDatabase& owner_;
  sqlite3_stmt* stmt_;
};

sqlite3_stmt* RegistryDatabase::Prepared(const char* sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return found->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
    Fail("Cannot read");
  statements_.emplace(sql, stmt);
  return stmt;
}

void RegistryDatabase::FinalizeStatements() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
}

std::string FileBeside(const std::string& storeFile, std::string_view suffix) {
  // SQLite names them after the file a link leads to.
  char* resolved = ::realpath(storeFile.c_str(), nullptr);
  std::string path = resolved ? resolved : storeFile;
  std::free(resolved);
  return path.append(suffix);
}

std::string FoldName(std::string_view name) {
  std::string fold(name);
  for (char& c : fold)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return fold;
}

RegistryDatabase::RegistryDatabase(std::string file) : file_(std::move(file)) {
  const bool mayBeSetUp = PrepareStoreFile(file_);
  target_ = FileBeside(file_, "");
  const bool writable = Writable(file_);
  try {
    // Two of our programs starting at once check and set up one at a time.
    SetupLock lock(file_);
    CheckTheFilesBeside();
    // Only a file known to be ours, or empty, gets a connection that may
    // write: that one rolls back a hot journal and folds a log at its close.
    RefuseUnlessOursOrEmpty(LookAtFile());
    Connect(writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr);
    if (!writable && !Readable()) {
      // A store in a directory we may not write lacks the shared-memory index
      // beside it and cannot create one: read the file as it stands.
      Disconnect();
      Connect(SQLITE_OPEN_READONLY, "immutable=1");
    }
    CheckOwnedOrCreateSchema(mayBeSetUp);
  } catch (...) {
    Disconnect();
    throw;
  }
}

void RegistryDatabase::CheckTheFilesBeside() const {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string path = target_ + suffix;
    if (const std::string what = WhatIsAt(path); !what.empty())
      Raise("The settings file " + file_ + " cannot be used: " + path + " " + what);
  }
  // Our stores keep their changes in their log and never leave a rollback
  // journal; any connection but an immutable one would roll this one back.
  if (const std::string journal = target_ + "-journal"; Exists(journal))
    Refuse("has another program's journal " + journal + " beside it");
}

RegistryDatabase::Look RegistryDatabase::LookAtFile() {
  const std::string log = target_ + "-wal", index = target_ + "-shm";
  auto look = [&](bool immutable) {
    if (!immutable && Exists(log) && !Exists(index))
      Refuse("has its log " + log + " beside it without the log's index " + index +
             ", which reading the log would create");
    // The index, when the log is read, only for reading: a connection that
    // may write it rebuilds it.
    Connect(SQLITE_OPEN_READONLY, immutable ? "immutable=1" : "readonly_shm=1");
    try {
      const Look result = ReadLook();
      Disconnect();
      return result;
    } catch (...) {
      Disconnect();
      throw;
    }
  };
  // The file's own bytes first: this reads no journal and no log, takes no
  // lock and creates nothing beside the file. Without a lock it may catch a
  // page half-folded by another of our programs; a locked look then decides.
  Look result;
  try {
    result = look(true);
  } catch (const ERegistryException&) {
    return look(false);
  }
  // An empty database whose log lies beside it may be ours with its setup
  // still in the log (an older build folded it only later); a connection
  // that cannot write reads the log and never folds it.
  if (result.id == 0 && result.tables == 0 && Exists(log)) result = look(false);
  return result;
}

RegistryDatabase::Look RegistryDatabase::ReadLook() {
  auto pragma = [this](const char* sql) {
    Stmt s(*this, sql);
    return s.Step("Cannot read the settings") ? s.ColumnInt(0) : 0;
  };
  Look look;
  Transaction tx(*this, false);
  look.id = pragma("PRAGMA application_id");
  look.version = pragma("PRAGMA user_version");
  look.tables = pragma("SELECT count(*) FROM sqlite_master");
  tx.Commit();
  return look;
}

void RegistryDatabase::Refuse(const std::string& why) const {
  Raise("The settings file " + file_ + " " + why + "; it is left untouched");
}

bool RegistryDatabase::RefuseUnlessOursOrEmpty(const Look& look) const {
  if (look.id == kApplicationId) {
    if (look.version != kSchemaVersion)
      Refuse("has an unknown layout (version " + std::to_string(look.version) + ")");
    return true;
  }
  if (look.id != 0 || look.tables != 0) Refuse("holds another program's database");
  return false;
}

RegistryDatabase::~RegistryDatabase() { Disconnect(); }

void RegistryDatabase::Connect(int mode, const char* parameter) {
  std::string name = file_;
  int flags = mode | SQLITE_OPEN_FULLMUTEX;
  if (parameter) {
    // A URI, to carry the parameter.
    std::string escaped;
    for (char c : file_) {
      if (c == '%' || c == '?' || c == '#') {
        static const char kHex[] = "0123456789ABCDEF";
        escaped += '%';
        escaped += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
        escaped += kHex[static_cast<unsigned char>(c) & 0xF];
      } else {
        escaped += c;
      }
    }
    name = "file:" + escaped + "?" + parameter;
    flags |= SQLITE_OPEN_URI;
  }
  const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    Disconnect();
    Raise("Cannot open the settings file " + file_ + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (mode == SQLITE_OPEN_READONLY) return;
  // A commit appends to the log without a sync, and a close leaves the log
  // in place: the log is folded into the file (syncing both) when it passes
  // its limit, and by FoldLog when a program ends. A killed program loses
  // nothing committed; a power cut may lose the last commits, never the file.
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
    Fail("Cannot use the settings");
  Exec("PRAGMA synchronous=NORMAL");
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int pages) {
        static_cast<RegistryDatabase*>(self)->logPages_ = pages;
        return SQLITE_OK;
      },
      this);
  Exec(("PRAGMA journal_size_limit=" + std::to_string(kLogSizeLimit)).c_str());
}

bool RegistryDatabase::Checkpoint() {
  Stmt s(*this, "PRAGMA wal_checkpoint(TRUNCATE)");
  return s.Step("Cannot fold the settings log back into the file") && s.ColumnInt(0) == 0;
}

void RegistryDatabase::FoldLogPastItsLimit() {
  if (logPages_ < kLogFoldPages) return;
  logPages_ = 0;
  // A save does not wait for another program's read: what that read still
  // needs is folded by a later save.
  sqlite3_busy_timeout(db_, 0);
  try {
    Checkpoint();
  } catch (const ERegistryException& e) {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    Raise(std::string("The settings were saved, but their log was not folded back: ") + e.what());
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

bool RegistryDatabase::FoldLog() {
  if (ReadOnly()) return false;
  const bool whole = Checkpoint();
  // The close then removes the log, unless another connection still has the
  // store open.
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr) != SQLITE_OK)
    Fail("Cannot fold the settings log back into the file");
  return whole;
}

void RegistryDatabase::Disconnect() {
  FinalizeStatements();
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

bool RegistryDatabase::Readable() {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return false;
  }
  const bool ok = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  return ok;
}

void RegistryDatabase::Fail(const std::string& what) const {
  const int code = sqlite3_errcode(db_);
  std::string reason = sqlite3_errmsg(db_);
  if ((code & 0xFF) == SQLITE_NOTADB) Raise("The settings file " + file_ + " is not a database");
  if ((code & 0xFF) == SQLITE_READONLY) Raise(ReadOnlyMessage());
  Raise(what + " (settings file " + file_ + ": " + reason + ")");
}

std::string RegistryDatabase::ReadOnlyMessage() const {
  return "The settings cannot be saved: the settings file " + file_ + " is read-only";
}

void RegistryDatabase::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("Cannot use the settings");
}

void RegistryDatabase::CheckOwnedOrCreateSchema(bool mayBeSetUp) {
  // The look saw the file before this connection; this snapshot, log
  // included, decides.
  if (RefuseUnlessOursOrEmpty(ReadLook())) return;
  if (!mayBeSetUp) Refuse("is a link to an empty file");
  if (ReadOnly()) Raise(ReadOnlyMessage());

  // Empty, and no other of our programs is setting it up (the setup lock).
  // WAL lets a reader go on while another program writes. The switch writes
  // the file's first page without a rollback journal: a kill would leave
  // that journal beside the file, and it is what marks another program's.
  Exec("PRAGMA journal_mode=OFF");
  Exec("PRAGMA journal_mode=WAL");
  Transaction tx(*this, true);
  Exec(kSchema);
  Exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
  Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  tx.Commit();
  // Folded at once, so that the file alone says it is ours: a look at it then
  // never needs the log.
  Checkpoint();
}

// Nested transactions join the outermost one, which alone begins and ends.
RegistryDatabase::Transaction::Transaction(RegistryDatabase& db, bool write) : db_(db) {
  if (db_.depth_ == 0) db_.Exec(write && !db_.ReadOnly() ? "BEGIN IMMEDIATE" : "BEGIN");
  ++db_.depth_;
  open_ = true;
}

RegistryDatabase::Transaction::~Transaction() {
  if (!open_) return;
  if (--db_.depth_ == 0) sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void RegistryDatabase::Transaction::Commit() {
  open_ = false;
  if (--db_.depth_ > 0) return;
  // A failed statement may have ended the transaction already: its commit
  // then fails, and says so.
  db_.Exec("COMMIT");
  db_.FoldLogPastItsLimit();
}

std::int64_t RegistryDatabase::FindChild(std::int64_t parent, std::string_view name,
                                         std::string* storedName) {
  Stmt s(*this, "SELECT id, name FROM keys WHERE parent = ?1 AND fold = ?2");
  s.Int(1, parent).Blob(2, FoldName(name));
  if (!s.Step("Cannot read a key")) return 0;
  if (storedName) *storedName = s.ColumnText(1);
  return s.ColumnInt(0);
}

std::int64_t RegistryDatabase::CreateChild(std::int64_t parent, std::string_view name) {
  Stmt s(*this, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
  s.Int(1, parent).Blob(2, name).Blob(3, FoldName(name));
  s.Step("Cannot create a key");
  return sqlite3_last_insert_rowid(db_);
}

bool RegistryDatabase::KeyAlive(std::int64_t key) {
  Stmt s(*this, "SELECT 1 FROM keys WHERE id = ?1");
  s.Int(1, key);
  return s.Step("Cannot read a key");
}

void RegistryDatabase::DeleteTree(std::int64_t key) {
  static const char kValues[] =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
      "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
      "DELETE FROM vals WHERE key IN tree";
  static const char kKeys[] =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
      "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
      "DELETE FROM keys WHERE id IN tree";
  Stmt(*this, kValues).Int(1, key).Step("Cannot delete a key");
  Stmt(*this, kKeys).Int(1, key).Step("Cannot delete a key");
}

std::vector<std::string> RegistryDatabase::KeyNames(std::int64_t key) {
  std::vector<std::string> names;
  Stmt s(*this, "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold");
  s.Int(1, key);
  while (s.Step("Cannot read a key")) names.push_back(s.ColumnText(0));
  return names;
}

std::vector<std::string> RegistryDatabase::ValueNames(std::int64_t key) {
  std::vector<std::string> names;
  Stmt s(*this, "SELECT name FROM vals WHERE key = ?1 ORDER BY fold");
  s.Int(1, key);
  while (s.Step("Cannot read a value")) names.push_back(s.ColumnText(0));
  return names;
}

bool RegistryDatabase::ReadValue(std::int64_t key, std::string_view name, TRegValue& value) {
  Stmt s(*this, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
  s.Int(1, key).Blob(2, FoldName(name));
  if (!s.Step("Cannot read a value")) return false;
  value.Type = static_cast<TRegDataType>(s.ColumnInt(0));
  value.Data = s.ColumnBytes(1);
  return true;
}

void RegistryDatabase::WriteValue(std::int64_t key, std::string_view name, TRegDataType type,
                                  const std::vector<std::uint8_t>& data) {
  // An existing value keeps the case of its name, as a new write of a key does.
  Stmt s(*this,
         "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  s.Int(1, key).Blob(2, name).Blob(3, FoldName(name)).Int(4, type).Blob(5, data.data(), data.size());
  s.Step("Cannot write a value");
}

}  // namespace reg
