/*
 * Posts from any thread add to a locked vector, and the post that finds it empty writes to an
 * eventfd whose notifier makes the UI thread call RunPending. RunPending empties the counter, then
 * swaps the whole vector out and runs it without the lock, so calls posted meanwhile wait for the
 * next wake-up.
 */
#include "UiQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace win {

UiQueue::UiQueue() : uiThread_(std::this_thread::get_id()) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  notifier_ = std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { RunPending(); });
}

UiQueue::~UiQueue() {
  // The notifier goes before the descriptor is closed, so Qt never watches a closed descriptor.
  notifier_.reset();
  ::close(wakeFd_);
}

void UiQueue::Post(std::function<void()> call) { Add(0, std::move(call)); }

void UiQueue::Post(int key, std::function<void()> call) { Add(key, std::move(call)); }

void UiQueue::Add(int key, std::function<void()> call) {
  std::lock_guard lock(m_);
  const bool wake = pending_.empty();
  // Key 0 never merges; posting key 5 twice before a drain leaves one entry, at the first post's
  // place, holding the second call.
  auto same = key == 0 ? pending_.end()
                       : std::find_if(pending_.begin(), pending_.end(),
                                      [key](const Entry& e) { return e.key == key; });
  if (same != pending_.end()) {
    same->call = std::move(call);
  } else {
    pending_.push_back({key, std::move(call)});
  }
  if (!wake) return;
  const std::uint64_t one = 1;
  // Under the lock, so a wake-up is never lost between two threads; the
  // counter cannot overflow, as it is read empty before the next one.
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void UiQueue::RunPending() {
  std::uint64_t count = 0;
  // The descriptor is non-blocking, so a direct call with nothing written fails with EAGAIN and
  // does not hang.
  while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::vector<Entry> calls;
  {
    std::lock_guard lock(m_);
    // Swapping lets the calls run unlocked, so a call may post again without deadlocking on m_.
    calls.swap(pending_);
  }
  for (auto& entry : calls) entry.call();
}

}  // namespace win
