/*
 * Checks the arithmetic between tag values and the items a device transfers, which are 16-bit
 * registers or single bits. Conv builds the description of a conversion, and tables of rows feed
 * it to ProtocolToTagValues for reading and TagToProtocolValues for writing. Further tests cover
 * range refusals, write-then-read round trips, the item span an element occupies and truncation to
 * 64 bits. The last test repeats conversions of NaN and infinity with the processor's
 * floating-point traps on. The functions work on their arguments alone, so no driver or message
 * loop is needed.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "tags/Conversions.h"
#include "tests/support/SystemHooks.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bit flags, so that a row can combine swaps with | and the round-trip test can run through all
// combinations by counting from 0 to 7.
enum Swap : unsigned { None = 0, Bytes = 1, Words = 2, DWords = 4 };

// The default protocol type stands for one-bit items; other types take their own width, so pttWord
// gives 16. A masked flag such as swaps & Words is 2 or 0 and becomes a bool on assignment.
TTagConversion Conv(TTagType tt, TTagType pt, unsigned swaps = None) {
  TTagConversion c;
  c.TagType = tt;
  c.ProtocolTagType = pt;
  c.ProtocolItemBits = pt == pttDefault ? 1 : TagTypeBits(pt);
  c.SwapBytes = swaps & Bytes;
  c.SwapWords = swaps & Words;
  c.SwapDWords = swaps & DWords;
  return c;
}

// Equal as values, NaN equal to NaN.
bool SameValues(const TArrayOfDouble& a, const TArrayOfDouble& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i]) && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
  return true;
}

// For failure messages. std::to_string prints six decimals, so a tiny value such as 2^-149 appears
// as 0.000000 even when it is the one that differs.
std::string Show(const TArrayOfDouble& v) {
  std::string s = "[";
  for (double d : v) s += std::to_string(d) + " ";
  return s + "]";
}

// Positions count from 0 and must be below count, since the index is not checked.
TArrayOfDouble Bits(std::initializer_list<int> setBits, int count) {
  TArrayOfDouble v(static_cast<size_t>(count), 0.0);
  for (int b : setBits) v[static_cast<size_t>(b)] = 1;
  return v;
}

// The offset counts tag elements, not items. It matters when elements share an item: at offset 1
// the first byte comes from the high half of the register.
struct ReadRow {
  const char* name;
  TTagType tt, pt;
  unsigned swaps;
  int offset;
  TArrayOfDouble items;
  TArrayOfDouble expected;
};

TEST(TagConversions, ProtocolToTagValues) {
  // The register pattern 0x8000000000000001 is this integer, but a double cannot hold it exactly:
  // both sides round to -2^63.
  const double int64MinPlus1 = static_cast<double>(std::numeric_limits<int64_t>::min() + 1);
  // Without swaps the first item is the least significant. Items 0x0001, 0x8000 make 0x80000001,
  // which is -2147483647 as a long; swapping words gives 0x00018000 = 98304. Swapping bytes works
  // inside each register, so 0x5678, 0x1234 turns from 0x12345678 into 0x34127856. A float with
  // its halves the wrong way round has the bits 0x00003F80, a denormal of 16256 * 2^-149.
  const std::vector<ReadRow> rows = {
      // 16-bit registers
      {"long from 0x0001 0x8000", pttLongInt, pttWord, None, 0, {0x0001, 0x8000}, {-2147483647.0}},
      {"long from 0x0001 0x8000 swapped words", pttLongInt, pttWord, Words, 0, {0x0001, 0x8000}, {98304}},
      {"long: swap dwords has no effect on 32 bits",
       pttLongInt,
       pttWord,
       DWords,
       0,
       {0x0001, 0x8000},
       {-2147483647.0}},
      {"float 1.0", pttFloat, pttWord, None, 0, {0x0000, 0x3F80}, {1.0}},
      {"float high word first without swap",
       pttFloat,
       pttWord,
       None,
       0,
       {0x3F80, 0x0000},
       {std::ldexp(16256.0, -149)}},
      {"float high word first with swap", pttFloat, pttWord, Words, 0, {0x3F80, 0x0000}, {1.0}},
      {"float +inf", pttFloat, pttWord, None, 0, {0x0000, 0x7F80}, {kInf}},
      {"float NaN", pttFloat, pttWord, None, 0, {0x0000, 0x7FC0}, {kNaN}},
      {"bytes of two registers", pttByte, pttWord, None, 0, {0x1234, 0x5678}, {0x34, 0x12, 0x78, 0x56}},
      {"bytes ignore swaps",
       pttByte,
       pttWord,
       Bytes | Words | DWords,
       0,
       {0x1234, 0x5678},
       {0x34, 0x12, 0x78, 0x56}},
      {"byte at element 1 starts in the high byte", pttByte, pttWord, None, 1, {0xAB34}, {0xAB}},
      {"shortints", pttShortInt, pttWord, None, 0, {0x80FF}, {-1, -128}},
      {"smallint", pttSmallInt, pttWord, None, 0, {0xFFFE}, {-2}},
      {"smallint swapped bytes", pttSmallInt, pttWord, Bytes, 0, {0xFEFF}, {-2}},
      {"same type passes through, swaps too", pttWord, pttWord, Bytes, 0, {0x1234}, {0x1234}},
      {"dword", pttDWord, pttWord, None, 0, {0x5678, 0x1234}, {0x12345678}},
      {"dword swapped words", pttDWord, pttWord, Words, 0, {0x5678, 0x1234}, {0x56781234}},
      {"dword swapped bytes", pttDWord, pttWord, Bytes, 0, {0x5678, 0x1234}, {0x34127856}},
      {"dword swapped words and bytes", pttDWord, pttWord, Words | Bytes, 0, {0x5678, 0x1234}, {0x78563412}},
      {"int64", pttInt64, pttWord, None, 0, {0x0001, 0, 0, 0x8000}, {int64MinPlus1}},
      {"qword all ones",
       pttQWord,
       pttWord,
       None,
       0,
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
       {18446744073709551616.0}},
      {"double 1.5", pttDouble, pttWord, None, 0, {0, 0, 0, 0x3FF8}, {1.5}},
      {"double 1.5 swapped dwords", pttDouble, pttWord, DWords, 0, {0, 0x3FF8, 0, 0}, {1.5}},
      {"double 1.5 swapped words", pttDouble, pttWord, Words, 0, {0, 0, 0x3FF8, 0}, {1.5}},
      {"double 1.5 swapped bytes", pttDouble, pttWord, Bytes, 0, {0, 0, 0, 0xF83F}, {1.5}},
      {"double -inf", pttDouble, pttWord, None, 0, {0, 0, 0, 0xFFF0}, {-kInf}},
      {"double NaN", pttDouble, pttWord, None, 0, {0, 0, 0, 0x7FF8}, {kNaN}},
      {"item values are truncated to 16 bits", pttSmallInt, pttWord, None, 0, {65536.0 + 0xFFFF}, {-1}},
      {"partial answer: trailing half element dropped", pttLongInt, pttWord, None, 0, {1, 0, 7}, {1}},
      {"no items", pttLongInt, pttWord, None, 0, {}, {}},
      {"pass-through of the default type", pttDefault, pttWord, None, 0, {70000, -3}, {70000, -3}},
      // one-bit items
      {"word over sixteen bits", pttWord, pttDefault, None, 0, Bits({0, 15}, 16), {0x8001}},
      {"word over bits, swapped bytes", pttWord, pttDefault, Bytes, 0, Bits({0, 15}, 16), {0x0180}},
      {"bytes over sixteen bits", pttByte, pttDefault, None, 0, Bits({1, 9}, 16), {2, 2}},
      {"smallint over bits",
       pttSmallInt,
       pttDefault,
       None,
       0,
       Bits({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 16),
       {-1}},
      {"long over bits", pttLongInt, pttDefault, None, 0, Bits({31}, 32), {-2147483648.0}},
      {"NaN bit counts as set", pttByte, pttDefault, None, 0, {kNaN, 0, 0, 0, 0, 0, 0, 0}, {1}},
      {"partial byte of bits gives nothing", pttWord, pttDefault, None, 0, Bits({0}, 12), {}},
      {"bit items pass through as default", pttDefault, pttDefault, None, 0, {1, 0, 1}, {1, 0, 1}},
  };
  // Incomplete elements are dropped, not padded: a long takes two registers, so {1, 0, 7} gives
  // one value, and 12 bits give no word at all.
  for (const ReadRow& r : rows) {
    const TArrayOfDouble got = ProtocolToTagValues(Conv(r.tt, r.pt, r.swaps), r.offset, r.items);
    EXPECT_TRUE(SameValues(got, r.expected))
        << r.name << ": got " << Show(got) << " expected " << Show(r.expected);
  }
}

// The items in current are counted from item 0 of the tag, while expected starts at the first item
// covered. For byte element 3 the function therefore takes 0x5678 from current[1] and returns the
// single item 0x9A78. An empty current will do when the values fill whole items.
struct WriteRow {
  const char* name;
  TTagType tt, pt;
  unsigned swaps;
  uint32_t offset;
  TArrayOfDouble values;
  TArrayOfDouble current;
  TArrayOfDouble expected;
};

TEST(TagConversions, TagToProtocolValues) {
  // Bytes of a shared register that are not written come from current: writing {1, 2} from element
  // 1 puts 1 in the high half of 0x1234 and 2 in the low half of 0x5678, giving 0x0134 and 0x5602.
  // The largest 64-bit integers have no exact double, so 2^63 and 2^64, to which they round when
  // read, are accepted and written as the maximum.
  const std::vector<WriteRow> rows = {
      {"0xAB into element 1 keeps the low byte", pttByte, pttWord, None, 1, {0xAB}, {0x1234}, {0xAB34}},
      {"byte element 3 of two registers", pttByte, pttWord, None, 3, {0x9A}, {0x1234, 0x5678}, {0x9A78}},
      {"shortint -1 into element 1", pttShortInt, pttWord, None, 1, {-1}, {0x0034}, {0xFF34}},
      {"-2 as two registers", pttLongInt, pttWord, None, 0, {-2}, {}, {0xFFFE, 0xFFFF}},
      {"98304 with swapped words", pttLongInt, pttWord, Words, 0, {98304}, {}, {0x0001, 0x8000}},
      {"long truncates toward zero", pttLongInt, pttWord, None, 0, {-2.9}, {}, {0xFFFE, 0xFFFF}},
      {"dword at element 1", pttDWord, pttWord, None, 1, {0x12345678}, {1, 2, 3, 4}, {0x5678, 0x1234}},
      {"float 1.0", pttFloat, pttWord, None, 0, {1.0}, {}, {0x0000, 0x3F80}},
      {"float 1.0 swapped words", pttFloat, pttWord, Words, 0, {1.0}, {}, {0x3F80, 0x0000}},
      {"float beyond single range is infinite", pttFloat, pttWord, None, 0, {1e39}, {}, {0x0000, 0x7F80}},
      {"float NaN", pttFloat, pttWord, None, 0, {kNaN}, {}, {0x0000, 0x7FC0}},
      {"double 1.5 swapped bytes", pttDouble, pttWord, Bytes, 0, {1.5}, {}, {0, 0, 0, 0xF83F}},
      {"double 1.5 swapped dwords", pttDouble, pttWord, DWords, 0, {1.5}, {}, {0, 0x3FF8, 0, 0}},
      {"int64 -1", pttInt64, pttWord, None, 0, {-1}, {}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
      {"int64 2^63 stands for the top",
       pttInt64,
       pttWord,
       None,
       0,
       {9223372036854775808.0},
       {},
       {0xFFFF, 0xFFFF, 0xFFFF, 0x7FFF}},
      {"qword 2^64 stands for the top",
       pttQWord,
       pttWord,
       None,
       0,
       {18446744073709551616.0},
       {},
       {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
      {"qword above 2^63", pttQWord, pttWord, None, 0, {9223372036854775808.0 * 1.5}, {}, {0, 0, 0, 0xC000}},
      {"same type passes through", pttWord, pttWord, None, 0, {65535.9}, {}, {65535.9}},
      {"default type passes through", pttDefault, pttWord, None, 0, {1, 2}, {}, {1, 2}},
      {"byte 255 keeps the other byte", pttByte, pttWord, None, 0, {255}, {0x1234}, {0x12FF}},
      {"word 0x8001 as sixteen bits", pttWord, pttDefault, None, 0, {0x8001}, {}, Bits({0, 15}, 16)},
      {"byte element 1 over bits covers items 8 to 15",
       pttByte,
       pttDefault,
       None,
       1,
       {0xFF},
       Bits({0}, 16),
       Bits({0, 1, 2, 3, 4, 5, 6, 7}, 8)},
      {"two bytes from element 1 over one register",
       pttByte,
       pttWord,
       None,
       1,
       {1, 2},
       {0x1234, 0x5678},
       {0x0134, 0x5602}},
      {"nothing to write", pttWord, pttDefault, None, 0, {}, {}, {}},
  };
  for (const WriteRow& r : rows) {
    const TArrayOfDouble got = TagToProtocolValues(Conv(r.tt, r.pt, r.swaps), r.offset, r.values, r.current);
    EXPECT_TRUE(SameValues(got, r.expected))
        << r.name << ": got " << Show(got) << " expected " << Show(r.expected);
  }
}

TEST(TagConversions, ValuesTheElementCannotHoldAreRefused) {
  struct Row {
    TTagType tt;
    double value;
  };
  // Every integer type, also the item's own type (which the driver would cut to its low bits)
  // and a tag of the default type over registers.
  const Row rows[] = {
      {pttLongInt, 2147483648.0},
      {pttLongInt, -2147483649.0},
      {pttLongInt, kNaN},
      {pttLongInt, kInf},
      {pttInt64, 1e19},
      {pttInt64, -1e19},
      {pttInt64, kNaN},
      {pttQWord, 2e19},
      {pttQWord, -1e19},
      {pttQWord, -kInf},
      {pttQWord, -1},
      {pttWord, 70000},
      {pttWord, -1},
      {pttWord, 65536},
      {pttWord, kNaN},
      {pttSmallInt, 32768},
      {pttSmallInt, -32769},
      {pttSmallInt, kNaN},
      {pttByte, 300},
      {pttByte, -1},
      {pttShortInt, 128},
      {pttShortInt, -129},
      {pttDWord, 4294967296.0 + 5},
      {pttDWord, -1},
      {pttDefault, 70000},
      {pttDefault, -1},
  };
  // The bad value follows a valid 1, so checking the first value alone would not pass. For
  // pttDefault the range is that of the 16-bit item, which is why 70000 and -1 are refused there.
  for (const Row& r : rows) {
    EXPECT_THROW(TagToProtocolValues(Conv(r.tt, pttWord), 0, {1, r.value}, {}), ERangeError)
        << TagTypeName(r.tt) << " " << r.value;
  }
  // A fraction is cut toward zero first: these fit.
  EXPECT_EQ(TagToProtocolValues(Conv(pttWord, pttWord), 0, {-0.9, 65535.9}, {}),
            (TArrayOfDouble{-0.9, 65535.9}));
  // The value is cut to -32768, the lowest smallint, whose bits are 0x8000.
  EXPECT_EQ(TagToProtocolValues(Conv(pttSmallInt, pttWord), 0, {-32768.5}, {}), (TArrayOfDouble{0x8000}));
  // The edges of the range are written.
  EXPECT_EQ(TagToProtocolValues(Conv(pttLongInt, pttWord), 0, {2147483647.9}, {}),
            (TArrayOfDouble{0xFFFF, 0x7FFF}));
  EXPECT_EQ(TagToProtocolValues(Conv(pttLongInt, pttWord), 0, {-2147483648.0}, {}),
            (TArrayOfDouble{0, 0x8000}));
  // EXPECT_THROW compares the exception's type, so the text is caught separately.
  std::string message;
  try {
    TagToProtocolValues(Conv(pttLongInt, pttWord), 0, {2147483648.0}, {});
  } catch (const ERangeError& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Range check error");
}

// Every type and swap option reads back what it wrote, through both item kinds.
TEST(TagConversions, WriteThenReadGivesTheValueBack) {
  struct Row {
    TTagType tt;
    std::vector<double> values;
  };
  // The values sit at the edges of each type and are exact in it, so the comparison needs no
  // tolerance. For example, 4503599627370497 is 2^52 + 1, 18446744073709549568 is the largest
  // double below 2^64, and 2^-149 is the smallest positive single.
  const std::vector<Row> rows = {
      {pttShortInt, {-128, -1, 0, 127}},
      {pttByte, {0, 1, 200, 255}},
      {pttSmallInt, {-32768, -2, 0, 32767}},
      {pttWord, {0, 0x8001, 65535}},
      {pttLongInt, {-2147483648.0, -2, 0, 98304, 2147483647.0}},
      {pttDWord, {0, 0x12345678, 4294967295.0}},
      {pttFloat, {0, 1.0, -2.5, std::ldexp(1.0, 127), std::ldexp(1.0, -149), kInf, -kInf, kNaN}},
      {pttInt64, {-9223372036854775808.0, -1, 0, 4503599627370497.0}},
      {pttQWord, {0, 1, 9223372036854775808.0, 18446744073709549568.0}},
      {pttDouble, {0, -1.25, 1e300, kInf, kNaN}},
  };
  for (TTagType pt : {pttWord, pttDefault}) {
    for (unsigned swaps = 0; swaps < 8; ++swaps) {
      for (const Row& r : rows) {
        const TTagConversion c = Conv(r.tt, pt, swaps);
        // Offsets 1 and 3 put a byte in the high half of a register, offset 0 in the low half.
        for (uint32_t offset : {0u, 1u, 3u}) {
          for (double v : r.values) {
            const TItemSpan span = CoveredItems(c, offset, 1);
            // Sized from item 0 up to the end of the span: a long at offset 3 has Start 6 and
            // Count 2, so 8 items. The non-zero filler would show up in the result if bits of a
            // neighbour leaked into the element.
            TArrayOfDouble current(static_cast<size_t>(span.Start + span.Count),
                                   pt == pttDefault ? 1.0 : 0xA5A5);
            const TArrayOfDouble items = TagToProtocolValues(c, offset, {v}, current);
            ASSERT_EQ(items.size(), span.Count);
            const TArrayOfDouble back = ProtocolToTagValues(c, offset, items);
            ASSERT_FALSE(back.empty());
            // Further values may follow the first: a byte at offset 0 brings back its whole
            // register, so back[1] is the neighbour's filler 0xA5.
            EXPECT_TRUE(SameValues({back[0]}, {v}))
                << TagTypeName(r.tt) << " over " << TagTypeName(pt) << " swaps " << swaps << " offset "
                << offset << ": wrote " << v << " read " << back[0];
          }
        }
      }
    }
  }
}

// Spans are rounded outward to whole items. Byte elements 1 and 2 are bits 8 to 23, which touch
// registers 0 and 1, so Start is 0 and Count is 2.
TEST(TagConversions, CoveredItems) {
  // A long block of 3 over registers covers 6; element 1 is registers 2 and 3.
  EXPECT_EQ(CoveredItems(Conv(pttLongInt, pttWord), 0, 3).Count, 6u);
  EXPECT_EQ(CoveredItems(Conv(pttLongInt, pttWord), 1, 1).Start, 2u);
  // Bytes share registers: elements 1..2 lie in registers 0 and 1.
  EXPECT_EQ(CoveredItems(Conv(pttByte, pttWord), 1, 2).Start, 0u);
  EXPECT_EQ(CoveredItems(Conv(pttByte, pttWord), 1, 2).Count, 2u);
  EXPECT_EQ(CoveredItems(Conv(pttByte, pttWord), 2, 1).Start, 1u);
  // A word over bits covers sixteen.
  EXPECT_EQ(CoveredItems(Conv(pttWord, pttDefault), 1, 1).Start, 16u);
  EXPECT_EQ(CoveredItems(Conv(pttWord, pttDefault), 1, 1).Count, 16u);
}

// The fraction is cut toward zero, then the low 64 bits are kept in two's complement: -2.9 becomes
// -2, which is UINT64_MAX - 1. Just above 2^64 doubles lie 4096 apart, so 2^64 + 4096 is exact and
// leaves 4096. NaN and infinity give 0, where a plain cast would be undefined.
TEST(TagConversions, TruncLow64) {
  EXPECT_EQ(TruncLow64(-1.0), UINT64_MAX);
  EXPECT_EQ(TruncLow64(-2.9), UINT64_MAX - 1);
  EXPECT_EQ(TruncLow64(65536.0 * 65536.0 * 65536.0 * 65536.0 + 4096.0), 4096u);
  EXPECT_EQ(TruncLow64(-18446744073709551616.0 * 2), 0u);
  EXPECT_EQ(TruncLow64(kNaN), 0u);
  EXPECT_EQ(TruncLow64(kInf), 0u);
}

}  // namespace

namespace {

// NaN and infinities go through both conversions without a floating-point trap, even with the
// invalid, overflow and divide-by-zero traps switched on; signalling NaNs in device items too.
TEST(TagConversions, NoFloatingPointTraps) {
  // The first pattern has the quiet bit clear, so an ordinary conversion from float to double
  // would raise the invalid exception. The second is a quiet NaN with its sign set.
  const uint32_t sNaN32 = 0x7F800001u, qNaN32 = 0xFFC12345u;
  // Results are collected while the traps are on and checked after they are off. An ASSERT in
  // between could return early and leave the traps on for later tests.
  testsupport::SetFloatTraps(true);
  const TArrayOfDouble floats =
      ProtocolToTagValues(Conv(pttFloat, pttWord), 0,
                          {double(sNaN32 & 0xFFFF), double(sNaN32 >> 16), double(qNaN32 & 0xFFFF),
                           double(qNaN32 >> 16), 0, 0x7F80});
  const TArrayOfDouble doubles =
      ProtocolToTagValues(Conv(pttDouble, pttWord), 0, {1, 0, 0, 0x7FF0, 0, 0, 0, 0xFFF0});
  // Narrowing 1e300 to single precision would overflow, so the conversion has to produce infinity
  // without the hardware doing that step.
  const TArrayOfDouble floatItems =
      TagToProtocolValues(Conv(pttFloat, pttWord), 0, {-kNaN, kNaN, kInf, -kInf, 1e300}, {});
  const TArrayOfDouble doubleItems = TagToProtocolValues(Conv(pttDouble, pttWord), 0, {kNaN, kInf}, {});
  const TArrayOfDouble wordItems = TagToProtocolValues(Conv(pttWord, pttDefault), 0, {1, 65535}, {});
  // Refusing NaN must not trap either, although ordered comparisons with NaN raise the invalid
  // exception.
  int refused = 0;
  for (TTagType t : {pttLongInt, pttWord}) {
    try {
      TagToProtocolValues(Conv(t, pttWord), 0, {kNaN}, {});
    } catch (const ERangeError&) {
      ++refused;
    }
  }
  testsupport::SetFloatTraps(false);

  ASSERT_EQ(floats.size(), 3u);
  EXPECT_TRUE(std::isnan(floats[0]));
  EXPECT_TRUE(std::isnan(floats[1]));
  EXPECT_TRUE(std::signbit(floats[1]));
  EXPECT_EQ(floats[2], kInf);
  ASSERT_EQ(doubles.size(), 2u);
  EXPECT_TRUE(std::isnan(doubles[0]));
  EXPECT_EQ(doubles[1], -kInf);
  // The NaN items keep the sign, 0xFFC0 against 0x7FC0, and 1e300 ends as the same 0x7F80 as
  // infinity.
  EXPECT_EQ(floatItems, (TArrayOfDouble{0, 0xFFC0, 0, 0x7FC0, 0, 0x7F80, 0, 0xFF80, 0, 0x7F80}));
  EXPECT_EQ(doubleItems, (TArrayOfDouble{0, 0, 0, 0x7FF8, 0, 0, 0, 0x7FF0}));
  EXPECT_EQ(wordItems.size(), 32u);
  EXPECT_EQ(refused, 2);
}

}  // namespace
