#pragma once
// Date-times are local time as days since 1899-12-30; the fraction is the time of day.

#include <cstdint>

using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;

// The current local date-time, with millisecond resolution.
TDateTime Now();

// Whole milliseconds between two date-times: trunc((|a - b| + 2.2204460493e-16) * 86 400 000).
int64_t MilliSecondsBetween(TDateTime a, TDateTime b);

// Encoding and decoding of calendar fields (local time, no time zone conversion).
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);
struct TDateTimeParts {
  int year, month, day, hour, minute, second, msec, dayOfWeek;  // dayOfWeek: 1 = Sunday
};
TDateTimeParts DecodeDateTime(TDateTime dt);

// Milliseconds since the system started, as a 32-bit counter that wraps.
uint32_t GetTickCount();
