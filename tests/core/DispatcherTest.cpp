/*
 * Checks how work reaches the main thread: Synchronize blocks a worker until the main thread has
 * run its call, while QueueAsyncCall leaves the call for a later ProcessMessages. The test thread
 * acts as the main thread, so it has to keep serving calls while a worker depends on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/Dispatcher.h"

TEST(Dispatcher, SynchronizeRunsOnTheMainThreadAndReturnsErrors) {
  ASSERT_TRUE(IsMainThread());
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> gotError{false};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    EXPECT_FALSE(IsMainThread());
    Synchronize([&] { ranOnMain = IsMainThread(); });
    try {
      Synchronize([] { throw std::runtime_error("refused"); });
    } catch (const std::runtime_error& e) {
      gotError = std::string(e.what()) == "refused";
    }
    finished = true;
    WakeMainThread();
  });
  // Serving comes before the join: joining first would block both threads, as the worker waits in
  // Synchronize for this one.
  EXPECT_TRUE(ProcessMessagesUntil([&] { return finished.load(); }, 10000));
  worker.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(gotError);

  // On the main thread Synchronize runs at once.
  bool direct = false;
  Synchronize([&] { direct = true; });
  EXPECT_TRUE(direct);
}

TEST(Dispatcher, AsyncCallsRunInOrderAndCanBeRemovedByOwner) {
  std::vector<int> order;
  int ownerA = 0, ownerB = 0;
  QueueAsyncCall(&ownerA, [&] { order.push_back(1); });
  QueueAsyncCall(&ownerB, [&] { order.push_back(2); });
  QueueAsyncCall(&ownerA, [&] { order.push_back(3); });
  QueueAsyncCall(&ownerB, [&] {
    order.push_back(4);
    // Queued while running: runs in a later round, not this one.
    QueueAsyncCall(&ownerB, [&] { order.push_back(5); });
  });
  // Drops calls 1 and 3 and leaves 2 and 4 in their order.
  RemoveAsyncCalls(&ownerA);
  EXPECT_EQ(PendingAsyncCalls(), 2);
  ProcessMessages();
  EXPECT_EQ(order, (std::vector<int>{2, 4}));
  ProcessMessages();
  EXPECT_EQ(order, (std::vector<int>{2, 4, 5}));
  EXPECT_EQ(PendingAsyncCalls(), 0);
}

TEST(Dispatcher, CheckSynchronizeServesAThreadTheMainThreadWaitsFor) {
  // The main thread waits for a worker that needs the main thread: serving calls while waiting
  // is what keeps this from deadlocking.
  std::atomic<bool> done{false};
  int value = 0;
  std::thread worker([&] {
    // A plain int is enough, because each increment runs on the main thread.
    for (int i = 0; i < 5; ++i) Synchronize([&] { ++value; });
    done = true;
    WakeMainThread();
  });
  while (!done) CheckSynchronize(1000);
  worker.join();
  EXPECT_EQ(value, 5);
}

TEST(Dispatcher, WakeupHookIsCalledForPostedWork) {
  std::atomic<int> wakes{0};
  SetMainThreadWakeup([&] { ++wakes; });
  int owner = 0;
  QueueAsyncCall(&owner, [] {});
  std::thread t([] { Synchronize([] {}); });
  while (wakes < 2) CheckSynchronize(100);
  ProcessMessagesUntil([] { return PendingAsyncCalls() == 0; }, 1000);
  t.join();
  // The hook refers to the local counter, so it is removed before the counter goes out of scope.
  SetMainThreadWakeup(nullptr);
  EXPECT_GE(wakes.load(), 2);
}
