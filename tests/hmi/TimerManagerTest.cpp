#include "hmi/TimerManager.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// Handlers that log their calls; some act on the manager while a tick runs.
struct Recorder {
  Recorder(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  void Tick(QObject* sender) {
    log->push_back(name);
    lastSender = sender;
    if (action) action();
  }
  void Other(QObject*) { log->push_back(name + ".other"); }
  void Throw(QObject*) {
    log->push_back(name + "!");
    throw std::runtime_error("handler failed");
  }
  TBlinkHandler H() { return TBlinkHandler(this, &Recorder::Tick); }
  std::string name;
  std::vector<std::string>* log;
  QObject* lastSender = nullptr;
  std::function<void()> action;
};

TEST(TimerManager, OneTimerPerIntervalAndSharedTicksInSubscriptionOrder) {
  TTimerManager m;
  std::vector<std::string> log;
  Recorder a("a", &log), b("b", &log);
  m.Subscribe(400, a.H());
  m.Subscribe(400, b.H());
  m.Subscribe(400, a.H());                                // same handler twice: one subscription
  m.Subscribe(400, TBlinkHandler(&a, &Recorder::Other));  // same object, other method: a second one
  ASSERT_EQ(m.EntryCount(), 1);
  ASSERT_EQ(m.Entry(400)->Handlers.size(), 3u);
  EXPECT_TRUE(m.Entry(400)->Timer->isActive());
  EXPECT_EQ(m.Entry(400)->Timer->interval(), 400);

  m.Tick(400);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "a.other"}));
  EXPECT_EQ(a.lastSender, m.Entry(400)->Timer);

  m.Subscribe(300, a.H());
  EXPECT_EQ(m.EntryCount(), 2);
  m.Unsubscribe(a.H());  // from both intervals
  EXPECT_EQ(m.Entry(300)->Handlers.size(), 0u);
  EXPECT_EQ(m.Entry(400)->Handlers.size(), 2u);
  m.UnsubscribeObject(&a);
  ASSERT_EQ(m.Entry(400)->Handlers.size(), 1u);
  EXPECT_TRUE(m.Entry(400)->Handlers[0] == b.H());

  // The real timer fires through the event loop.
  log.clear();
  Recorder fast("fast", &log);
  m.Subscribe(5, fast.H());
  EXPECT_TRUE(RunUntil([&] { return log.size() >= 2; }));

  // Without handlers the entry and its timer stay and tick into nothing.
  m.UnsubscribeObject(&fast);
  EXPECT_TRUE(m.Entry(5)->Timer->isActive());
  const size_t before = log.size();
  m.Tick(5);
  EXPECT_EQ(log.size(), before);
}

TEST(TimerManager, RaisingHandlerNeitherStopsTheTickNorLosesItsSubscription) {
  TTimerManager m;
  std::vector<std::string> log;
  Recorder a("a", &log), b("b", &log);
  m.Subscribe(100, TBlinkHandler(&a, &Recorder::Throw));
  m.Subscribe(100, b.H());
  m.Tick(100);
  m.Tick(100);
  EXPECT_EQ(log, (std::vector<std::string>{"a!", "b", "a!", "b"}));
}

TEST(TimerManager, ChangesDuringATick) {
  TTimerManager m;
  std::vector<std::string> log;
  Recorder a("a", &log), b("b", &log), c("c", &log), d("d", &log);
  m.Subscribe(100, a.H());
  m.Subscribe(100, b.H());
  m.Subscribe(100, c.H());
  m.Subscribe(100, d.H());

  // b unsubscribes itself: d (the last) moves into b's visited place and waits for the next tick;
  // c then moves to another interval and is called by that interval's tick.
  b.action = [&] { m.Unsubscribe(b.H()); };
  c.action = [&] {
    m.Unsubscribe(c.H());
    m.Subscribe(200, c.H());
  };
  m.Tick(100);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  log.clear();
  m.Tick(100);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "d"}));
  log.clear();
  m.Tick(200);
  EXPECT_EQ(log, (std::vector<std::string>{"c"}));

  // A handler that unsubscribes everybody ends the walk; one that subscribes a newcomer does not
  // call it in the same tick.
  log.clear();
  Recorder e("e", &log);
  a.action = [&] { m.Subscribe(100, e.H()); };
  d.action = [&] {
    m.UnsubscribeObject(&a);
    m.UnsubscribeObject(&e);
  };
  m.Tick(100);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "d"}));
  log.clear();
  m.Tick(100);
  EXPECT_EQ(log, (std::vector<std::string>{"d"}));
}

}  // namespace
