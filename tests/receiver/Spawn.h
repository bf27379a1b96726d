#pragma once
// Starting programs from a test with posix_spawn, which, unlike a fork of the
// many-threaded test process, ThreadSanitizer follows.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace receivertest {

class Child {
 public:
  // Starts `argv`; its standard output (and standard error with `merge`)
  // comes through a pipe, and with `input` its standard input is one too
  // (Send). `env` entries ("NAME=value") replace or join this process's
  // environment for the child. Started() is false when it could not start.
  Child(const std::vector<std::string>& argv, bool merge, bool input = false,
        const std::vector<std::string>& env = {}) {
    int fds[2];
    int in[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    if (input && ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (merge) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment = Environment(env);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (input) {
      ::close(in[0]);
      in_ = in[1];
    }
  }
  ~Child() {
    if (pid_ > 0 && !Wait(10000)) {
      ::kill(pid_, SIGKILL);
      Wait(10000);
    }
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  // Asks the child to end (SIGTERM).
  void Terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  // Writes `line` and a line feed to the child's standard input.
  bool Send(const std::string& line) {
    const std::string bytes = line + "\n";
    return in_ >= 0 && ::write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // The output not taken yet by TakeLine, up to the next line feed; waits up
  // to `timeoutMs` for it. False when no whole line came.
  bool TakeLine(std::string* line, int timeoutMs) {
    if (!ReadUntil("\n", timeoutMs)) return false;
    const std::size_t end = output_.find('\n');
    *line = output_.substr(0, end);
    output_.erase(0, end + 1);
    return true;
  }
  // Reads what the child wrote until `text` came, it closed its output, or
  // `timeoutMs` passed; true when `text` came.
  bool ReadUntil(const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // Waits up to `timeoutMs` for the child to end; true when it has.
  bool Wait(int timeoutMs) {
    if (pid_ <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        while (ReadSome(0)) {
        }
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      ReadSome(20);  // also keeps the pipe from filling up
    }
  }
  int ExitCode() const { return exitCode_; }
  const std::string& Output() const { return output_; }

 private:
  // This process's environment with `extra` laid over it.
  static std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    const auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const bool replaced = std::any_of(extra.begin(), extra.end(),
                                        [&](const std::string& x) { return name(x) == name(entry); });
      if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  bool ReadSome(int timeoutMs) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int exitCode_ = -1;
  std::string output_;
};

}  // namespace receivertest
