#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TestDriver.h"
#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "tags/PLCString.h"
#include "tests/support/Wait.h"

using tagtest::TestDriver;

namespace {

using testsupport::ThrownMessage;

TArrayOfDouble Items(std::initializer_list<double> first, size_t total) {
  TArrayOfDouble v(first);
  v.resize(total, 0.0);
  return v;
}

class StringTag : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessMessages();
    tag = std::make_unique<TPLCString>();
    tag->SetPLCStation(16);
    tag->SetMemReadFunction(3);
    tag->SetMemWriteFunction(16);
    tag->SetMemAddress(200);
    tag->SetSyncWrites(true);
    tag->SetProtocolDriver(&driver);
  }
  void TearDown() override {
    tag.reset();
    ProcessMessages();
  }
  TArrayOfDouble Written() { return driver.Writes().back().values; }

  TestDriver driver;
  std::unique_ptr<TPLCString> tag;
};

TEST_F(StringTag, EncodingExamples) {
  // C layout, 8-bit characters in 16-bit registers: A in the low byte.
  EXPECT_EQ(tag->Size(), 6u);
  tag->SetValue("AB");
  EXPECT_EQ(Written(), Items({0x4241}, 6));
  EXPECT_EQ(tag->GetValue(), "AB");
  EXPECT_EQ(driver.Writes().back().rec.ItemCount, 6);

  tag->SetStringType(stSIEMENS);
  EXPECT_EQ(tag->Size(), 6u);
  tag->SetValue("AB");
  EXPECT_EQ(Written(), Items({0x020A, 0x4241}, 6));
  EXPECT_EQ(tag->GetValue(), "AB");
}

TEST_F(StringTag, DecodingExamples) {
  tag->SetStringType(stSIEMENS);
  const TArrayOfDouble siemens{0x020A, 0x4241, 0x4443};
  for (size_t i = 0; i < siemens.size(); ++i) driver.SetRegister(200 + static_cast<int>(i), siemens[i]);
  std::string async;
  tag->OnAsyncStringChange = [&](TComponent*, const std::string& v) { async = v; };
  tag->Read();
  EXPECT_EQ(tag->GetValue(), "AB");  // the current length 2 limits it
  EXPECT_EQ(tag->CommReadsOK(), 1u);
  ProcessMessages();
  EXPECT_EQ(async, "AB");

  // Maximum 'A' (65) and current 'B' (66) leave 65 characters room; the items end it.
  EXPECT_EQ(tag->DecodeValues({0x4241, 0x4443}, 16), "CD");
  tag->SetStringType(stC);  // re-derived from the stored items, the length bytes now characters
  EXPECT_EQ(tag->GetValue(),
            "\n\x02"
            "ABCD");
  EXPECT_EQ(tag->DecodeValues({0x4241, 0x0043}, 16), "ABC");
  EXPECT_EQ(tag->DecodeValues({}, 16), "");
  EXPECT_EQ(tag->DecodeValues({0x4241, 0x4443}, 16), "ABCD");  // no terminator: the items end it
}

TEST_F(StringTag, TextsThatDoNotFit) {
  // 6 registers hold 12 characters: 12 are written without a terminator, 13 are refused.
  tag->SetValue("ABCDEFGHIJKL");
  EXPECT_EQ(Written(), (TArrayOfDouble{0x4241, 0x4443, 0x4645, 0x4847, 0x4A49, 0x4C4B}));
  const size_t writes = driver.Writes().size();
  EXPECT_THROW(tag->SetValue("ABCDEFGHIJKLM"), ERangeError);
  EXPECT_EQ(driver.Writes().size(), writes);
  EXPECT_EQ(tag->GetValue(), "ABCDEFGHIJKL");
  // Swap options do not apply to strings and leave the text alone.
  tag->SetSwapBytes(true);
  tag->SetTagType(pttLongInt);
  EXPECT_EQ(tag->TagType(), pttDefault);
  EXPECT_EQ(tag->GetValue(), "ABCDEFGHIJKL");
  tag->SetValue("X");
  EXPECT_EQ(driver.Writes().back().rec.ItemCount, 6);

  // The Siemens layout cuts the text at StringSize.
  tag->SetStringType(stSIEMENS);
  tag->SetValue("ABCDEFGHIJKLMNOP");
  EXPECT_EQ(tag->GetValue(), "ABCDEFGHIJ");
}

TEST_F(StringTag, SevenBitCharacters) {
  tag->SetStringSize(200);
  tag->SetByteSize(7);
  EXPECT_EQ(tag->StringSize(), 127u);
  tag->SetStringSize(10);
  EXPECT_EQ(tag->Size(), 5u);  // 11 characters of 7 bits in 16-bit items
  tag->SetValue("AB");
  // A in bits 0..6, B in bits 7..13.
  EXPECT_EQ(Written(), Items({0x41 | (0x42 << 7)}, 5));
  EXPECT_EQ(tag->GetValue(), "AB");
  EXPECT_EQ(ThrownMessage([&] { tag->SetStringSize(128); }), "String size out of bounds!");
  EXPECT_EQ(ThrownMessage([&] { tag->SetByteSize(6); }), "The byte size can be 7 or 8 only!");
  tag->SetByteSize(8);
  EXPECT_EQ(ThrownMessage([&] { tag->SetStringSize(256); }), "String size out of bounds!");
  tag->SetStringSize(255);
  EXPECT_EQ(tag->StringSize(), 255u);
}

// A string tells the freshness of its text like every device-bound tag.
TEST_F(StringTag, FreshnessFollowsItsReads) {
  EXPECT_FALSE(tag->HasValue());
  EXPECT_TRUE(tag->IsStale());
  tag->Read();
  EXPECT_TRUE(tag->HasValue());
  EXPECT_FALSE(tag->IsStale());
  EXPECT_EQ(tag->LastReadResult(), ioOk);
  driver.SetReadResult(ioEmptyPacket);
  tag->Read();
  EXPECT_TRUE(tag->HasValue());
  EXPECT_TRUE(tag->IsStale());
  EXPECT_EQ(tag->LastReadResult(), ioEmptyPacket);
  driver.SetReadResult(ioOk);
  tag->Read();
  EXPECT_FALSE(tag->IsStale());
}

TEST(StringTagAlone, DefaultsAndLocalValue) {
  ProcessMessages();
  TPLCString tag;
  EXPECT_EQ(tag.Size(), 11u);
  EXPECT_EQ(tag.BlockValues().size(), 11u);
  tag.SetSize(3);  // computed: writing does nothing
  EXPECT_EQ(tag.Size(), 11u);
  int changes = 0;
  tag.OnValueChange = [&](TComponent*) { ++changes; };
  tag.SetValue("Hi");
  EXPECT_EQ(tag.GetValue(), "Hi");
  EXPECT_EQ(tag.LastASyncWriteStatus(), ioNullDriver);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(tag.GetValueAsText("<", ">", "#0.0"), "<Hi>");

  // Characters of the device code page (ISO 8859-1) travel; others become '?'.
  tag.SetValue("\xC3\xA9\xE2\x82\xAC");  // é, €
  EXPECT_EQ(tag.GetValue(), "\xC3\xA9?");

  tag.SetGenericValue(TVariant(2.5));
  EXPECT_EQ(tag.GetValue(), VarToStr(TVariant(2.5)));
  tag.SetGenericValue(TVariant(true));
  EXPECT_EQ(tag.GetValue(), "True");
  EXPECT_TRUE(tag.IsValidValue(TVariant(std::string("x"))));
  EXPECT_TRUE(tag.IsValidValue(TVariant(TVarDate{1})));
  EXPECT_FALSE(tag.IsValidValue(TVariant()));
  EXPECT_EQ(std::get<std::string>(tag.GetGenericValue()), "True");
}

}  // namespace
