#pragma once
// Number to text and back, the way operators know it from panel and spreadsheet masks.
//
// FormatFloat(mask, value): a mask has up to three sections separated by ';' (positive and
// default; negative, shown without a minus sign; zero). In a section:
//   0      a digit, shown even when it is a leading or trailing zero
//   #      a digit, shown only when significant
//   .      the decimal separator (the first one; shown only when fraction digits follow)
//   ,      thousands grouping when it appears among the integer placeholders
//   E+ E- e+ e-  scientific notation; the 0s after it give the least exponent digits
//   "x" 'x'  literal text;  any other character is literal too
// Rounding is decimal, half away from zero, on the shortest text that reads back as the value
// (so 12.345 with "0.00" gives 12.35). A minus sign goes right before the first digit.
// NaN and infinities give "NAN", "INF" and "-INF".

#include <string>

#include "core/DateTimeFormat.h"

std::string FormatFloat(const std::string& mask, double value,
                        const TFormatSettings& fs = TFormatSettings::Default());

// General conversion: up to 15 significant digits, no trailing zeros; scientific notation
// ("1.5E20", "1E-5") for magnitudes of 1e15 and above or below 0.0001.
std::string FloatToStr(double value, const TFormatSettings& fs = TFormatSettings::Default());

// Parses a number in the locale's syntax: optional blanks, an optional sign, digits with at
// most one decimal separator (fs.DecimalSeparator), an optional exponent, optional blanks.
// Thousands separators, hexadecimal, the words nan/inf and numbers too large for a double are
// refused.
bool TryStrToFloat(const std::string& text, double& value,
                   const TFormatSettings& fs = TFormatSettings::Default());
