/*
 * Turns a generic value into text by trying its types in turn; an empty value matches none and
 * reaches the final return.
 */
#include "tags/Variant.h"

#include <cmath>

#include "core/NumberFormat.h"

std::string VarToStr(const TVariant& v, const TFormatSettings& fs) {
  if (const double* d = std::get_if<double>(&v)) return FloatToStr(*d, fs);
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  if (const TVarDate* dt = std::get_if<TVarDate>(&v)) {
    double day = 0;
    const double time = std::modf(dt->Value, &day);
    // Tested before the day, so a value of 0 prints as a date, not a time.
    if (time == 0) return FormatDateTime("ddddd", dt->Value, fs);
    if (day == 0) return FormatDateTime("tt", dt->Value, fs);
    return FormatDateTime("ddddd tt", dt->Value, fs);
  }
  return "";
}
