/*
 * Turns typed text into a number, or refuses it with a reason that often spells out an accepted
 * way to write it. The parser runs its checks in a fixed order and returns at the first that
 * fails, so a text with several faults reports only one. Spelling comes first, then conversion,
 * then the item's limits. The helpers hold no shared state: some recognise grouped digits, others
 * build the texts. Nothing is trimmed or corrected on the way.
 */
#include "core/NumberEntry.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Compares characters directly, so the process's locale cannot widen what counts as a digit.
bool Digit(char c) { return c >= '0' && c <= '9'; }

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whole values below 1e18 are printed in full, because %g keeps six significant digits and would
// show 1234567 as 1.23457e+06.
std::string Limit(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, v == std::trunc(v) && std::fabs(v) < 1e18 ? "%.0f" : "%g", v);
  return buf;
}

// Syntax is the default fault, so only NotWhole and Range refusals have to name theirs. The value
// stays 0.
TNumberEntry Refused(std::string reason, TNumberFault fault = TNumberFault::Syntax) {
  return {false, 0, fault, std::move(reason)};
}

std::string Without(std::string_view text, char c) {
  std::string out;
  for (char x : text)
    if (x != c) out += x;
  return out;
}

// 12,000 or 1,234,567.5: commas between groups of three digits.
bool Grouped(std::string_view t, char separator) {
  size_t i = t.empty() || t[0] != '-' ? 0 : 1;
  size_t lead = 0;
  while (i < t.size() && Digit(t[i])) ++i, ++lead;
  // The first group has one to three digits and no leading zero. So 0,125 and 1234,567 do not
  // count as grouped, and the caller treats their comma as a decimal one.
  if (lead == 0 || lead > 3 || t[i - lead] == '0') return false;
  size_t groups = 0;
  while (i < t.size() && t[i] == separator) {
    ++i;
    size_t n = 0;
    while (i < t.size() && Digit(t[i])) ++i, ++n;
    if (n != 3) return false;
    ++groups;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t n = 0;
    while (i < t.size() && Digit(t[i])) ++i, ++n;
    if (n == 0) return false;
  }
  // At least one separator is required, so a plain 123.5 is not grouped.
  return groups > 0 && i == t.size();
}

// Only digits, a leading minus, at most one point and the separator: what a thousands
// separator other than a comma leaves when it is taken out.
bool GroupedBy(std::string_view t, char separator) {
  bool any = false;
  for (char c : t) {
    if (c == separator) any = true;
    else if (!Digit(c) && c != '-' && c != '.') return false;
  }
  return any && Grouped(t, separator);
}

std::string RangeReason(const TNumberItem& item) { return "it holds " + NumberItemText(item); }

}  // namespace

// A limit that is not finite counts as absent and is left out of the text.
std::string NumberItemText(const TNumberItem& item) {
  std::string kind = item.Whole ? "whole numbers" : "numbers";
  const bool low = std::isfinite(item.Low), high = std::isfinite(item.High);
  if (low && high) return kind + " from " + Limit(item.Low) + " to " + Limit(item.High);
  if (low) return kind + " from " + Limit(item.Low);
  if (high) return kind + " up to " + Limit(item.High);
  return kind;
}

TNumberEntry ParseNumberEntry(std::string_view text, const TNumberItem& item) {
  // Must come first: front(), back() and text[0] below need at least one character.
  if (text.empty()) return Refused("no number given");
  if (Blank(text.front()) || Blank(text.back())) return Refused("no spaces before or after the number");
  if (text.find(',') != std::string_view::npos) {
    // Grouping is tried before the decimal comma, so 12,000 is answered with 12000, while 12,50
    // fails the three-digit rule and is answered with 12.50.
    if (Grouped(text, ',')) return Refused("no thousands separators; write " + Without(text, ','));
    std::string point(text);
    for (char& c : point)
      if (c == ',') c = '.';
    return Refused(item.Whole ? std::string("no decimal comma; it holds whole numbers")
                              : "use a decimal point, not a comma: write " + point);
  }
  for (char separator : {' ', '_', '\''})
    if (GroupedBy(text, separator))
      return Refused("no thousands separators; write " + Without(text, separator));
  if (text[0] == '+') return Refused("no plus sign");

  const bool negative = text[0] == '-';
  size_t i = negative ? 1 : 0;
  if (text.size() > i + 1 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    const std::string_view hex = text.substr(i + 2);
    uint64_t v = 0;
    const auto r = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    // The decimal equivalent is offered only when every character was a hex digit and the value
    // fits 64 bits: 0x1F suggests 31, while 0x alone gets the general message.
    if (!hex.empty() && r.ec == std::errc() && r.ptr == hex.data() + hex.size())
      return Refused("hexadecimal is not taken; write the decimal number " +
                     std::string(negative ? "-" : "") + std::to_string(v));
    return Refused("hexadecimal is not taken; write a decimal number");
  }
  const size_t intStart = i;
  while (i < text.size() && Digit(text[i])) ++i;
  const std::string_view whole = text.substr(intStart, i - intStart);
  bool point = false;
  std::string_view fraction;
  if (i < text.size() && text[i] == '.') {
    point = true;
    const size_t fracStart = ++i;
    while (i < text.size() && Digit(text[i])) ++i;
    fraction = text.substr(fracStart, i - fracStart);
  }
  if (i < text.size()) {
    if ((text[i] == 'e' || text[i] == 'E') && (!whole.empty() || !fraction.empty())) {
      const double v = std::strtod(std::string(text).c_str(), nullptr);
      // Only whole results below 1e15 are suggested, such as 2500 for 2.5e3. 1.5e0 gets the
      // general advice.
      if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15)
        return Refused("no exponent; write " + Limit(v));
      return Refused("no exponent; write the number in full");
    }
    return Refused("not a decimal number");
  }
  if (whole.empty() && fraction.empty()) return Refused("not a decimal number");
  // Comes before the checks for missing digits, so a whole-number item answers 5.0, 5. and .5
  // alike with NotWhole.
  if (item.Whole && point)
    return Refused("it holds whole numbers: no decimal point, and nothing is rounded",
                   TNumberFault::NotWhole);
  if (whole.empty())
    return Refused("a decimal point needs a digit before it; write 0." + std::string(fraction));
  if (point && fraction.empty()) return Refused("a decimal point needs a digit after it");
  if (whole.size() > 1 && whole[0] == '0') {
    // An all-zero part such as 000 has no non-zero digit, so the suggestion falls back to a single
    // 0.
    const size_t nonZero = whole.find_first_not_of('0');
    const std::string plain(nonZero == std::string_view::npos ? std::string_view("0")
                                                              : whole.substr(nonZero));
    return Refused("no leading zeros; write " + std::string(negative ? "-" : "") + plain +
                   (point ? "." + std::string(fraction) : ""));
  }
  const bool zero = whole.find_first_not_of('0') == std::string_view::npos &&
                    fraction.find_first_not_of('0') == std::string_view::npos;
  // Catches only spellings of zero; -5 goes on to the limit check and is refused there as Range.
  if (negative && zero && item.Low >= 0)
    return Refused("no minus sign: it holds no negative numbers; write 0");

  double value = 0;
  if (item.Whole) {
    uint64_t magnitude = 0;
    const auto r = std::from_chars(whole.data(), whole.data() + whole.size(), magnitude);
    // 2^53: beyond it a double no longer holds every whole number.
    constexpr uint64_t kExact = uint64_t{1} << 53;
    // The magnitude is read without its sign, so this bound serves both signs. Digits that
    // overflow 64 bits end here too.
    if (r.ec != std::errc() || magnitude > kExact) return Refused(RangeReason(item), TNumberFault::Range);
    value = negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
  } else {
    // Significant digits: from the first non-zero digit to the last one.
    std::string digits = std::string(whole) + std::string(fraction);
    const size_t first = digits.find_first_not_of('0');
    const size_t last = digits.find_last_not_of('0');
    // Zeros at either end do not count: 0.0012300 has 3 significant digits and 1200 has 2.
    const size_t significant = first == std::string::npos ? 0 : last - first + 1;
    if (significant > static_cast<size_t>(item.Digits))
      return Refused("more digits than it holds (at most " + std::to_string(item.Digits) +
                     " significant digits); nothing is rounded");
    // from_chars ignores the locale, so the point is always the decimal separator. A long run of
    // zeros passes the digit count but can still exceed a double, which is reported as Range.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(value))
      return Refused(RangeReason(item), TNumberFault::Range);
  }
  if (value == 0) value = 0;  // never a negative zero
  // Both limits are themselves accepted, and an infinite one refuses nothing.
  if (value < item.Low || value > item.High) return Refused(RangeReason(item), TNumberFault::Range);
  return {true, value, TNumberFault::None, {}};
}
