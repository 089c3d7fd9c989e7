/*
 * Checks how typed text becomes a number for an item that sets the range, whether fractions are
 * taken and how many digits are allowed. Tables of texts go through ParseNumberEntry together with
 * such an item, and the entry it returns is judged by its Ok flag first: an accepted text must
 * give the exact value, a refused one a reason that holds the expected words. The last test looks
 * at the fault code and at the words that describe an item.
 */
#include "core/NumberEntry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/NumberEntryCases.h"

namespace {

TEST(NumberEntry, AWordRegisterTakesPlainDecimalWholeNumbersOnly) {
  const TNumberItem word = TNumberItem::WholeFrom(0, 65535);
  // The rows come from a support header, so this loop holds only the rule for judging them: Value
  // counts when Accepted is set, Reason when it is not.
  for (const TNumberEntryCase& c : WordEntryCases()) {
    SCOPED_TRACE(std::string("'") + c.Text + "'");
    const TNumberEntry e = ParseNumberEntry(c.Text, word);
    EXPECT_EQ(e.Ok, c.Accepted) << e.Reason;
    if (c.Accepted) EXPECT_EQ(e.Value, c.Value);
    else EXPECT_NE(e.Reason.find(c.Reason), std::string::npos) << e.Reason;
  }
}

// Signed and fractional items: the same syntax, a minus and (only for fractions) a point.
TEST(NumberEntry, SignedAndFractionalItems) {
  const TNumberItem signedWhole = TNumberItem::WholeFrom(-2147483648.0, 2147483647.0);
  const TNumberItem fraction = TNumberItem::Fraction();
  // The third argument limits the significant digits: with 6, the text 1.23456 passes and
  // 1.234567, which has seven, is refused, although both lie well inside the range. The item above
  // is given no limit and stops at 15.
  const TNumberItem single = TNumberItem::Fraction(-1e30, 1e30, 6);
  struct Row {
    const TNumberItem* item;
    const char* text;
    bool ok;
    double value;
    const char* reason;
  };
  const Row rows[] = {
      {&signedWhole, "-42", true, -42, ""},
      {&signedWhole, "-2147483648", true, -2147483648.0, ""},
      {&signedWhole, "2147483648", false, 0, "from -2147483648 to 2147483647"},
      {&signedWhole, "99999999999999999999999", false, 0, "from -2147483648 to 2147483647"},
      {&signedWhole, "-0", true, 0, ""},
      {&signedWhole, "--5", false, 0, "not a decimal number"},
      {&signedWhole, "-", false, 0, "not a decimal number"},
      {&signedWhole, "-0x10", false, 0, "write the decimal number -16"},
      {&fraction, "1.5", true, 1.5, ""},
      {&fraction, "-0.25", true, -0.25, ""},
      {&fraction, "0.5", true, 0.5, ""},
      {&fraction, "-0.0", true, 0, ""},
      {&fraction, "1,5", false, 0, "use a decimal point, not a comma: write 1.5"},
      {&fraction, ".5", false, 0, "a decimal point needs a digit before it; write 0.5"},
      {&fraction, "5.", false, 0, "a decimal point needs a digit after it"},
      {&fraction, "1.2.3", false, 0, "not a decimal number"},
      {&fraction, "1.5e2", false, 0, "no exponent; write 150"},
      {&fraction, "0.99999999999999999", false, 0, "at most 15 significant digits"},
      {&fraction, "123456789012345", true, 123456789012345.0, ""},
      {&fraction, "1.000000000000000000", true, 1, ""},
      {&fraction, "nan", false, 0, "not a decimal number"},
      {&fraction, "inf", false, 0, "not a decimal number"},
      {&single, "1.23456", true, 1.23456, ""},
      {&single, "1.234567", false, 0, "at most 6 significant digits"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("'") + r.text + "'");
    const TNumberEntry e = ParseNumberEntry(r.text, *r.item);
    EXPECT_EQ(e.Ok, r.ok) << e.Reason;
    if (r.ok) {
      EXPECT_EQ(e.Value, r.value);
      // Negative zero compares equal to 0, so the check above would let it through; the sign bit
      // has to be asked for. The rows -0 and -0.0 depend on this line.
      EXPECT_FALSE(std::signbit(e.Value) && e.Value == 0) << "no negative zero";
    } else {
      EXPECT_NE(e.Reason.find(r.reason), std::string::npos) << e.Reason;
    }
  }
}

// The text 1.5 lies between 0 and 65535, so its fault must come from the fraction and not from the
// range, while 70000 is well formed and fails on range alone.
TEST(NumberEntry, TheFaultTellsRangeAndFractionApartFromSyntax) {
  const TNumberItem word = TNumberItem::WholeFrom(0, 65535);
  EXPECT_EQ(ParseNumberEntry("70000", word).Fault, TNumberFault::Range);
  EXPECT_EQ(ParseNumberEntry("1.5", word).Fault, TNumberFault::NotWhole);
  EXPECT_EQ(ParseNumberEntry("0x10", word).Fault, TNumberFault::Syntax);
  EXPECT_EQ(ParseNumberEntry("12", word).Fault, TNumberFault::None);
  EXPECT_EQ(NumberItemText(word), "whole numbers from 0 to 65535");
  EXPECT_EQ(NumberItemText(TNumberItem::Fraction(0)), "numbers from 0");
}

}  // namespace
