// A writer killed at any moment of its saves leaves the store whole, with one
// save's seven values: never a damaged file, never values of two saves.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <random>

#include "Registry.h"

extern char** environ;

namespace {

struct TStored {
  bool found = false;
  std::int32_t values[7] = {};
};

const char* const kNames[] = {"Delay", "ComPort", "FullCom", "ComStatus", "ConfLoad", "Freeze",
                              "Startup"};

TStored ReadStore(const std::string& file) {
  TStored stored;
  reg::TRegistry r(file);
  if (!r.OpenKey("Software\\JaqWriter", false)) return stored;
  for (int i = 0; i < 7; ++i) {
    if (!r.ValueExists(kNames[i])) return stored;
    stored.values[i] = r.ReadInteger(kNames[i]);
  }
  stored.found = true;
  return stored;
}

std::string IntegrityOf(const std::string& file) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

TEST(SaveCrash, AWriterKilledInTheMiddleOfSavesLeavesOneWholeSave) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string store = dir.filePath("config/registry.sqlite").toStdString();
  // Save 0, so that the first start reads it and writes no defaults.
  {
    reg::TRegistry r(store);
    ASSERT_TRUE(r.OpenKey("Software\\JaqWriter", true));
    for (const char* name : kNames) r.WriteInteger(name, 0);
  }
  std::mt19937 random(20261216);
  std::int32_t lastDelay = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const char* argv[] = {JAQ_SAVE_LOOP_HELPER, store.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, JAQ_SAVE_LOOP_HELPER, nullptr, nullptr,
                            const_cast<char* const*>(argv), environ),
              0);
    // Saves are under way once the store holds one beyond the last round's.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
      const TStored now = ReadStore(store);
      if (now.found && now.values[0] > lastDelay) break;
      QThread::msleep(2);
    }
    // Then a kill at some moment of the saves that follow.
    QThread::usleep(std::uniform_int_distribution<int>(0, 20000)(random));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";

    EXPECT_EQ(IntegrityOf(store), "ok");
    const TStored after = ReadStore(store);
    ASSERT_TRUE(after.found);
    const std::int32_t delay = after.values[0];
    EXPECT_GT(delay, lastDelay) << "saves went on";
    for (int i = 1; i < 7; ++i) EXPECT_EQ(after.values[i], delay % 2) << kNames[i] << " of save " << delay;
    lastDelay = delay;
  }
}

}  // namespace
