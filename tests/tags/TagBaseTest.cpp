#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "tags/PLCBlock.h"
#include "tags/PLCString.h"
#include "tags/PLCTagNumber.h"
#include "tags/TagManager.h"

namespace {

// {XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}: upper-case hex, version 4, RFC 4122 variant (Y in 8..B).
bool IsBracedRandomGUID(const std::string& g) {
  if (g.size() != 38 || g.front() != '{' || g.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    const char c = g[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return g[15] == '4' && (g[20] == '8' || g[20] == '9' || g[20] == 'A' || g[20] == 'B');
}

// Opens the notification operations of the tag base for the tests.
class ProbeTag : public TTag {
 public:
  using TTag::CountReadFault;
  using TTag::CountReadOk;
  using TTag::CountWriteFault;
  using TTag::CountWriteOk;
  using TTag::NotifyChange;
  using TTag::NotifyWriteFault;
  using TTag::TTag;
  double value = 0;

 protected:
  std::shared_ptr<TTagValueCapture> CaptureValue() override {
    auto c = std::make_shared<TDoubleArrayCapture>();
    c->Values = {value};
    return c;
  }
};

// A listener with named handlers that record into a shared log.
struct Listener {
  Listener(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  std::vector<std::string>* log;
  std::string name;
  std::function<void()> extra;
  void Handle(TComponent*) {
    log->push_back(name);
    if (extra) extra();
  }
  void Other(TComponent*) { log->push_back(name + "'"); }
  TTagNotifyHandler H() { return TTagNotifyHandler(this, &Listener::Handle); }
  TTagNotifyHandler O() { return TTagNotifyHandler(this, &Listener::Other); }
};

TEST(TagHandlers, OrderDuplicatesAndRemoval) {
  ProbeTag tag;
  std::vector<std::string> log;
  Listener a{&log, "a"}, b{&log, "b"}, c{&log, "c"}, d{&log, "d"};
  for (Listener* l : {&a, &b, &c, &d}) tag.AddChangeHandler(l->H());
  tag.AddChangeHandler(b.H());  // same pair: not added again
  tag.AddChangeHandler(b.O());  // same object, other method: added
  EXPECT_EQ(tag.ChangeHandlerCount(), 5);
  tag.NotifyChange();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d", "b'"}));

  // Removing b's entries: the last entry fills each freed place.
  tag.RemoveHandlersOf(&b);
  log.clear();
  tag.NotifyChange();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "d", "c"}));

  // Removal affects every list.
  tag.AddWriteFaultHandler(a.H());
  tag.AddReadOkHandler(a.H());
  tag.AddRemovalHandler(a.H());
  tag.RemoveHandlersOf(&a);
  EXPECT_EQ(tag.WriteFaultHandlerCount(), 0);
  EXPECT_EQ(tag.ReadOkHandlerCount(), 0);
  EXPECT_EQ(tag.RemovalHandlerCount(), 0);
  EXPECT_EQ(tag.ChangeHandlerCount(), 2);
}

TEST(TagHandlers, ListsChangedWhileNotifying) {
  ProbeTag tag;
  std::vector<std::string> log;
  Listener a{&log, "a"}, b{&log, "b"}, c{&log, "c"}, late{&log, "late"};
  // a removes b and c (not called any more) and adds `late` (called in the same walk).
  a.extra = [&] {
    tag.RemoveHandlersOf(&b);
    tag.RemoveHandlersOf(&c);
    tag.AddChangeHandler(late.H());
  };
  // late removes itself while running.
  late.extra = [&] { tag.RemoveHandlersOf(&late); };
  for (Listener* l : {&a, &b, &c}) tag.AddChangeHandler(l->H());
  tag.NotifyChange();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "late"}));
  EXPECT_EQ(tag.ChangeHandlerCount(), 1);

  // A handler that removes everything, including entries after it, ends the walk cleanly.
  log.clear();
  a.extra = [&] {
    for (Listener* l : {&a, &b, &c}) tag.RemoveHandlersOf(l);
  };
  for (Listener* l : {&b, &c}) tag.AddChangeHandler(l->H());
  tag.NotifyChange();
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  EXPECT_EQ(tag.ChangeHandlerCount(), 0);

  // A handler may notify the same tag again (nested walk); removals wait for the outer walk.
  log.clear();
  int depth = 0;
  a.extra = [&] {
    if (depth++ == 0) {
      tag.NotifyChange();
      tag.RemoveHandlersOf(&b);
    }
  };
  for (Listener* l : {&a, &b}) tag.AddChangeHandler(l->H());
  tag.NotifyChange();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(tag.ChangeHandlerCount(), 1);
}

TEST(TagNotification, OrderAndDeferredValue) {
  ProcessMessages();
  ProbeTag tag;
  std::vector<std::string> log;
  Listener h1{&log, "handler1"}, h2{&log, "handler2"};
  tag.OnValueChangeFirst = [&](TComponent* s) {
    EXPECT_EQ(s, &tag);
    log.push_back("first");
  };
  tag.AddChangeHandler(h1.H());
  tag.AddChangeHandler(h2.H());
  tag.OnValueChange = [&](TComponent*) { log.push_back("last"); };  // second name of OnValueChangeLast
  std::vector<TArrayOfDouble> delivered;
  tag.OnAsyncValueChange = [&](TComponent* s, const TArrayOfDouble& v) {
    EXPECT_EQ(s, &tag);
    log.push_back("async");
    delivered.push_back(v);
  };

  tag.value = 1;
  tag.NotifyChange();
  tag.value = 2;  // the deferred call delivers the value captured at notification time
  EXPECT_EQ(log, (std::vector<std::string>{"first", "handler1", "handler2", "last"}));
  ASSERT_TRUE(static_cast<bool>(tag.OnValueChangeLast));
  ProcessMessages();
  EXPECT_EQ(log.back(), "async");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], TArrayOfDouble{1});
}

TEST(TagNotification, DestructionCallsRemovalHandlersAndDropsDeferredCalls) {
  ProcessMessages();
  std::vector<std::string> log;
  Listener watcher{&log, "removed"};
  int asyncCalls = 0;
  {
    ProbeTag tag;
    tag.AddRemovalHandler(watcher.H());
    tag.OnAsyncValueChange = [&](TComponent*, const TArrayOfDouble&) { ++asyncCalls; };
    tag.NotifyChange();
    EXPECT_EQ(PendingAsyncCalls(), 1);
  }
  EXPECT_EQ(log, std::vector<std::string>{"removed"});
  EXPECT_EQ(PendingAsyncCalls(), 0);
  ProcessMessages();
  EXPECT_EQ(asyncCalls, 0);
}

TEST(TagCounters, CountingAndHandlers) {
  ProbeTag tag;
  std::vector<std::string> log;
  Listener readOk{&log, "readok"}, fault{&log, "fault"};
  tag.AddReadOkHandler(readOk.H());
  tag.AddWriteFaultHandler(fault.H());
  tag.CountReadOk(0);
  tag.CountWriteFault(0);
  EXPECT_TRUE(log.empty());
  tag.CountReadOk(2);
  tag.CountReadFault(3);
  tag.CountWriteOk(4);
  tag.CountWriteFault(5);
  EXPECT_EQ(log, (std::vector<std::string>{"readok", "fault"}));
  EXPECT_EQ(tag.CommReadsOK(), 2u);
  EXPECT_EQ(tag.CommReadErrors(), 3u);
  EXPECT_EQ(tag.CommWritesOk(), 4u);
  EXPECT_EQ(tag.CommWriteErrors(), 5u);
  tag.ResetCommCounters();
  EXPECT_EQ(tag.CommReadsOK() + tag.CommReadErrors() + tag.CommWritesOk() + tag.CommWriteErrors(), 0u);
}

// A failed background read leaves the value's time stamp where it was. The tag is next due an
// update time after the failure was delivered, not at once: counted from the old time stamp the
// update thread would hand it the same failure again at every pass.
TEST(TagScanTiming, AFailedBackgroundReadIsDueAnUpdateTimeAfterItsDelivery) {
  const std::vector<std::pair<const char*, std::function<std::unique_ptr<TPLCTag>()>>> classes = {
      {"number", [] { return std::make_unique<TPLCTagNumber>(); }},
      {"block", [] { return std::make_unique<TPLCBlock>(); }},
      {"string", [] { return std::make_unique<TPLCString>(); }},
  };
  for (const auto& [name, make] : classes) {
    SCOPED_TRACE(name);
    std::unique_ptr<TPLCTag> tag = make();
    tag->SetUpdateTime(60000);
    const TArrayOfDouble items(static_cast<size_t>(tag->TagSizeOnProtocol()), 1.0);
    tag->TagCommandCallBack(items, Now() - 1, tcScanRead, ioOk, 0);
    ASSERT_LT(tag->MsToNextUpdate(), 0);  // a value a day old is overdue
    tag->TagCommandCallBack({}, Now(), tcScanRead, ioTimeOut, 0);
    EXPECT_GT(tag->MsToNextUpdate(), 0);
    EXPECT_EQ(tag->CommReadErrors(), 1u);
  }
}

TEST(TagIdentity, NewGUIDsAreBracedRandomAndOnlyStoredWhileLoading) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string g = NewTagGUID();
    EXPECT_TRUE(IsBracedRandomGUID(g)) << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 200u);

  TPLCTagNumber tag;
  const std::string original = tag.TagGUID();
  EXPECT_TRUE(IsBracedRandomGUID(original));
  tag.SetTagGUID("{8F2584EF-E21F-4DE4-8DF3-87D863451852}");
  EXPECT_EQ(tag.TagGUID(), original);
  tag.RebuildTagGUID();
  EXPECT_NE(tag.TagGUID(), original);
  // A tag created at run time is not in the manager.
  EXPECT_FALSE(TagManager().IsManaged(&tag));
}

TEST(TagIdentity, LoadedDuplicatesAreRepaired) {
  const std::string guid = "{8F2584EF-E21F-4DE4-8DF3-87D863451852}";
  TComponent form;
  TPLCTagNumber *first, *second;
  {
    TLoadingScope scope(&form);
    first = new TPLCTagNumber(&form);
    first->SetTagGUID(guid);
    second = new TPLCTagNumber(&form);
    second->SetTagGUID(guid);
    EXPECT_EQ(second->TagGUID(), guid);
  }
  EXPECT_EQ(first->TagGUID(), guid);
  EXPECT_NE(second->TagGUID(), guid);
  EXPECT_TRUE(TagManager().IsManaged(first));
  EXPECT_TRUE(TagManager().IsManaged(second));
  delete second;
  EXPECT_FALSE(TagManager().IsManaged(second));
  EXPECT_TRUE(TagManager().IsManaged(first));
}

TEST(TagIdentity, ManagerRules) {
  auto* manager = new TTagMananger;
  TTag plain;  // a tag without ITagIdentityRebuild
  TPLCTagNumber number;
  plain.BeginLoading();
  plain.SetTagGUID(number.TagGUID());
  manager->AddManagedTag(&number);
  manager->AddManagedTag(&number);
  EXPECT_EQ(manager->Count(), 1);
  std::string message;
  try {
    manager->AddManagedTag(&plain);
  } catch (const Exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Cannot rebuild the tag identification (TagID).");
  EXPECT_EQ(manager->Count(), 1);

  message.clear();
  try {
    delete manager;  // the memory is released even though the destructor refuses
  } catch (const Exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "The tag manager cannot be destroyed while it's in use!");

  TTagMananger empty;
  empty.AddManagedTag(&number);
  empty.RemoveManagedTag(&number);
  empty.RemoveManagedTag(&number);
  EXPECT_EQ(empty.Count(), 0);
}

}  // namespace
