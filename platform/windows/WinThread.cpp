/*
 * Maps Windows-style thread calls onto Linux threads. CreateThread starts a std::thread that
 * reports its own kernel id back through a promise. The priority calls turn Windows steps into
 * nice values measured from the process's own nice value. A hook, when set, is asked before any
 * thread is made.
 */
#include "WinThread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <future>
#include <system_error>

namespace win {
namespace {
ThreadCreateHook g_createHook;

// The main thread's nice value: its id is the process's.
int ProcessNice() {
  // getpriority can return -1 as a real nice value, so errno is cleared and checked instead of the
  // result; on failure the process counts as nice 0.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  return errno == 0 ? nice : 0;
}
}  // namespace

std::uint32_t GetCurrentThreadId() { return static_cast<std::uint32_t>(::gettid()); }

std::thread CreateThread(std::function<void()> body, std::uint32_t* threadId) {
  if (g_createHook && !g_createHook())
    throw std::system_error(EAGAIN, std::generic_category(), "Cannot create thread");
  std::promise<std::uint32_t> id;
  std::future<std::uint32_t> known = id.get_future();
  std::thread thread([body = std::move(body), id = std::move(id)]() mutable {
    id.set_value(GetCurrentThreadId());
    body();
  });
  // Blocks until the new thread has published its id, so the id is known on return; the body may
  // already be running by then.
  const std::uint32_t tid = known.get();
  if (threadId) *threadId = tid;
  return thread;
}

bool SetThreadPriority(std::uint32_t threadId, int priority) {
  // On Linux a thread's nice value is its own (PRIO_PROCESS with its id).
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), ProcessNice() - priority) == 0;
}

int GetThreadPriority(std::uint32_t threadId) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId));
  if (errno != 0) return INT_MIN;
  return ProcessNice() - nice;
}

void SetThreadCreateHook(ThreadCreateHook hook) { g_createHook = std::move(hook); }

}  // namespace win
