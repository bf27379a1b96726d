// TRegistry over the store file: types and bytes, names, keys, the file itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include "TestTime.h"
#include "TempStore.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using reg::TRegistry;
using reg::TRegValue;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const reg::ERegistryException& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

class RegistryTest : public TempStoreTest {};

// ---- the store file ------------------------------------------------------

TEST_F(RegistryTest, CreatesPrivateFileInPrivateDirectories) {
  const mode_t old = ::umask(0);  // the modes must not depend on the umask
  { TRegistry r; }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir_ / "store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(RegistryTest, KeepsWhatWasWrittenForTheNextObject) {
  {
    TRegistry r;
    ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", true));
    r.WriteInteger("Delay", 750);
  }
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", false));
  EXPECT_EQ(r.ReadInteger("Delay"), 750);
}

struct PathCase {
  const char* name;
  const char* override;  // JAQ_REGISTRY_FILE, null for unset
  const char* xdg;       // XDG_CONFIG_HOME, null for unset
  const char* expected;
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }


class RegistryPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(RegistryPathTest, ResolvesTheStoreFile) {
  const PathCase& c = GetParam();
  auto set = [](const char* name, const char* value) {
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  };
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const std::string keepXdg = oldXdg ? oldXdg : "";
  const char* oldHome = std::getenv("HOME");
  const std::string keepHome = oldHome ? oldHome : "";
  set(reg::kRegistryFileVariable, c.override);
  set("XDG_CONFIG_HOME", c.xdg);
  ::setenv("HOME", "/home/someone", 1);
  const std::string path = reg::RegistryFilePath();
  ::unsetenv(reg::kRegistryFileVariable);
  set("XDG_CONFIG_HOME", oldXdg ? keepXdg.c_str() : nullptr);
  set("HOME", oldHome ? keepHome.c_str() : nullptr);
  EXPECT_EQ(path, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RegistryPathTest,
    ::testing::Values(
        PathCase{"Override", "/tmp/x/settings.db", "/cfg", "/tmp/x/settings.db"},
        PathCase{"Xdg", nullptr, "/cfg", "/cfg/jaq/registry.sqlite"},
        PathCase{"NoXdg", nullptr, nullptr, "/home/someone/.config/jaq/registry.sqlite"},
        PathCase{"EmptyXdg", nullptr, "", "/home/someone/.config/jaq/registry.sqlite"},
        PathCase{"RelativeXdgIgnored", nullptr, "cfg", "/home/someone/.config/jaq/registry.sqlite"},
        PathCase{"EmptyOverrideIgnored", "", "/cfg", "/cfg/jaq/registry.sqlite"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, RefusesAFileThatIsNotADatabaseAndLeavesItAlone) {
  std::filesystem::create_directories(dir_ / "store");
  const std::string garbage = "these are somebody's notes, not settings\n";
  std::ofstream(file_, std::ios::binary) << garbage;
  const std::string error = ErrorOf([] { TRegistry r; });
  EXPECT_THAT(error, HasSubstr(file_));
  EXPECT_THAT(error, HasSubstr("not a database"));
  EXPECT_EQ(FileBytes(file_), garbage);
}

TEST_F(RegistryTest, RefusesAnotherProgramsDatabaseAndLeavesItAlone) {
  std::filesystem::create_directories(dir_ / "store");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES('keep');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::string before = FileBytes(file_);

  const std::string error = ErrorOf([] { TRegistry r; });
  EXPECT_THAT(error, HasSubstr(file_));
  EXPECT_THAT(error, HasSubstr("another program"));
  EXPECT_EQ(FileBytes(file_), before);
  EXPECT_FALSE(std::filesystem::exists(file_ + "-wal"));
}

TEST_F(RegistryTest, RefusesADirectoryAsTheStoreFile) {
  std::filesystem::create_directories(file_);
  EXPECT_THAT(ErrorOf([] { TRegistry r; }), HasSubstr(file_));
}

// What lies at `path` as a test can compare it: kind, bytes and time of last
// change, or "(none)".
std::string FileState(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "(none)";
  if (S_ISDIR(st.st_mode)) return "(directory)";
  return FileBytes(path) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Dates `paths` back a day, so that any later write shows in FileState
// however coarse the file system's clock.
void DateBack(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const timespec times[2] = {{st.st_atim.tv_sec - 86400, 0}, {st.st_mtim.tv_sec - 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
}

// The two roads on which a program opens a store file: its start, and the
// fold at its end.
struct StoreRoad {
  const char* name;
  std::function<void(const std::string& file)> use;
};
const StoreRoad kStoreRoads[] = {
    {"a program's start", [](const std::string& file) { TRegistry r(file); }},
    {"a program's end", [](const std::string& file) { reg::FoldStoreLog(file); }},
};

// Runs `sql` on `file` in a child that then dies without ending its
// transaction; false when the child failed before that.
bool CutInTheMiddle(const std::string& file, const std::string& sql) {
  const pid_t child = ::fork();
  if (child == 0) {
    sqlite3* c = nullptr;
    if (sqlite3_open(file.c_str(), &c) != SQLITE_OK) ::_exit(1);
    ::_exit(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A database of another program that was killed in the middle of a change,
// its journal still beside it. A cache of a few pages spills the change into
// the file before any commit.
struct UnfinishedCase {
  const char* name;
  const char* committed;  // what the other program had committed, or null
  const char* cut;        // the change the kill cut off
};
void PrintTo(const UnfinishedCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kFirstTables =
    "PRAGMA cache_size=10; BEGIN; CREATE TABLE notes(t BLOB);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
    " INSERT INTO notes SELECT randomblob(1000) FROM n;";

class UnfinishedChangeTest : public TempStoreTest,
                             public ::testing::WithParamInterface<UnfinishedCase> {};

// Neither our look nor our store's connection rolls it back, removes the
// journal or sets anything up in the file: both stay byte for byte.
TEST_P(UnfinishedChangeTest, LeavesTheFileAndItsJournalAsTheyAre) {
  std::filesystem::create_directories(dir_ / "store");
  if (const char* committed = GetParam().committed) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, committed, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_TRUE(CutInTheMiddle(file_, GetParam().cut));
  const std::string journal = file_ + "-journal";
  ASSERT_TRUE(std::filesystem::exists(journal)) << "no unfinished change to look at";
  ASSERT_GT(std::filesystem::file_size(file_), 4096u) << "the change did not reach the file";
  DateBack({file_, journal});
  const std::string before = FileState(file_), journalBefore = FileState(journal);

  const std::string error = ErrorOf([] { TRegistry r; });
  EXPECT_THAT(error, HasSubstr(file_));
  EXPECT_THAT(error, HasSubstr("another program"));
  EXPECT_THAT(error, HasSubstr("left untouched"));
  EXPECT_TRUE(FileState(file_) == before) << "the file was changed";
  EXPECT_TRUE(FileState(journal) == journalBefore) << "the journal was changed";
  EXPECT_FALSE(std::filesystem::exists(file_ + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(file_ + "-shm"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnfinishedChangeTest,
    ::testing::Values(
        UnfinishedCase{"ChangeToItsTables",
                       "CREATE TABLE notes(t BLOB);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
                       " INSERT INTO notes SELECT randomblob(1000) FROM n;",
                       "PRAGMA cache_size=2; BEGIN; UPDATE notes SET t = randomblob(1000);"},
        // The file as it stands is an empty database, its new table and rows
        // only in pages the journal would cut off.
        UnfinishedCase{"FirstTransactionOfAnEmptyDatabase", "PRAGMA user_version=7;", kFirstTables},
        // Not even the database's first page is in the file.
        UnfinishedCase{"FirstTransactionOfANewFile", nullptr, kFirstTables}),
    [](const auto& info) { return std::string(info.param.name); });

// A database of another program in write-ahead mode whose tables are all in
// its log, so that only reading the log tells it is not ours: the start and
// the end refuse it and leave the file, the log and the log's index (or its
// absence) as they were.
TEST_F(RegistryTest, AnotherProgramsDatabaseWithItsTablesInItsLogIsLeftUntouched) {
  std::filesystem::create_directories(dir_ / "store");
  const std::string log = file_ + "-wal", index = file_ + "-shm";
  for (const bool withIndex : {true, false}) {
    SCOPED_TRACE(withIndex ? "with the log's index" : "without the log's index");
    for (const std::string& path : {file_, log, index}) std::filesystem::remove(path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE notes(t TEXT);"
                               "INSERT INTO notes VALUES('keep');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_TRUE(std::filesystem::exists(log) && std::filesystem::exists(index));
    if (!withIndex) std::filesystem::remove(index);
    DateBack({file_, log, index});
    const std::string before = FileState(file_), logBefore = FileState(log),
                      indexBefore = FileState(index);

    for (const StoreRoad& road : kStoreRoads) {
      SCOPED_TRACE(road.name);
      const std::string error = ErrorOf([&] { road.use(file_); });
      EXPECT_THAT(error, HasSubstr(file_));
      EXPECT_THAT(error, HasSubstr(withIndex ? "another program" : index));
      EXPECT_THAT(error, HasSubstr("left untouched"));
      EXPECT_TRUE(FileState(file_) == before) << "the file was changed";
      EXPECT_TRUE(FileState(log) == logBefore) << "the log was changed";
      EXPECT_TRUE(FileState(index) == indexBefore)
          << (withIndex ? "the log's index was changed" : "a log's index was made");
    }
  }
}

// A store of ours from a newer program: refused before anything in it, its
// header included, is changed.
TEST_F(RegistryTest, RefusesAStoreOfANewerLayoutAndLeavesItAlone) {
  {
    TRegistry r;
    ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", true));
    r.WriteInteger("Delay", 750);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA user_version=2;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::string before = FileBytes(file_);

  const std::string error = ErrorOf([] { TRegistry r; });
  EXPECT_THAT(error, HasSubstr("unknown layout (version 2)"));
  EXPECT_THAT(error, HasSubstr("left untouched"));
  EXPECT_EQ(FileBytes(file_), before);
  EXPECT_FALSE(std::filesystem::exists(file_ + "-wal"));
}

// A link whose target is an empty file elsewhere is not made a store; a link
// to a store of ours is used like the store.
TEST_F(RegistryTest, RefusesALinkToAnEmptyFileAndUsesALinkToAStore) {
  std::filesystem::create_directories(dir_ / "store");
  const auto elsewhere = dir_ / "elsewhere";
  std::ofstream{elsewhere};
  std::filesystem::create_symlink(elsewhere, file_);
  const std::string error = ErrorOf([] { TRegistry r; });
  EXPECT_THAT(error, HasSubstr(file_));
  EXPECT_THAT(error, HasSubstr("left untouched"));
  EXPECT_EQ(std::filesystem::file_size(elsewhere), 0u);

  const std::string real = (dir_ / "real.sqlite").string();
  {
    TRegistry r(real);
    ASSERT_TRUE(r.OpenKey("K", true));
    r.WriteInteger("V", 5);
  }
  std::filesystem::remove(file_);
  std::filesystem::create_symlink(real, file_);
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("K", false));
  EXPECT_EQ(r.ReadInteger("V"), 5);
}

// Runs `check` as a user who may read the store but not write its directory:
// as root (whom modes do not stop) in a child under another user id. Returns
// what went wrong, empty when nothing did.
std::string AsUserWithoutWriteAccess(const std::filesystem::path& dir,
                                     const std::function<std::string()>& check) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string result = check();
    fs::permissions(dir, fs::perms::owner_all);
    return result;
  }
  constexpr uid_t kNobody = 65534;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (::chown(entry.path().c_str(), kNobody, kNobody) != 0) return "chown failed";
  if (::chown(dir.c_str(), kNobody, kNobody) != 0) return "chown failed";
  fs::permissions(dir.parent_path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string result = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 ? check() : "setuid failed";
    if (::write(pipeFds[1], result.data(), result.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string result;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::permissions(dir, fs::perms::owner_all);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + result;
  return result;
}

// A store in a directory the user may not write is read as it stands, the
// log and index its last program left beside it included; every write is
// refused with one and the same text.
TEST_F(RegistryTest, AStoreInAReadOnlyDirectoryIsReadAndRefusesWrites) {
  {
    TRegistry r;
    ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", true));
    r.WriteInteger("Delay", 750);
    r.WriteInteger("FullCom", 1);
  }
  ASSERT_TRUE(std::filesystem::exists(file_ + "-wal")) << "the values are not in the log";
  const std::string file = file_;
  const std::string problem = AsUserWithoutWriteAccess(dir_ / "store", [file]() -> std::string {
    try {
      TRegistry r(file);
      if (!r.ReadOnly()) return "not read-only";
      if (!r.OpenKey("Software\\JaqWriter", true)) return "key not opened: " + r.LastError();
      if (r.ReadInteger("Delay") != 750 || !r.ReadBool("FullCom")) return "values not read";
      const std::string first = ErrorOf([&] { r.WriteInteger("Delay", 1); });
      const std::string second = ErrorOf([&] { r.WriteInteger("Startup", 0); });
      if (first != r.ReadOnlyMessage() || second != first) return "writes: " + first + " / " + second;
      if (first.find("cannot be saved") == std::string::npos) return "message: " + first;
      if (r.OpenKey("Software\\Missing", true)) return "a missing key was opened";
      if (r.LastError() != r.ReadOnlyMessage()) return "missing key: " + r.LastError();
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  });
  EXPECT_EQ(problem, "");
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", false));
  EXPECT_EQ(r.ReadInteger("Delay"), 750);
}

// What a copy of `file` alone, in a directory its reader may not write,
// reads as the numbers `names` of the writer's key, joined by spaces; a text
// when it cannot be read.
std::string ValuesInACopyOf(const std::string& file, const std::filesystem::path& copyDir,
                            const std::vector<std::string>& names) {
  std::filesystem::create_directories(copyDir);
  const std::string copy = (copyDir / "registry.sqlite").string();
  std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
  return AsUserWithoutWriteAccess(copyDir, [copy, names]() -> std::string {
    try {
      TRegistry r(copy);
      if (!r.OpenKey("Software\\JaqWriter", false)) return "key missing: " + r.LastError();
      std::string values;
      for (const std::string& name : names)
        values += (values.empty() ? "" : " ") + std::to_string(r.ReadInteger(name));
      return values;
    } catch (const std::exception& e) {
      return e.what();
    }
  });
}

std::string DelayInACopyOf(const std::string& file, const std::filesystem::path& copyDir) {
  return ValuesInACopyOf(file, copyDir, {"Delay"});
}

void SaveDelay(std::int32_t delay) {
  TRegistry r;
  reg::TRegUpdate update(r);
  ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", true));
  r.WriteInteger("Delay", delay);
  r.WriteBool("FullCom", delay % 2);
  update.Commit();
}

// A close leaves the saves in the log beside the file; once the program's end
// has folded it, the store file alone, copied without anything beside it,
// reads back the last save.
TEST_F(RegistryTest, TheStoreFileAloneHoldsEveryValueOnceTheProgramHasEnded) {
  for (std::int32_t delay = 100; delay <= 300; delay += 100) SaveDelay(delay);
  ASSERT_TRUE(std::filesystem::exists(file_ + "-wal")) << "no log left for the end to fold";
  { reg::TFoldStoreAtEnd end; }
  EXPECT_FALSE(std::filesystem::exists(file_ + "-wal")) << "the log was not removed";
  EXPECT_FALSE(std::filesystem::exists(file_ + "-shm")) << "the log's index was not removed";
  EXPECT_EQ(DelayInACopyOf(file_, dir_ / "backup"), "300");
  // The next program starts on the file alone.
  SaveDelay(400);
  { reg::TFoldStoreAtEnd end; }
  EXPECT_EQ(DelayInACopyOf(file_, dir_ / "backup"), "400");
}

// A first start killed at any moment leaves nothing that the next start
// takes for another program's: setting a store up writes no rollback journal
// beside it, only the store, its log and the log's index.
TEST_F(RegistryTest, SettingUpAStoreWritesNoJournalForAKillToLeaveBehind) {
  std::filesystem::create_directories(dir_ / "store");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir_ / "store").c_str(), IN_CREATE), 0);
  SaveDelay(750);
  std::set<std::string> created;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      created.insert(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_THAT(created, ElementsAre("registry.sqlite", "registry.sqlite-shm", "registry.sqlite-wal"));
}

// A store reached through a link keeps its log beside the link's target;
// the end folds that one, so a copy of the target alone holds every save.
TEST_F(RegistryTest, TheEndFoldsAStoreReachedThroughALink) {
  const std::string target = (dir_ / "elsewhere" / "registry.sqlite").string();
  { TRegistry setUp(target); }
  std::filesystem::create_directories(dir_ / "store");
  std::filesystem::create_symlink(target, file_);
  std::vector<std::string> names;
  for (int save = 1; save <= 5; ++save) {
    names.push_back("Save" + std::to_string(save));
    TRegistry r;
    ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", true));
    r.WriteInteger(names.back(), save);
  }
  ASSERT_TRUE(std::filesystem::exists(target + "-wal")) << "no log left for the end to fold";
  { reg::TFoldStoreAtEnd end; }
  EXPECT_FALSE(std::filesystem::exists(target + "-wal")) << "the log was not removed";
  EXPECT_FALSE(std::filesystem::exists(target + "-shm")) << "the log's index was not removed";
  EXPECT_EQ(ValuesInACopyOf(target, dir_ / "backup", names), "1 2 3 4 5");
  EXPECT_TRUE(std::filesystem::is_symlink(file_));
}

// A directory where the log's index belongs keeps the store from being used
// or folded; the error says what lies there, not that the store is read-only.
TEST_F(RegistryTest, ADirectoryWhereTheLogsIndexBelongsIsReportedAsADirectory) {
  SaveDelay(750);
  const std::string index = file_ + "-shm";
  ASSERT_TRUE(std::filesystem::exists(file_ + "-wal"));
  std::filesystem::remove(index);
  std::filesystem::create_directory(index);
  for (const StoreRoad& road : kStoreRoads) {
    SCOPED_TRACE(road.name);
    const std::string error = ErrorOf([&] { road.use(file_); });
    EXPECT_THAT(error, HasSubstr(index + " is a directory"));
    EXPECT_THAT(error, ::testing::Not(HasSubstr("read-only")));
  }
  EXPECT_TRUE(std::filesystem::is_directory(index));
  std::filesystem::remove(index);
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", false));
  EXPECT_EQ(r.ReadInteger("Delay"), 750) << "the log was lost";
}

// One program ends while another still has the store open: the file alone
// holds every value all the same, the other goes on saving, and its own end
// folds what it saved.
TEST_F(RegistryTest, AProgramsEndFoldsTheLogWhileAnotherStillHasTheStoreOpen) {
  auto other = std::make_unique<TRegistry>();
  ASSERT_TRUE(other->OpenKey("Software\\JaqWriter", true));
  SaveDelay(100);
  EXPECT_TRUE(reg::FoldStoreLog(file_));
  EXPECT_EQ(DelayInACopyOf(file_, dir_ / "backup"), "100");

  other->WriteInteger("Delay", 200);
  EXPECT_EQ(other->ReadInteger("Delay"), 200);
  other.reset();
  EXPECT_TRUE(reg::FoldStoreLog(file_));
  EXPECT_FALSE(std::filesystem::exists(file_ + "-wal"));
  EXPECT_EQ(DelayInACopyOf(file_, dir_ / "backup"), "200");
}

// The end of a program that never opened a store creates none, and a store
// that is not ours is left alone, its refusal reported.
TEST_F(RegistryTest, TheEndFoldCreatesNoStoreAndTouchesNoForeignOne) {
  EXPECT_TRUE(reg::FoldStoreLog(file_));
  EXPECT_FALSE(std::filesystem::exists(file_));
  std::filesystem::create_directories(dir_ / "store");
  const std::string garbage = "somebody's notes\n";
  std::ofstream(file_, std::ios::binary) << garbage;
  std::ofstream(file_ + "-wal", std::ios::binary) << garbage;
  EXPECT_THAT(ErrorOf([this] { reg::FoldStoreLog(file_); }), HasSubstr("not a database"));
  EXPECT_EQ(FileBytes(file_), garbage);
  EXPECT_EQ(FileBytes(file_ + "-wal"), garbage);
}

// A store left by a killed program or an older build: every value in the
// log, the file itself without even our header. It is read as ours, by every
// object, and the program's end folds the log back.
TEST_F(RegistryTest, AStoreWhoseValuesAreAllInTheLogIsTakenUpAndFoldedBackAtTheEnd) {
  const std::string model = (dir_ / "model.sqlite").string();
  {
    TRegistry r(model);
    ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", true));
    r.WriteInteger("Delay", 750);
  }
  std::filesystem::create_directories(dir_ / "store");
  sqlite3 *from = nullptr, *to = nullptr;
  ASSERT_EQ(sqlite3_open(model.c_str(), &from), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(file_.c_str(), &to), SQLITE_OK);
  sqlite3_db_config(to, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_EQ(sqlite3_exec(to, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_backup* copy = sqlite3_backup_init(to, "main", from, "main");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(sqlite3_backup_step(copy, -1), SQLITE_DONE);
  sqlite3_backup_finish(copy);
  sqlite3_close(from);
  sqlite3_close(to);
  ASSERT_GT(std::filesystem::file_size(file_ + "-wal"), 0u);
  ASSERT_EQ(FileBytes(file_).find("JaqWriter"), std::string::npos) << "the file holds the values";

  for (int object = 0; object < 2; ++object) {
    TRegistry r;
    ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", false));
    EXPECT_EQ(r.ReadInteger("Delay"), 750);
  }
  { reg::TFoldStoreAtEnd end; }
  EXPECT_FALSE(std::filesystem::exists(file_ + "-wal"));
  EXPECT_NE(FileBytes(file_).find("JaqWriter"), std::string::npos) << "the log was not folded back";
}

// Several writes in one update are one transaction: another object sees none
// of them before the commit, and none after an update ended without it.
TEST_F(RegistryTest, AnUpdateStoresAllItsWritesAtItsCommitOrNone) {
  std::vector<std::string> hooked;
  reg::SetWriteHook([&](const reg::TRegWrite& w) { hooked.push_back(w.Name); });
  TRegistry r;
  TRegistry other;
  {
    reg::TRegUpdate update(r);
    ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", true));
    r.WriteInteger("A", 1);
    r.WriteInteger("B", 2);
    EXPECT_EQ(r.ReadInteger("A"), 1) << "the update sees its own writes";
    EXPECT_TRUE(hooked.empty()) << "reported once committed";
  }
  EXPECT_FALSE(other.KeyExists("Software\\JaqWriter")) << "no commit, nothing stored";
  {
    reg::TRegUpdate update(r);
    ASSERT_TRUE(r.OpenKey("\\Software\\JaqWriter", true));
    r.WriteInteger("A", 3);
    r.WriteInteger("B", 4);
    update.Commit();
  }
  EXPECT_THAT(hooked, ElementsAre("A", "B"));
  ASSERT_TRUE(other.OpenKey("Software\\JaqWriter", false));
  EXPECT_EQ(other.ReadInteger("A"), 3);
  EXPECT_EQ(other.ReadInteger("B"), 4);
}

// A store that another program keeps locked is reported after a short wait,
// never one as long as the writer's hand-over to the loader (10 s).
TEST_F(RegistryTest, AStoreThatStaysLockedIsReportedWithinAboutASecond) {
  { TRegistry setUp; }
  struct Holder {
    const char* name;
    std::function<std::function<void()>(const std::string& file, const std::string& dir)> hold;
  };
  const Holder holders[] = {
      {"another save under way",
       [](const std::string& file, const std::string&) {
         auto r = std::make_shared<TRegistry>(file);
         auto update = std::make_shared<reg::TRegUpdate>(*r);
         return std::function<void()>([r, update]() mutable {
           update.reset();
           r.reset();
         });
       }},
      {"another program setting the store up",
       [](const std::string&, const std::string& dir) {
         const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         EXPECT_EQ(::flock(fd, LOCK_EX), 0);
         return std::function<void()>([fd] { ::close(fd); });
       }},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    const auto release = holder.hold(file_, (dir_ / "store").string());
    const auto start = std::chrono::steady_clock::now();
    const std::string error = ErrorOf([] {
      TRegistry r;
      reg::TRegUpdate update(r);
      r.OpenKey("Software\\JaqWriter", true);
      r.WriteInteger("Delay", 1);
      update.Commit();
    });
    const auto waited = std::chrono::steady_clock::now() - start;
    release();
    EXPECT_THAT(error, HasSubstr(file_));
    EXPECT_THAT(error, HasSubstr("locked"));
    EXPECT_LT(waited, testtime::Limit(std::chrono::seconds(5)));
  }
}

TEST_F(RegistryTest, ReportsADirectoryThatCannotBeCreated) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is not stopped by directory modes";
  std::filesystem::create_directories(dir_ / "locked");
  std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_exec);
  const std::string file = (dir_ / "locked" / "sub" / "r.sqlite").string();
  const std::string error = ErrorOf([&] { TRegistry r(file); });
  std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all);
  EXPECT_THAT(error, HasSubstr((dir_ / "locked" / "sub").string()));
}

// ---- values: types and exact bytes ------------------------------------------

struct WriteCase {
  const char* name;
  std::function<void(TRegistry&)> write;
  reg::TRegDataType type;
  Bytes data;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }


class RegistryWriteTest : public TempStoreTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(RegistryWriteTest, StoresTypeAndExactBytes) {
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("Software\\Test", true));
  GetParam().write(r);
  TRegValue v;
  ASSERT_TRUE(r.ReadValue("V", v));
  EXPECT_EQ(v.Type, GetParam().type);
  EXPECT_EQ(v.Data, GetParam().data);
}

INSTANTIATE_TEST_SUITE_P(
    Types, RegistryWriteTest,
    ::testing::Values(
        WriteCase{"Dword", [](TRegistry& r) { r.WriteInteger("V", 500); }, reg::REG_DWORD,
                  {0xF4, 0x01, 0, 0}},
        WriteCase{"NegativeDword", [](TRegistry& r) { r.WriteInteger("V", -2); }, reg::REG_DWORD,
                  {0xFE, 0xFF, 0xFF, 0xFF}},
        WriteCase{"BoolTrue", [](TRegistry& r) { r.WriteBool("V", true); }, reg::REG_DWORD,
                  {1, 0, 0, 0}},
        WriteCase{"BoolFalse", [](TRegistry& r) { r.WriteBool("V", false); }, reg::REG_DWORD,
                  {0, 0, 0, 0}},
        WriteCase{"StringWithoutZero", [](TRegistry& r) { r.WriteString("V", "1.00"); },
                  reg::REG_SZ, B("1.00")},
        WriteCase{"EmptyStringNoBytes", [](TRegistry& r) { r.WriteString("V", ""); }, reg::REG_SZ,
                  {}},
        WriteCase{"ExpandString", [](TRegistry& r) { r.WriteExpandString("V", "%HOME%\\x"); },
                  reg::REG_EXPAND_SZ, B("%HOME%\\x")},
        WriteCase{"Binary",
                  [](TRegistry& r) { r.WriteValue("V", reg::REG_BINARY, {0, 0xFF, 0, 7}); },
                  reg::REG_BINARY, {0, 0xFF, 0, 7}},
        WriteCase{"EmptyBinary", [](TRegistry& r) { r.WriteValue("V", reg::REG_BINARY, {}); },
                  reg::REG_BINARY, {}},
        WriteCase{"TypeReplaced",
                  [](TRegistry& r) {
                    r.WriteString("V", "text");
                    r.WriteInteger("V", 1);
                  },
                  reg::REG_DWORD, {1, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadCase {
  const char* name;
  reg::TRegDataType type;
  Bytes data;
  const char* integer;  // ReadInteger's result, or the start of its error
  const char* text;     // ReadString's result, or the start of its error
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }


class RegistryReadTest : public TempStoreTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(RegistryReadTest, ReadsOnlyTheRightTypes) {
  const ReadCase& c = GetParam();
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("Software\\Test", true));
  r.WriteValue("V", c.type, c.data);
  std::string integer, text;
  try {
    integer = std::to_string(r.ReadInteger("V"));
  } catch (const reg::ERegistryException& e) {
    integer = e.what();
  }
  try {
    text = "[" + r.ReadString("V") + "]";
  } catch (const reg::ERegistryException& e) {
    text = e.what();
  }
  EXPECT_THAT(integer, ::testing::StartsWith(c.integer));
  EXPECT_THAT(text, ::testing::StartsWith(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Types, RegistryReadTest,
    ::testing::Values(
        ReadCase{"Dword", reg::REG_DWORD, {0xF4, 1, 0, 0}, "500", "Invalid data type"},
        ReadCase{"NegativeDword", reg::REG_DWORD, {0xFF, 0xFF, 0xFF, 0x7F}, "2147483647",
                 "Invalid data type"},
        ReadCase{"ShortDword", reg::REG_DWORD, {1, 0}, "Invalid data size", "Invalid data type"},
        ReadCase{"Text", reg::REG_SZ, B("500"), "Invalid data type", "[500]"},
        ReadCase{"TextEndsAtZero", reg::REG_SZ, Bytes{'a', 'b', 0, 'c'}, "Invalid data type", "[ab]"},
        ReadCase{"EmptyText", reg::REG_SZ, {}, "Invalid data type", "[]"},
        ReadCase{"ExpandTextUnexpanded", reg::REG_EXPAND_SZ, B("%HOME%"), "Invalid data type",
                 "[%HOME%]"},
        ReadCase{"BinaryIsNoNumber", reg::REG_BINARY, {1, 0, 0, 0}, "Invalid data type",
                 "Invalid data type"},
        ReadCase{"QwordIsNoNumber", reg::REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, "Invalid data type",
                 "Invalid data type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, MissingValues) {
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("Software\\Test", true));
  EXPECT_FALSE(r.ValueExists("Delay"));
  EXPECT_THAT(ErrorOf([&] { r.ReadInteger("Delay"); }), HasSubstr("\"Delay\""));
  EXPECT_EQ(r.ReadString("Delay"), "");
  r.WriteInteger("Delay", 0);
  EXPECT_TRUE(r.ValueExists("Delay"));
}

TEST_F(RegistryTest, SwitchReadsAnyNonZeroAsTicked) {
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("Software\\Test", true));
  r.WriteInteger("Freeze", 7);
  EXPECT_TRUE(r.ReadBool("Freeze"));
  r.WriteInteger("Freeze", 0);
  EXPECT_FALSE(r.ReadBool("Freeze"));
}

TEST_F(RegistryTest, WrongTypeErrorNamesValueAndKey) {
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", true));
  r.WriteString("Delay", "500");
  const std::string error = ErrorOf([&] { r.ReadInteger("Delay"); });
  EXPECT_THAT(error, HasSubstr("\"Delay\""));
  EXPECT_THAT(error, HasSubstr("Software\\JaqWriter"));
  EXPECT_THAT(error, HasSubstr("REG_SZ"));
}

// ---- names and keys ----------------------------------------------------------

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", true));
  r.WriteInteger("Delay", 1);
  r.WriteInteger("DELAY", 2);  // the same value
  EXPECT_EQ(r.ReadInteger("delay"), 2);
  EXPECT_THAT(r.GetValueNames(), ElementsAre("Delay"));

  TRegistry other;
  ASSERT_TRUE(other.OpenKey("SOFTWARE\\jaqwriter", true));  // the same key
  EXPECT_EQ(other.CurrentPath(), "Software\\JaqWriter");
  EXPECT_EQ(other.ReadInteger("Delay"), 2);
  ASSERT_TRUE(other.OpenKey("\\", false));
  EXPECT_THAT(other.GetKeyNames(), ElementsAre("Software"));
}

TEST_F(RegistryTest, OpenKeyWithoutCreationFindsOnlyExistingKeys) {
  TRegistry r;
  EXPECT_FALSE(r.OpenKey("Software\\JaqWriter", false));
  EXPECT_THAT(r.LastError(), HasSubstr("does not exist"));
  EXPECT_FALSE(r.HasCurrentKey());
  EXPECT_FALSE(r.KeyExists("Software"));  // nothing was created on the way
  ASSERT_TRUE(r.OpenKey("Software\\Nuv\\Quelmar", true));
  EXPECT_TRUE(r.KeyExists("\\Software\\Nuv"));
  EXPECT_TRUE(r.OpenKey("\\Software\\Nuv", false));
  EXPECT_EQ(r.CurrentPath(), "Software\\Nuv");
}

TEST_F(RegistryTest, RelativeAndAbsoluteKeyPaths) {
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("Software", true));
  ASSERT_TRUE(r.OpenKey("Nuv", true));  // relative to the current key
  EXPECT_EQ(r.CurrentPath(), "Software\\Nuv");
  ASSERT_TRUE(r.OpenKey("\\Other", true));  // from the root
  EXPECT_EQ(r.CurrentPath(), "Other");
  r.CloseKey();
  ASSERT_TRUE(r.OpenKey("Software\\Nuv", false));  // no key current: from the root
  EXPECT_EQ(r.CurrentPath(), "Software\\Nuv");
}

TEST_F(RegistryTest, WritingWithoutAKeyFailsAndSaysWhy) {
  TRegistry r;
  ASSERT_FALSE(r.OpenKey("Missing", false));
  EXPECT_FALSE(r.ValueExists("ComPort"));  // every value looks missing
  EXPECT_THAT(ErrorOf([&] { r.WriteInteger("ComPort", 0); }), HasSubstr("no key is open"));
}

TEST_F(RegistryTest, DeleteKeyTakesItsSubKeysAndNothingElse) {
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("Software\\Nuv\\Quelmar\\File History", true));
  r.WriteString("1", "a");
  ASSERT_TRUE(r.OpenKey("\\Software\\Nuv\\Quelmar\\Config\\Deep", true));
  r.WriteInteger("x", 1);
  ASSERT_TRUE(r.OpenKey("\\Software\\Nuv\\QuelmarOld", true));
  r.WriteInteger("keep", 1);

  EXPECT_TRUE(r.DeleteKey("\\software\\nuv\\quelmar"));
  EXPECT_FALSE(r.KeyExists("\\Software\\Nuv\\Quelmar"));
  EXPECT_FALSE(r.KeyExists("\\Software\\Nuv\\Quelmar\\Config\\Deep"));
  ASSERT_TRUE(r.OpenKey("\\Software\\Nuv\\QuelmarOld", false));
  EXPECT_EQ(r.ReadInteger("keep"), 1);
  EXPECT_FALSE(r.DeleteKey("\\Software\\Nuv\\Quelmar"));

  // A new key of the same name starts empty: no value of the old one returns.
  ASSERT_TRUE(r.OpenKey("\\Software\\Nuv\\Quelmar\\File History", true));
  EXPECT_FALSE(r.ValueExists("1"));
}

TEST_F(RegistryTest, WritingIntoAKeyDeletedByAnotherObjectFails) {
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("Software\\Gone", true));
  TRegistry other;
  ASSERT_TRUE(other.DeleteKey("Software\\Gone"));
  EXPECT_FALSE(r.ValueExists("x"));
  EXPECT_THAT(ErrorOf([&] { r.WriteInteger("x", 1); }), HasSubstr("deleted"));
  TRegistry check;
  EXPECT_FALSE(check.KeyExists("Software\\Gone"));  // the write did not bring it back
}

TEST_F(RegistryTest, WriteHookSeesEveryCommittedWriteInOrder) {
  std::vector<std::string> seen;
  reg::SetWriteHook([&](const reg::TRegWrite& w) { seen.push_back(w.KeyPath + "/" + w.Name); });
  TRegistry r;
  ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", true));
  r.WriteInteger("ComPort", 0);
  r.WriteBool("FullCom", false);
  EXPECT_THROW(r.ReadInteger("Nothing"), reg::ERegistryException);
  r.WriteString("Name", "x");
  EXPECT_THAT(seen, ElementsAre("Software\\JaqWriter/ComPort", "Software\\JaqWriter/FullCom",
                                "Software\\JaqWriter/Name"));
}

TEST_F(RegistryTest, ObjectSharedBetweenThreadsLosesNothing) {
  TRegistry shared;
  ASSERT_TRUE(shared.OpenKey("Software\\Threads", true));
  auto work = [&](const std::string& prefix) {
    for (int i = 0; i < 100; ++i) shared.WriteInteger(prefix + std::to_string(i), i);
  };
  std::thread a(work, "a"), b(work, "b");
  a.join();
  b.join();
  TRegistry check;
  ASSERT_TRUE(check.OpenKey("Software\\Threads", false));
  EXPECT_EQ(check.GetValueNames().size(), 200u);
  EXPECT_EQ(check.ReadInteger("a99") + check.ReadInteger("b42"), 141);
}
