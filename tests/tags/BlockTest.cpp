/*
 * Checks that a block of registers and its elements stay in step: a read or a confirmed write
 * changes the block's values, and elements notify their own handlers when their part is affected.
 * The fixture joins a block to a TestDriver, makes one element per index and counts change and
 * fault notifications. After a synchronous write the outcome can be checked at once; queued writes
 * and deferred events need the main thread's messages processed first. The tests after the
 * fixture's own run without a driver and cover loading, deletion of the block and deferred events.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestDriver.h"
#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "tags/PLCBlock.h"
#include "tests/support/TagCounter.h"
#include "tests/support/Wait.h"

using tagtest::TestDriver;

namespace {

using Counter = testsupport::TagCounter;
using testsupport::ThrownMessage;

// A block of registers with three elements, as the panel builds them.
class Block : public ::testing::Test {
 protected:
  void Build(TTagType type, uint32_t size, uint32_t address) {
    // Runs what is still queued for the main thread, so that deferred calls from an earlier test
    // are not mixed into this one.
    ProcessMessages();
    block = std::make_unique<TPLCBlock>();
    block->SetPLCStation(16);
    block->SetMemReadFunction(3);
    block->SetMemWriteFunction(16);
    block->SetMemAddress(address);
    block->SetTagType(type);
    block->SetSize(size);
    block->SetProtocolDriver(&driver);
    blockCount.On(*block);
    for (uint32_t i = 0; i < size; ++i) {
      elements.push_back(std::make_unique<TPLCBlockElement>());
      elements.back()->SetPLCBlock(block.get());
      elements.back()->SetIndex(i);
      counts.emplace_back();
    }
    // Handlers are attached in a second loop because they keep the address of their counter. While
    // counts still grows, emplace_back may move the counters and leave such an address dangling.
    for (uint32_t i = 0; i < size; ++i) counts[i].On(*elements[i]);
  }
  void TearDown() override {
    // The counters are declared after the tags and so would be destroyed before them; releasing
    // the tags here ensures that no handler outlives its counter. The messages are processed last,
    // once the tags are gone.
    elements.clear();
    block.reset();
    ProcessMessages();
  }

  TestDriver driver;
  std::unique_ptr<TPLCBlock> block;
  std::vector<std::unique_ptr<TPLCBlockElement>> elements;
  Counter blockCount;
  std::vector<Counter> counts;
};

TEST_F(Block, LongBlockLayoutAndElementNotifications) {
  Build(pttLongInt, 3, 87);
  // Three 32-bit values take two 16-bit registers apiece: 3 * 2 = 6.
  EXPECT_EQ(block->TagSizeOnProtocol(), 6);
  TTagRec rec;
  block->FillTagRec(rec, 1, 1);
  // ItemOffset and ItemCount are in registers, ElementOffset in elements: element 1 starts 1 * 2 =
  // 2 registers into the block and fills 2.
  EXPECT_EQ(rec.ItemOffset, 2);
  EXPECT_EQ(rec.ItemCount, 2);
  EXPECT_EQ(rec.ElementOffset, 1);

  // Element 1 is registers 89 and 90, the lower-addressed one the less significant half.
  driver.SetRegister(89, 0x5678);
  driver.SetRegister(90, 0x1234);
  // Element 2 starts at 87 + 2 * 2 = 91. 0xFFFF above 0xFFFE makes 0xFFFFFFFE, which is -2 as a
  // signed 32-bit value.
  driver.SetRegister(91, 0xFFFE);
  driver.SetRegister(92, 0xFFFF);
  block->Read();
  EXPECT_EQ(elements[1]->GetValue(), 0x12345678);
  EXPECT_EQ(elements[2]->GetValue(), -2);
  EXPECT_EQ(blockCount.changes, 1);
  for (const Counter& c : counts) EXPECT_EQ(c.changes, 1);  // the first delivery, even for 0

  // A read that changes only element 2: one block notification, only element 2 follows.
  driver.SetRegister(91, 7);
  // The upper half has to be cleared as well, or the element would read 0xFFFF0007, a negative
  // number, instead of 7.
  driver.SetRegister(92, 0);
  block->Read();
  EXPECT_EQ(blockCount.changes, 2);
  EXPECT_EQ(counts[0].changes, 1);
  EXPECT_EQ(counts[1].changes, 1);
  EXPECT_EQ(counts[2].changes, 2);
  EXPECT_EQ(elements[2]->GetValue(), 7);
  EXPECT_EQ(elements[2]->ValueTimestamp(), block->ValueTimestamp());

  // A failed read counts and keeps the values; nobody is told of a change.
  driver.SetReadResult(ioTimeOut);
  block->Read();
  EXPECT_EQ(block->CommReadErrors(), 1u);
  EXPECT_EQ(blockCount.changes, 2);
  EXPECT_EQ(elements[2]->GetValue(), 7);
}

TEST_F(Block, ElementWritesAndFaults) {
  Build(pttWord, 3, 93);
  block->SetSyncWrites(true);
  // With synchronous writes the driver has the request when SetValue returns. Just the one
  // register at offset 1 is sent, not the whole block.
  elements[1]->SetValue(500);
  ASSERT_EQ(driver.Writes().size(), 1u);
  const auto w = driver.Writes()[0];
  EXPECT_EQ(w.rec.ItemOffset, 1);
  EXPECT_EQ(w.rec.ItemCount, 1);
  EXPECT_EQ(w.values, TArrayOfDouble{500});
  EXPECT_EQ(elements[1]->GetValue(), 500);
  EXPECT_EQ(block->CommWritesOk(), 1u);
  EXPECT_FALSE(block->Modified());

  // A failed write reaches every element's write-fault handlers.
  driver.SetWriteResult(ioCommError);
  elements[1]->SetValue(600);
  EXPECT_EQ(block->CommWriteErrors(), 1u);
  EXPECT_EQ(blockCount.faults, 1);
  // The single change dates from the successful write of 500: as the block's first delivery it
  // also notified elements 0 and 2, whose value stayed 0.
  for (const Counter& c : counts) {
    EXPECT_EQ(c.faults, 1);
    EXPECT_EQ(c.changes, 1);  // a fault is not a change
  }
  EXPECT_EQ(elements[1]->GetValue(), 500);
  // The refused 600 never became the value, so the block still counts as modified.
  EXPECT_TRUE(block->Modified());

  EXPECT_EQ(ThrownMessage([&] { block->SetValueAt(3, 1); }), "Out of bounds!");
  EXPECT_EQ(ThrownMessage([&] { block->ValueAt(3); }), "Out of bounds!");
  // The two writes are the accepted 500 and the refused 600. Index 3 equals the size, so it is the
  // first one outside and is stopped before the driver is called.
  EXPECT_EQ(driver.Writes().size(), 2u);
}

TEST_F(Block, FaultBeforeTheFirstValueIsNotAChange) {
  Build(pttWord, 2, 93);
  block->SetSyncWrites(true);
  driver.SetWriteResult(ioIllegalRegAddress);
  elements[0]->SetValue(1);
  for (const Counter& c : counts) {
    EXPECT_EQ(c.faults, 1);
    EXPECT_EQ(c.changes, 0);
  }
  // The fault counted as the elements' first delivery: from now on only changes notify.
  driver.SetRegister(93, 5);
  block->Read();
  // Element 0 goes from 0 to 5 and notifies. Element 1 reads 0, which it already held, and stays
  // quiet because the fault has used up its first delivery.
  EXPECT_EQ(counts[0].changes, 1);
  EXPECT_EQ(counts[1].changes, 0);
}

TEST_F(Block, QueuedElementWrites) {
  Build(pttWord, 3, 93);
  elements[0]->SetValue(1);
  elements[2]->SetValue(3);
  EXPECT_EQ(elements[0]->GetValue(), 0);  // unchanged until the results arrive
  // Results of queued writes reach the tag through this thread's messages, so the wait has to
  // process them; 5000 ms is the limit, not an expected duration.
  ASSERT_TRUE(ProcessMessagesUntil([&] { return block->CommWritesOk() == 2; }, 5000));
  EXPECT_EQ(elements[0]->GetValue(), 1);
  EXPECT_EQ(elements[2]->GetValue(), 3);
  EXPECT_EQ(driver.Register(93), 1);
  EXPECT_EQ(driver.Register(95), 3);
  EXPECT_EQ(block->LastASyncWriteStatus(), ioOk);
}

TEST_F(Block, ByteElementKeepsItsNeighbour) {
  Build(pttByte, 4, 0);
  EXPECT_EQ(block->TagSizeOnProtocol(), 2);
  driver.SetRegister(0, 0x1234);
  driver.SetRegister(1, 0x5678);
  block->Read();
  // The less significant byte of a register comes first: 0x1234 gives 0x34 and then 0x12.
  EXPECT_EQ(block->BlockValues(), (TArrayOfDouble{0x34, 0x12, 0x78, 0x56}));
  block->SetSyncWrites(true);
  elements[1]->SetValue(0xAB);
  ASSERT_EQ(driver.Writes().size(), 1u);
  EXPECT_EQ(driver.Writes()[0].rec.ItemOffset, 0);
  EXPECT_EQ(driver.Writes()[0].rec.ItemCount, 1);
  // Element 1 is the upper byte of register 0. A register is the smallest unit written, so the new
  // 0xAB goes out together with the neighbour's 0x34 from the last read.
  EXPECT_EQ(driver.Writes()[0].values, TArrayOfDouble{0xAB34});
  EXPECT_EQ(block->BlockValues(), (TArrayOfDouble{0x34, 0xAB, 0x78, 0x56}));
  EXPECT_EQ(counts[0].changes, 1);
  EXPECT_EQ(counts[1].changes, 2);
}

TEST_F(Block, AutoWriteOffChangesLocally) {
  Build(pttWord, 3, 93);
  block->SetAutoWrite(false);
  block->SetValueAt(1, 9);
  EXPECT_EQ(elements[1]->GetValue(), 9);
  EXPECT_EQ(counts[1].changes, 1);
  EXPECT_EQ(block->CommWritesOk(), 0u);
  EXPECT_EQ(block->LastASyncWriteStatus(), ioOk);
  // Without this wait the check for no writes could pass merely because the scan thread had not
  // yet got round to one.
  ASSERT_TRUE(driver.WaitUntilQueuedWritesHadTheirTurn());
  EXPECT_TRUE(driver.Writes().empty());
}

TEST_F(Block, SizeAndIndex) {
  Build(pttWord, 4, 0);
  for (uint32_t i = 0; i < 4; ++i) driver.SetRegister(static_cast<int>(i), 10 + i);
  block->Read();
  const int unregs = driver.Unregistrations();
  // Neither a size of 0 nor the size already in force may disturb the registration with the
  // driver.
  block->SetSize(0);
  block->SetSize(4);
  EXPECT_EQ(block->Size(), 4u);
  EXPECT_EQ(driver.Unregistrations(), unregs);
  block->SetSize(2);
  // Shrinking keeps the leading values without a new read. The block is registered anew, which
  // shows as one unregistration while the driver still owns it.
  EXPECT_EQ(block->BlockValues(), (TArrayOfDouble{10, 11}));
  EXPECT_EQ(block->TagSizeOnProtocol(), 2);
  EXPECT_EQ(driver.Unregistrations(), unregs + 1);
  EXPECT_TRUE(driver.OwnsTag(block.get()));
  // An element left beyond the end fails when it reads, and stays quiet on notifications.
  EXPECT_EQ(ThrownMessage([&] { elements[3]->GetValue(); }), "Out of bounds!");
  driver.SetRegister(0, 20);
  EXPECT_NO_THROW(block->Read());
  // Element 0 went from 10 to 20. Element 3 now lies outside the block and keeps the one
  // notification of the first read.
  EXPECT_EQ(counts[0].changes, 2);
  EXPECT_EQ(counts[3].changes, 1);
  // Index 2 is what the element already has, but it is checked against the new size of 2 all the
  // same.
  EXPECT_EQ(ThrownMessage([&] { elements[2]->SetIndex(2); }), "Out of bounds!");
  elements[2]->SetIndex(1);
  EXPECT_EQ(elements[2]->GetValue(), 11);

  // An element with Index 5 assigned to a block of Size 3 moves to 2.
  TPLCBlock small;
  small.SetSize(3);
  TPLCBlockElement e;
  e.SetIndex(5);  // no block: stored
  e.SetPLCBlock(&small);
  EXPECT_EQ(e.Index(), 2u);
  // Moving to another block drops the handlers of the first.
  e.SetPLCBlock(block.get());
  EXPECT_EQ(small.ChangeHandlerCount(), 0);
  // This block has two elements, so the index 2 brought from the other block is cut again, to 1.
  EXPECT_EQ(e.Index(), 1u);
}

TEST(BlockElement, WithoutABlockAndWhenTheBlockGoes) {
  ProcessMessages();
  TPLCBlockElement e;
  Counter c;
  c.On(e);
  e.SetValue(3);
  EXPECT_EQ(e.GetValue(), 3);
  EXPECT_EQ(c.changes, 1);
  e.SetValue(3);
  EXPECT_EQ(c.changes, 1);

  // On the heap, so that the block can be deleted while the element still refers to it. The
  // removal handler is how the element learns of that and lets go.
  auto* block = new TPLCBlock;
  block->SetSize(2);
  e.SetPLCBlock(block);
  EXPECT_EQ(block->RemovalHandlerCount(), 1);
  delete block;
  EXPECT_EQ(e.PLCBlock(), nullptr);
  EXPECT_EQ(e.GetValue(), 3);  // its own value again: the block never reported one
}

TEST(BlockLoading, ReferencesTakeEffectAtTheEnd) {
  ProcessMessages();
  TComponent form;
  TPLCBlock* block;
  TPLCBlockElement* element;
  {
    TLoadingScope scope(&form);
    element = new TPLCBlockElement(&form);  // created before its block, as a description may do
    element->SetPLCBlock(nullptr);
    block = new TPLCBlock(&form);
    block->SetTagType(pttWord);
    block->SetSize(3);
    // While the scope is open the reference is merely remembered, so index 2 can be set before the
    // element has a block to check it against.
    element->SetPLCBlock(block);
    element->SetIndex(2);
    EXPECT_EQ(element->PLCBlock(), nullptr);
    // The size, unlike the reference, takes effect during loading.
    EXPECT_EQ(block->BlockValues().size(), 3u);
  }
  EXPECT_EQ(element->PLCBlock(), block);
  EXPECT_EQ(element->Index(), 2u);
  // Driverless: one-bit items, 16 per word.
  EXPECT_EQ(block->TagSizeOnProtocol(), 48);
  // Sets the highest and the lowest of the 16 bits, so a lost end bit or a signed reading would
  // show.
  element->SetValue(0x8001);
  EXPECT_EQ(block->ValueAt(2), 0x8001);
  EXPECT_EQ(block->LastASyncWriteStatus(), ioNullDriver);
}

TEST(BlockAsync, DeferredValuesAreThoseOfTheNotification) {
  ProcessMessages();
  TPLCBlock block;
  block.SetSize(2);
  std::vector<TArrayOfDouble> delivered;
  block.OnAsyncValueChange = [&](TComponent*, const TArrayOfDouble& v) { delivered.push_back(v); };
  block.SetValueAt(0, 5);
  block.SetValueAt(1, 6);
  // Both events are still waiting here. They must arrive separately with the values of their own
  // moment: the first shows {5, 0} although the block already holds {5, 6}.
  ProcessMessages();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], (TArrayOfDouble{5, 0}));
  EXPECT_EQ(delivered[1], (TArrayOfDouble{5, 6}));
}

TEST(BlockMapper, NoElementMapperTool) {
  TPLCBlock block;
  EXPECT_EQ(ThrownMessage([&] { block.OpenElementMapper(nullptr, nullptr); }),
            "None element mapper tool has been assigned!");
}

}  // namespace
