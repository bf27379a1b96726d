#pragma once
// Threads in the Windows manner: creation that can fail, identifiers, and a
// priority one step below or above the process's.
//
// Priorities map to the thread's nice value relative to the process's:
// THREAD_PRIORITY_BELOW_NORMAL is one step nicer (+1), ABOVE_NORMAL one step
// less nice (-1, which an unprivileged process may be refused).

#include <cstdint>
#include <functional>
#include <thread>

namespace win {

inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;

// The system's identifier of the calling thread.
std::uint32_t GetCurrentThreadId();

// Starts `body` on a new thread and returns it with its identifier, known
// before this returns. Throws std::system_error when no thread can be made.
std::thread CreateThread(std::function<void()> body, std::uint32_t* threadId);

// Sets the priority of the thread `threadId` of this process; false (errno
// kept) when the system refuses.
bool SetThreadPriority(std::uint32_t threadId, int priority);
// The priority the thread has now, in the same steps; INT32_MIN on failure.
int GetThreadPriority(std::uint32_t threadId);

// Test seam: while set, CreateThread calls it first, and a false result makes
// it fail as when the system has no thread to give.
using ThreadCreateHook = std::function<bool()>;
void SetThreadCreateHook(ThreadCreateHook hook);

}  // namespace win
