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
#include "WinApi.h"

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
// (and so held), then ends the wait `afterMs` later.
void WaitWithTickHeld(QTimer& timer, const std::function<void()>& inside, int afterMs) {
  Pipe pipe;
  QElapsedTimer started, sinceInside;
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
    if (!sinceInside.isValid()) {
      inside();
      sinceInside.start();
    }
    if (sinceInside.elapsed() < afterMs) {
      QThread::msleep(2);
      QMetaObject::invokeMethod(qApp, step, Qt::QueuedConnection);
      return;
    }
    pipe.Wake();
  };
  timer.start();
  QMetaObject::invokeMethod(qApp, step, Qt::QueuedConnection);
  ASSERT_TRUE(win::WaitReadableServingEvents(pipe.fds[0], 20000ms));
}

TEST(SentMessageWait, HeldTickIsDeliveredOnlyToATimerLeftAsItWas) {
  enum Expect { kTick, kNoTickBeforeItsInterval, kNoTick };
  struct Case {
    const char* name;
    bool singleShot;
    bool marked;  // DropHeldTickOnRestart
    std::function<void(QTimer&)> inside;
    int wakeAfterMs;  // the wait goes on this long after `inside`
    Expect expect;
  };
  const Case cases[] = {
      {"untouched", false, true, [](QTimer&) {}, 0, kTick},
      {"restarted", false, true, [](QTimer& t) { t.start(); }, 0, kNoTickBeforeItsInterval},
      {"stopped and started", false, true, [](QTimer& t) { t.stop(); t.start(); }, 0,
       kNoTickBeforeItsInterval},
      {"stopped", false, true, [](QTimer& t) { t.stop(); }, 0, kNoTick},
      // Its new tick falls into the wait too: that one is due and must come.
      {"single shot restarted, due again inside", true, true, [](QTimer& t) { t.start(); },
       3 * kInterval, kTick},
      // Qt's own timers keep the held tick they had.
      {"unmarked, restarted", false, false, [](QTimer& t) { t.start(); }, 0, kTick},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(kInterval);
    timer.setSingleShot(c.singleShot);
    if (c.marked) win::DropHeldTickOnRestart(timer);
    int ticks = 0;
    QElapsedTimer sinceInside;
    qint64 firstTickAfter = -1;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (ticks++ == 0) firstTickAfter = sinceInside.elapsed();
    });
    WaitWithTickHeld(timer, [&] {
      sinceInside.start();  // before the restart: a lower bound for its first tick
      c.inside(timer);
    }, c.wakeAfterMs);
    EXPECT_EQ(ticks, 0) << "no tick inside the wait";
    switch (c.expect) {
      case kTick:
        EXPECT_TRUE(WaitFor([&] { return ticks > 0; })) << "the due tick was lost";
        break;
      case kNoTickBeforeItsInterval:
        ASSERT_TRUE(WaitFor([&] { return ticks > 0; }));
        EXPECT_GE(firstTickAfter, kInterval) << "a held tick fired the restarted timer at once";
        break;
      case kNoTick: {
        QElapsedTimer quiet;
        quiet.start();
        while (quiet.elapsed() < 3 * kInterval) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_EQ(ticks, 0) << "a stopped timer ticked";
        break;
      }
    }
  }
}

}  // namespace
