#pragma once
// The generic value that display controls exchange with tags: empty, a number, a boolean, a
// text or a date-time.

#include <string>
#include <variant>

#include "core/DateTime.h"
#include "core/DateTimeFormat.h"

// A date-time as a generic value (kept apart from plain numbers).
struct TVarDate {
  TDateTime Value = 0;
  bool operator==(const TVarDate& other) const { return Value == other.Value; }
};

using TVariant = std::variant<std::monostate, double, bool, std::string, TVarDate>;

inline bool VarIsEmpty(const TVariant& v) { return std::holds_alternative<std::monostate>(v); }
inline bool VarIsNumber(const TVariant& v) { return std::holds_alternative<double>(v); }
inline bool VarIsBool(const TVariant& v) { return std::holds_alternative<bool>(v); }
inline bool VarIsText(const TVariant& v) { return std::holds_alternative<std::string>(v); }
inline bool VarIsDate(const TVariant& v) { return std::holds_alternative<TVarDate>(v); }

// Generic-to-text conversion: numbers by the general float conversion, booleans as "True" or
// "False", date-times as short date and long time (time only when the date part is 0, date
// only when the time part is 0), empty as "".
std::string VarToStr(const TVariant& v, const TFormatSettings& fs = TFormatSettings::Default());
