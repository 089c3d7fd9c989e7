/*
 * Table-driven checks of turning doubles into text, by mask and in general form, and of parsing
 * text back. Each table runs with a point as decimal separator, then a few calls with a comma show
 * that the separators come from the settings passed in and not from a fixed choice.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/NumberFormat.h"

namespace {

TFormatSettings PointSettings() {
  TFormatSettings fs;
  fs.DecimalSeparator = '.';
  fs.ThousandSeparator = ',';
  return fs;
}

TEST(NumberFormat, Masks) {
  struct Row {
    const char* mask;
    double value;
    const char* expected;
  };
  // 0.125 is exact in binary, so 0.13 and -0.13 show ties going away from zero. A negative value
  // that rounds to nothing loses its sign: -0.4 gives 0. Sections after a semicolon serve negative
  // and zero values: -5 takes (#0.0), which brings its own marks in place of the minus, while an
  // empty second section falls back to the first with a minus. The zero section is chosen after
  // rounding, so 0.04 under #0.0 counts as zero.
  const std::vector<Row> rows = {
      {"#0.0", 12.34, "12.3"},
      {"#0.0", -12.34, "-12.3"},
      {"#0.0", 0, "0.0"},
      {"#0", 1234, "1234"},
      {"#0", 1234.5, "1235"},
      {"#0", -0.4, "0"},
      {"0.00", 12.345, "12.35"},
      {"0.00", 0.125, "0.13"},
      {"0.00", -0.125, "-0.13"},
      {"0.00", 9.999, "10.00"},
      {"000", 5, "005"},
      {"#.##", 5, "5"},
      {"#0.0##", 1.5, "1.5"},
      {"#0.0##", 1.23456, "1.235"},
      {"#,##0", 1234567, "1,234,567"},
      {"#,##0.00", -1234.5, "-1,234.50"},
      {"#0", 1e20, "100000000000000000000"},
      {"00-00", 1234, "12-34"},
      {"\"T=\"#0.0\" C\"", 21.55, "T=21.6 C"},
      {"'x'0", 7, "x7"},
      {"#0.0 V", 3, "3.0 V"},
      {"#0.0;(#0.0)", -5, "(5.0)"},
      {"#0.0;(#0.0)", 5, "5.0"},
      {"#0.0;(#0.0);\"zero\"", 0, "zero"},
      {"#0.0;;\"zero\"", 0.04, "zero"},
      {"#0.0;;\"zero\"", -3, "-3.0"},
      {"0.00E+00", 12345, "1.23E+04"},
      {"0.0E-0", 0.00012, "1.2E-4"},
      {"0.0E-0", 120, "1.2E2"},
      {"0.00E+00", 0, "0.00E+00"},
      {"#0.0", std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {"#0.0", -std::numeric_limits<double>::infinity(), "-INF"},
  };
  const TFormatSettings fs = PointSettings();
  for (const Row& r : rows)
    EXPECT_EQ(FormatFloat(r.mask, r.value, fs), r.expected) << r.mask << " with " << r.value;

  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  comma.ThousandSeparator = '.';
  EXPECT_EQ(FormatFloat("#,##0.00", 1234.5, comma), "1.234,50");
}

TEST(NumberFormat, GeneralConversion) {
  struct Row {
    double value;
    const char* expected;
  };
  // Results keep at most 15 significant digits, which hides the binary error of 0.1 + 0.2.
  // Exponent form starts at 1e15 on the large side and, on the small side, somewhere below 0.0001:
  // 0.00001 already prints as 1E-5.
  const std::vector<Row> rows = {
      {12.34, "12.34"},
      {0.1 + 0.2, "0.3"},
      {-2.5, "-2.5"},
      {0, "0"},
      {1234567, "1234567"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1E15"},
      {1e20, "1E20"},
      {123456789012345678.0, "1.23456789012346E17"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {1.5e-7, "1.5E-7"},
      {std::numeric_limits<double>::infinity(), "INF"},
  };
  const TFormatSettings fs = PointSettings();
  for (const Row& r : rows) EXPECT_EQ(FloatToStr(r.value, fs), r.expected) << r.value;
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  EXPECT_EQ(FloatToStr(12.34, comma), "12,34");
}

TEST(NumberFormat, Parsing) {
  struct Row {
    const char* text;
    bool ok;
    double value;
  };
  // Underflow is accepted as 0, but overflow is refused. Outer blanks are allowed, inner ones are
  // not, and nan, inf and hex, which strtod would take, are refused.
  const std::vector<Row> rows = {
      {"12.5", true, 12.5},  {" -3e2 ", true, -300}, {"+.5", true, 0.5}, {"7.", true, 7},
      {"1E-3", true, 0.001}, {"1e-400", true, 0},    {"abc", false, 0},  {"", false, 0},
      {"  ", false, 0},      {".", false, 0},        {"1e", false, 0},   {"1,5", false, 0},
      {"1.2.3", false, 0},   {"12a", false, 0},      {"nan", false, 0},  {"inf", false, 0},
      {"0x10", false, 0},    {"1e999", false, 0},    {"- 1", false, 0},  {"1 000", false, 0},
  };
  const TFormatSettings fs = PointSettings();
  for (const Row& r : rows) {
    // No row expects -99, so an accepted text that leaves v unwritten fails the comparison below.
    double v = -99;
    EXPECT_EQ(TryStrToFloat(r.text, v, fs), r.ok) << '"' << r.text << '"';
    if (r.ok) {
      EXPECT_DOUBLE_EQ(v, r.value) << r.text;
    }
  }
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  double v = 0;
  EXPECT_TRUE(TryStrToFloat("1,5", v, comma));
  EXPECT_EQ(v, 1.5);
  EXPECT_FALSE(TryStrToFloat("1.5", v, comma));
}

}  // namespace
