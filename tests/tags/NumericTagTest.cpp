/*
 * Checks a single-value tag from the write or read request through the driver's result to the
 * value, status, counters and notifications it leaves behind. The fixture ties a word tag to
 * register 10 of a TestDriver and watches its handlers. Synchronous calls can be checked on
 * return, while queued writes and scan reads need the main thread's messages processed until a
 * counter shows the result. Tests without the fixture cover tags with no driver, loading, text
 * formatting, generic values, scaling and update statistics, in part by handing results straight
 * to the tag's callback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "TestDriver.h"
#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "tags/PLCTagNumber.h"
#include "tags/ScaleProcessor.h"
#include "tests/support/Wait.h"

using tagtest::TestDriver;

namespace {

using testsupport::ThrownMessage;

// Counts the notifications a tag gives.
struct Watch {
  int changes = 0, faults = 0, readOks = 0;
  void Change(TComponent*) { ++changes; }
  void Fault(TComponent*) { ++faults; }
  void ReadOk(TComponent*) { ++readOks; }
  // The handlers keep the address of this Watch, so it must not be moved or copied elsewhere while
  // the tag can still notify.
  void On(TTag& tag) {
    tag.AddChangeHandler(TTagNotifyHandler(this, &Watch::Change));
    tag.AddWriteFaultHandler(TTagNotifyHandler(this, &Watch::Fault));
    tag.AddReadOkHandler(TTagNotifyHandler(this, &Watch::ReadOk));
  }
};

// A processor that shows twice the raw value.
class Doubling : public TScaleProcessor {
 public:
  using TScaleProcessor::TScaleProcessor;
  double RawToEngineering(TComponent*, double raw) override { return raw * 2; }
  // Has to be the exact inverse of the other direction: engineering 10 is stored as raw 5 and must
  // read back as 10.
  double EngineeringToRaw(TComponent*, double eng) override { return eng / 2; }
};

// A word tag at address 10 of station 16, read with function 3 and written with function 16. The
// watch is attached last, so nothing done during setup is counted.
class NumericTag : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessMessages();
    tag = std::make_unique<TPLCTagNumber>();
    tag->SetMemReadFunction(3);
    tag->SetMemWriteFunction(16);
    tag->SetMemAddress(10);
    tag->SetPLCStation(16);
    tag->SetTagType(pttWord);
    tag->SetProtocolDriver(&driver);
    watch.On(*tag);
  }
  void TearDown() override {
    // The watch is declared after the tag and would be destroyed first, so the tag is released
    // here while its handlers still have a valid target.
    tag.reset();
    ProcessMessages();
  }

  TestDriver driver;
  std::unique_ptr<TPLCTagNumber> tag;
  Watch watch;
};

TEST_F(NumericTag, SynchronousWrite) {
  tag->SetSyncWrites(true);
  tag->SetValue(7);
  // The write is done before SetValue returns.
  ASSERT_EQ(driver.Writes().size(), 1u);
  // A copy of the recorded request, which later writes cannot alter.
  const auto w = driver.Writes()[0];
  EXPECT_TRUE(w.sync);
  EXPECT_EQ(w.values, TArrayOfDouble{7});
  EXPECT_EQ(w.rec.MemAddress, 10);
  EXPECT_EQ(w.rec.PLCStation, 16);
  EXPECT_EQ(w.rec.MemWriteFunction, 16);
  EXPECT_EQ(w.rec.ItemCount, 1);
  EXPECT_EQ(tag->GetValue(), 7);
  EXPECT_EQ(tag->CommWritesOk(), 1u);
  EXPECT_EQ(tag->LastSyncWriteStatus(), ioOk);
  EXPECT_FALSE(tag->Modified());
  EXPECT_EQ(watch.changes, 1);

  // A refused write keeps the value and tells the write-fault handlers.
  driver.SetWriteResult(ioCommError);
  tag->SetValue(9);
  EXPECT_EQ(tag->GetValue(), 7);
  EXPECT_EQ(tag->CommWriteErrors(), 1u);
  EXPECT_EQ(tag->LastSyncWriteStatus(), ioCommError);
  EXPECT_EQ(watch.faults, 1);
  // The refused 9 was asked for but never confirmed, so the tag stays modified although its value
  // is still 7.
  EXPECT_TRUE(tag->Modified());
}

TEST_F(NumericTag, QueuedWrite) {
  tag->SetValue(8);
  // Handed to the scan thread: the value changes only when the result comes back.
  EXPECT_EQ(tag->GetValue(), 0);
  EXPECT_TRUE(tag->Modified());
  // Waiting on the success counter proves that the result has been handled on this thread, not
  // just that the driver has received the write.
  ASSERT_TRUE(ProcessMessagesUntil([&] { return tag->CommWritesOk() == 1; }, 5000));
  EXPECT_EQ(tag->GetValue(), 8);
  EXPECT_EQ(tag->LastASyncWriteStatus(), ioOk);
  EXPECT_FALSE(tag->Modified());
  ASSERT_EQ(driver.Writes().size(), 1u);
  EXPECT_FALSE(driver.Writes()[0].sync);
  EXPECT_EQ(driver.Register(10), 8);
}

TEST_F(NumericTag, AutoWriteOffChangesLocally) {
  tag->SetAutoWrite(false);
  tag->SetValue(7);
  EXPECT_EQ(tag->GetValue(), 7);
  EXPECT_EQ(watch.changes, 1);
  EXPECT_EQ(tag->LastASyncWriteStatus(), ioOk);
  EXPECT_EQ(tag->CommWritesOk(), 0u);
  // Gives a wrongly queued write the time to appear before the list is checked for being empty.
  ASSERT_TRUE(driver.WaitUntilQueuedWritesHadTheirTurn());
  EXPECT_TRUE(driver.Writes().empty());
}

TEST(NumericTagWithoutDriver, HoldsItsValue) {
  // Synchronous and queued writes record their outcome in separate status fields, so both paths
  // are run. Either way the value is taken over and the missing driver counts as neither success
  // nor error.
  for (bool sync : {false, true}) {
    TPLCTagNumber tag;
    Watch watch;
    watch.On(tag);
    tag.SetSyncWrites(sync);
    tag.SetValue(7);
    EXPECT_EQ(tag.GetValue(), 7);
    EXPECT_EQ(sync ? tag.LastSyncWriteStatus() : tag.LastASyncWriteStatus(), ioNullDriver);
    EXPECT_EQ(tag.CommWritesOk() + tag.CommWriteErrors(), 0u);
    EXPECT_EQ(watch.changes, 1);
    // Reads do nothing without a driver.
    tag.Read();
    tag.ScanRead();
    EXPECT_EQ(tag.LastSyncReadStatus(), ioNone);
  }
  // A typed driverless tag converts through one-bit items and still holds its value.
  TPLCTagNumber typed;
  typed.SetTagType(pttSmallInt);
  // Without a driver the items are single bits, so a 16-bit type needs 16 of them. The -5 below
  // checks that the sign survives the split into bits and back.
  EXPECT_EQ(typed.TagSizeOnProtocol(), 16);
  typed.SetValue(-5);
  EXPECT_EQ(typed.GetValue(), -5);
}

TEST_F(NumericTag, ReadsAndTheFirstDelivery) {
  // The first successful read notifies even though 0 equals the initial value.
  tag->Read();
  EXPECT_EQ(tag->CommReadsOK(), 1u);
  EXPECT_EQ(tag->LastSyncReadStatus(), ioOk);
  EXPECT_EQ(watch.changes, 1);
  EXPECT_EQ(watch.readOks, 1);
  EXPECT_FALSE(tag->FirstValuePending());
  // The first delivery is over, so reading 0 again no longer notifies.
  tag->Read();
  EXPECT_EQ(watch.changes, 1);

  driver.SetRegister(10, 1234);
  // Time stamps count days, so 1.0 / 86400 is one second. A stamp later than the present one lets
  // the test tell the driver's cache time from the old stamp.
  const TDateTime cached = tag->ValueTimestamp() + 1.0 / 86400;
  driver.SetCacheTime(cached);
  int updates = 0;
  tag->OnUpdate = [&](TComponent*) { ++updates; };
  tag->ScanRead();
  // Synchronous and scan reads share one success counter: two Read calls and this scan make 3.
  ASSERT_TRUE(ProcessMessagesUntil([&] { return tag->CommReadsOK() == 3; }, 5000));
  EXPECT_EQ(tag->GetValue(), 1234);
  EXPECT_EQ(tag->LastASyncReadStatus(), ioOk);
  EXPECT_EQ(watch.changes, 2);
  EXPECT_EQ(updates, 1);
  // The tag takes over the time at which the driver got the data, not the time at which the result
  // was delivered.
  EXPECT_EQ(tag->ValueTimestamp(), cached);
  // The same values with the same time stamp: no change, no update.
  tag->ScanRead();
  ASSERT_TRUE(ProcessMessagesUntil([&] { return tag->CommReadsOK() == 4; }, 5000));
  EXPECT_EQ(watch.changes, 2);
  EXPECT_EQ(updates, 1);

  // A failed read keeps the value and its timestamp.
  const TDateTime stamp = tag->ValueTimestamp();
  // From here reads fail, so the error counter moves while the four successes stay as they are.
  driver.SetReadResult(ioTimeOut);
  tag->Read();
  EXPECT_EQ(tag->GetValue(), 1234);
  EXPECT_EQ(tag->ValueTimestamp(), stamp);
  EXPECT_EQ(tag->CommReadErrors(), 1u);
  EXPECT_EQ(tag->CommReadsOK(), 4u);
  EXPECT_EQ(tag->LastSyncReadStatus(), ioTimeOut);
  EXPECT_EQ(watch.changes, 2);
}

TEST_F(NumericTag, Limits) {
  tag->SetSyncWrites(true);
  tag->SetEnableMaxValue(true);
  tag->SetMaxValue(100);
  // The limit itself is allowed: 100 goes out, 100.5 does not.
  tag->SetValue(100);
  EXPECT_EQ(driver.Writes().size(), 1u);
  // A value beyond the limit raises the exception and also calls the write-fault handlers. It
  // never gets to the driver, so the write errors stay at 0 and the tag is not marked modified.
  EXPECT_EQ(ThrownMessage([&] { tag->SetValue(100.5); }), "Out of bounds!");
  EXPECT_EQ(watch.faults, 1);
  EXPECT_EQ(driver.Writes().size(), 1u);
  EXPECT_EQ(tag->CommWriteErrors(), 0u);
  EXPECT_FALSE(tag->Modified());
  // NaN passes the limits, but no register holds it: refused before anything is sent.
  EXPECT_EQ(ThrownMessage([&] { tag->SetValue(std::numeric_limits<double>::quiet_NaN()); }),
            "Range check error");
  EXPECT_EQ(driver.Writes().size(), 1u);

  tag->SetEnableMinValue(true);
  // The minimum must lie strictly below the maximum; equal to it, here 100 and 100, is refused.
  // SetMaxValue applies the same rule from the other side.
  EXPECT_EQ(ThrownMessage([&] { tag->SetMinValue(100); }), "The minimum value must be less than maximum!");
  tag->SetMinValue(5);
  EXPECT_EQ(ThrownMessage([&] { tag->SetValue(4); }), "Out of bounds!");
  EXPECT_EQ(ThrownMessage([&] { tag->SetMaxValue(5); }), "The maximum value must be greater than minimum!");
  // A refused limit leaves the previous one in place.
  EXPECT_EQ(tag->MaxValue(), 100);
  // SetValueRaw is never limited.
  tag->SetValueRaw(1000);
  EXPECT_EQ(tag->GetValue(), 1000);
}

TEST(NumericTagLimits, DefaultsAndLoading) {
  TPLCTagNumber tag;
  // The limits are checked against each other even while neither is enabled. Against the default
  // maximum not even 0 is small enough, so a new tag needs its maximum set before its minimum.
  EXPECT_EQ(ThrownMessage([&] { tag.SetMinValue(5); }), "The minimum value must be less than maximum!");
  EXPECT_EQ(ThrownMessage([&] { tag.SetMinValue(0); }), "The minimum value must be less than maximum!");
  tag.SetMaxValue(10);
  tag.SetMinValue(5);
  EXPECT_EQ(tag.MinValue(), 5);

  TComponent form;
  TPLCTagNumber* loaded;
  {
    TLoadingScope scope(&form);
    loaded = new TPLCTagNumber(&form);
    // While loading, the limits are not compared, since a description may give them in either
    // order. A pair that contradicts itself, such as 5 and 1, is kept as given after the scope
    // ends.
    loaded->SetMinValue(5);
    loaded->SetMaxValue(1);
  }
  EXPECT_EQ(loaded->MinValue(), 5);
  EXPECT_EQ(loaded->MaxValue(), 1);
}

TEST_F(NumericTag, LongValuesAndRuntimeRetyping) {
  tag->SetSyncWrites(true);
  tag->SetTagType(pttLongInt);
  EXPECT_EQ(tag->TagSizeOnProtocol(), 2);
  TTagRec rec;
  tag->FillTagRec(rec, 0, 0);
  EXPECT_EQ(rec.ItemCount, 2);

  // 2147483648 is one more than a signed 32-bit value can hold, and it is refused before any
  // register is written.
  EXPECT_THROW(tag->SetValue(2147483648.0), ERangeError);
  EXPECT_TRUE(driver.Writes().empty());

  driver.SetRegister(10, 0x0001);
  driver.SetRegister(11, 0x8000);
  tag->Read();
  // The lower address holds the less significant word, so the registers make 0x80000001, which is
  // -2147483647 when signed.
  EXPECT_EQ(tag->GetValue(), -2147483647.0);
  const int reads = driver.Reads();
  const uint32_t readsOk = tag->CommReadsOK();
  // Re-derived from the stored items: no traffic, no counting.
  tag->SetSwapWords(true);
  // With the words swapped the same registers make 0x00018000, that is 65536 + 32768 = 98304. The
  // top bit is clear, so the unsigned type below gives the same number.
  EXPECT_EQ(tag->GetValue(), 98304);
  tag->SetTagType(pttDWord);
  EXPECT_EQ(tag->GetValue(), 98304);
  tag->SetSwapWords(false);
  // Back in the normal order the items are 0x80000001 again, now read as unsigned: 2147483648 + 1.
  EXPECT_EQ(tag->GetValue(), 2147483649.0);
  EXPECT_EQ(driver.Reads(), reads);
  EXPECT_EQ(tag->CommReadsOK(), readsOk);

  tag->SetTagType(pttLongInt);
  tag->SetValue(-2);
  ASSERT_EQ(driver.Writes().size(), 1u);
  // -2 is 0xFFFFFFFE in 32 bits, sent with the less significant word first.
  EXPECT_EQ(driver.Writes()[0].values, (TArrayOfDouble{0xFFFE, 0xFFFF}));
  EXPECT_EQ(tag->GetValue(), -2);
}

TEST_F(NumericTag, RegistrationFollowsTheAddress) {
  EXPECT_TRUE(driver.OwnsTag(tag.get()));
  // Setup has already registered the tag, so the counts are compared with these starting values
  // and not with 0.
  const int regs = driver.Registrations(), unregs = driver.Unregistrations();
  // A registered tag that changes its address has to be taken off the driver's list and put back,
  // or the driver would go on scanning the old address.
  tag->SetMemAddress(20);
  EXPECT_EQ(driver.Registrations(), regs + 1);
  EXPECT_EQ(driver.Unregistrations(), unregs + 1);
  EXPECT_TRUE(driver.OwnsTag(tag.get()));
  tag->SetMemAddress(20);   // same value: nothing
  tag->SetSwapBytes(true);  // not an address: no re-registration
  EXPECT_EQ(driver.Registrations(), regs + 1);
  // Turning off automatic reading removes the tag from the scan list, though it keeps its driver;
  // turning it on again registers it at the address it has by then.
  tag->SetAutoRead(false);
  EXPECT_FALSE(driver.OwnsTag(tag.get()));
  tag->SetMemAddress(30);  // not registered: nothing to do with the driver
  EXPECT_EQ(driver.Registrations(), regs + 1);
  tag->SetAutoRead(true);
  EXPECT_TRUE(driver.OwnsTag(tag.get()));
  tag->SetProtocolDriver(nullptr);
  EXPECT_FALSE(driver.OwnsTag(tag.get()));
}

TEST(NumericTagDriver, DriverDestructionAndLoading) {
  TComponent form;
  TPLCTagNumber* tag;
  // On the heap, so that the driver can be deleted before the form and the tag.
  auto* driver = new TestDriver(&form);
  {
    TLoadingScope scope(&form);
    tag = new TPLCTagNumber(&form);
    tag->SetMemReadFunction(3);
    tag->SetProtocolDriver(driver);
    // Only remembered while loading.
    EXPECT_EQ(tag->ProtocolDriver(), nullptr);
    EXPECT_FALSE(driver->OwnsTag(tag));
  }
  EXPECT_EQ(tag->ProtocolDriver(), driver);
  EXPECT_TRUE(driver->OwnsTag(tag));
  // With the driver in place the items are 16-bit words, no longer the single bits of a driverless
  // tag.
  EXPECT_EQ(tag->ProtocolItemBits(), 16);
  EXPECT_EQ(tag->ProtocolTagType(), pttWord);
  // The tag outlives its driver here, so it has to drop the pointer or later calls would go to a
  // destroyed object.
  delete driver;
  EXPECT_EQ(tag->ProtocolDriver(), nullptr);

  // A tag that does not auto-read is not in the driver's list but lets go all the same.
  TPLCTagNumber quiet;
  quiet.SetAutoRead(false);
  auto* other = new TestDriver;
  quiet.SetProtocolDriver(other);
  delete other;
  EXPECT_EQ(quiet.ProtocolDriver(), nullptr);
}

TEST(NumericTagRecord, AddressPartsBeyondTheSignedRangeAreRefused) {
  TPLCTagNumber tag;
  // The setter accepts the full unsigned range, but the record holds a signed address. 0x80000000
  // is the first value that does not fit, and it is refused when the record is filled; 0x7FFFFFFF
  // is the last that does.
  tag.SetMemAddress(0x80000000u);
  TTagRec rec;
  EXPECT_THROW(tag.FillTagRec(rec, 0, 0), ERangeError);
  tag.SetMemAddress(0x7FFFFFFFu);
  tag.FillTagRec(rec, 0, 0);
  EXPECT_EQ(rec.MemAddress, 0x7FFFFFFF);
  // The callback in a record identifies the tag that filled it, so a second tag must not take it
  // for its own.
  EXPECT_TRUE(tag.IsOwnCallback(rec.Callback));
  TPLCTagNumber other;
  EXPECT_FALSE(other.IsOwnCallback(rec.Callback));
}

TEST(NumericTagStatistics, AvgUpdateRate) {
  TPLCTagNumber tag;
  const TDateTime t0 = Now();
  // One millisecond as a fraction of a day, the unit of TDateTime.
  const double ms = 1.0 / MSecsPerDay;
  EXPECT_EQ(tag.AvgUpdateRate(), -1);
  // Results are handed to the callback directly with chosen time stamps, so the rate does not
  // depend on real timing. The rate is -1 until there is an interval to average.
  tag.TagCommandCallBack({1}, t0, tcScanRead, ioOk, 0);
  EXPECT_EQ(tag.AvgUpdateRate(), -1);  // the first result only ends the wait for the first update
  tag.TagCommandCallBack({2}, t0 + 100 * ms, tcScanRead, ioTimeOut, 0);
  EXPECT_EQ(tag.AvgUpdateRate(), -1);  // failed reads do not count
  tag.TagCommandCallBack({2}, t0 + 100 * ms, tcScanRead, ioOk, 0);
  // Measured from the first result, 100 ms. The failed read at the same moment did not become a
  // starting point, or the interval would be 0.
  EXPECT_NEAR(tag.AvgUpdateRate(), 100, 1);
  tag.TagCommandCallBack({3}, t0 + 300 * ms, tcRead, ioOk, 0);  // synchronous reads do not count
  tag.TagCommandCallBack({3}, t0 + 500 * ms, tcScanRead, ioOk, 0);
  // The synchronous read adds no interval of its own, but its time is where the next one starts:
  // 500 - 300 = 200 ms, and (100 + 200) / 2 = 150. Measured from the scan at 100 ms the average
  // would be 250.
  EXPECT_NEAR(tag.AvgUpdateRate(), 150, 1);
  EXPECT_EQ(tag.UpdateIntervalCount(), 2);
}

TEST(NumericTagText, Formatting) {
  TFormatSettings fs;
  // Fixes the decimal separator, so the expected texts do not depend on the machine's locale.
  fs.DecimalSeparator = '.';
  TPLCTagNumber tag;
  tag.SetValue(12.34);
  EXPECT_EQ(tag.GetValueAsText("P=", " stp/s", "#0.0", fs), "P=12.3 stp/s");
  EXPECT_EQ(tag.GetValueAsText("P=", " stp/s", "", fs), "P=12.34 stp/s");
  EXPECT_EQ(tag.GetValueAsText("", "", " \t", fs), "12.34");  // blanks only: general conversion
  tag.SetValue(1234);
  EXPECT_EQ(tag.GetValueAsText("", " stp/s", "#0", fs), "1234 stp/s");
  // With a date-time mask the value is read as milliseconds: 693594 days * 86400000 =
  // 59926521600000 is midnight of 1899-12-30, and 3723000 ms adds 1 h 2 min 3 s.
  tag.SetValue(59926521600000.0 + 3723000.0);
  EXPECT_EQ(tag.GetValueAsText("", "", "hh:nn:ss", fs), "01:02:03");
  EXPECT_EQ(tag.GetValueAsText("[", "]", "yyyy-mm-dd hh:nn:ss.zzz", fs), "[1899-12-30 01:02:03.000]");
  // Before 1899-12-30 (day 693 594 of the count) the time of day is the same, not 24 h minus it.
  struct Row {
    double ms;
    const char* mask;
    const char* text;
  };
  // Day 1 of the count is 0001-01-01, so 86400000 + 43200000 ms, a day and a half, is noon of that
  // date. The last row lies one second before day 0 and still has to show 23:59:59, not a negative
  // time.
  const Row rows[] = {
      {3723000.0, "hh:nn:ss", "01:02:03"},
      {86400000.0 + 43200000.0, "yyyy-mm-dd hh:nn", "0001-01-01 12:00"},
      {59926521600000.0 - 1000.0, "yyyy-mm-dd hh:nn:ss", "1899-12-29 23:59:59"},
      {-1000.0, "hh:nn:ss", "23:59:59"},
  };
  for (const Row& r : rows) {
    tag.SetValue(r.ms);
    EXPECT_EQ(tag.GetValueAsText("", "", r.mask, fs), r.text) << r.ms;
  }
  // Quoted text in a number mask is text, not a date-time field.
  tag.SetValue(12.34);
  EXPECT_EQ(tag.GetValueAsText("", "", "#0.0 \"rpm\"", fs), "12.3 rpm");
  EXPECT_EQ(tag.GetValueAsText("", "", "#0 'mm'", fs), "12 mm");
}

TEST(NumericTagGeneric, GenericValues) {
  TFormatSettings point;
  point.DecimalSeparator = '.';
  // Text is converted with the default format settings, so \"12.5\" is a number only where the
  // separator is a point.
  if (TFormatSettings::Default().DecimalSeparator != '.') GTEST_SKIP() << "locale without a decimal point";
  TPLCTagNumber tag;
  tag.SetGenericValue(TVariant(std::string("12.5")));
  EXPECT_EQ(tag.GetValue(), 12.5);
  // The tag gives its value back as a double, whatever kind of variant set it; std::get would
  // throw for another kind.
  EXPECT_EQ(std::get<double>(tag.GetGenericValue()), 12.5);
  tag.SetGenericValue(TVariant(true));
  EXPECT_EQ(tag.GetValue(), 1);
  tag.SetGenericValue(TVariant(false));
  EXPECT_EQ(tag.GetValue(), 0);
  tag.SetGenericValue(TVariant(-3.0));
  EXPECT_EQ(tag.GetValue(), -3);

  // A date is refused although it wraps a plain number, 2.5: the kind of the variant decides, not
  // just its content.
  const TVariant refused[] = {TVariant(std::string("abc")), TVariant(), TVariant(TVarDate{2.5}),
                              TVariant(std::string(""))};
  for (const TVariant& v : refused) {
    EXPECT_FALSE(tag.IsValidValue(v));
    EXPECT_EQ(ThrownMessage([&] { tag.SetGenericValue(v); }), "Invalid value!");
  }
  // None of the refused values has touched the last accepted one.
  EXPECT_EQ(tag.GetValue(), -3);
  EXPECT_TRUE(tag.IsValidValue(TVariant(std::string(" 7 "))));
  EXPECT_TRUE(tag.IsValidValue(TVariant(true)));
  EXPECT_TRUE(tag.IsValidValue(TVariant(1.0)));
  // Limits are not considered by IsValidValue.
  tag.SetMaxValue(10);
  tag.SetEnableMaxValue(true);
  EXPECT_TRUE(tag.IsValidValue(TVariant(100.0)));
}

TEST(NumericTagScale, ProcessorPath) {
  ProcessMessages();
  TPLCTagNumber tag;
  auto* scale = new Doubling;
  tag.SetScaleProcessor(scale);
  tag.SetValue(10);  // engineering 10 is raw 5
  EXPECT_EQ(tag.GetValueRaw(), 5);
  EXPECT_EQ(tag.GetValue(), 10);
  // Limits apply to the engineering value.
  tag.SetMaxValue(12);
  tag.SetEnableMaxValue(true);
  // 13 would be raw 6.5, well within 12, so the exception shows that the limit is compared before
  // scaling.
  EXPECT_THROW(tag.SetValue(13), Exception);
  tag.SetValue(12);
  EXPECT_EQ(tag.GetValueRaw(), 6);
  // The deferred event carries the engineering value of the notification.
  TArrayOfDouble delivered;
  // Each event overwrites delivered, so what is left after the messages are processed is the
  // latest one.
  tag.OnAsyncValueChange = [&](TComponent*, const TArrayOfDouble& v) { delivered = v; };
  tag.SetValue(4);
  ProcessMessages();
  EXPECT_EQ(delivered, TArrayOfDouble{4});

  delete scale;
  EXPECT_EQ(tag.ScaleProcessor(), nullptr);
  // Without the processor the tag shows its raw value: engineering 4 was stored as 2.
  EXPECT_EQ(tag.GetValue(), 2);

  // The base processor is the identity.
  TScaleProcessor identity;
  // Declared after the processor and so destroyed before it, which keeps the pointer valid for the
  // tag's whole life.
  TPLCTagNumber plain;
  plain.SetScaleProcessor(&identity);
  plain.SetValue(7.25);
  EXPECT_EQ(plain.GetValue(), 7.25);
  EXPECT_EQ(plain.GetValueRaw(), 7.25);
}

TEST(NumericTagMapper, NoBitMapperTool) {
  TPLCTagNumber tag;
  EXPECT_EQ(ThrownMessage([&] { tag.OpenBitMapper(nullptr, nullptr); }),
            "None bit mapper tool has been assigned!");
}

}  // namespace
