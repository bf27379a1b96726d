// The wait of a sender: ticks that fall into it come after it, but only for
// a timer that is still running as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <functional>

#include "SentMessageWait.h"

namespace {

using namespace std::chrono_literals;

constexpr int kInterval = 60;

template <class F>
bool WaitFor(F done, int ms = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Wake() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
  int fds[2] = {-1, -1};
};

// Runs `inside` from the wait's loop once the timer's first tick is overdue
// (and so held), then ends the wait.
void WaitWithTickHeld(QTimer& timer, const std::function<void()>& inside) {
  Pipe pipe;
  QElapsedTimer started;
  started.start();
  std::function<void()> step;
  // Re-posted until the tick is overdue, and once more after that, so that
  // the loop has dispatched the due tick before `inside` runs.
  int afterDue = 0;
  step = [&] {
    if (started.elapsed() < 2 * kInterval || afterDue++ < 2) {
      QThread::msleep(2);
      QMetaObject::invokeMethod(qApp, step, Qt::QueuedConnection);
      return;
    }
    inside();
    pipe.Wake();
  };
  timer.start();
  QMetaObject::invokeMethod(qApp, step, Qt::QueuedConnection);
  ASSERT_TRUE(win::WaitReadableServingEvents(pipe.fds[0], 20000ms));
}

TEST(SentMessageWait, HeldTickIsDeliveredOnlyToATimerLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<void(QTimer&)> inside;
    bool heldTickComes;  // right after the wait
  };
  const Case cases[] = {
      {"untouched", [](QTimer&) {}, true},
      {"restarted", [](QTimer& t) { t.start(); }, false},
      {"stopped and started", [](QTimer& t) { t.stop(); t.start(); }, false},
      {"stopped", [](QTimer& t) { t.stop(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(kInterval);
    int ticks = 0;
    QElapsedTimer sinceInside;
    qint64 firstTickAfter = -1;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (ticks++ == 0) firstTickAfter = sinceInside.elapsed();
    });
    WaitWithTickHeld(timer, [&] {
      sinceInside.start();  // before the restart: a lower bound for its first tick
      c.inside(timer);
    });
    EXPECT_EQ(ticks, 0) << "no tick inside the wait";
    if (c.heldTickComes) {
      ASSERT_TRUE(WaitFor([&] { return ticks > 0; }));
    } else if (timer.isActive()) {
      ASSERT_TRUE(WaitFor([&] { return ticks > 0; }));
      EXPECT_GE(firstTickAfter, kInterval) << "a held tick fired the restarted timer at once";
    } else {
      QElapsedTimer quiet;
      quiet.start();
      while (quiet.elapsed() < 3 * kInterval) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      EXPECT_EQ(ticks, 0) << "a stopped timer ticked";
    }
  }
}

}  // namespace
