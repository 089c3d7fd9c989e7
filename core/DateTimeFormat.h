#pragma once
// Date-time formatting with the pattern letters operators know from panel masks:
//   c  short date then long time        d dd ddd dddd ddddd dddddd  day / names / dates
//   m mm mmm mmmm  month (minutes right after h or hh)   yy yyyy  year
//   h hh  hour   n nn  minute   s ss  second   z zzz  milliseconds
//   t tt  short/long time   am/pm a/p ampm  12-hour clock markers
//   /  date separator   :  time separator   "text" 'text'  literal text
// Month and day names come from the user's locale (LC_TIME), English when none is set.

#include <string>

#include "core/DateTime.h"

struct TFormatSettings {
  char DateSeparator = '/';
  char TimeSeparator = ':';
  std::string ShortDateFormat = "dd/mm/yyyy";
  std::string LongDateFormat = "dddd, d mmmm yyyy";
  std::string ShortTimeFormat = "hh:nn";
  std::string LongTimeFormat = "hh:nn:ss";
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  char DecimalSeparator = '.';
  char ThousandSeparator = ',';

  // Settings of the user's locale (LC_TIME / LC_NUMERIC from the environment).
  static const TFormatSettings& Default();
};

std::string FormatDateTime(const std::string& pattern, TDateTime dt,
                           const TFormatSettings& fs = TFormatSettings::Default());

// Abbreviated (1..12) and full month names, abbreviated and full day names (1 = Sunday).
std::string ShortMonthName(int month);
std::string LongMonthName(int month);
std::string ShortDayName(int day);
std::string LongDayName(int day);
