#pragma once
// Calls from any thread to the UI thread, queued and never waited for.
//
// The caller's thread touches no Qt object: the calls sit in a queue under a
// lock of our own, and the UI thread is woken through an event descriptor
// that its event loop watches. So a worker thread shares no memory with Qt's
// event queue (whose locks the thread sanitizer cannot see), and a UI thread
// that waits for a worker cannot deadlock with the worker's posts.
//
// Calls run on the UI thread in the order posted; a call posted under a key
// replaces a pending call of the same key at the place of the first. Calls
// still pending when the queue is destroyed are dropped. Make and destroy the
// queue on the UI thread.

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QSocketNotifier;

namespace win {

class UiQueue {
 public:
  UiQueue();
  ~UiQueue();
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // True on the thread that made the queue.
  bool OnUiThread() const { return std::this_thread::get_id() == uiThread_; }
  // From any thread; throws std::system_error when no wake-up can be made.
  void Post(std::function<void()> call);
  void Post(int key, std::function<void()> call);
  // Runs what is pending now (the UI thread's turn of its event loop does it too).
  void RunPending();

 private:
  struct Entry {
    int key;  // 0: none
    std::function<void()> call;
  };
  void Add(int key, std::function<void()> call);

  std::thread::id uiThread_;
  int wakeFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::mutex m_;
  std::vector<Entry> pending_;
};

}  // namespace win
