/*
 * Turns doubles into text and back through decimal digit strings, so that rounding works on the
 * digits a reader would see and not on binary fractions. For a mask, the text is split into
 * sections, the chosen one is scanned to count its placeholders, the value is rounded and cut into
 * digit strings to fit those counts, and a second walk over the section puts the digits between
 * its literals. Both walks must classify characters alike, or digits land in the wrong places.
 * Parsing rewrites locale text into plain C syntax before converting it.
 */
#include "core/NumberFormat.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/Platform.h"

namespace {

// A non-negative decimal number: 0.d1d2d3... x 10^point, digits without leading or trailing
// zeros; no digits means zero.
struct Decimal {
  std::string digits;
  // 12.345 is "12345" with point 2; 0.05 is "5" with point -1.
  int point = 0;
  bool IsZero() const { return digits.empty(); }
};

void Normalize(Decimal& d) {
  size_t lead = 0;
  while (lead < d.digits.size() && d.digits[lead] == '0') ++lead;
  d.digits.erase(0, lead);
  d.point -= static_cast<int>(lead);
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) d.point = 0;
}

// The shortest decimal text that reads back as |v| (v finite).
Decimal ToDecimal(double v) {
  Decimal d;
  v = std::fabs(v);
  if (v == 0) return d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string s(buf, res.ptr);
  const size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') d.digits += s[i];
  // For 12.345 the text is 1.2345e+01. Its exponent 1 counts from after the first digit, while
  // point counts from before it, hence 2.
  d.point = std::atoi(s.c_str() + e + 1) + 1;
  Normalize(d);
  return d;
}

// Keeps `keep` leading digits, rounding half away from zero.
void RoundDigits(Decimal& d, int keep) {
  if (d.IsZero() || keep >= static_cast<int>(d.digits.size())) return;
  // Even the first digit lies below the rounding place, so the value is under a tenth of a unit:
  // 0.004 to one decimal gives keep = -2 + 1 = -1.
  if (keep < 0) {
    d = Decimal{};
    return;
  }
  const bool up = d.digits[static_cast<size_t>(keep)] >= '5';
  d.digits.resize(static_cast<size_t>(keep));
  if (up) {
    int i = keep - 1;
    while (i >= 0 && d.digits[static_cast<size_t>(i)] == '9') d.digits[static_cast<size_t>(i--)] = '0';
    if (i >= 0) {
      ++d.digits[static_cast<size_t>(i)];
    } else {
      // The kept digits were all nines, or none were kept: 9.97 to one decimal goes from "99" to
      // "00" to "100" with point 2, that is 10. With keep 0, 0.6 becomes 1.
      d.digits.insert(d.digits.begin(), '1');
      ++d.point;
    }
  }
  Normalize(d);
}

// The digit whose place value is 10^(point - 1 - idx); zeros outside the stored digits.
char DigitAt(const Decimal& d, int idx) {
  return idx >= 0 && idx < static_cast<int>(d.digits.size()) ? d.digits[static_cast<size_t>(idx)] : '0';
}

std::string IntegerDigits(const Decimal& d) {
  std::string s;
  for (int i = 0; i < d.point; ++i) s += DigitAt(d, i);
  return s;
}

std::string FractionDigits(const Decimal& d, int count) {
  std::string s;
  for (int j = 0; j < count; ++j) s += DigitAt(d, d.point + j);
  return s;
}

// Quotes stay in the sections, since Analyse and Render need them to tell literals from
// placeholders. The result has at least one section, even for an empty mask.
std::vector<std::string> SplitSections(const std::string& mask) {
  std::vector<std::string> out(1);
  char quote = 0;
  for (char c : mask) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';') {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  return out;
}

struct SectionInfo {
  int intPlaceholders = 0;
  // Counted from the first 0 up to the point, so "#0##" asks for at least three digits.
  int minInt = 0;
  int fracPlaceholders = 0;
  // Counted up to the last 0, so ".0#0#" asks for at least three.
  int minFrac = 0;
  bool thousands = false;
  bool scientific = false;
  int expDigits = 0;
};

bool IsExponentAt(const std::string& s, size_t i) {
  return (s[i] == 'E' || s[i] == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-');
}

SectionInfo Analyse(const std::string& s) {
  SectionInfo info;
  int firstZero = -1;
  bool point = false, inExp = false;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (inExp) {
      if (c == '0' || c == '#') ++info.expDigits;
    } else if (c == '0' || c == '#') {
      if (!point) {
        if (c == '0' && firstZero < 0) firstZero = info.intPlaceholders;
        ++info.intPlaceholders;
      } else {
        ++info.fracPlaceholders;
        if (c == '0') info.minFrac = info.fracPlaceholders;
      }
    } else if (c == '.') {
      point = true;
    } else if (c == ',') {
      if (!point) info.thousands = true;
    } else if (IsExponentAt(s, i) && info.intPlaceholders + info.fracPlaceholders > 0) {
      info.scientific = inExp = true;
      ++i;
    }
  }
  info.minInt = firstZero < 0 ? 0 : info.intPlaceholders - firstZero;
  return info;
}

struct Parts {
  std::string intDigits, fracDigits, expDigits;
  bool expNegative = false;
  bool zero = true;
};

Parts Compute(const SectionInfo& info, double value) {
  Parts p;
  Decimal d = ToDecimal(value);
  if (!info.scientific) {
    RoundDigits(d, d.point + info.fracPlaceholders);
    p.intDigits = IntegerDigits(d);
    p.fracDigits = FractionDigits(d, info.fracPlaceholders);
  } else {
    const int lead = info.minInt > 0 ? info.minInt : 1;
    int exp10 = 0;
    if (!d.IsZero()) {
      RoundDigits(d, lead + info.fracPlaceholders);
      // Taken after rounding, because a carry can shift the point: 9.999 with "0.00E+00" rounds to
      // "1" with point 2, so the exponent is 1 and the text 1.00E+01.
      exp10 = d.point - lead;
      d.point = lead;
    }
    p.intDigits = IntegerDigits(d);
    p.fracDigits = FractionDigits(d, info.fracPlaceholders);
    p.expNegative = exp10 < 0;
    p.expDigits = std::to_string(std::abs(exp10));
    while (static_cast<int>(p.expDigits.size()) < info.expDigits)
      p.expDigits.insert(p.expDigits.begin(), '0');
  }
  // Judged on the rounded digits, which lets FormatFloat treat -0.001 under "0.00" as zero.
  p.zero = d.IsZero();
  while (static_cast<int>(p.intDigits.size()) < info.minInt) p.intDigits.insert(p.intDigits.begin(), '0');
  while (static_cast<int>(p.fracDigits.size()) > info.minFrac && p.fracDigits.back() == '0')
    p.fracDigits.pop_back();
  return p;
}

std::string Render(const std::string& s, const SectionInfo& info, const Parts& p, bool negative,
                   const TFormatSettings& fs) {
  std::string out;
  bool minusPending = negative;
  auto emit = [&](char digit, int posFromRight) {
    if (minusPending) {
      out += '-';
      minusPending = false;
    }
    out += digit;
    // Positions count from 0 at the units digit, so a separator follows positions 3, 6 and so on.
    if (info.thousands && posFromRight > 0 && posFromRight % 3 == 0) out += fs.ThousandSeparator;
  };
  const int n = info.intPlaceholders;
  const int len = static_cast<int>(p.intDigits.size());
  auto emitInt = [&](int fromPos, int toPos) {  // positions from the right, inclusive, descending
    for (int pos = fromPos; pos >= toPos; --pos) emit(p.intDigits[static_cast<size_t>(len - 1 - pos)], pos);
  };

  int intIndex = 0, fracIndex = 0;
  bool point = false, inExp = false, expShown = false;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
      else out += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (inExp) {
      if (c == '0' || c == '#') {
        // The first exponent placeholder prints the whole exponent, already padded by Compute.
        if (!expShown) out += p.expDigits;
        expShown = true;
      } else {
        out += c;
      }
    } else if (c == '0' || c == '#') {
      if (!point) {
        const int pos = n - 1 - intIndex;
        // The first placeholder also prints the digits that have no placeholder: 1234567 with
        // "#,##0" has 7 digits for 4 places, so positions 6 to 4 come out here and position 3 just
        // below.
        if (intIndex == 0 && len > n) emitInt(len - 1, n);
        if (pos < len) emitInt(pos, pos);
        ++intIndex;
      } else {
        if (fracIndex < static_cast<int>(p.fracDigits.size()))
          out += p.fracDigits[static_cast<size_t>(fracIndex)];
        ++fracIndex;
      }
    } else if (c == '.') {
      if (point) continue;
      point = true;
      // A mask such as ".00" has no integer placeholder to print the 12 of 12.5, so the whole part
      // goes out before the separator.
      if (n == 0 && len > 0) emitInt(len - 1, 0);
      if (!p.fracDigits.empty()) {
        // Still pending when no integer digit was printed, as for -0.5 with "#.0", which gives
        // -.5.
        if (minusPending) {
          out += '-';
          minusPending = false;
        }
        out += fs.DecimalSeparator;
      }
    } else if (c == ',') {
      // grouping flag, not shown itself
    } else if (info.scientific && !inExp && IsExponentAt(s, i)) {
      inExp = true;
      out += c;
      if (p.expNegative) out += '-';
      else if (s[i + 1] == '+') out += '+';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string FormatFloat(const std::string& mask, double value, const TFormatSettings& fs) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  const std::vector<std::string> sections = SplitSections(mask);

  const SectionInfo first = Analyse(sections[0]);
  const Parts firstParts = Compute(first, value);
  // The first section's rounding decides what counts as zero, ahead of the sign: -0.001 with
  // "0.00;(0.00);none" gives "none", and without the third section "(0.00)".
  if (firstParts.zero && sections.size() > 2 && !sections[2].empty()) {
    const SectionInfo info = Analyse(sections[2]);
    return Render(sections[2], info, Compute(info, 0.0), false, fs);
  }
  if (value < 0 && sections.size() > 1 && !sections[1].empty()) {
    const SectionInfo info = Analyse(sections[1]);
    return Render(sections[1], info, Compute(info, value), false, fs);
  }
  return Render(sections[0], first, firstParts, value < 0 && !firstParts.zero, fs);
}

std::string FloatToStr(double value, const TFormatSettings& fs) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  Decimal d = ToDecimal(value);
  // Fifteen digits hide binary noise: 0.1 + 0.2 is 0.30000000000000004 in shortest form and comes
  // out as 0.3.
  RoundDigits(d, 15);
  if (d.IsZero()) return "0";
  std::string out = value < 0 ? "-" : "";
  // 0.0001 has point -3 and stays in fixed notation; 0.00001 has point -4 and becomes 1E-5. At the
  // top, 1e15 has point 16 and becomes 1E15.
  if (d.point >= -3 && d.point <= 15) {
    out += d.point > 0 ? IntegerDigits(d) : "0";
    const int frac = static_cast<int>(d.digits.size()) - d.point;
    if (frac > 0) {
      out += fs.DecimalSeparator;
      out += FractionDigits(d, frac);
    }
  } else {
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += fs.DecimalSeparator;
      out.append(d.digits, 1, std::string::npos);
    }
    out += 'E';
    out += std::to_string(d.point - 1);
  }
  return out;
}

bool TryStrToFloat(const std::string& text, double& value, const TFormatSettings& fs) {
  size_t b = 0, e = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  std::string s;
  size_t i = b;
  if (i < e && (text[i] == '+' || text[i] == '-')) {
    // A plus is dropped because from_chars does not accept one in front.
    if (text[i] == '-') s += '-';
    ++i;
  }
  int digits = 0;
  bool point = false;
  for (; i < e; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      ++digits;
      s += c;
    } else if (c == fs.DecimalSeparator && !point) {
      point = true;
      s += '.';
    } else {
      break;
    }
  }
  // Counted on both sides of the separator, so ".5" and "5." pass while a lone sign or separator
  // does not.
  if (digits == 0) return false;
  if (i < e && (text[i] == 'e' || text[i] == 'E')) {
    s += 'e';
    ++i;
    if (i < e && (text[i] == '+' || text[i] == '-')) s += text[i++];
    int expDigits = 0;
    for (; i < e && text[i] >= '0' && text[i] <= '9'; ++i, ++expDigits) s += text[i];
    if (expDigits == 0) return false;
  }
  // Leftover characters, such as a second separator or a grouping mark, refuse the text; value
  // stays untouched on each false return.
  if (i != e) return false;
  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec == std::errc::invalid_argument || res.ptr != s.data() + s.size()) return false;
  if (res.ec == std::errc::result_out_of_range) {
    // Too small reads as zero (strtod's rounding, in the C locale since the text was rewritten
    // with a point); too large is not a number the value can hold.
    v = StrToDoubleC(s.c_str());
    if (std::isinf(v)) return false;
  }
  value = v;
  return true;
}
