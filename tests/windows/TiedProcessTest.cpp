// A started program ends with the process that started it, even one that is
// killed outright; one that cannot start says why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "ProcessIdentity.h"
#include "Spawn.h"
#include "TiedProcess.h"

namespace {

using receivertest::Child;

// The starter prints its own id and its child's on one line. The child's identity is taken while
// the child is known to run, before the starter is killed, and every later check asks IsRunning of
// that identity.
TEST(TiedProcess, EndsWhenItsStarterIsKilled) {
  Child parent({TIED_PARENT}, false);
  ASSERT_TRUE(parent.Started());
  std::string line;
  ASSERT_TRUE(parent.TakeLine(&line, 30000));
  int starter = 0, child = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &starter, &child), 2) << line;
  ASSERT_GT(child, 0);
  const auto identity = win::IdentifyProcess(child);
  ASSERT_TRUE(identity) << "the started program runs";
  ::kill(starter, SIGKILL);
  // The starter must be gone before polling starts, so the 30-second deadline measures only how
  // long the tied child outlives it.
  ASSERT_TRUE(parent.Wait(30000));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 10 ms for up to 30 s, since the child's end follows the starter's death
  // asynchronously.
  while (win::IsRunning(*identity) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(win::IsRunning(*identity)) << "the started program outlived its starter";
  // Kills a child that survived, so a failing run leaves no process behind.
  if (win::IsRunning(*identity)) ::kill(child, SIGKILL);
}

TEST(TiedProcess, ProgramThatCannotRunGivesItsReason) {
  // mkstemp replaces the six X's with a unique suffix and creates the file. Two arbitrary bytes
  // with mode 0700 give an executable file that exec cannot run, which it reports as ENOEXEC.
  char notAProgram[] = "/tmp/tied-process-XXXXXX";
  const int fd = ::mkstemp(notAProgram);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "\x01\x02", 2), 2);
  ::close(fd);
  ::chmod(notAProgram, 0700);
  struct Case {
    const char* program;
    int error;
  };
  for (const Case& c : {Case{"/nonexistent/program", ENOENT}, Case{notAProgram, ENOEXEC}}) {
    SCOPED_TRACE(c.program);
    // Cleared first, so a stale errno cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(win::StartTiedProcess(c.program, {}), -1);
    EXPECT_EQ(errno, c.error);
  }
  ::unlink(notAProgram);
  // Nothing left behind to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
