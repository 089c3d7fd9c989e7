#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestDoubles.h"
#include "core/Exceptions.h"

using namespace prototest;

namespace {

// The scan thread has run a read cycle after the given event.
bool CycleAfter(const RecordingDriver& d, const std::string& event) {
  const auto events = d.Events();
  const size_t at = IndexOf(events, event);
  return at != std::string::npos && IndexOf(events, "cycle", at) != std::string::npos;
}

TEST(ScanThread, WritesQueuedDuringCycleGoOutInOrderBeforeNextCycle) {
  CallLog log;
  FakeTag t("t", log, 7);
  RecordingDriver d;
  d.AfterConstruction();

  d.HoldNextCycle();
  ASSERT_TRUE(d.WaitEntered());
  EXPECT_EQ(d.ScanWrite(t.Rec(), {1}), 1u);
  EXPECT_EQ(d.ScanWrite(t.Rec(), {2}), 2u);
  EXPECT_EQ(d.ScanWrite(t.Rec(), {3}), 3u);
  d.Release();
  ASSERT_TRUE(WaitFor([&] { return CycleAfter(d, "write 7=3"); }));

  const auto events = d.Events();
  const size_t w1 = IndexOf(events, "write 7=1");
  ASSERT_NE(w1, std::string::npos);
  ASSERT_GE(w1, 1u);
  ASSERT_LT(w1 + 3, events.size());
  EXPECT_EQ(events[w1 - 1], "cycle");  // the cycle that was running when they were queued
  EXPECT_EQ(events[w1 + 1], "write 7=2");
  EXPECT_EQ(events[w1 + 2], "write 7=3");
  EXPECT_EQ(events[w1 + 3], "cycle");  // the next cycle comes after all three

  ASSERT_TRUE(PumpUntil([&] { return log.Count() == 3; }));
  const auto calls = log.Calls();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].command, tcScanWrite);
    EXPECT_EQ(calls[i].result, ioOk);
    EXPECT_EQ(calls[i].values, TArrayOfDouble{double(i + 1)});
    EXPECT_TRUE(calls[i].onMainThread);
  }
}

// A synchronous request waits for the background writes asked for before it, whichever thread
// gets the driver first once the running cycle ends: the device sees them in the order asked.
TEST(ScanThread, ASynchronousRequestGoesOutAfterTheWritesQueuedBeforeIt) {
  struct Case {
    const char* name;
    std::function<void(RecordingDriver&, FakeTag&)> request;
    const char* event;
  };
  const std::vector<Case> cases = {
      {"write", [](RecordingDriver& d, FakeTag& t) { d.Write(t.Rec(), {5}); }, "write-sync 7=5"},
      {"read", [](RecordingDriver& d, FakeTag& t) { d.Read(t.Rec()); }, "read-sync 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    FakeTag t("t", log, 7);
    RecordingDriver d;
    d.AfterConstruction();
    d.HoldNextCycle();
    ASSERT_TRUE(d.WaitEntered());
    d.ScanWrite(t.Rec(), {1});
    d.ScanWrite(t.Rec(), {2});
    std::thread sync([&] { c.request(d, t); });
    d.Release();
    sync.join();
    const auto events = d.Events();
    const size_t w1 = IndexOf(events, "write 7=1");
    const size_t w2 = IndexOf(events, "write 7=2");
    const size_t own = IndexOf(events, c.event);
    ASSERT_NE(own, std::string::npos);
    ASSERT_NE(w2, std::string::npos) << "the queued writes were made when the request returned";
    EXPECT_LT(w1, w2);
    EXPECT_LT(w2, own);
    ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 3; }));
  }
}

// A read-modify-write in the background goes out in its turn behind the writes queued before
// it, with nothing between its read and its write, and tells the tag, then the caller, on the
// main thread.
TEST(ScanThread, ABackgroundReadModifyWriteGoesOutInItsTurnAndTellsTheTagThenTheCaller) {
  struct Case {
    const char* name;
    TProtocolIOResult readResult;
    bool modifies;
    bool readOnly;
    std::vector<std::string> events;  // after the queued write of 1
    std::vector<std::pair<TTagCommand, TProtocolIOResult>> told;
    TProtocolIOResult doneRead, doneWrite;
  };
  const std::vector<Case> cases = {
      {"read and written",
       ioOk,
       true,
       false,
       {"read 7", "write 7=43"},
       {{tcInternalUpdate, ioOk}, {tcScanWrite, ioOk}},
       ioOk,
       ioOk},
      {"the read failed: nothing went out",
       ioEmptyPacket,
       true,
       false,
       {"read 7"},
       {{tcRead, ioEmptyPacket}, {tcScanWrite, ioEmptyPacket}},
       ioEmptyPacket,
       ioEmptyPacket},
      {"nothing to write", ioOk, false, false, {"read 7"}, {{tcInternalUpdate, ioOk}}, ioOk, ioNone},
      {"read-only: refused at once",
       ioOk,
       true,
       true,
       {},
       {{tcScanWrite, ioReadOnlyProtocol}},
       ioNone,
       ioReadOnlyProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    FakeTag t("t", log, 7);
    RecordingDriver d;
    d.AfterConstruction();
    d.readResult.store(c.readResult);
    if (!c.readOnly) d.ScanWrite(t.Rec(), {1});
    d.SetReadOnly(c.readOnly);
    bool done = false, doneOnMain = false;
    TProtocolIOResult doneRead = ioNone, doneWrite = ioNone;
    const bool modifies = c.modifies;
    d.ScanReadModifyWrite(
        t.Rec(),
        [modifies](TArrayOfDouble& items) {
          if (!modifies) return false;
          for (double& v : items) v += 1;
          return true;
        },
        [&](TProtocolIOResult read, TProtocolIOResult write) {
          done = true;
          doneOnMain = IsMainThread();
          doneRead = read;
          doneWrite = write;
        });
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    EXPECT_EQ(doneRead, c.doneRead);
    EXPECT_EQ(doneWrite, c.doneWrite);
    EXPECT_TRUE(doneOnMain);
    std::vector<std::string> events = d.Events();
    std::erase(events, std::string("cycle"));
    if (!c.readOnly) {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.front(), "write 7=1");
      events.erase(events.begin());
    }
    EXPECT_EQ(events, c.events);
    std::vector<std::pair<TTagCommand, TProtocolIOResult>> told;
    for (const auto& call : log.Calls()) {
      EXPECT_TRUE(call.onMainThread);
      if (call.command == tcScanWrite && call.values == TArrayOfDouble{1}) continue;  // the plain write
      told.emplace_back(call.command, call.result);
      if (call.command == tcInternalUpdate) {
        EXPECT_EQ(call.values, TArrayOfDouble{42});
      }
      if (call.command == tcScanWrite && call.result == ioOk) {
        EXPECT_EQ(call.values, TArrayOfDouble{43});
      }
    }
    EXPECT_EQ(told, c.told);
  }
}

TEST(ScanUpdate, FinishedWriteIsDeliveredBeforePendingRead) {
  CallLog log;
  FakeTag a("a", log, 1), b("b", log, 2), c("c", log, 3);
  RecordingDriver d;
  d.AfterConstruction();

  // The update thread takes the first read and waits for the main thread, which is not
  // serving yet; meanwhile a second read and a write result queue up behind it.
  d.ScanRead(a.Rec());
  ASSERT_EQ(d.cachedFetched.WaitFor(kHangGuardMs), wrSignaled);
  d.ScanRead(b.Rec());
  d.ScanWrite(c.Rec(), {9});
  ASSERT_TRUE(WaitFor([&] { return CycleAfter(d, "write 3=9"); }));

  ASSERT_TRUE(PumpUntil([&] { return log.Count() == 3; }));
  const auto calls = log.Calls();
  EXPECT_EQ(calls[0].tag, "a");
  EXPECT_EQ(calls[0].command, tcScanRead);
  EXPECT_EQ(calls[0].values, TArrayOfDouble{1});
  EXPECT_EQ(calls[1].tag, "c");
  EXPECT_EQ(calls[1].command, tcScanWrite);
  EXPECT_EQ(calls[1].values, TArrayOfDouble{9});
  EXPECT_EQ(calls[2].tag, "b");
  EXPECT_EQ(calls[2].command, tcScanRead);
  for (const auto& call : calls) EXPECT_TRUE(call.onMainThread);
}

TEST(ScanUpdate, BatchInTagOrderSkipsTagThatLeft) {
  CallLog log;
  FakePort port;
  port.SetActive(true);
  FakeTag a("a", log, 1), b("b", log, 2), c("c", log, 3);
  RecordingDriver d;
  for (FakeTag* t : {&a, &b, &c}) {
    t->msToNextScan = 0;
    d.AddTag(t);
  }
  // Without a port nothing is collected; with it the next pass collects all three at once.
  d.cachedFetched.ResetEvent();
  d.SetCommunicationPort(&port);
  ASSERT_EQ(d.cachedFetched.WaitFor(kHangGuardMs), wrSignaled);
  // The batch is now waiting for the main thread; the second tag leaves before it is served.
  d.RemoveTag(&b);

  ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 2; }));
  const auto calls = log.Calls();
  EXPECT_EQ(calls[0].tag, "a");
  EXPECT_EQ(calls[1].tag, "c");
  for (const auto& call : calls) {
    EXPECT_NE(call.tag, "b");
    EXPECT_EQ(call.command, tcScanRead);
    EXPECT_EQ(call.result, ioOk);
    EXPECT_EQ(call.offset, 0);
    EXPECT_TRUE(call.onMainThread);
  }
}

TEST(ScanUpdate, WriteResultOfATagThatWentAwayIsDropped) {
  CallLog log;
  FakeTag gone("gone", log, 1), stays("stays", log, 2);
  RecordingDriver d;
  d.AfterConstruction();

  // The write goes out while the tag is alive; the tag is destroyed before its result arrives.
  d.HoldNextCycle();
  ASSERT_TRUE(d.WaitEntered());
  d.ScanWrite(gone.Rec(), {5});
  gone.alive->store(false);
  d.ScanWrite(stays.Rec(), {6});
  d.Release();

  ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 1; }));
  ProcessMessages();
  const auto calls = log.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tag, "stays");
  // The write itself still reached the device: only the result had nobody to go to.
  EXPECT_EQ(d.CountEvents("write 1=5"), 1u);
}

TEST(ScanUpdate, BatchWaitsForTheFirstReadOfARange) {
  CallLog log;
  FakePort port;
  port.SetActive(true);
  FakeTag read("read", log, 1), unread("unread", log, 2);
  RecordingDriver d;
  d.unreadAddress = 2;
  for (FakeTag* t : {&read, &unread}) {
    t->msToNextScan = 0;
    d.AddTag(t);
  }
  d.SetCommunicationPort(&port);
  TArrayOfScanUpdateRec batch;
  // Nothing read yet for the second tag: no failure is reported for it.
  d.Batch(batch);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].LastResult, ioOk);
  EXPECT_TRUE(read.IsOwnCallback(batch[0].Callback));
  // With only the unread tag due, the update thread looks again soon instead of at once.
  read.msToNextScan = 1000;
  batch.clear();
  const int32_t again = d.Batch(batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_GT(again, 0);
  EXPECT_LT(again, 1000);

  read.msToNextScan = 0;
  d.unreadAddress = -1;
  batch.clear();
  // Both served: the next store wakes the thread; by the clock it looks again after two update
  // times (FakeTag's is 100 ms).
  EXPECT_EQ(d.Batch(batch), 200);
  EXPECT_EQ(batch.size(), 2u);
  d.SetCommunicationPort(nullptr);
}

// The update thread sleeps with no tag due by time; a store of values wakes it, and what has
// gathered meanwhile is delivered in the usual order: finished writes, then single reads, then
// the batch of due tags.
TEST(ScanUpdate, StoredValuesAreDeliveredAtOnceInTheUsualOrder) {
  CallLog log;
  FakePort port;
  port.SetActive(true);
  FakeTag first("first", log, 1), single("single", log, 2), written("written", log, 3), due("due", log, 4);
  RecordingDriver d;
  // Far beyond the hang guard: only a wake-up can make this tag be served within the test.
  due.msToNextScan = 100000000;
  d.AddTag(&due);
  d.SetCommunicationPort(&port);
  ASSERT_TRUE(WaitFor([&] { return d.ScanUpdater()->Passes() >= 1; }));
  TArrayOfScanUpdateRec probe;
  EXPECT_EQ(d.Batch(probe), 100000000);

  // The update thread takes the first read and waits for the main thread, which is not serving
  // yet; a single read, a write result and a store gather behind it.
  d.watchedAddress = 1;
  d.ScanRead(first.Rec());
  ASSERT_EQ(d.fetchedWatched.WaitFor(kHangGuardMs), wrSignaled);
  d.ScanRead(single.Rec());
  d.ScanWrite(written.Rec(), {7});
  ASSERT_TRUE(WaitFor([&] { return CycleAfter(d, "write 3=7"); }));
  due.msToNextScan = 0;
  d.storeInNextCycle = true;
  ASSERT_TRUE(WaitFor([&] { return d.storesReported.load() == 1; }));

  ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 4; }));
  const auto calls = log.Calls();
  ASSERT_GE(calls.size(), 4u);
  const std::pair<const char*, TTagCommand> expected[] = {
      {"first", tcScanRead}, {"written", tcScanWrite}, {"single", tcScanRead}, {"due", tcScanRead}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].tag, expected[i].first) << i;
    EXPECT_EQ(calls[i].command, expected[i].second) << i;
    EXPECT_EQ(calls[i].result, ioOk) << i;
    EXPECT_TRUE(calls[i].onMainThread) << i;
  }

  // Once the thread has judged the tag not due for a long time, only a store can bring it back
  // before the hang guard: the tag falls due and the store's wake-up serves it.
  due.msToNextScan = 100000000;
  const int asked = due.timesAsked.load();
  ASSERT_TRUE(PumpUntil([&] { return due.timesAsked.load() > asked; }));
  const size_t served = log.Count();
  due.msToNextScan = 0;
  d.storeInNextCycle = true;
  ASSERT_TRUE(PumpUntil([&] { return log.Count() > served; }));
  EXPECT_EQ(log.Calls()[served].tag, "due");
  EXPECT_EQ(d.storesReported.load(), 2);
  d.SetCommunicationPort(nullptr);
}

// With an open port and nothing to deliver, the batch entry names no due time: the update
// thread then sleeps until a message, a store or termination.
TEST(ScanUpdate, NothingScannedMeansNoDueTime) {
  CallLog log;
  FakePort port;
  port.SetActive(true);
  FakeTag off("off", log, 1);
  RecordingDriver d;
  d.SetCommunicationPort(&port);
  TArrayOfScanUpdateRec batch;
  EXPECT_EQ(d.Batch(batch), TScanUpdate::NoDueTime);
  d.AddTag(&off);
  off.SetScanEnabled(false);
  EXPECT_EQ(d.Batch(batch), TScanUpdate::NoDueTime);
  EXPECT_TRUE(batch.empty());
  d.SetCommunicationPort(nullptr);
  EXPECT_EQ(d.Batch(batch), 50);
}

TEST(ScanUpdate, ErrorInCallbackOnlyEndsThatPass) {
  CallLog log;
  FakePort port;
  port.SetActive(true);
  FakeTag t("t", log, 4);
  int calls = 0;
  t.onCallback = [&] {
    if (++calls == 1) throw std::runtime_error("tag failure");
  };
  t.msToNextScan = 0;
  RecordingDriver d;
  d.SetCommunicationPort(&port);
  d.AddTag(&t);
  ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 3; }));
}

TEST(ScanUpdate, AverageDeliveryTimeIsReported) {
  CallLog log;
  FakePort port;
  port.SetActive(true);
  FakeTag t("t", log, 4);
  t.onCallback = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  t.msToNextScan = 0;
  RecordingDriver d;
  EXPECT_EQ(d.AvgTagUpdateTime(), 0.0);
  d.SetCommunicationPort(&port);
  d.AddTag(&t);
  ASSERT_TRUE(PumpUntil([&] { return d.AvgTagUpdateTime() > 0.0; }));
}

// A driver destroyed while its update thread waits inside a main-thread delivery: the
// destroying main thread serves the delivery, so destruction completes.
TEST(ScanUpdate, DestroyWhileUpdateThreadWaitsForMainThread) {
  CallLog log;
  FakePort port;
  port.SetActive(true);
  FakeTag t("t", log, 5), single("single", log, 6);
  t.msToNextScan = 0;

  // A batch delivery.
  auto d = std::make_unique<RecordingDriver>();
  d->SetCommunicationPort(&port);
  d->AddTag(&t);
  ASSERT_EQ(d->cachedFetched.WaitFor(kHangGuardMs), wrSignaled);
  d.reset();
  ASSERT_GE(log.Count(), 1u);
  EXPECT_EQ(t.forgottenBy != nullptr, true);

  // A single read delivery.
  const size_t before = log.Count();
  d = std::make_unique<RecordingDriver>();
  d->ScanRead(single.Rec());
  ASSERT_EQ(d->cachedFetched.WaitFor(kHangGuardMs), wrSignaled);
  d.reset();
  for (const auto& call : log.Calls()) EXPECT_TRUE(call.onMainThread);
  EXPECT_LE(log.Count(), before + 1);
}

// An error escaping a read cycle ends the scan thread; the driver can still be destroyed.
class FailingDriver : public RecordingDriver {
 public:
  ~FailingDriver() override { Destroying(); }
  bool ScanThreadFinished() const { return ScanThread()->Finished(); }
  bool ScanThreadFailed() const { return ScanThread()->FatalException() != nullptr; }

 protected:
  void ScanCycle(TCrossThread* sender, int32_t& needSleep) override {
    RecordingDriver::ScanCycle(sender, needSleep);
    throw std::runtime_error("cycle failure");
  }
};

TEST(ScanThread, ErrorInCycleEndsTheThreadIsReportedAndDestructionStillWorks) {
  std::vector<std::string> reported;
  SetBackgroundErrorHandler([&](const std::string& text) { reported.push_back(text); });
  auto d = std::make_unique<FailingDriver>();
  d->AfterConstruction();
  ASSERT_TRUE(PumpUntil([&] { return !reported.empty(); }));
  EXPECT_EQ("The scan thread stopped: cycle failure", reported[0]);
  ASSERT_TRUE(WaitFor([&] { return d->ScanThreadFinished(); }));
  EXPECT_EQ(1, d->cycles.load());
  EXPECT_TRUE(d->ScanThreadFailed());
  d.reset();
  SetBackgroundErrorHandler({});
  EXPECT_EQ(1u, reported.size());
}

TEST(ScanThreads, MisuseIsRefused) {
  TComponent notADriver;
  try {
    TScanUpdate u(true, {}, &notADriver);
    FAIL() << "no error raised";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The component owner of the update thread must be a protocol driver!");
  }
  TScanThread s(true, nullptr);
  try {
    s.QueueWrite(TScanWriteRec());
    FAIL() << "no error raised";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The thread is suspended?");
  }
}

}  // namespace
