#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comm/CrossThread.h"
#include "core/Dispatcher.h"
#include "core/Exceptions.h"

namespace {

struct Post {
  uint32_t id;
  bool high;
};

using IntSpool = TMessageSpool<int>;

std::vector<uint32_t> Drain(IntSpool& spool) {
  std::vector<uint32_t> ids;
  IntSpool::Message msg;
  while (spool.TakeMessage(msg, 0, 0)) ids.push_back(msg.MsgId);
  return ids;
}

}  // namespace

TEST(MessageSpool, ReadingOrderIsHighPriorityFirstThenPostingOrder) {
  struct Case {
    const char* name;
    std::vector<Post> posts;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"mixed", {{1, false}, {2, true}, {3, false}, {4, true}}, {2, 4, 1, 3}},
      {"one normal then high", {{1, false}, {2, true}}, {2, 1}},
      {"only high", {{1, true}, {2, true}, {3, true}}, {1, 2, 3}},
      {"only normal", {{1, false}, {2, false}, {3, false}}, {1, 2, 3}},
      {"high first", {{1, true}, {2, false}, {3, true}, {4, false}, {5, true}}, {1, 3, 5, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntSpool spool;
    for (const Post& p : c.posts) spool.PostMessage(p.id, 0, 0, p.high);
    EXPECT_EQ(spool.Count(), static_cast<int>(c.posts.size()));
    EXPECT_EQ(Drain(spool), c.expected);
    EXPECT_EQ(spool.Count(), 0);
  }
}

TEST(MessageSpool, RemovingKeepsTheNormalMarkerRight) {
  // Removing the first normal message by filter must move the marker, or a later high-priority
  // message would be queued behind a normal one.
  IntSpool spool;
  spool.PostMessage(7, 0, 0, false);
  spool.PostMessage(8, 0, 0, false);
  IntSpool::Message msg;
  ASSERT_TRUE(spool.TakeMessage(msg, 7, 7));
  spool.PostMessage(1, 0, 0, true);
  spool.PostMessage(9, 0, 0, false);
  // Remove the last normal one, then a high one goes before the remaining normal one.
  ASSERT_TRUE(spool.TakeMessage(msg, 9, 9));
  spool.PostMessage(2, 0, 0, true);
  EXPECT_EQ(Drain(spool), (std::vector<uint32_t>{1, 2, 8}));
  // Emptied completely, also by Clear: the marker starts afresh.
  spool.PostMessage(5, 0, 0, false);
  spool.PostMessage(6, 0, 0, true);
  EXPECT_EQ(Drain(spool), (std::vector<uint32_t>{6, 5}));
  spool.PostMessage(3, 0, 0, false);
  spool.PostMessage(4, 0, 0, true);
  spool.Clear();
  EXPECT_EQ(spool.Count(), 0);
  spool.PostMessage(5, 0, 0, false);
  spool.PostMessage(6, 0, 0, true);
  EXPECT_EQ(Drain(spool), (std::vector<uint32_t>{6, 5}));
}

TEST(MessageSpool, FilterAndPeekWithoutRemoving) {
  IntSpool spool;
  spool.PostMessage(4, 0, 0, false);
  spool.PostMessage(205, 42, -17, false);
  spool.PostMessage(204, 0, 3, false);

  IntSpool::Message msg;
  ASSERT_TRUE(spool.PeekMessage(msg, 204, 205));
  EXPECT_EQ(msg.MsgId, 205u);
  EXPECT_EQ(msg.Argument, -17);
  EXPECT_EQ(msg.Payload, 42);
  EXPECT_FALSE(msg.HighPriority);
  // Not removed: the same message again.
  ASSERT_TRUE(spool.PeekMessage(msg, 204, 205));
  EXPECT_EQ(msg.MsgId, 205u);
  EXPECT_EQ(spool.Count(), 3);

  ASSERT_TRUE(spool.TakeMessage(msg, 204, 205));
  ASSERT_TRUE(spool.TakeMessage(msg, 204, 205));
  EXPECT_EQ(msg.MsgId, 204u);
  EXPECT_FALSE(spool.TakeMessage(msg, 204, 205));

  // A 0 bound matches anything: the head, whatever its id.
  ASSERT_TRUE(spool.PeekMessage(msg, 0, 205));
  EXPECT_EQ(msg.MsgId, 4u);
  ASSERT_TRUE(spool.TakeMessage(msg, 300, 0));
  EXPECT_EQ(msg.MsgId, 4u);
  EXPECT_FALSE(spool.TakeMessage(msg, 0, 0));
}

TEST(MessageSpool, OwnsItsPayloads) {
  // Taken payloads belong to the reader; payloads still queued die with Clear or the spool.
  auto alive = std::make_shared<int>(0);
  struct Tracked {
    std::shared_ptr<int> count;
    explicit Tracked(std::shared_ptr<int> c) : count(std::move(c)) { ++*count; }
    ~Tracked() { --*count; }
  };
  using Spool = TMessageSpool<std::unique_ptr<Tracked>>;
  Spool::Message taken;
  {
    Spool spool;
    for (uint32_t id = 1; id <= 4; ++id)
      spool.PostMessage(id, std::make_unique<Tracked>(alive), 0, id % 2 == 0);
    ASSERT_TRUE(spool.TakeMessage(taken, 1, 1));
    EXPECT_EQ(*alive, 4);
    spool.Clear();
    EXPECT_EQ(*alive, 1);
    spool.PostMessage(5, std::make_unique<Tracked>(alive), 0, false);
    EXPECT_EQ(*alive, 2);
  }
  EXPECT_EQ(*alive, 1);  // only the one taken out
  taken = {};
  EXPECT_EQ(*alive, 0);
}

TEST(MessageSpool, ManyPostersOneReaderLoseNothingAndKeepEachPostersOrder) {
  IntSpool spool;
  constexpr int kPosters = 4, kEach = 2000;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) spool.PostMessage(static_cast<uint32_t>(p + 1), 0, i, false);
    });
  std::vector<int> last(kPosters, -1);
  int received = 0;
  while (received < kPosters * kEach) {
    IntSpool::Message msg;
    if (!spool.TakeMessage(msg, 0, 0)) {
      std::this_thread::yield();
      continue;
    }
    const size_t p = msg.MsgId - 1;
    ASSERT_EQ(msg.Argument, last[p] + 1);
    last[p] = msg.Argument;
    ++received;
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(spool.Count(), 0);
}

TEST(CrossEvent, ManualAndAutomaticReset) {
  TCrossEvent manual(true, false);
  EXPECT_EQ(manual.WaitFor(0), wrTimeout);
  EXPECT_EQ(manual.WaitFor(5), wrTimeout);
  EXPECT_TRUE(manual.SetEvent());
  EXPECT_EQ(manual.WaitFor(0), wrSignaled);
  EXPECT_EQ(manual.WaitFor(INFINITE), wrSignaled);  // stays signalled
  EXPECT_TRUE(manual.ResetEvent());
  EXPECT_EQ(manual.WaitFor(0), wrTimeout);

  TCrossEvent automatic(false, true);
  EXPECT_EQ(automatic.WaitFor(0), wrSignaled);
  EXPECT_EQ(automatic.WaitFor(0), wrTimeout);  // the successful wait reset it
  automatic.SetEvent();
  EXPECT_TRUE(automatic.IsSignaled());
  EXPECT_EQ(automatic.WaitFor(INFINITE), wrSignaled);
  EXPECT_FALSE(automatic.IsSignaled());
}

TEST(CrossEvent, ManualReleasesAllWaitersAutomaticReleasesOne) {
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "automatic");
    TCrossEvent ev(manual, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        if (ev.WaitFor(INFINITE) == wrSignaled) ++released;
      });
    ev.SetEvent();
    if (manual) {
      for (auto& t : waiters) t.join();
      EXPECT_EQ(released.load(), 3);
    } else {
      while (released.load() < 1) std::this_thread::yield();
      // The other two are still blocked: one SetEvent each lets them go one at a time.
      while (ev.WaitingThreads() < 2) std::this_thread::yield();
      EXPECT_EQ(released.load(), 1);
      // A second SetEvent on a still signalled event adds nothing: release them one by one.
      ev.SetEvent();
      while (released.load() < 2) std::this_thread::yield();
      ev.SetEvent();
      for (auto& t : waiters) t.join();
      EXPECT_EQ(released.load(), 3);
      EXPECT_EQ(ev.WaitFor(0), wrTimeout);
    }
  }
}

TEST(CrossEvent, DestroyingReleasesWaitersAsAbandoned) {
  auto* ev = new TCrossEvent(true, false);
  std::atomic<int> result{-1};
  std::thread waiter([&result, ev] { result = ev->WaitFor(INFINITE); });
  while (ev->WaitingThreads() == 0) std::this_thread::yield();
  delete ev;
  waiter.join();
  EXPECT_EQ(result.load(), wrAbandoned);
}

namespace {

// Blocks on an event until terminated; termination must wake it (no polling).
class BlockingThread : public TCrossThread {
 public:
  ~BlockingThread() override {
    Terminate();
    WaitFor();
  }
  TCrossEvent wake{true, false};
  TCrossEvent running{true, false};
  std::atomic<int> loops{0};

 protected:
  void Execute() override {
    running.SetEvent();
    while (!Terminated()) {
      wake.WaitFor(INFINITE);
      ++loops;
    }
    SetReturnValue(7);
  }
  void TerminatedSet() override { wake.SetEvent(); }
};

class SyncThread : public TCrossThread {
 public:
  ~SyncThread() override {
    Terminate();
    WaitFor();
  }
  std::atomic<bool> ranOnMain{false};

 protected:
  void Execute() override {
    Synchronize([this] { ranOnMain = IsMainThread(); });
  }
};

class ThrowingThread : public TCrossThread {
 public:
  ~ThrowingThread() override { WaitFor(); }

 protected:
  void Execute() override { throw Exception("boom"); }
};

}  // namespace

TEST(CrossThread, StartsSuspendedAndTerminationWakesABlockedThread) {
  BlockingThread t;
  EXPECT_TRUE(t.Suspended());
  t.Start();
  t.Start();  // a second start does nothing
  EXPECT_FALSE(t.Suspended());
  ASSERT_EQ(t.running.WaitFor(10000), wrSignaled);
  while (t.wake.WaitingThreads() < 1) std::this_thread::yield();
  EXPECT_EQ(t.loops.load(), 0);  // blocked, not polling
  t.Terminate();
  EXPECT_EQ(t.WaitFor(), 7);
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.loops.load(), 1);  // one wake-up, the termination
}

TEST(CrossThread, WaitForOnTheMainThreadServesSynchronize) {
  ASSERT_TRUE(IsMainThread());
  SyncThread t;
  t.Start();
  // The thread cannot finish until the main thread runs its call: WaitFor must serve it.
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_TRUE(t.ranOnMain.load());
}

TEST(CrossThread, ExceptionLeavingExecuteIsKept) {
  ThrowingThread t;
  t.Start();
  t.WaitFor();
  ASSERT_TRUE(t.FatalException());
  try {
    std::rethrow_exception(t.FatalException());
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(CrossThread, NeverStartedThreadIsDestroyedCleanlyAndPrioritiesAreKept) {
  {
    BlockingThread t;
    t.SetPriority(tpHighest);
    EXPECT_EQ(t.Priority(), tpHighest);
    EXPECT_EQ(t.WaitFor(), 0);
  }
  // Raising may be refused by the system; the thread runs all the same.
  BlockingThread t;
  t.SetPriority(tpTimeCritical);
  t.Start();
  t.SetPriority(tpLower);
  EXPECT_EQ(t.Priority(), tpLower);
  t.Terminate();
  EXPECT_EQ(t.WaitFor(), 7);
}
