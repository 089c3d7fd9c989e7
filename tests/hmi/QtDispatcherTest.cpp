#include "hmi/QtDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestSupport.h"
#include "core/Dispatcher.h"

namespace {

TEST(QtDispatcher, FloodOfDeferredCallsCostsOneWakeup) {
  TQtDispatcher local;  // a bridge of our own, so that its count is exact
  Pump();
  const quint64 before = local.WakeupsDelivered();
  int ran = 0;
  for (int i = 0; i < 1000; ++i) QueueAsyncCall(&ran, [&ran] { ++ran; });
  EXPECT_TRUE(RunUntil([&] { return ran == 1000; }));
  EXPECT_EQ(local.WakeupsDelivered() - before, 1u);
}

TEST(QtDispatcher, CallsFromAnotherThreadRunInTheEventLoop) {
  TQtDispatcher local;
  std::atomic<int> deferred{0};
  std::atomic<bool> synced{false};
  bool onMain = false;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) QueueAsyncCall(&deferred, [&] { ++deferred; });
    Synchronize([&] {
      onMain = IsMainThread();
      synced = true;
    });
  });
  EXPECT_TRUE(RunUntil([&] { return synced.load() && deferred.load() == 100; }));
  worker.join();
  EXPECT_TRUE(onMain);
  // Removed calls never run.
  int removed = 0;
  QueueAsyncCall(&removed, [&] { ++removed; });
  RemoveAsyncCalls(&removed);
  Pump();
  EXPECT_EQ(removed, 0);
}

TEST(QtDispatcher, WaitingForAThreadStillServesItsSynchronizeCalls) {
  // The main thread does not run the Qt loop here: it waits for the thread to end, serving
  // Synchronize calls as a driver's destructor does.
  std::atomic<bool> finished{false};
  int calls = 0;
  std::thread worker([&] {
    for (int i = 0; i < 5; ++i) Synchronize([&] { ++calls; });
    finished = true;
  });
  while (!finished) CheckSynchronize(10);
  worker.join();
  EXPECT_EQ(calls, 5);
}

}  // namespace
