/*
 * Pins the numeric values of shared enums and checks the date code. TDateTime counts days from
 * 1899-12-30 with the time of day as the fraction, and the tests encode known moments, decode them
 * again, measure differences and format them through patterns.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/DateTime.h"
#include "core/DateTimeFormat.h"
#include "core/Types.h"

// Inserting or reordering an enumerator shifts the values after it; these samples from the start
// and further along each enum make that visible.
TEST(SharedTypes, OrdinalsAreFixed) {
  EXPECT_EQ(ioNone, 0);
  EXPECT_EQ(ioOk, 3);
  EXPECT_EQ(ioEmptyPacket, 17);
  EXPECT_EQ(ioReadOnlyProtocol, 25);
  EXPECT_EQ(pttDefault, 0);
  EXPECT_EQ(pttLongInt, 5);
  EXPECT_EQ(pttDouble, 10);
  EXPECT_EQ(tcScanRead, 0);
  EXPECT_EQ(tcInternalUpdate, 4);
  EXPECT_STREQ(ProtocolIOResultName(ioDeviceGatewayFailedToRespond), "ioDeviceGatewayFailedToRespond");
  EXPECT_STREQ(TagTypeName(pttQWord), "pttQWord");
}

TEST(DateTime, EncodeDecodeRoundTrip) {
  struct Case {
    int y, mo, d, h, mi, s, ms;
    double expectedDays;  // integer part where known
  };
  const Case cases[] = {
      {1899, 12, 30, 0, 0, 0, 0, 0},       {1900, 1, 1, 0, 0, 0, 0, 2},       {1970, 1, 1, 0, 0, 0, 0, 25569},
      {2026, 12, 15, 23, 59, 59, 999, -1}, {2000, 2, 29, 12, 30, 0, 500, -1},
  };
  for (const auto& c : cases) {
    const TDateTime dt = EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    // Rows with -1 check only the round trip. Day 0 is a real expectation, so the test is >= 0:
    // 1900-01-01 lies two days after 1899-12-30 and gives 2.
    if (c.expectedDays >= 0) {
      EXPECT_EQ(std::trunc(dt), c.expectedDays);
    }
    const TDateTimeParts p = DecodeDateTime(dt);
    EXPECT_EQ(p.year, c.y);
    EXPECT_EQ(p.month, c.mo);
    EXPECT_EQ(p.day, c.d);
    EXPECT_EQ(p.hour, c.h);
    EXPECT_EQ(p.minute, c.mi);
    EXPECT_EQ(p.second, c.s);
    EXPECT_EQ(p.msec, c.ms);
  }
  // 1899-12-30 was a Saturday (7 when Sunday is 1).
  EXPECT_EQ(DecodeDateTime(0).dayOfWeek, 7);
}

TEST(DateTime, ElapsedMillisecondsAreWholeAndSymmetric) {
  const TDateTime a = EncodeDateTime(2026, 1, 1, 10, 0, 0, 0);
  const TDateTime b = EncodeDateTime(2026, 1, 1, 10, 0, 1, 250);
  // One second and 250 ms apart gives 1250, whichever moment comes first.
  EXPECT_EQ(MilliSecondsBetween(a, b), 1250);
  EXPECT_EQ(MilliSecondsBetween(b, a), 1250);
  EXPECT_EQ(MilliSecondsBetween(a, a), 0);
  // The epsilon keeps a value that is a hair under a whole millisecond from losing it.
  EXPECT_EQ(MilliSecondsBetween(0.0, 1.0 / 86400000.0), 1);
}

TEST(DateTime, NowMovesForward) {
  const TDateTime a = Now();
  const uint32_t t0 = GetTickCount();
  EXPECT_GT(a, 40000.0);  // well after 2009
  const TDateTime b = Now();
  EXPECT_GE(b, a);
  EXPECT_GE(GetTickCount() - t0, 0u);
}

TEST(DateTimeFormat, Patterns) {
  TFormatSettings fs;
  // One-digit month, day, minute and second tell padded patterns from unpadded ones, and hour 14
  // tells the 24-hour clock from the 12-hour one.
  const TDateTime dt = EncodeDateTime(2026, 3, 7, 14, 5, 9, 42);
  struct Case {
    const char* pattern;
    const char* expected;
  };
  const Case cases[] = {
      {"hh:nn:ss", "14:05:09"},
      {"hh:nn:ss.zzz", "14:05:09.042"},
      {"h:n:s.z", "14:5:9.42"},
      {"yyyy-mm-dd", "2026-03-07"},
      {"d/m/yy", "7/3/26"},
      {"hh:mm", "14:05"},  // m after h is minutes
      {"hh:nn am/pm", "02:05 pm"},
      {"hh:nn AM/PM", "02:05 PM"},
      {"h a/p", "2 p"},
      {"\"at\" hh 'h'", "at 14 h"},
      {"t", "14:05"},
      {"tt", "14:05:09"},
      {"ddddd", "07/03/2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.pattern, dt, fs), c.expected) << c.pattern;
}

TEST(DateTimeFormat, IoLogPatternUsesShortMonthName) {
  TFormatSettings fs;
  const TDateTime dt = EncodeDateTime(2026, 12, 5, 8, 7, 6, 5);
  // Taking the name from ShortMonthName keeps the check free of any month spelling; the next check
  // rules out an empty name passing on both sides.
  EXPECT_EQ(FormatDateTime("mmm-dd hh:nn:ss.zzz", dt, fs), ShortMonthName(12) + "-05 08:07:06.005");
  EXPECT_FALSE(ShortMonthName(12).empty());
}
