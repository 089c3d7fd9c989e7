#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "core/Exceptions.h"
#include "protocol/PLCMemoryManager.h"

namespace {

// A date-time far in the past, used to age a range so that carrying its age over shows.
constexpr TDateTime kOld = 100.0;

// One step of a scenario.
struct Op {
  // The kind decides which of the fields below are read, and address is not always an address:
  // Hole and BlockItems put their limit there, Age the index of a range. Store takes its length
  // from values and ignores size.
  enum Kind { Reg, Rel, Hole, BlockItems, Store, Fetch, Fault, Age } kind;
  uint32_t address = 0;
  uint32_t size = 1;
  uint32_t scan = 1000;
  std::vector<double> values = {};  // Store: the values; Fetch: the expected values
  int32_t result = 0;               // Store and Fetch: the expected result
  // May differ from size on purpose: a fetch of 2 values into an array of 4 is expected to give
  // {2, 3, -1, -1} and to answer -1, as the tail of the array is not served.
  uint32_t fetchSize = 0;           // Fetch: length of the caller's array (prefilled with -1)
  std::optional<TProtocolIOResult> fetchResult = std::nullopt;  // Fetch: expected LastResult
};

Op Reg(uint32_t a, uint32_t n = 1, uint32_t scan = 1000) { return Op{Op::Reg, a, n, scan}; }
Op Rel(uint32_t a, uint32_t n = 1) { return Op{Op::Rel, a, n}; }
// The limit travels through the unsigned address field and is cast back to int32_t in Scenario, so
// it needs no field of its own.
Op Hole(int32_t v) { return Op{Op::Hole, static_cast<uint32_t>(v)}; }
Op BlockItems(int32_t v) { return Op{Op::BlockItems, static_cast<uint32_t>(v)}; }
Op Store(uint32_t a, std::vector<double> v, int32_t result) {
  Op op{Op::Store, a};
  op.values = std::move(v);
  op.result = result;
  return op;
}
// expect is compared with the whole array, so it needs arraySize entries, with -1 at each place no
// range serves. FetchAcrossGap asks for 0 to 4 with ranges 0 to 1 and 3 to 4, and expects {1, 2,
// -1, 4, 5} and the answer -1.
Op Fetch(uint32_t a, uint32_t len, uint32_t arraySize, std::vector<double> expect, int32_t result,
         std::optional<TProtocolIOResult> lastResult = std::nullopt) {
  Op op{Op::Fetch, a, len};
  op.fetchSize = arraySize;
  op.values = std::move(expect);
  op.result = result;
  op.fetchResult = lastResult;
  return op;
}
Op Fault(uint32_t a, uint32_t n) { return Op{Op::Fault, a, n}; }
// Sets LastUpdate of the range with the given index to kOld.
Op Age(uint32_t rangeIndex) { return Op{Op::Age, rangeIndex}; }

// Expected state of one range; a case lists its ranges in address order. An expected counter of 0
// is a real check, unlike -1: a range rebuilt by a regrouping starts with both counters at 0 even
// when it keeps its values.
struct RangeExp {
  int32_t start;
  int32_t end;
  int64_t scan = -1;                // -1: not checked
  std::vector<double> values = {};  // empty: not checked
  int64_t faults = -1;
  int64_t successes = -1;
  int old = -1;  // 1: LastUpdate is kOld, 0: it is not, -1: not checked
};

struct Case {
  std::string name;
  std::vector<Op> ops;
  std::vector<RangeExp> ranges;
  // Left out, the records are not looked at. An empty vector is a check of its own and demands
  // that no record is left.
  std::optional<std::vector<TMemoryRec>> records = std::nullopt;
};

// GoogleTest finds this function through the namespace of its argument and prints the case name on
// a failure instead of the bytes of the struct. It has to stay in the same namespace as Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MemoryManagerCases : public ::testing::TestWithParam<Case> {};

// Ranges and records are looked at only after the last step. With a hole limit of 10, addresses 10
// and 21 join because 10 addresses lie between them, while 10 and 22 leave 11 and split. With a
// block limit of 9, addresses 1, 5, 9 and 12 give 1 to 9, a span of exactly 9, and 12 alone.
TEST_P(MemoryManagerCases, Scenario) {
  const Case& c = GetParam();
  TPLCMemoryManager mm;
  for (size_t i = 0; i < c.ops.size(); ++i) {
    const Op& op = c.ops[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (op.kind) {
      case Op::Reg: mm.RegisterAddresses(op.address, op.size, 1, op.scan); break;
      case Op::Rel: mm.ReleaseAddresses(op.address, op.size, 1); break;
      case Op::Hole: mm.SetMaxHole(static_cast<int32_t>(op.address)); break;
      case Op::BlockItems: mm.SetMaxBlockItems(static_cast<int32_t>(op.address)); break;
      // The cases expect 0 when all the stored addresses lie in ranges, or when there is nothing
      // to store, and -1 otherwise. On -1 the overlapping part is still stored.
      case Op::Store: EXPECT_EQ(mm.StoreValues(op.address, 0, 1, op.values, ioOk), op.result); break;
      case Op::Fetch: {
        TArrayOfDouble got(op.fetchSize, -1.0);
        TProtocolIOResult last = ioBusy;  // sentinel: must stay when no range overlaps
        // No time is written unless a range overlaps, so this start value must survive together
        // with ioBusy.
        TDateTime when = -1;
        EXPECT_EQ(mm.FetchValues(op.address, op.size, 1, got, last, when), op.result);
        EXPECT_EQ(got, op.values);
        if (op.fetchResult) {
          EXPECT_EQ(last, *op.fetchResult);
        }
        if (last == ioBusy) {
          EXPECT_EQ(when, -1);
        }
        break;
      }
      case Op::Fault: mm.MarkFault(op.address, op.size, 1, ioTimeOut); break;
      case Op::Age: mm.Block(static_cast<int32_t>(op.address)).SetLastUpdate(kOld); break;
    }
  }

  // ASSERT rather than EXPECT, because the loop below indexes the manager's ranges by the expected
  // count and would run past the end if there were fewer.
  ASSERT_EQ(mm.BlockCount(), static_cast<int32_t>(c.ranges.size()));
  int32_t totalSize = 0;
  for (size_t i = 0; i < c.ranges.size(); ++i) {
    SCOPED_TRACE("range " + std::to_string(i));
    const RangeExp& e = c.ranges[i];
    const TRegisterRange& r = mm.Blocks()[i];
    EXPECT_EQ(r.AddressStart(), e.start);
    EXPECT_EQ(r.AddressEnd(), e.end);
    // There is one value per address of the span, holes included, so a range made from 10 and 12
    // holds three values.
    EXPECT_EQ(static_cast<size_t>(r.Size()), r.Values().size());
    totalSize += r.Size();
    if (e.scan >= 0) {
      EXPECT_EQ(r.ScanTime(), static_cast<uint32_t>(e.scan));
    }
    if (!e.values.empty()) {
      EXPECT_EQ(r.Values(), e.values);
    }
    if (e.faults >= 0) {
      EXPECT_EQ(r.ReadFaults(), static_cast<uint32_t>(e.faults));
    }
    // No case in the table stores after a Fault step, so a range with an expected fault still
    // shows the ioTimeOut that step passed in.
    if (e.faults > 0) {
      EXPECT_EQ(r.LastResult(), ioTimeOut);
    }
    if (e.successes >= 0) {
      EXPECT_EQ(r.ReadSuccess(), static_cast<uint32_t>(e.successes));
    }
    if (e.old == 1) {
      EXPECT_EQ(r.LastUpdate(), kOld);
    }
    if (e.old == 0) {
      EXPECT_GT(r.LastUpdate(), kOld);
    }
  }
  // Size adds up whole spans, not registered records: 10 and 12 joined into one range count as 3.
  EXPECT_EQ(mm.Size(), totalSize);

  if (c.records) {
    const auto& got = mm.Addresses();
    ASSERT_EQ(got.size(), c.records->size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Address, (*c.records)[i].Address) << "record " << i;
      EXPECT_EQ(got[i].UseCount, (*c.records)[i].UseCount) << "record " << i;
      EXPECT_EQ(got[i].ScanTime, (*c.records)[i].ScanTime) << "record " << i;
    }
  }
}

// clang-format off
const Case kCases[] = {
  // Grouping by hole limit.
  {"Hole10_0And10Join",   {Hole(10), Reg(0), Reg(10)},  {{0, 10}}},
  {"Hole10_10And21Join",  {Hole(10), Reg(10), Reg(21)}, {{10, 21}}},
  {"Hole10_10And22Split", {Hole(10), Reg(10), Reg(22)}, {{10, 10}, {22, 22}}},
  {"Hole0_5And6Join",     {Hole(0), Reg(5), Reg(6)},    {{5, 6}}},
  {"Hole0_5And7Split",    {Hole(0), Reg(5), Reg(7)},    {{5, 5}, {7, 7}}},
  {"DefaultHoleIs5",      {Reg(0), Reg(6), Reg(13)},    {{0, 6}, {13, 13}}},
  // Grouping by block limit: it bounds the span, holes included, so a range always fits into
  // one request.
  {"Block3_FourAddressesSplit",   {BlockItems(3), Reg(1, 4)},                       {{1, 3}, {4, 4}}},
  {"Block3_HolesCountInTheSpan",  {Hole(10), BlockItems(3), Reg(1), Reg(5), Reg(9)}, {{1, 1}, {5, 5}, {9, 9}}},
  {"Block9_SpanFits",             {Hole(10), BlockItems(9), Reg(1), Reg(5), Reg(9), Reg(12)}, {{1, 9}, {12, 12}}},
  {"Block125_SparseStaysInLimit", {Hole(10), BlockItems(125), Reg(0), Reg(11), Reg(22), Reg(33), Reg(44), Reg(55),
                                   Reg(66), Reg(77), Reg(88), Reg(99), Reg(110), Reg(121), Reg(132)},
                                  {{0, 121}, {132, 132}}},
  {"OneAddress_Hole0Block1",      {Hole(0), BlockItems(1), Reg(7)},   {{7, 7}}},
  {"OneAddress_Hole100Block0",    {Hole(100), Reg(7)},                {{7, 7}}},
  {"RegistrationOrderIrrelevant", {Hole(0), Reg(9), Reg(3), Reg(4), Reg(8)}, {{3, 4}, {8, 9}}},
  // A descending run moves every later border of a block-limited area; a release in its middle
  // then regroups from the range before it.
  {"DescendingRunThenReleaseInTheMiddle",
   {Hole(1), BlockItems(4), Reg(12), Reg(10), Reg(8), Reg(6), Reg(4), Reg(2), Reg(0), Rel(6)},
   {{0, 2}, {4, 4}, {8, 10}, {12, 12}}},
  // Registrations far apart leave the ranges between them as they were (values, counters).
  {"RangesBetweenRegistrationsStay",
   {Hole(0), Reg(10), Reg(20), Reg(30), Store(20, {7}, 0), Reg(31), Reg(11), Reg(9)},
   {{9, 11, -1, {0, 0, 0}}, {20, 20, -1, {7}, 0, 1}, {30, 31, -1, {0, 0}}}},
  // Use counts and scan times. A registration that adds no record does not rebuild, so the
  // range keeps the scan time it was built with.
  {"SecondRegistrationCounts",
   {Reg(7, 1, 1000), Reg(7, 1, 200)},
   {{7, 7, 1000}}, std::vector<TMemoryRec>{{7, 2, 200}}},
  {"ReleaseOnceKeepsRecordAndScanTime",
   {Reg(7, 1, 1000), Reg(7, 1, 200), Rel(7)},
   {{7, 7}}, std::vector<TMemoryRec>{{7, 1, 200}}},
  {"ReleaseTwiceRemovesRecordAndRange",
   {Reg(7, 1, 1000), Reg(7, 1, 200), Rel(7), Rel(7)},
   {}, std::vector<TMemoryRec>{}},
  {"RangeScanTimeIsSmallestAtRebuild",
   {Reg(10, 1, 1000), Reg(11, 1, 300), Reg(12, 1, 700)},
   {{10, 12, 300}}},
  {"ReleaseOfUnknownAddressIgnored",
   {Reg(10, 2), Rel(50, 3)},
   {{10, 11}}, std::vector<TMemoryRec>{{10, 1, 1000}, {11, 1, 1000}}},
  {"PartialReleaseSplitsRange",
   {Hole(0), Reg(10, 5), Rel(12)},
   {{10, 11}, {13, 14}}},
  // Values and age carried over a rebuild.
  {"MergeKeepsValuesAndAge",
   {Reg(10, 2), Store(10, {1, 2}, 0), Age(0), Reg(13)},
   {{10, 13, -1, {1, 2, 0, 0}, 0, 0, 1}}},
  {"NewAddressesOnlyAreYoung",
   {Reg(10), Store(10, {4}, 0), Age(0), Reg(100)},
   {{10, 10, -1, {4}, -1, -1, 1}, {100, 100, -1, {0}, -1, -1, 0}}},
  {"MergedRangeTakesOldestAge",
   {Hole(0), Reg(10), Reg(12), Age(1), Hole(1)},
   {{10, 12, -1, {}, -1, -1, 1}}},
  {"RecordFillingHoleKeepsStoredValue",
   {Reg(10), Reg(12), Store(10, {1, 2, 3}, 0), Reg(11)},
   {{10, 12, -1, {1, 2, 3}, 0, 0}}},
  {"HoleValuesNotCarriedOver",
   {Reg(10), Reg(12), Store(10, {1, 2, 3}, 0), Hole(4)},
   {{10, 12, -1, {1, 0, 3}, 0, 0}}},
  // Stores.
  {"StoreCoveredAnswers0",       {Reg(100, 2), Store(100, {1, 2}, 0)},       {{100, 101, -1, {1, 2}, 0, 1}}},
  {"PartialStoreAnswersMinus1",  {Reg(100, 2), Store(100, {1, 2, 3, 4}, -1)}, {{100, 101, -1, {1, 2}, 0, 1}}},
  {"StoreStartingBeforeRange",   {Reg(100, 2), Store(99, {9, 1, 2}, -1)},    {{100, 101, -1, {1, 2}, 0, 1}}},
  {"StoreIntoHoleIsKept",        {Reg(10), Reg(12), Store(10, {1, 2, 3}, 0)}, {{10, 12, -1, {1, 2, 3}}}},
  // A store that covers a range in part reads only those addresses: the range's own read is
  // still to come.
  {"StoreOverTwoRanges",
   {Hole(0), Reg(0, 2), Reg(3, 2), Store(1, {5, 6, 7}, -1)},
   {{0, 1, -1, {0, 5}, -1, 0}, {3, 4, -1, {7, 0}, -1, 0}}},
  {"StoreOutsideEveryRange",     {Reg(10), Store(50, {1}, -1)},               {{10, 10, -1, {0}, 0, 0}}},
  {"StoreOfNothingAnswers0",     {Reg(10), Store(10, {}, 0)},                 {{10, 10, -1, {0}, 0, 0}}},
  // Fetches.
  {"FetchAcrossGap",
   {Hole(0), Reg(0, 2), Reg(3, 2), Store(0, {1, 2}, 0), Store(3, {4, 5}, 0),
    Fetch(0, 5, 5, {1, 2, -1, 4, 5}, -1, ioOk)},
   {{0, 1}, {3, 4}}},
  {"FetchLenShorterThanArray",
   {Reg(0, 4), Store(0, {1, 2, 3, 4}, 0), Fetch(1, 2, 4, {2, 3, -1, -1}, -1, ioOk)},
   {{0, 3}}},
  {"FetchCovered",
   {Reg(0, 4), Store(0, {1, 2, 3, 4}, 0), Fetch(1, 3, 3, {2, 3, 4}, 0, ioOk)},
   {{0, 3}}},
  {"FetchNoRangeLeavesResult",
   {Reg(0), Fetch(50, 1, 1, {-1}, -1, ioBusy)},
   {{0, 0}}},
  {"FetchIntoEmptyArray",
   {Reg(0), Fetch(0, 3, 0, {}, 0, ioBusy)},
   {{0, 0}}},
  // Faults.
  {"FaultOverTwoRanges",
   {Hole(0), Reg(0, 2), Reg(5, 2), Reg(10), Fault(1, 5)},
   {{0, 1, -1, {}, 1}, {5, 6, -1, {}, 1}, {10, 10, -1, {}, 0}}},
  {"FaultKeepsValues",
   {Reg(0, 2), Store(0, {3, 4}, 0), Fault(0, 2)},
   {{0, 1, -1, {3, 4}, 1, 1}}},
  // Grouping limits: an equal value does not rebuild (the counters survive), a new one does.
  {"UnchangedHoleDoesNotRebuild",  {Reg(10), Store(10, {5}, 0), Hole(5)},       {{10, 10, -1, {5}, -1, 1}}},
  {"UnchangedBlockDoesNotRebuild", {Reg(10), Store(10, {5}, 0), BlockItems(0)}, {{10, 10, -1, {5}, -1, 1}}},
  {"ChangedHoleRebuilds",          {Reg(10), Store(10, {5}, 0), Hole(6)},       {{10, 10, -1, {5}, 0, 0}}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, MemoryManagerCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

TEST(MemoryManager, SizeZeroIsRefusedAndChangesNothing) {
  TPLCMemoryManager mm;
  mm.RegisterAddresses(10, 2, 1, 100);
  // The length of a run is size times item size, so a zero in either one must be refused, by
  // registration and release alike.
  for (auto [size, item] : {std::pair{0u, 1u}, std::pair{1u, 0u}}) {
    try {
      mm.RegisterAddresses(20, size, item, 100);
      // FAIL records the failure and returns from the test instead of throwing, so the catch below
      // cannot swallow it.
      FAIL() << "no error raised";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "The size must be at least 1!");
    }
    try {
      mm.ReleaseAddresses(10, size, item);
      FAIL() << "no error raised";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "The size must be at least 1!");
    }
  }
  // These are still the records 10 and 11 of the first call. The refused releases of 10 must not
  // have lowered its count of 1, and the refused registrations must not have added 20.
  ASSERT_EQ(mm.Addresses().size(), 2u);
  EXPECT_EQ(mm.Addresses()[0].UseCount, 1);
  ASSERT_EQ(mm.BlockCount(), 1);
  EXPECT_EQ(mm.Blocks()[0].AddressEnd(), 11);
}

// Three items of 2 registers from 100 on end at 100 + 6 - 1 = 105. Faults and releases multiply in
// the same way.
TEST(MemoryManager, ItemSizeMultipliesTheRun) {
  TPLCMemoryManager mm;
  mm.SetMaxHole(0);
  mm.RegisterAddresses(100, 3, 2, 50);
  ASSERT_EQ(mm.BlockCount(), 1);
  EXPECT_EQ(mm.Blocks()[0].AddressStart(), 100);
  EXPECT_EQ(mm.Blocks()[0].AddressEnd(), 105);
  // One item of 2 covers 104 and 105. Touching just this tail of the range is enough to count one
  // fault for the whole range.
  mm.MarkFault(104, 1, 2, ioCommError);
  EXPECT_EQ(mm.Blocks()[0].ReadFaults(), 1u);
  // Two items of 2 take away 100 to 103, so the range that is left starts at 104.
  mm.ReleaseAddresses(100, 2, 2);
  ASSERT_EQ(mm.BlockCount(), 1);
  EXPECT_EQ(mm.Blocks()[0].AddressStart(), 104);
}

// Addresses are held as int32_t, so a run may end at 0x7FFFFFFF at the latest. Two addresses from
// there would end at 0x80000000 and are refused.
TEST(MemoryManager, RunBeyondSignedRangeIsRefused) {
  TPLCMemoryManager mm;
  EXPECT_THROW(mm.RegisterAddresses(0x7FFFFFFFu, 2, 1, 10), ERangeError);
  EXPECT_THROW(mm.RegisterAddresses(0xFFFFFFFFu, 1, 1, 10), ERangeError);
  // A refused run leaves nothing behind, not even its first address, which would fit by itself.
  EXPECT_TRUE(mm.Addresses().empty());
  mm.RegisterAddresses(0x7FFFFFFFu, 1, 1, 10);
  EXPECT_EQ(mm.Size(), 1);
}

// A registration or release regroups only the ranges it can change. Whatever the order of
// changes, the ranges must be those a regrouping of every record gives, and every record that
// stays keeps its cached value.
TEST(MemoryManager, LocalRegroupingEqualsAWholeRegrouping) {
  struct Limits {
    int32_t hole;
    int32_t block;
  };
  for (const Limits lim : {Limits{5, 0}, Limits{0, 3}, Limits{10, 9}, Limits{2, 125}, Limits{3, 8}}) {
    SCOPED_TRACE("hole " + std::to_string(lim.hole) + ", block " + std::to_string(lim.block));
    TPLCMemoryManager local, whole;
    for (TPLCMemoryManager* mm : {&local, &whole}) {
      mm->SetMaxHole(lim.hole);
      mm->SetMaxBlockItems(lim.block);
    }
    std::mt19937 rng(1234);
    for (int step = 0; step < 600; ++step) {
      // Every record holds its own address as its value before the change.
      for (const TMemoryRec& r : local.Addresses())
        local.StoreValues(static_cast<uint32_t>(r.Address), 1, 1, {static_cast<double>(r.Address)}, ioOk);
      const std::vector<TMemoryRec> before = local.Addresses();

      const uint32_t address = static_cast<uint32_t>(rng() % 200);
      const uint32_t size = 1 + static_cast<uint32_t>(rng() % 4);
      const bool release = !before.empty() && static_cast<uint32_t>(rng() % 3) == 0;
      for (TPLCMemoryManager* mm : {&local, &whole}) {
        if (release) mm->ReleaseAddresses(address, size, 1);
        else mm->RegisterAddresses(address, size, 1, 100);
      }
      // A change of a limit and back regroups every record.
      whole.SetMaxHole(lim.hole + 1);
      whole.SetMaxHole(lim.hole);

      SCOPED_TRACE("step " + std::to_string(step));
      ASSERT_EQ(local.BlockCount(), whole.BlockCount());
      for (int32_t i = 0; i < local.BlockCount(); ++i) {
        ASSERT_EQ(local.Blocks()[static_cast<size_t>(i)].AddressStart(),
                  whole.Blocks()[static_cast<size_t>(i)].AddressStart());
        ASSERT_EQ(local.Blocks()[static_cast<size_t>(i)].AddressEnd(),
                  whole.Blocks()[static_cast<size_t>(i)].AddressEnd());
      }
      for (const TMemoryRec& r : local.Addresses()) {
        const bool kept = std::any_of(before.begin(), before.end(),
                                      [&](const TMemoryRec& b) { return b.Address == r.Address; });
        TArrayOfDouble got(1, -1.0);
        TProtocolIOResult last = ioNone;
        TDateTime when = 0;
        ASSERT_EQ(local.FetchValues(static_cast<uint32_t>(r.Address), 1, 1, got, last, when), 0);
        EXPECT_EQ(got[0], kept ? static_cast<double>(r.Address) : 0.0) << "address " << r.Address;
        EXPECT_EQ(last, kept ? ioOk : ioNone) << "a new address is never read, address " << r.Address;
      }
    }
  }
}

// Registrations of new addresses between two looks at the ranges are applied together. In any
// order, with registrations of known addresses and releases among them, the ranges must be
// those a regrouping of every record gives, and every record that stays keeps its value.
TEST(MemoryManager, RegistrationsAppliedTogetherEqualAWholeRegrouping) {
  enum Order { Ascending, Descending, Shuffled };
  for (const Order order : {Ascending, Descending, Shuffled}) {
    for (const auto& [hole, block] : {std::pair{5, 0}, std::pair{0, 3}, std::pair{2, 125}, std::pair{3, 8}}) {
      SCOPED_TRACE("order " + std::to_string(order) + ", hole " + std::to_string(hole) + ", block " +
                   std::to_string(block));
      TPLCMemoryManager local, whole;
      for (TPLCMemoryManager* mm : {&local, &whole}) {
        mm->SetMaxHole(hole);
        mm->SetMaxBlockItems(block);
      }
      std::mt19937 rng(99);
      std::map<uint32_t, TMemoryRec> model;  // what the records must be
      for (int batch = 0; batch < 40; ++batch) {
        for (const TMemoryRec& r : local.Addresses())
          local.StoreValues(static_cast<uint32_t>(r.Address), 1, 1, {static_cast<double>(r.Address)}, ioOk);
        const std::vector<TMemoryRec> before = local.Addresses();

        // A batch: mostly single new addresses in the given order, now and then a known address
        // again or a release.
        std::vector<uint32_t> addresses(1 + static_cast<uint32_t>(rng() % 30));
        for (uint32_t& a : addresses) a = static_cast<uint32_t>(rng() % 600);
        std::sort(addresses.begin(), addresses.end());
        if (order == Descending) std::reverse(addresses.begin(), addresses.end());
        if (order == Shuffled) std::shuffle(addresses.begin(), addresses.end(), rng);
        std::vector<uint32_t> removed;
        for (uint32_t a : addresses) {
          const bool release = static_cast<uint32_t>(rng() % 8) == 0;
          const int32_t scan = 100 + static_cast<int32_t>(rng() % 3) * 100;
          for (TPLCMemoryManager* mm : {&local, &whole}) {
            if (release) mm->ReleaseAddresses(a, 1, 1);
            else mm->RegisterAddresses(a, 1, 1, static_cast<uint32_t>(scan));
          }
          if (!release) {
            auto [it, added] = model.try_emplace(a, TMemoryRec{static_cast<int32_t>(a), 0, scan});
            it->second.UseCount += 1;
            it->second.ScanTime = std::min(it->second.ScanTime, scan);
          } else if (auto it = model.find(a); it != model.end() && --it->second.UseCount == 0) {
            model.erase(it);
            removed.push_back(a);  // a record registered again later is a new one
          }
        }
        whole.SetMaxHole(hole + 1);
        whole.SetMaxHole(hole);

        SCOPED_TRACE("batch " + std::to_string(batch));
        ASSERT_EQ(local.BlockCount(), whole.BlockCount());
        for (size_t i = 0; i < local.Blocks().size(); ++i) {
          const TRegisterRange& l = local.Blocks()[i];
          const TRegisterRange& w = whole.Blocks()[i];
          ASSERT_EQ(l.AddressStart(), w.AddressStart());
          ASSERT_EQ(l.AddressEnd(), w.AddressEnd());
        }
        const auto& records = local.Addresses();
        ASSERT_EQ(records.size(), model.size());
        auto expected = model.begin();
        for (size_t i = 0; i < records.size(); ++i, ++expected) {
          const TMemoryRec& r = records[i];
          EXPECT_EQ(r.Address, expected->second.Address);
          EXPECT_EQ(r.UseCount, expected->second.UseCount);
          EXPECT_EQ(r.ScanTime, expected->second.ScanTime);
          const auto same = [&](const TMemoryRec& b) { return b.Address == r.Address; };
          const auto address = static_cast<uint32_t>(r.Address);
          const bool kept = std::any_of(before.begin(), before.end(), same) &&
                            std::find(removed.begin(), removed.end(), address) == removed.end();
          TArrayOfDouble got(1, -1.0);
          TProtocolIOResult last = ioNone;
          TDateTime when = 0;
          ASSERT_EQ(local.FetchValues(static_cast<uint32_t>(r.Address), 1, 1, got, last, when), 0);
          EXPECT_EQ(got[0], kept ? static_cast<double>(r.Address) : 0.0) << "address " << r.Address;
          EXPECT_EQ(last, kept ? ioOk : ioNone) << "a new address is never read, address " << r.Address;
        }
      }
    }
  }
}

// What a fetch says of a run: good only where the latest read of every address it covers was
// good. A read of another part of the range, a regroup or a later good read elsewhere does not
// make a never-read or failed address good.
TEST(MemoryManager, AValueIsGoodOnlyWhereItsOwnLatestReadWas) {
  struct Step {
    enum Kind { Register, Store, Fault, AllFailed } kind;
    uint32_t address;
    uint32_t size;
  };
  struct FreshCase {
    const char* name;
    std::vector<Step> steps;
    uint32_t address;  // the run fetched
    uint32_t size;
    TProtocolIOResult expected;
  };
  using S = Step;
  const FreshCase cases[] = {
      {"never read", {{S::Register, 87, 6}}, 87, 6, ioNone},
      {"read", {{S::Register, 87, 6}, {S::Store, 87, 6}}, 89, 2, ioOk},
      // The scan read 87..92; meanwhile more addresses joined the range (regrouped to 87..96).
      {"regrouped while read",
       {{S::Register, 87, 6}, {S::Register, 93, 4}, {S::Store, 87, 6}},
       93,
       4,
       ioNone},
      {"read part of the run", {{S::Register, 87, 10}, {S::Store, 87, 6}}, 91, 4, ioNone},
      {"failed first", {{S::Register, 93, 4}, {S::Fault, 93, 4}}, 93, 4, ioTimeOut},
      {"failed first, then grown and read in part",
       {{S::Register, 93, 4}, {S::Fault, 93, 4}, {S::Register, 87, 6}, {S::Store, 87, 6}},
       93,
       4,
       ioTimeOut},
      {"silent, then another part read",
       {{S::Register, 87, 10}, {S::Store, 87, 10}, {S::AllFailed, 0, 0}, {S::Store, 87, 6}},
       93,
       4,
       ioEmptyPacket},
      {"silent, then its own read",
       {{S::Register, 87, 10}, {S::AllFailed, 0, 0}, {S::Store, 87, 10}},
       93,
       4,
       ioOk},
      {"failed part only", {{S::Register, 0, 11}, {S::Store, 0, 11}, {S::Fault, 10, 1}}, 0, 10, ioOk},
      {"failed part fetched", {{S::Register, 0, 11}, {S::Store, 0, 11}, {S::Fault, 10, 1}}, 0, 11, ioTimeOut},
  };
  for (const FreshCase& c : cases) {
    SCOPED_TRACE(c.name);
    TPLCMemoryManager mm;
    mm.SetMaxHole(10);
    for (const Step& st : c.steps) {
      switch (st.kind) {
        case S::Register: mm.RegisterAddresses(st.address, st.size, 1, 100); break;
        case S::Store: mm.StoreValues(st.address, st.size, 1, TArrayOfDouble(st.size, 7.0), ioOk); break;
        case S::Fault: mm.MarkFault(st.address, st.size, 1, ioTimeOut); break;
        case S::AllFailed: mm.MarkAllFailed(ioEmptyPacket); break;
      }
    }
    TArrayOfDouble got(c.size, -1.0);
    TProtocolIOResult last = ioBusy;
    TDateTime when = 0;
    mm.FetchValues(c.address, c.size, 1, got, last, when);
    EXPECT_EQ(last, c.expected);
    if (c.expected == ioOk) {
      EXPECT_EQ(got, TArrayOfDouble(c.size, 7.0));
      EXPECT_GT(when, 0.0);
    }
  }
}

TEST(RegisterRange, CountersDueAndIndexes) {
  // Both ends belong to the range, so 5 to 9 holds five values. They start at 0, with no result
  // and no update time yet.
  TRegisterRange r(5, 9);
  EXPECT_EQ(r.Size(), 5);
  EXPECT_EQ(r.Values(), TArrayOfDouble(5, 0.0));
  EXPECT_EQ(r.LastResult(), ioNone);
  EXPECT_EQ(r.LastUpdate(), 0.0);

  // Counters never decrease.
  r.SetReadFaults(5);
  // The lower value is ignored without an error.
  r.SetReadFaults(3);
  EXPECT_EQ(r.ReadFaults(), 5u);
  r.SetReadSuccess(2);
  r.SetReadSuccess(0);
  EXPECT_EQ(r.ReadSuccess(), 2u);

  // A scan time of 0 is always due; otherwise due once the scan time has elapsed.
  r.MarkUpdated();
  // The range was marked as updated just before, so being due here comes from the scan time of 0
  // alone.
  r.SetScanTime(0);
  EXPECT_TRUE(r.IsDue());
  r.SetScanTime(60000);
  EXPECT_FALSE(r.IsDue());
  // A TDateTime counts days, so the milliseconds are divided by MSecsPerDay. 62 seconds back is
  // past the scan time of 60, and the check for 61000 below leaves a second for rounding.
  r.SetLastUpdate(Now() - 62000.0 / MSecsPerDay);
  EXPECT_TRUE(r.IsDue());
  EXPECT_GE(r.MilisecondsFromLastUpdate(), 61000);

  r.SetValue(4, 7.5);
  EXPECT_EQ(r.Value(4), 7.5);
  // The index counts from the start of the range and is not an address: 4 is the last valid one
  // and stands for address 9, so 5 raises, as does -1.
  EXPECT_THROW(r.Value(5), ERangeError);
  EXPECT_THROW(r.SetValue(-1, 0), ERangeError);
}

}  // namespace
