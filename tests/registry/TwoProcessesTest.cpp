// Two real processes writing into one store at once lose nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "TempStore.h"

// Declared here so the spawned children get this process's environment, which includes the store
// file variable that the fixture's SetUp sets with setenv.
extern char** environ;

class TwoProcessesTest : public TempStoreTest {
 protected:
  // Starts the race helper with the store file, a name prefix, a count and the go file's path.
  // EXPECT is used instead of ASSERT because the method returns a value; a failed spawn leaves pid
  // at -1.
  pid_t Spawn(const std::string& prefix, int count, const std::string& go) {
    const std::string n = std::to_string(count);
    const char* argv[] = {JAQ_RACE_HELPER, file_.c_str(), prefix.c_str(), n.c_str(), go.c_str(),
                          nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, JAQ_RACE_HELPER, nullptr, nullptr,
                            const_cast<char* const*>(argv), environ),
              0);
    return pid;
  }
  static int ExitCode(pid_t pid) {
    int status = 0;
    // Returns -1 if waitpid fails or the child ended by a signal, so only a normal exit passes the
    // checks for 0.
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(TwoProcessesTest, ConcurrentWritersOnAFreshStoreLoseNothing) {
  constexpr int kCount = 300;
  const std::string go = (dir_ / "go").string();
  const pid_t a = Spawn("a", kCount, go);
  const pid_t b = Spawn("b", kCount, go);
  // The go file is created only after both children are spawned.
  std::ofstream{go};
  EXPECT_EQ(ExitCode(a), 0);
  EXPECT_EQ(ExitCode(b), 0);

  reg::TRegIniFile ini("Software\\Race");
  for (int i = 0; i < kCount; ++i) {
    // The -1 default tells a missing value apart from a stored 0. ASSERT stops at the first gap
    // instead of reporting up to 600 failures.
    ASSERT_EQ(ini.ReadInteger("Shared", "a" + std::to_string(i), -1), i);
    ASSERT_EQ(ini.ReadInteger("Shared", "b" + std::to_string(i), -1), i);
  }
  // One key, in the case of whichever writer created it first.
  EXPECT_THAT(ini.GetKeyNames(),
              ::testing::ElementsAre("Counters", ::testing::AnyOf("Shared", "SHARED")));
  ASSERT_TRUE(ini.OpenKey("Counters", false));
  // Each child adds kCount names here, so 300 writers each give 600 names in all.
  EXPECT_EQ(ini.GetValueNames().size(), 2u * kCount);
}
