#include "SentMessageWait.h"

#include "WinApi.h"

#include <poll.h>

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QProperty>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>
#include <memory>
#include <utility>
#include <vector>

namespace win {
namespace {

bool PlainWait(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const int ready = ::poll(&entry, 1, int(std::max<long long>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Posted to deliver held ticks once the loop runs again outside every wait.
constexpr QEvent::Type kHeldTicks = QEvent::Type(QEvent::User + 0x4A51);

class TickHold : public QObject {
 public:
  int depth = 0;
  std::vector<QObject*> exempt;  // the waits' own deadlines

  bool eventFilter(QObject* target, QEvent* event) override {
    if (depth == 0 || event->type() != QEvent::Timer) return false;
    for (QObject* own : exempt)
      if (own == target) return false;
    const int id = static_cast<QTimerEvent*>(event)->timerId();
    for (Held& held : held_)
      if (held.object == target && held.id == id) {
        // A tick after a restart is the restarted timer's own: it is due.
        if (*held.stale) Watch(held);
        return true;
      }
    Watch(held_.emplace_back(target, id));
    return true;
  }

  void WaitEnded() {
    if (depth == 0 && !held_.empty() && !posted_) {
      posted_ = true;
      QCoreApplication::postEvent(this, new QEvent(kHeldTicks));
    }
  }

 protected:
  bool event(QEvent* event) override {
    if (event->type() != kHeldTicks) return QObject::event(event);
    posted_ = false;
    // A wait that began before this ran keeps them; its end posts again.
    if (depth > 0) return true;
    auto ticks = std::exchange(held_, {});
    for (Held& held : ticks) {
      if (!held.object || *held.stale) continue;
      QTimerEvent tick(held.id);
      QCoreApplication::sendEvent(held.object, &tick);
    }
    return true;
  }

 private:
  struct Held {
    Held(QObject* target, int timerId) : object(target), id(timerId) {}
    QPointer<QObject> object;
    int id;
    std::shared_ptr<bool> stale;
    QPropertyNotifier watch;
  };
  // A QTimer stopped and started again keeps its id: only its own start and
  // stop tell that the held tick is no longer due (for timers so marked).
  static void Watch(Held& held) {
    held.stale = std::make_shared<bool>(false);
    held.watch = {};
    auto* timer = qobject_cast<QTimer*>(held.object.data());
    if (timer && DropsHeldTickOnRestart(*timer))
      held.watch = timer->bindableActive().addNotifier([stale = held.stale] { *stale = true; });
  }
  std::vector<Held> held_;
  bool posted_ = false;
};

TickHold& Hold() {
  // Made on first use on the UI thread, and installed for the application's
  // life.
  static TickHold* hold = [] {
    auto* made = new TickHold;
    made->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(made);
    return made;
  }();
  return *hold;
}

}  // namespace

bool WaitReadableServingEvents(int fd, std::chrono::milliseconds timeout) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() != app->thread()) return PlainWait(fd, timeout);

  TickHold& hold = Hold();
  QEventLoop loop;
  QSocketNotifier readable(fd, QSocketNotifier::Read);
  QObject::connect(&readable, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.setTimerType(Qt::PreciseTimer);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);

  ++hold.depth;
  hold.exempt.push_back(&deadline);
  if (!PlainWait(fd, std::chrono::milliseconds(0))) {
    deadline.start(int(timeout.count()));
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  }
  std::erase(hold.exempt, static_cast<QObject*>(&deadline));
  --hold.depth;
  hold.WaitEnded();
  return PlainWait(fd, std::chrono::milliseconds(0));
}

}  // namespace win
