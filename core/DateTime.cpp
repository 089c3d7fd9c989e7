/*
 * Converts between calendar fields and day-count date-times, and reads the wall clock and the
 * steady clock. Calendar work goes through a day number relative to 1970-01-01, shifted by
 * kDaysFrom1899To1970 to the day zero of TDateTime. Now() builds its result with EncodeDateTime
 * from local fields, while GetTickCount() is independent of the calendar.
 */
#include "core/DateTime.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "core/Platform.h"

namespace {
// Days from the civil date to 1970-01-01 (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so a leap day falls at the end of
  // the counted year.
  y -= m <= 2;
  // An era is 400 years or 146097 days; subtracting 399 first makes the division round down for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March: 1 March gives 0, 1 April gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Month 0 is March: 9 becomes December, 10 becomes January, and the next line then adds the year
  // back.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

constexpr int64_t kDaysFrom1899To1970 = 25569;
}  // namespace

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kDaysFrom1899To1970;
  const double frac = ((hour * 3600.0 + minute * 60.0 + second) * 1000.0 + msec) / MSecsPerDay;
  // Before day 0 the fraction counts away from zero, as the date-time format defines.
  return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

TDateTimeParts DecodeDateTime(TDateTime dt) {
  TDateTimeParts p{};
  double days = std::trunc(dt);
  double frac = std::fabs(dt - days);
  int64_t ms = static_cast<int64_t>(std::llround(frac * MSecsPerDay));
  // Rounding can reach a full day: 1.9999999999 rounds to 86400000 ms, which becomes day 2 at
  // 00:00.
  if (ms >= static_cast<int64_t>(MSecsPerDay)) {
    ms -= static_cast<int64_t>(MSecsPerDay);
    days += dt >= 0 ? 1 : -1;
  }
  const int64_t z = static_cast<int64_t>(days) - kDaysFrom1899To1970;
  CivilFromDays(z, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.msec = static_cast<int>(ms % 1000);
  // 1970-01-01 was a Thursday (5 when Sunday is 1).
  p.dayOfWeek = static_cast<int>(((z % 7) + 7 + 4) % 7) + 1;
  return p;
}

TDateTime Now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Seconds and milliseconds come from one clock reading, so they belong to the same instant.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  const std::tm local = LocalTimeOf(secs);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, static_cast<int>(ms % 1000));
}

int64_t MilliSecondsBetween(TDateTime a, TDateTime b) {
  return static_cast<int64_t>(std::trunc((std::fabs(a - b) + 2.2204460493e-16) * MSecsPerDay));
}

uint32_t GetTickCount() {
  // The monotonic clock (CLOCK_MONOTONIC on Linux, the performance counter on Windows).
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  // The counter wraps after 2^32 ms, about 49.7 days. Unsigned subtraction still gives the right
  // interval across one wrap: 5 - 4294967290 is 11.
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}
