#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "TestDriver.h"
#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "tags/PLCBlock.h"
#include "tags/PLCTagNumber.h"
#include "tags/ScaleProcessor.h"
#include "tags/TagBit.h"
#include "tests/support/TagCounter.h"
#include "tests/support/Wait.h"

using tagtest::TestDriver;

namespace {

using Counter = testsupport::TagCounter;
using testsupport::ThrownMessage;

class Doubling : public TScaleProcessor {
 public:
  double RawToEngineering(TComponent*, double raw) override { return raw * 2; }
  double EngineeringToRaw(TComponent*, double eng) override { return eng / 2; }
};

// The output word of the panel: a one-register block with synchronous writes and its element.
class BitTag : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessMessages();
    block.SetPLCStation(16);
    block.SetMemReadFunction(3);
    block.SetMemWriteFunction(6);
    block.SetTagType(pttWord);
    block.SetSyncWrites(true);
    block.SetProtocolDriver(&driver);
    word.SetPLCBlock(&block);
  }
  void SetWord(double v) {
    driver.SetRegister(0, v);
    block.Read();
  }
  std::unique_ptr<TTagBit> Bit(TBitRange start, TBitRange end) {
    auto bit = std::make_unique<TTagBit>();
    bit->SetStartBit(start);
    bit->SetEndBit(end);
    bit->SetPLCTag(&word);
    return bit;
  }
  double LastWritten() { return driver.Writes().back().values.at(0); }

  TestDriver driver;
  TPLCBlock block;
  TPLCBlockElement word;
};

TEST_F(BitTag, FieldExamples) {
  SetWord(0x1234);
  auto mode = Bit(12, 15);
  EXPECT_EQ(mode->GetValue(), 1);
  mode->SetValue(5);
  EXPECT_EQ(LastWritten(), 0x5234);
  EXPECT_EQ(mode->GetValue(), 5);

  SetWord(0x1234);
  auto y4 = Bit(3, 3);
  EXPECT_EQ(y4->GetValue(), 0);
  y4->SetValue(1);
  EXPECT_EQ(LastWritten(), 0x123C);

  // Bits of the value beyond the field are dropped.
  y4->SetValue(2);
  EXPECT_EQ(LastWritten(), 0x1234);

  SetWord(0xF000);
  EXPECT_EQ(mode->GetValue(), 15);
  SetWord(0x0FFF);
  EXPECT_EQ(mode->GetValue(), 0);
  EXPECT_EQ(mode->FieldMask(), 0xF000u);
  EXPECT_EQ(mode->KeepMask(), ~uint64_t{0xF000});
}

TEST_F(BitTag, EmptyField) {
  SetWord(0x1234);
  auto bit = Bit(5, 2);
  EXPECT_EQ(bit->FieldMask(), 0u);
  EXPECT_EQ(bit->KeepMask(), ~uint64_t{0});
  EXPECT_EQ(bit->GetValue(), 0);
  const size_t writes = driver.Writes().size();
  bit->SetValue(1);
  ASSERT_EQ(driver.Writes().size(), writes + 1);  // still written
  EXPECT_EQ(LastWritten(), 0x1234);
}

TEST_F(BitTag, NotifiesOnlyWhenTheFieldChanges) {
  SetWord(0x0001);
  auto bit0 = Bit(0, 0);
  auto bit1 = Bit(1, 1);
  Counter c0, c1;
  c0.On(*bit0);
  c1.On(*bit1);
  SetWord(0x0003);
  EXPECT_EQ(c0.changes, 0);
  EXPECT_EQ(c1.changes, 1);
  SetWord(0x0103);
  EXPECT_EQ(c0.changes + c1.changes, 1);
  SetWord(0x0000);
  EXPECT_EQ(c0.changes, 1);
  EXPECT_EQ(c1.changes, 2);

  // A failed write of the parent reaches the bit tags' write-fault handlers every time.
  driver.SetWriteResult(ioCommError);
  bit0->SetValue(1);
  bit0->SetValue(1);
  EXPECT_EQ(c0.faults, 2);
  EXPECT_EQ(c1.faults, 2);
  EXPECT_EQ(bit0->GetValue(), 0);
}

TEST_F(BitTag, AssigningAParentNotifiesAtOnce) {
  SetWord(0x0004);
  TTagBit bit;
  Counter c;
  c.On(bit);
  bit.SetStartBit(2);
  bit.SetEndBit(2);
  c.changes = 0;
  bit.SetPLCTag(&word);
  EXPECT_EQ(bit.GetValue(), 1);
  EXPECT_EQ(c.changes, 1);
  EXPECT_EQ(bit.LastParentValue(), 4);

  // Field changes notify; so does UseRawValue.
  bit.SetEndBit(3);
  bit.SetUseRawValue(true);
  EXPECT_EQ(c.changes, 3);

  // Bit tags chain: a bit of a bit.
  TTagBit inner;
  inner.SetStartBit(1);
  inner.SetEndBit(1);
  inner.SetPLCTag(&bit);
  EXPECT_EQ(inner.GetValue(), 0);
  inner.SetValue(1);  // writes bit 3 of the word through the outer bit tag
  EXPECT_EQ(LastWritten(), 0x000C);
  EXPECT_EQ(inner.GetValue(), 1);

  // No cycles, no parents without the numeric interface.
  EXPECT_EQ(ThrownMessage([&] { bit.SetPLCTag(&inner); }), "Invalid Tag!");
  EXPECT_EQ(ThrownMessage([&] { bit.SetPLCTag(&block); }), "Invalid Tag!");
  EXPECT_EQ(bit.PLCTag(), &word);
}

TEST(BitTagScaled, RawOrScaledParent) {
  ProcessMessages();
  Doubling scale;
  TPLCTagNumber parent;
  parent.SetScaleProcessor(&scale);
  parent.SetValueRaw(0x0F);  // engineering value 30 = 0x1E
  parent.SetEnableMaxValue(true);
  parent.SetMaxValue(0.5);

  TTagBit scaled;
  scaled.SetEndBit(3);
  scaled.SetPLCTag(&parent);
  EXPECT_EQ(scaled.GetValue(), 0xE);

  TTagBit raw;
  raw.SetEndBit(3);
  raw.SetUseRawValue(true);
  raw.SetPLCTag(&parent);
  EXPECT_EQ(raw.GetValue(), 0xF);
  // The raw write bypasses the parent's limits and scaling...
  raw.SetValue(3);
  EXPECT_EQ(parent.GetValueRaw(), 3);
  // ...the scaled one goes through them.
  EXPECT_EQ(ThrownMessage([&] { scaled.SetValue(1); }), "Out of bounds!");
  EXPECT_EQ(parent.GetValueRaw(), 3);
}

TEST(BitTagMerge, NegativeAndWideParents) {
  TTagBit bit;
  bit.SetStartBit(0);
  bit.SetEndBit(0);
  // A negative parent keeps its sign: -2 with bit 0 set is -1.
  EXPECT_EQ(bit.Merge(1, -2), -1);
  EXPECT_EQ(bit.Extract(-1), 1);
  bit.SetEndBit(63);
  EXPECT_EQ(bit.Extract(-5), -5);
  EXPECT_EQ(bit.Extract(18446744073709551616.0 - 2048), 18446744073709551616.0 - 2048);
  bit.SetStartBit(60);
  EXPECT_EQ(bit.Extract(-1), 15);
  EXPECT_EQ(ThrownMessage([&] { bit.SetStartBit(64); }), "Range check error");
  EXPECT_EQ(bit.Extract(std::nan("")), 0);
}

// An all-ones 64-bit word reads as 2^64, the nearest double: a field must read its ones, not the
// bits of a wrapped 0, and a write that a double cannot carry exactly is refused instead of
// rounding other bits of the word away.
TEST(BitTagMerge, SixtyFourBitParentsNeverWrapOrRound) {
  constexpr double kAllOnes = 18446744073709551616.0;  // what an all-ones QWord reads as
  TTagBit bit;
  bit.SetStartBit(5);
  bit.SetEndBit(5);
  EXPECT_EQ(bit.Extract(kAllOnes), 1);
  EXPECT_EQ(ThrownMessage([&] { bit.Merge(0, kAllOnes); }), "Range check error");
  EXPECT_EQ(bit.Merge(1, kAllOnes), kAllOnes) << "nothing changes: the word stays all ones";
  // Words a double holds exactly merge as before, also far above 2^53.
  EXPECT_EQ(bit.Merge(1, 36028797018963968.0), 36028797018963968.0 + 32);  // 2^55 + 2^5
  EXPECT_EQ(ThrownMessage([&] { bit.Merge(1, 9223372036854775808.0); }), "Range check error")
      << "2^63 + 2^5 has no double";
  EXPECT_EQ(bit.Merge(0, 4096), 4096);
  EXPECT_EQ(bit.Extract(-9223372036854775808.0 * 4), 0) << "beyond the signed range reads the lowest word";
  bit.SetStartBit(0);
  bit.SetEndBit(62);
  EXPECT_EQ(ThrownMessage([&] { bit.Merge(3, -9223372036854775808.0); }), "Range check error");
}

TEST(BitTagLife, ParentGoesAwayAndLoading) {
  ProcessMessages();
  auto* parent = new TPLCTagNumber;
  TTagBit bit;
  bit.SetPLCTag(parent);
  delete parent;
  EXPECT_EQ(bit.PLCTag(), nullptr);
  // Without a parent the bit tag holds its own value.
  Counter c;
  c.On(bit);
  bit.SetValue(1);
  EXPECT_EQ(bit.GetValue(), 1);
  EXPECT_EQ(c.changes, 1);

  TComponent form;
  TTagBit* loaded;
  TPLCTagNumber* number;
  {
    TLoadingScope scope(&form);
    loaded = new TTagBit(&form);
    number = new TPLCTagNumber(&form);
    loaded->SetPLCTag(number);
    loaded->SetStartBit(1);
    loaded->SetEndBit(1);
    EXPECT_EQ(loaded->PLCTag(), nullptr);
  }
  EXPECT_EQ(loaded->PLCTag(), number);
  number->SetValue(2);
  EXPECT_EQ(loaded->GetValue(), 1);
}

}  // namespace
