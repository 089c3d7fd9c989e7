/*
 * Checks TComponent through a probe subclass that writes its destruction, its Loaded call and the
 * loss of a watched component as strings into one log, so a test can compare the whole order of
 * events. The fixture lends its own vector to the global pointer for the length of a test, and
 * probes write nothing while that pointer is null. The tests cover ownership, removal notices and
 * the Loaded calls that TLoadingScope holds back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Component.h"

namespace {

std::vector<std::string>* g_log = nullptr;

class Probe : public TComponent {
 public:
  explicit Probe(TComponent* owner, const std::string& name) : TComponent(owner) { SetName(name); }
  // This body runs before the base destructor, so an owner logs its line ahead of the components
  // it owns.
  ~Probe() override {
    if (g_log) g_log->push_back("destroy " + Name());
  }
  void Loaded() override {
    TComponent::Loaded();
    if (g_log) g_log->push_back("loaded " + Name());
    // Runs after the log line, so a test can destroy another component in the middle of the
    // loading pass.
    if (onLoaded) onLoaded();
  }
  void Watch(TComponent* other) {
    watched = other;
    if (other) other->FreeNotification(this);
  }
  TComponent* watched = nullptr;
  std::function<void()> onLoaded;

 protected:
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    if (op == opRemove && c == watched) {
      watched = nullptr;
      // Reads the name of a component that is being destroyed, so the notice has to come while its
      // TComponent part still exists.
      if (g_log) g_log->push_back(Name() + " lost " + c->Name());
    }
  }
};

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override { g_log = &log; }
  // The vector dies with the fixture; a pointer left behind would dangle.
  void TearDown() override { g_log = nullptr; }
  std::vector<std::string> log;
};

}  // namespace

TEST_F(ComponentTest, OwnerDestroysLastCreatedFirst) {
  auto* root = new Probe(nullptr, "root");
  new Probe(root, "a");
  new Probe(root, "b");
  auto* c = new Probe(root, "c");
  EXPECT_EQ(root->ComponentCount(), 3);
  EXPECT_EQ(root->FindComponent("b")->Name(), "b");
  EXPECT_EQ(c->Owner(), root);
  delete root;
  EXPECT_EQ(log, (std::vector<std::string>{"destroy root", "destroy c", "destroy b", "destroy a"}));
}

TEST_F(ComponentTest, DestroyingAnOwnedComponentLeavesTheOwnerList) {
  Probe root(nullptr, "root");
  auto* a = new Probe(&root, "a");
  new Probe(&root, "b");
  delete a;
  ASSERT_EQ(root.ComponentCount(), 1);
  EXPECT_EQ(root.Components(0)->Name(), "b");
}

TEST_F(ComponentTest, FreeNotificationDropsReferencesBothWays) {
  Probe root(nullptr, "root");
  auto* target = new Probe(nullptr, "target");
  // The target has no owner, so only the free notification can clear this reference.
  auto* watcher = new Probe(&root, "watcher");
  watcher->Watch(target);
  delete target;
  EXPECT_EQ(watcher->watched, nullptr);
  EXPECT_EQ(log.back(), "watcher lost target");

  // The watcher goes first: the target must not call back into a destroyed object.
  auto* target2 = new Probe(nullptr, "target2");
  watcher->Watch(target2);
  delete watcher;
  delete target2;
  EXPECT_EQ(log.back(), "destroy target2");
}

TEST_F(ComponentTest, SiblingsHearOfARemovedSibling) {
  Probe root(nullptr, "root");
  auto* a = new Probe(&root, "a");
  auto* b = new Probe(&root, "b");
  b->watched = a;  // a reference held without free notification: the owner tells its components
  delete a;
  EXPECT_EQ(b->watched, nullptr);
}

TEST_F(ComponentTest, LoadingScopeDefersLoadedInCreationOrder) {
  Probe root(nullptr, "root");
  {
    TLoadingScope scope(&root);
    auto* a = new Probe(&root, "a");
    auto* b = new Probe(&root, "b");
    EXPECT_TRUE(a->IsLoading());
    EXPECT_TRUE(b->HasState(csReading));
    EXPECT_TRUE(root.IsLoading());
    EXPECT_TRUE(log.empty());
  }
  // Leaving the block runs the deferred calls: children in creation order, then the scope's root.
  EXPECT_EQ(log, (std::vector<std::string>{"loaded a", "loaded b", "loaded root"}));
  EXPECT_FALSE(root.Components(0)->IsLoading());
  // Outside a scope nothing is loading.
  Probe loose(nullptr, "loose");
  EXPECT_FALSE(loose.IsLoading());
}

TEST_F(ComponentTest, ComponentDestroyedDuringLoadedIsSkipped) {
  Probe root(nullptr, "root");
  {
    TLoadingScope scope(&root);
    auto* a = new Probe(&root, "a");
    auto* b = new Probe(&root, "b");
    // a is loaded first and deletes b while b still waits for its turn, so no "loaded b" may
    // follow.
    a->onLoaded = [b] { delete b; };
  }
  EXPECT_EQ(log, (std::vector<std::string>{"loaded a", "destroy b", "loaded root"}));
}

TEST_F(ComponentTest, ScopeLeftByExceptionRunsNoLoadedSteps) {
  Probe root(nullptr, "root");
  try {
    TLoadingScope scope(&root);
    new Probe(&root, "a");
    throw std::runtime_error("bad description");
  } catch (const std::runtime_error&) {}
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(TLoadingScope::Current(), nullptr);
}
