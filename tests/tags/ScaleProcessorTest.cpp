/*
 * Checks value conversion through a scale processor and the links between processors, queue items
 * and tags. The first test sets one side and reads the other; the second attaches items and a tag,
 * then destroys either end and expects the survivor to drop its link. Steps in the second test
 * build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/Exceptions.h"
#include "tags/PLCTagNumber.h"
#include "tags/ScaleProcessor.h"
#include "tests/support/Wait.h"

namespace {

using testsupport::ThrownMessage;

class Offset : public TScaleProcessor {
 public:
  using TScaleProcessor::TScaleProcessor;
  double RawToEngineering(TComponent*, double raw) override { return raw + 100; }
  double EngineeringToRaw(TComponent*, double eng) override { return eng - 100; }
};

TEST(ScaleProcessor, InputAndOutput) {
  TScaleProcessor identity;
  identity.SetOutput(5);
  EXPECT_EQ(identity.Input(), 5);
  identity.SetInput(7);
  EXPECT_EQ(identity.Output(), 7);

  Offset offset;
  // Setting the input applies the raw-to-engineering step, 1 + 100 = 101; setting the output runs
  // the inverse, 150 - 100 = 50.
  offset.SetInput(1);
  EXPECT_EQ(offset.Output(), 101);
  offset.SetOutput(150);
  EXPECT_EQ(offset.Input(), 50);
}

TEST(ScaleProcessor, QueueItems) {
  TComponent owner;
  TScaleQueue queue(&owner);
  int itemChanges = 0;
  std::string shown;
  // Reading the name inside the handler proves the new processor is already in place when the
  // event fires.
  queue.OnItemChanged = [&](TScaleCollectionItem* item) {
    ++itemChanges;
    shown = item->DisplayName();
  };
  TScaleQueueItem* item = queue.Add();
  EXPECT_EQ(item->DisplayName(), "Empty");

  // Allocated on the heap so that it can be deleted below while an item and a tag still refer to
  // it.
  auto* processor = new TScaleProcessor;
  processor->SetName("Scale1");
  item->SetScaleProcessor(processor);
  EXPECT_EQ(item->DisplayName(), "Scale1");
  EXPECT_EQ(shown, "Scale1");
  EXPECT_EQ(itemChanges, 1);
  EXPECT_EQ(processor->QueueItemCount(), 1);
  item->SetScaleProcessor(processor);  // the current one: nothing more
  EXPECT_EQ(itemChanges, 1);
  processor->AddQueueItem(item);  // listed once
  EXPECT_EQ(processor->QueueItemCount(), 1);

  TScaleCollectionItem plain(&queue);
  EXPECT_EQ(ThrownMessage([&] { processor->AddQueueItem(&plain); }), "Invalid type!");

  // A processor cannot join the queue it owns.
  TScaleQueue ownQueue(processor);
  TScaleQueueItem* own = ownQueue.Add();
  EXPECT_EQ(ThrownMessage([&] { own->SetScaleProcessor(processor); }),
            "Impossible add the queue as a queue item!");
  // The refused assignment must leave the item unlinked.
  EXPECT_EQ(own->ScaleProcessor(), nullptr);

  // Destroying the processor leaves items and tags without it.
  TPLCTagNumber tag;
  tag.SetScaleProcessor(processor);
  delete processor;
  EXPECT_EQ(item->ScaleProcessor(), nullptr);
  EXPECT_EQ(item->DisplayName(), "Empty");
  EXPECT_EQ(tag.ScaleProcessor(), nullptr);

  // An item destroyed first leaves the processor's list.
  Offset second;
  TScaleQueueItem* gone = queue.Add();
  gone->SetScaleProcessor(&second);
  EXPECT_EQ(second.QueueItemCount(), 1);
  // The newest item is the last one, so this index spares the first item.
  queue.Delete(queue.Count() - 1);
  EXPECT_EQ(second.QueueItemCount(), 0);
}

}  // namespace
