#include "hmi/TagBinding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// A control's stand-in: it writes down what its handlers hear.
struct Owner {
  explicit Owner(std::vector<std::string>& log, const char* label = "owner") : heard(log), name(label) {}
  void Changed(TComponent*) { heard.push_back(std::string(name) + " changed"); }
  void ReadOk(TComponent*) { heard.push_back(std::string(name) + " read"); }
  std::vector<std::string>& heard;
  const char* name;
};

int Handlers(const TTag& tag) {
  return tag.ChangeHandlerCount() + tag.WriteFaultHandlerCount() + tag.ReadOkHandlerCount() +
         tag.RemovalHandlerCount();
}

TEST(TagBinding, BindsTheOwnersHandlersAndMovesThemToAnotherTag) {
  std::vector<std::string> heard;
  Owner owner(heard);
  CountingTag first, second;
  TTagBinding binding(&owner, &Owner::Changed);
  EXPECT_EQ(binding.Tag(), nullptr);

  binding.Bind(&first);
  EXPECT_EQ(binding.Tag(), &first);
  EXPECT_EQ(first.ChangeHandlerCount(), 1);
  EXPECT_EQ(first.WriteFaultHandlerCount(), 1);
  EXPECT_EQ(first.RemovalHandlerCount(), 1);
  EXPECT_EQ(first.ReadOkHandlerCount(), 0);
  // Beside it, a listener added by hand to the change and write-fault lists hears the same.
  std::vector<std::string> heardByHand;
  Owner byHand(heardByHand);
  first.AddChangeHandler(TTagNotifyHandler(&byHand, &Owner::Changed));
  first.AddWriteFaultHandler(TTagNotifyHandler(&byHand, &Owner::Changed));
  first.SetValue(5);
  EXPECT_EQ(heard, (std::vector<std::string>{"owner changed"}));
  first.DeliverWriteFault();
  EXPECT_GT(heard.size(), 1u);
  EXPECT_EQ(heard, heardByHand);
  first.RemoveHandlersOf(&byHand);

  binding.Bind(&second);
  EXPECT_EQ(binding.Tag(), &second);
  EXPECT_EQ(Handlers(first), 0);
  EXPECT_EQ(Handlers(second), 3);
  heard.clear();
  first.SetValue(6);
  EXPECT_TRUE(heard.empty());

  binding.Bind(nullptr);
  EXPECT_EQ(binding.Tag(), nullptr);
  EXPECT_EQ(Handlers(second), 0);
}

// A binding with a handler for the good reads too, bound to a tag.
class TagBindingWithReads : public ::testing::Test {
 protected:
  void SetUp() override { binding.Bind(&tag); }
  std::vector<std::string> heard;
  Owner owner{heard};
  CountingTag tag;
  TTagBinding binding{&owner, &Owner::Changed, &Owner::ReadOk};
};

TEST_F(TagBindingWithReads, AReadOkHandlerHearsTheGoodReads) {
  EXPECT_EQ(tag.ReadOkHandlerCount(), 1);
  tag.DeliverRead(3);
  EXPECT_NE(std::find(heard.begin(), heard.end(), "owner read"), heard.end())
      << ::testing::PrintToString(heard);
}

TEST(TagBinding, BindingTheSameTagAgainPutsTheOwnerLastInTheLists) {
  std::vector<std::string> heard;
  Owner a(heard, "a"), b(heard, "b");
  CountingTag tag;
  TTagBinding first(&a, &Owner::Changed), second(&b, &Owner::Changed);
  first.Bind(&tag);
  second.Bind(&tag);
  tag.SetValue(1);
  EXPECT_EQ(heard, (std::vector<std::string>{"a changed", "b changed"}));
  heard.clear();
  first.Bind(&tag);
  tag.SetValue(2);
  EXPECT_EQ(heard, (std::vector<std::string>{"b changed", "a changed"}));
}

TEST(TagBinding, ATagDestroyedFirstIsForgottenAndToldOnce) {
  std::vector<std::string> heard;
  Owner owner(heard);
  int forgotten = 0;
  auto tag = std::make_unique<CountingTag>();
  CountingTag other;
  {
    TTagBinding binding(&owner, &Owner::Changed);
    binding.OnForgotten = [&] { ++forgotten; };
    binding.Bind(tag.get());
    tag.reset();
    EXPECT_EQ(binding.Tag(), nullptr);
    EXPECT_EQ(forgotten, 1);
    // Bound anew afterwards, as a control may be.
    binding.Bind(&other);
    EXPECT_EQ(Handlers(other), 3);
  }
  // The binding's end took its handlers off the tag it had.
  EXPECT_EQ(Handlers(other), 0);
  EXPECT_EQ(forgotten, 1);
}

TEST_F(TagBindingWithReads, ReleaseTakesTheHandlersOffAndForgetsTheTag) {
  EXPECT_EQ(Handlers(tag), 4);
  binding.Release();
  EXPECT_EQ(binding.Tag(), nullptr);
  EXPECT_EQ(Handlers(tag), 0);
  // The handlers are the owner's: removing the owner's handlers from the tag takes them all.
  binding.Bind(&tag);
  tag.RemoveHandlersOf(&owner);
  EXPECT_EQ(Handlers(tag), 0);
}

}  // namespace
