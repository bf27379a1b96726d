#include "TiedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace win {

namespace {

// The started programs that have not been reaped. A pid stays reserved to
// its program until it is reaped, so a kill under the lock never reaches a
// process that came later with the same pid.
struct Started {
  std::mutex mutex;
  std::condition_variable ended;
  std::set<pid_t> running;
};

Started& Programs() {
  // Never destroyed: the reapers may outlive the program's static objects.
  static Started* programs = new Started;
  return *programs;
}

void ReapWhenEnded(pid_t pid) {
  siginfo_t info{};
  // Waits for the end without reaping, so the pid stays ours until the lock is held.
  while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  Started& programs = Programs();
  {
    std::lock_guard lock(programs.mutex);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    programs.running.erase(pid);
  }
  programs.ended.notify_all();
}

}  // namespace

pid_t StartTiedProcess(const std::string& program, const std::vector<std::string>& environment) {
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls are allowed there.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between the fork and the line above; then
    // nobody would ever end this child.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    errno = error;
    return -1;
  }
  // The pipe closes unread at a successful exec; otherwise it brings the reason.
  int error = 0;
  ssize_t got;
  do got = ::read(report[0], &error, sizeof error);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == sizeof error) {
    ::waitpid(pid, nullptr, 0);
    errno = error;
    return -1;
  }
  {
    std::lock_guard lock(Programs().mutex);
    Programs().running.insert(pid);
  }
  // Reaped once it ends, so it leaves no zombie behind while we run.
  std::thread(ReapWhenEnded, pid).detach();
  return pid;
}

bool EndTiedProcess(pid_t pid) {
  Started& programs = Programs();
  std::lock_guard lock(programs.mutex);
  if (!programs.running.count(pid)) return false;
  return ::kill(pid, SIGKILL) == 0;
}

bool WaitForTiedProcesses(std::chrono::milliseconds timeout) {
  Started& programs = Programs();
  std::unique_lock lock(programs.mutex);
  return programs.ended.wait_for(lock, timeout, [&] { return programs.running.empty(); });
}

}  // namespace win
