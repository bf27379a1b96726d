#pragma once
// The registry's storage: one SQLite connection on the store file.
//
// Tables: keys(id, parent, name, fold) and vals(key, name, fold, type, data).
// `fold` is the name with ASCII letters lowered; it is what names are compared
// by, while `name` keeps the case given at creation. Key 1 is the root of
// HKEY_CURRENT_USER. The file carries our application id and layout version;
// a database of another program or layout, or one with a rollback journal
// beside it, is refused before anything in it or beside it is changed. A
// store we may not write is opened for reading only. A close leaves the
// write-ahead log beside the file; FoldLog folds it back.
//
// Every method except the constructor expects to run inside a Transaction of
// the same connection; the connection is not for concurrent use (callers
// serialise).

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Registry.h"

namespace reg {

std::string FoldName(std::string_view name);

// A file SQLite keeps beside a store (its log "-wal", the log's index "-shm",
// a rollback journal "-journal"): beside the file a link leads to.
std::string FileBeside(const std::string& storeFile, std::string_view suffix);

class RegistryDatabase {
 public:
  static constexpr std::int64_t kRootKey = 1;

  // Creates the file (mode 0600, missing directories 0700) when it does not
  // exist, opens it and checks it is ours; raises ERegistryException. An
  // empty file becomes a store, unless it is reached through a link.
  explicit RegistryDatabase(std::string file);
  ~RegistryDatabase();
  RegistryDatabase(const RegistryDatabase&) = delete;
  RegistryDatabase& operator=(const RegistryDatabase&) = delete;

  const std::string& File() const { return file_; }
  // A file we may not write: it is only read.
  bool ReadOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }
  // What a write to a read-only store raises, the same every time.
  std::string ReadOnlyMessage() const;

  // Transactions nest: an inner one joins the outermost, whose Commit alone
  // stores (one sync) and whose end without Commit rolls all back.
  class Transaction {
   public:
    // A write transaction takes the write lock at once, so it never has to
    // upgrade (and fail) half-way; both wait out a busy store.
    Transaction(RegistryDatabase& db, bool write);
    ~Transaction();  // rolls back unless committed
    void Commit();

   private:
    RegistryDatabase& db_;
    bool open_ = false;
  };

  // 0 when there is no such child.
  std::int64_t FindChild(std::int64_t parent, std::string_view name, std::string* storedName);
  std::int64_t CreateChild(std::int64_t parent, std::string_view name);
  bool KeyAlive(std::int64_t key);
  // Deletes the key, its values and every key below it.
  void DeleteTree(std::int64_t key);

  std::vector<std::string> KeyNames(std::int64_t key);
  std::vector<std::string> ValueNames(std::int64_t key);
  bool ReadValue(std::int64_t key, std::string_view name, TRegValue& value);
  void WriteValue(std::int64_t key, std::string_view name, TRegDataType type,
                  const std::vector<std::uint8_t>& data);

  // Outside any transaction: folds the whole log into the file and, at the
  // close, removes it when no other connection has the store open. False when
  // the store is read-only or another connection's read kept part of the log.
  bool FoldLog();

  // Raises with `what`, the file and SQLite's message.
  [[noreturn]] void Fail(const std::string& what) const;

 private:
  class Stmt;
  // What the file's header and schema say.
  struct Look {
    std::int64_t id = 0, version = 0, tables = 0;
  };
  // Looks at the file through connections that can neither write it nor roll
  // back or fold anything into it.
  Look LookAtFile();
  // Raises for a directory or the like where SQLite keeps a file beside the
  // store, and refuses a store with a rollback journal beside it.
  void CheckTheFilesBeside() const;
  Look ReadLook();
  [[noreturn]] void Refuse(const std::string& why) const;
  // True for a store of ours, false for an empty database; raises otherwise.
  bool RefuseUnlessOursOrEmpty(const Look& look) const;
  // Folds the whole log into the file and empties it; false when another
  // connection kept part of it.
  bool Checkpoint();
  // After a commit: folds the log when it has grown past its limit.
  void FoldLogPastItsLimit();
  // `parameter`: a URI parameter for the connection, or null.
  void Connect(int mode, const char* parameter);
  void Disconnect();
  bool Readable();
  void Exec(const char* sql);
  void CheckOwnedOrCreateSchema(bool mayBeSetUp);
  // Statements are prepared once per connection, keyed by their text's address.
  sqlite3_stmt* Prepared(const char* sql);
  void FinalizeStatements();
  sqlite3* db_ = nullptr;
  std::string file_;
  std::string target_;  // the file a link leads to, which SQLite's files lie beside
  int depth_ = 0;  // transactions open
  int logPages_ = 0;  // in the log after this connection's last commit
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace reg
