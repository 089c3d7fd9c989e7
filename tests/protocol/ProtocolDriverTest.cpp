#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "TestDoubles.h"
#include "core/Component.h"
#include "core/Exceptions.h"

using namespace prototest;

namespace {

// ---------------------------------------------------------------------------------------------
// Batch entry

TEST(ProtocolDriverBatch, DueTagsByRemainingTime) {
  CallLog log;
  FakePort port;
  FakeTag a("a", log, 10), b("b", log, 20), c("c", log, 30);
  RecordingDriver d;
  for (FakeTag* t : {&a, &b, &c}) d.AddTag(t);

  TArrayOfScanUpdateRec out;
  // No port, then a port that is not ready: 50 and nothing collected.
  a.msToNextScan = b.msToNextScan = c.msToNextScan = 0;
  EXPECT_EQ(d.Batch(out), 50);
  EXPECT_TRUE(out.empty());
  d.SetCommunicationPort(&port);
  EXPECT_EQ(d.Batch(out), 50);
  EXPECT_TRUE(out.empty());
  port.SetActive(true);

  // 120, 0, 40: the second is collected with its cached values; the answer is the next due
  // time, 40 (the served tag counts only as a fallback, after two update times).
  a.msToNextScan = 120;
  b.msToNextScan = 0;
  c.msToNextScan = 40;
  EXPECT_EQ(d.Batch(out), 40);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Callback.Object(), &b);
  EXPECT_EQ(out[0].Values, TArrayOfDouble{20});
  EXPECT_EQ(out[0].LastResult, ioOk);
  EXPECT_GT(out[0].ValuesTimeStamp, 0.0);

  // 120 and 40 (the second tag scan-disabled): nothing collected, the answer is 40.
  out.clear();
  b.SetScanEnabled(false);
  EXPECT_EQ(d.Batch(out), 40);
  EXPECT_TRUE(out.empty());

  // ReadSomethingAlways picks the remaining time by MsToNextUpdate instead of MsToNextScan.
  a.msToNextUpdate = 0;
  c.msToNextUpdate = 70;
  EXPECT_EQ(d.Batch(out), 40);
  EXPECT_TRUE(out.empty());
  d.SetReadSomethingAlways(true);
  EXPECT_EQ(d.Batch(out), 70);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Callback.Object(), &a);

  // All due: collected in tag-list order.
  out.clear();
  b.SetScanEnabled(true);
  a.msToNextUpdate = b.msToNextUpdate = c.msToNextUpdate = -5;
  // All served: the next store wakes the thread; by the clock it looks again after two update
  // times (FakeTag's is 100 ms).
  EXPECT_EQ(d.Batch(out), 200);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Callback.Object(), &a);
  EXPECT_EQ(out[1].Callback.Object(), &b);
  EXPECT_EQ(out[2].Callback.Object(), &c);
}

// A due tag whose cache holds nothing newer than its value waits for the store of its range's
// next read instead of getting the same values again; once it is an update time overdue it is
// served anyway. FakeTag's update time is 100 ms; its value is 100 ms old (MsToNextUpdate 0).
TEST(ProtocolDriverBatch, DueTagWithNothingNewerWaitsForTheStore) {
  CallLog log;
  FakePort port;
  FakeTag a("a", log, 10);
  RecordingDriver d;
  d.AddTag(&a);
  d.SetCommunicationPort(&port);
  port.SetActive(true);
  a.msToNextUpdate = 0;
  struct Row {
    int64_t msToNextScan;
    int32_t cacheAgeMs;
    bool served;
    int32_t answer;  // -1: not checked (a served tag's fallback)
  };
  for (const Row row : {Row{0, 150, false, 100}, Row{-40, 150, false, 60}, Row{-100, 150, true, -1},
                        Row{0, 50, true, -1}, Row{-40, 0, true, -1}}) {
    SCOPED_TRACE("remaining " + std::to_string(row.msToNextScan) + ", cache age " +
                 std::to_string(row.cacheAgeMs));
    a.msToNextScan = row.msToNextScan;
    d.cacheAgeMs = row.cacheAgeMs;
    TArrayOfScanUpdateRec out;
    const int32_t answer = d.Batch(out);
    EXPECT_EQ(out.size(), row.served ? 1u : 0u);
    if (row.answer >= 0) {
      EXPECT_EQ(answer, row.answer);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST(ProtocolDriverRequests, IdentifiersCountSeparatelyAndWrap) {
  CallLog log;
  FakeTag t("t", log, 3);
  RecordingDriver d;
  EXPECT_EQ(d.ScanRead(t.Rec()), 1u);
  EXPECT_EQ(d.ScanRead(t.Rec()), 2u);
  EXPECT_EQ(d.ScanWrite(t.Rec(), {1}), 1u);
  EXPECT_EQ(d.ScanRead(t.Rec()), 3u);
  EXPECT_EQ(d.ScanWrite(t.Rec(), {2}), 2u);

  d.PresetRequestCounters(0xFFFFFFFEu, 0xFFFFFFFEu);
  EXPECT_EQ(d.ScanRead(t.Rec()), 0xFFFFFFFFu);
  EXPECT_EQ(d.ScanRead(t.Rec()), 0u);
  EXPECT_EQ(d.ScanRead(t.Rec()), 1u);
  EXPECT_EQ(d.ScanWrite(t.Rec(), {3}), 0xFFFFFFFFu);
  EXPECT_EQ(d.ScanWrite(t.Rec(), {4}), 0u);

  // Every queued request is answered, on the main thread.
  ASSERT_TRUE(PumpUntil([&] { return log.Count() == 10; }));
  for (const CallbackCall& c : log.Calls()) {
    EXPECT_TRUE(c.onMainThread);
    EXPECT_TRUE(c.command == tcScanRead || c.command == tcScanWrite);
    EXPECT_EQ(c.result, ioOk);
  }
}

TEST(ProtocolDriverRequests, ReadOnlyAnswersAtOnceAndSendsNothing) {
  CallLog log;
  FakeTag t("t", log, 9);
  RecordingDriver d;
  d.SetReadOnly(true);

  d.Write(t.Rec(3), {5});
  ASSERT_EQ(log.Count(), 1u);
  EXPECT_EQ(d.ScanWrite(t.Rec(4), {6}), 0u);
  ASSERT_EQ(log.Count(), 2u);
  // From another thread the answer comes in that thread.
  uint32_t id = 99;
  std::thread other([&] { id = d.ScanWrite(t.Rec(), {7}); });
  other.join();
  EXPECT_EQ(id, 0u);

  const auto calls = log.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].command, tcWrite);
  EXPECT_EQ(calls[0].result, ioReadOnlyProtocol);
  EXPECT_EQ(calls[0].values, TArrayOfDouble{5});
  EXPECT_EQ(calls[0].offset, 3);
  EXPECT_EQ(calls[1].command, tcScanWrite);
  EXPECT_EQ(calls[1].result, ioReadOnlyProtocol);
  EXPECT_EQ(calls[1].values, TArrayOfDouble{6});
  EXPECT_EQ(calls[1].offset, 4);
  EXPECT_TRUE(calls[1].onMainThread);
  EXPECT_FALSE(calls[2].onMainThread);

  // Reads still work; no write reached the protocol code.
  d.Read(t.Rec());
  EXPECT_EQ(log.Count(), 4u);
  EXPECT_EQ(d.CountEvents("write"), 0u);
}

TEST(ProtocolDriverRequests, SynchronousReadAndWriteAnswerBeforeReturning) {
  CallLog log;
  FakeTag t("t", log, 11, 2);
  RecordingDriver d;

  d.Read(t.Rec(1));
  ASSERT_EQ(log.Count(), 1u);
  d.readResult = ioTimeOut;
  d.Read(t.Rec());
  d.Write(t.Rec(), {3});
  d.writeResult = ioIllegalValue;
  d.Write(t.Rec(), {4});

  const auto calls = log.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].command, tcRead);
  EXPECT_EQ(calls[0].result, ioOk);
  EXPECT_EQ(calls[0].values, (TArrayOfDouble{42, 42}));
  EXPECT_EQ(calls[0].offset, 1);
  EXPECT_EQ(calls[1].result, ioTimeOut);
  EXPECT_EQ(calls[2].command, tcWrite);
  EXPECT_EQ(calls[2].result, ioOk);
  EXPECT_EQ(calls[2].values, TArrayOfDouble{3});
  EXPECT_EQ(calls[3].result, ioIllegalValue);
  const auto events = d.Events();
  EXPECT_NE(IndexOf(events, "read-sync 11"), std::string::npos);
  EXPECT_NE(IndexOf(events, "write-sync 11=3"), std::string::npos);
}

TEST(ProtocolDriverRequests, RefusedWhileLoading) {
  CallLog log;
  FakeTag t("t", log);
  TComponent form;
  RecordingDriver* d = nullptr;
  {
    TLoadingScope scope(&form);
    d = new RecordingDriver(&form);
    EXPECT_EQ(d->ScanRead(t.Rec()), 0u);
    EXPECT_EQ(d->ScanWrite(t.Rec(), {1}), 0u);
  }
  EXPECT_EQ(d->ScanRead(t.Rec()), 1u);
  ASSERT_TRUE(PumpUntil([&] { return log.Count() == 1; }));
}

// The pause discipline: ScanCycle, PerformRead and PerformWrite never run at the same time,
// whoever asks (main thread, scan thread, another thread).
TEST(ProtocolDriverRequests, ProtocolCodeNeverOverlaps) {
  CallLog log;
  FakeTag t("t", log, 1);
  RecordingDriver d;
  d.recordCycles = false;
  d.cycleSleep = 0;
  d.AfterConstruction();

  constexpr int kEach = 150;
  std::thread other([&] {
    for (int i = 0; i < kEach; ++i) d.ScanWrite(t.Rec(), {double(i)});
  });
  for (int i = 0; i < kEach; ++i) {
    if (i % 2) d.Read(t.Rec());
    else d.Write(t.Rec(), {double(i)});
  }
  other.join();
  ASSERT_TRUE(PumpUntil([&] { return log.Count() == 2 * kEach; }));
  EXPECT_EQ(d.overlaps.load(), 0);
  EXPECT_GT(d.cycles.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Tags

TEST(ProtocolDriverTags, RegistrationRules) {
  CallLog log;
  FakeTag a("a", log), b("b", log);
  TComponent plain;
  RecordingDriver d;

  try {
    d.AddTag(&plain);
    FAIL() << "no error raised";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The IScanableTagInterface Interface isn't supported!");
  }

  d.AddTag(&a);
  d.AddTag(&b);
  EXPECT_TRUE(a.scanEnabled);
  try {
    d.AddTag(&a);
    FAIL() << "no error raised";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "This Tag already linked with this protocol driver!");
  }
  EXPECT_EQ(d.TagCount(), 2);
  EXPECT_EQ(d.Tags(0), &a);
  EXPECT_EQ(d.Tags(1), &b);
  for (int bad : {2, -1}) {
    try {
      d.Tags(bad);
      FAIL() << "no error raised for " << bad;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Out of bounds!");
    }
  }

  d.RemoveTag(&a);
  EXPECT_FALSE(a.scanEnabled);
  EXPECT_FALSE(d.OwnsTag(&a));
  EXPECT_TRUE(d.OwnsTag(&b));
  EXPECT_EQ(d.Tags(0), &b);
  d.RemoveTag(&a);  // not listed: nothing happens
  EXPECT_EQ(d.TagCount(), 1);
}

TEST(ProtocolDriverTags, DestructionTellsTagsLastFirst) {
  CallLog log;
  std::vector<std::string> order;
  FakeTag a("a", log), b("b", log), c("c", log);
  auto d = std::make_unique<RecordingDriver>();
  for (FakeTag* t : {&a, &b, &c}) {
    t->forgetOrder = &order;
    d->AddTag(t);
  }
  RecordingDriver* raw = d.get();
  d.reset();
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(a.forgottenBy, raw);
  EXPECT_FALSE(a.scanEnabled);
}

// ---------------------------------------------------------------------------------------------
// Communication port

TEST(ProtocolDriverPort, ChangingPortReleasesReservation) {
  FakePort p1, p2;
  RecordingDriver d;

  d.SetCommunicationPort(&p1);
  EXPECT_EQ(d.CommunicationPort(), &p1);
  EXPECT_EQ(p1.AttachedDriverCount(), 1);
  ASSERT_TRUE(p1.Lock(d.DriverID()));

  d.SetCommunicationPort(&p1);  // the same port: nothing happens
  EXPECT_EQ(p1.LockedBy(), d.DriverID());
  EXPECT_EQ(p1.AttachedDriverCount(), 1);

  d.SetCommunicationPort(&p2);
  EXPECT_EQ(p1.LockedBy(), 0u);
  EXPECT_EQ(p1.AttachedDriverCount(), 0);
  EXPECT_EQ(p2.AttachedDriverCount(), 1);
  EXPECT_EQ(d.CommunicationPort(), &p2);

  // Another driver's reservation is left alone.
  ASSERT_TRUE(p2.Lock(d.DriverID() + 1000));
  d.SetCommunicationPort(nullptr);
  EXPECT_EQ(p2.LockedBy(), d.DriverID() + 1000);
  EXPECT_EQ(p2.AttachedDriverCount(), 0);
  EXPECT_TRUE(p2.Unlock(d.DriverID() + 1000));
}

TEST(ProtocolDriverPort, DestroyedPortLeavesDriverWithout) {
  RecordingDriver d;
  auto* port = new FakePort;
  d.SetCommunicationPort(port);
  port->SetActive(true);
  ASSERT_TRUE(port->Lock(d.DriverID()));
  delete port;
  EXPECT_EQ(d.CommunicationPort(), nullptr);
  TArrayOfScanUpdateRec out;
  EXPECT_EQ(d.Batch(out), 50);
}

TEST(ProtocolDriverPort, ReferenceTakesEffectAfterLoading) {
  TComponent form;
  FakePort* port = nullptr;
  RecordingDriver* d = nullptr;
  {
    TLoadingScope scope(&form);
    port = new FakePort(&form);
    d = new RecordingDriver(&form);
    d->SetCommunicationPort(port);
    EXPECT_EQ(d->CommunicationPort(), nullptr);
    EXPECT_EQ(port->AttachedDriverCount(), 0);
  }
  EXPECT_EQ(d->CommunicationPort(), port);
  EXPECT_EQ(port->AttachedDriverCount(), 1);
  // The form destroys the driver first (created last), which detaches it from the port.
}

// A driver that asks for port events gets its actions run, off the main thread, while its
// protocol code is paused.
class EventDriver : public RecordingDriver {
 public:
  ~EventDriver() override { Destroying(); }
  std::atomic<int> opened{0}, closed{0};
  std::atomic<bool> actionOnMainThread{false};

 protected:
  uint32_t PortEventsToNotify() override { return pneOpened | pneClosed; }
  void PortOpenedAction(TComponent*) override {
    if (IsMainThread()) actionOnMainThread = true;
    opened.fetch_add(1);
  }
  void PortClosedAction(TComponent*) override { closed.fetch_add(1); }
};

TEST(ProtocolDriverPort, PortEventsReachTheActionsTheDriverAsksFor) {
  FakePort port;
  EventDriver d;
  RecordingDriver quiet;  // asks for nothing
  d.SetCommunicationPort(&port);
  quiet.SetCommunicationPort(&port);
  port.SetActive(true);
  port.SetActive(false);
  ASSERT_TRUE(WaitFor([&] { return d.opened.load() == 1 && d.closed.load() == 1; }));
  EXPECT_FALSE(d.actionOnMainThread.load());
  EXPECT_EQ(d.overlaps.load(), 0);
}

TEST(ProtocolDriverPort, PortDestroyedBeforeLoadingEnds) {
  TComponent form;
  RecordingDriver* d = nullptr;
  {
    TLoadingScope scope(&form);
    d = new RecordingDriver(&form);
    auto* port = new FakePort(&form);
    d->SetCommunicationPort(port);
    delete port;
  }
  EXPECT_EQ(d->CommunicationPort(), nullptr);
}

}  // namespace
