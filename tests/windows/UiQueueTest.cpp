// Calls queued from other threads to the UI thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <thread>
#include <vector>

#include "UiQueue.h"
#include "TestTime.h"

namespace {

bool RunUntil(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > testtime::Ms(20000)) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

TEST(UiQueue, RunsCallsOfAnotherThreadOnTheUiThreadInOrder) {
  win::UiQueue queue;
  EXPECT_TRUE(queue.OnUiThread());
  std::vector<int> seen;  // touched on the UI thread only
  bool elsewhere = false;
  std::thread worker([&] {
    elsewhere = !queue.OnUiThread();
    for (int i = 0; i < 1000; ++i)
      queue.Post([&seen, i, &queue] {
        EXPECT_TRUE(queue.OnUiThread());
        seen.push_back(i);
      });
  });
  // The poster never waits for the UI thread, which is busy joining it.
  worker.join();
  EXPECT_TRUE(elsewhere);
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(RunUntil([&] { return seen.size() == 1000; }));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
}

TEST(UiQueue, KeyedCallReplacesThePendingOneInItsPlace) {
  win::UiQueue queue;
  std::vector<int> seen;
  std::thread([&] {
    queue.Post(7, [&] { seen.push_back(1); });
    queue.Post([&] { seen.push_back(2); });
    queue.Post(7, [&] { seen.push_back(3); });
  }).join();
  queue.RunPending();
  EXPECT_EQ(seen, (std::vector<int>{3, 2}));
  // Once run, a keyed call queues anew.
  std::thread([&] { queue.Post(7, [&] { seen.push_back(4); }); }).join();
  ASSERT_TRUE(RunUntil([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen.back(), 4);
}

TEST(UiQueue, PendingCallsAreDroppedWithTheQueue) {
  bool ran = false;
  {
    win::UiQueue queue;
    std::thread([&] { queue.Post([&] { ran = true; }); }).join();
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

TEST(UiQueue, PostsFromManyThreadsAtOnceAllArrive) {
  win::UiQueue queue;
  int count = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) queue.Post([&] { ++count; });
    });
  // The UI thread runs calls while the posts go on.
  ASSERT_TRUE(RunUntil([&] { return count == 2000; }));
  for (auto& w : workers) w.join();
}

}  // namespace
