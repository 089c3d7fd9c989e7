#pragma once
// The one rule for a number a person enters, wherever it is entered: a command-line option, a
// value of dravolin-cli --set, a value in a settings file, a number typed into an edit box of
// the window.
//
// A number is written in decimal, exactly as it is meant:
//   - digits, with a leading minus for a negative number, and no other sign;
//   - for an item that holds fractions, a decimal point with at least one digit on each side;
//   - no leading zeros (0 and 0.5 are numbers, 012 is not), no exponent, no hexadecimal, no
//     thousands separators, no decimal comma, no spaces before, after or inside;
//   - no more digits than the item holds: a text is never rounded to make it fit (5.0 and
//     4.9999999999999999999 are refused by an item that holds whole numbers; a fraction with
//     more significant digits than the item keeps is refused);
//   - within the item's limits; "-0" is refused by an item that holds no negative numbers and is
//     0 for one that does.
// Refusals say in plain words what is wrong ("no thousands separators; write 12000").

#include <limits>
#include <string>
#include <string_view>

// What an item takes.
struct TNumberItem {
  bool Whole = true;  // whole numbers only
  double Low = -std::numeric_limits<double>::infinity();
  double High = std::numeric_limits<double>::infinity();
  // The significant decimal digits a fractional item keeps (15 for a double, 6 for a single).
  int Digits = 15;

  static TNumberItem WholeFrom(double low, double high) { return {true, low, high, 15}; }
  static TNumberItem Fraction(double low = -std::numeric_limits<double>::infinity(),
                              double high = std::numeric_limits<double>::infinity(), int digits = 15) {
    return {false, low, high, digits};
  }
};

// What is wrong with a refused text.
enum class TNumberFault {
  None,
  Syntax,    // not written as the rule says (separators, hexadecimal, spaces, too many digits, ...)
  NotWhole,  // a decimal point for an item that holds whole numbers
  Range      // outside the item's limits
};

struct TNumberEntry {
  bool Ok = false;
  double Value = 0;
  TNumberFault Fault = TNumberFault::None;
  // Why the text is refused, without the text itself: "no thousands separators; write 12000".
  std::string Reason;
};

TNumberEntry ParseNumberEntry(std::string_view text, const TNumberItem& item);

// What an item takes, in words: "whole numbers from 0 to 65535", "numbers up to 10".
std::string NumberItemText(const TNumberItem& item);
