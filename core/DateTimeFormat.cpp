/*
 * Turns a date-time into text by walking a pattern of letter runs, with names and default settings
 * taken from the user's locale. FormatDateTime decodes the value once in a Formatter, whose Run
 * appends to a shared output string and calls itself for letters that stand for a whole pattern of
 * the settings. The locale texts are read on first use and kept for the life of the program, so
 * later locale changes have no effect.
 */
#include "core/DateTimeFormat.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/Platform.h"

namespace {

struct LocaleNames {
  std::array<std::string, 12> shortMonth, longMonth;
  std::array<std::string, 7> shortDay, longDay;
  TFormatSettings settings;
};

const LocaleNames& Names() {
  static const LocaleNames names = [] {
    LocaleNames n;
    const TLocaleTexts t = UserLocaleTexts();
    n.shortMonth = t.ShortMonth;
    n.longMonth = t.LongMonth;
    n.shortDay = t.ShortDay;
    n.longDay = t.LongDay;
    // A zero separator or an empty text means the locale gave none, and the initial value of the
    // settings stays.
    if (t.DecimalSeparator) n.settings.DecimalSeparator = t.DecimalSeparator;
    if (t.ThousandSeparator) n.settings.ThousandSeparator = t.ThousandSeparator;
    if (!t.TimeAM.empty()) n.settings.TimeAMString = t.TimeAM;
    if (!t.TimePM.empty()) n.settings.TimePMString = t.TimePM;
    return n;
  }();
  return names;
}

std::string Pad(int v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*d", width, v);
  return buf;
}

// Only the text is lowercased, so word must be given in lower case. A text that ends before the
// word does counts as no match.
bool StartsWithNoCase(const std::string& s, size_t i, const char* word) {
  for (size_t k = 0; word[k]; ++k) {
    if (i + k >= s.size() || std::tolower(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
  }
  return true;
}

// Holds the settings by reference, so they must outlive the formatter.
class Formatter {
 public:
  Formatter(TDateTime dt, const TFormatSettings& fs) : p_(DecodeDateTime(dt)), fs_(fs) {}

  // Depth 0 is the caller's pattern. Patterns from the settings run one level deeper, and from
  // depth 2 on such letters write nothing, so a setting that refers to itself still ends. The
  // 12-hour choice and the hour link are local to each level.
  void Run(const std::string& f, int depth) {
    // Whether the pattern carries an am/pm marker decides the 12-hour clock.
    const bool twelve = HasAmPm(f);
    bool lastWasHour = false;
    size_t i = 0;
    while (i < f.size()) {
      const char c = f[i];
      const char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t run = RunLength(f, i, lc);
      if (c == '"' || c == '\'') {
        size_t j = f.find(c, i + 1);
        // An unclosed quote takes the rest of the pattern as literal text.
        if (j == std::string::npos) j = f.size();
        out_.append(f, i + 1, j - i - 1);
        i = j < f.size() ? j + 1 : j;
        continue;
      }
      switch (lc) {
        case 'c':
          if (depth < 2) {
            Run(fs_.ShortDateFormat, depth + 1);
            // At exactly midnight the time part is left out, with its leading space.
            if (p_.hour || p_.minute || p_.second || p_.msec) {
              out_ += ' ';
              Run(fs_.LongTimeFormat, depth + 1);
            }
          }
          i += 1;
          lastWasHour = false;
          continue;
        case 'y':
          out_ += run <= 2 ? Pad(p_.year % 100, 2) : Pad(p_.year, 4);
          i += run;
          break;
        case 'm':
          // One or two letters straight after an hour mean minutes, otherwise the month: in "mm/dd
          // hh:mm" the first pair is the month, the second the minutes. Three or more letters give
          // a month name even after an hour.
          if (lastWasHour && run <= 2) {
            out_ += Pad(p_.minute, run == 1 ? 1 : 2);
          } else if (run == 1) {
            out_ += std::to_string(p_.month);
          } else if (run == 2) {
            out_ += Pad(p_.month, 2);
          } else if (run == 3) {
            out_ += ShortMonthName(p_.month);
          } else {
            out_ += LongMonthName(p_.month);
          }
          i += run;
          lastWasHour = false;
          continue;
        case 'd':
          if (run == 1) out_ += std::to_string(p_.day);
          else if (run == 2) out_ += Pad(p_.day, 2);
          else if (run == 3) out_ += ShortDayName(p_.dayOfWeek);
          else if (run == 4) out_ += LongDayName(p_.dayOfWeek);
          else if (depth < 2 && run == 5) Run(fs_.ShortDateFormat, depth + 1);
          else if (depth < 2) Run(fs_.LongDateFormat, depth + 1);
          i += run;
          break;
        case 'h': {
          int h = p_.hour;
          if (twelve) {
            // Hours 0 and 12 both show as 12, and 15 shows as 3.
            h %= 12;
            if (h == 0) h = 12;
          }
          out_ += run == 1 ? std::to_string(h) : Pad(h, 2);
          // At most two letters are consumed, so a longer run is handled in pieces: "hhh" at nine
          // o'clock gives "09" and then "9".
          i += std::min<size_t>(run, 2);
          lastWasHour = true;
          continue;
        }
        case 'n':
          out_ += run == 1 ? std::to_string(p_.minute) : Pad(p_.minute, 2);
          i += std::min<size_t>(run, 2);
          break;
        case 's':
          out_ += run == 1 ? std::to_string(p_.second) : Pad(p_.second, 2);
          i += std::min<size_t>(run, 2);
          break;
        case 'z':
          // Fewer than three letters give the plain number: 7 ms is "7" with "z" or "zz", and
          // "007" with "zzz".
          out_ += run >= 3 ? Pad(p_.msec, 3) : std::to_string(p_.msec);
          i += std::min<size_t>(run, 3);
          break;
        case 't':
          if (depth < 2) Run(run == 1 ? fs_.ShortTimeFormat : fs_.LongTimeFormat, depth + 1);
          i += std::min<size_t>(run, 2);
          break;
        case 'a':
          // The slash forms write fixed English letters in the case of the marker's first letter,
          // while "ampm" writes the texts of the settings. An "a" that starts none of them is
          // copied as it stands.
          if (StartsWithNoCase(f, i, "am/pm")) {
            out_ += p_.hour < 12 ? CaseLike(f, i, "am") : CaseLike(f, i, "pm");
            i += 5;
          } else if (StartsWithNoCase(f, i, "a/p")) {
            out_ += p_.hour < 12 ? (f[i] == 'A' ? "A" : "a") : (f[i] == 'A' ? "P" : "p");
            i += 3;
          } else if (StartsWithNoCase(f, i, "ampm")) {
            out_ += p_.hour < 12 ? fs_.TimeAMString : fs_.TimePMString;
            i += 4;
          } else {
            out_ += c;
            i += 1;
          }
          break;
        case '/':
          out_ += fs_.DateSeparator;
          i += 1;
          continue;
        case ':':
          out_ += fs_.TimeSeparator;
          i += 1;
          continue;
        default:
          out_ += c;
          i += 1;
          break;
      }
      // Only letters break the hour-then-minutes link: "hh:mm" shows minutes.
      if (std::isalpha(static_cast<unsigned char>(c))) lastWasHour = false;
    }
  }

  // Moves the text out, so call it once, after the last Run.
  std::string Take() { return std::move(out_); }

 private:
  static size_t RunLength(const std::string& f, size_t i, char lc) {
    size_t j = i;
    while (j < f.size() && std::tolower(static_cast<unsigned char>(f[j])) == lc) ++j;
    return j - i;
  }
  // Scans the pattern ahead because the hour usually comes before its marker: "h:nn am/pm" at
  // 15:05 must already write 3 at the "h". Quoted text is skipped, so a literal "a/p" does not
  // switch the clock.
  static bool HasAmPm(const std::string& f) {
    char quote = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      if (quote) {
        if (f[i] == quote) quote = 0;
        continue;
      }
      if (f[i] == '"' || f[i] == '\'') {
        quote = f[i];
        continue;
      }
      if (StartsWithNoCase(f, i, "am/pm") || StartsWithNoCase(f, i, "a/p") || StartsWithNoCase(f, i, "ampm"))
        return true;
    }
    return false;
  }
  static std::string CaseLike(const std::string& f, size_t i, const char* lower) {
    std::string s = lower;
    if (std::isupper(static_cast<unsigned char>(f[i])))
      for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }

  TDateTimeParts p_;
  const TFormatSettings& fs_;
  std::string out_;
};

}  // namespace

const TFormatSettings& TFormatSettings::Default() { return Names().settings; }

// Months count from 1: 1 gives index 0 and 12 gives 11. The remainder also maps 0 to the last
// entry.
std::string ShortMonthName(int month) { return Names().shortMonth[static_cast<size_t>((month + 11) % 12)]; }
std::string LongMonthName(int month) { return Names().longMonth[static_cast<size_t>((month + 11) % 12)]; }
// Day 1 is Sunday and gives index (1 + 6) % 7 = 0, so the locale lists must start with Sunday.
std::string ShortDayName(int day) { return Names().shortDay[static_cast<size_t>((day + 6) % 7)]; }
std::string LongDayName(int day) { return Names().longDay[static_cast<size_t>((day + 6) % 7)]; }

std::string FormatDateTime(const std::string& pattern, TDateTime dt, const TFormatSettings& fs) {
  Formatter f(dt, fs);
  // An empty pattern acts as "c": the short date, then the long time unless it is midnight.
  f.Run(pattern.empty() ? std::string("c") : pattern, 0);
  return f.Take();
}
