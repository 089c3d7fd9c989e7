/*
 * Serves the portable code with glibc calls for local time, error texts, locale names, number
 * parsing and random bytes. The functions don't depend on one another, and the one thing kept
 * between calls is the C locale object used for parsing. Locales are opened as separate objects,
 * so the process's global locale is never changed.
 */
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "core/Platform.h"

// The operating-system services of core/Platform.h on POSIX systems (glibc).

std::tm LocalTimeOf(std::time_t t, long* UtcOffsetSeconds) {
  std::tm local{};
  localtime_r(&t, &local);
  if (UtcOffsetSeconds) *UtcOffsetSeconds = local.tm_gmtoff;
  return local;
}

std::string OSErrorText(int Code) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf.
  return std::string(strerror_r(Code, buf, sizeof(buf)));
}

int InvalidParameterError() { return EINVAL; }

TLocaleTexts UserLocaleTexts() {
  TLocaleTexts n;
  locale_t loc = newlocale(LC_TIME_MASK | LC_NUMERIC_MASK, "", nullptr);
  // newlocale fails when the environment names a locale that isn't installed; the C locale then
  // supplies English names.
  if (loc == nullptr) loc = newlocale(LC_ALL_MASK, "C", nullptr);
  for (int i = 0; i < 12; ++i) {
    const auto k = static_cast<size_t>(i);
    n.ShortMonth[k] = nl_langinfo_l(static_cast<nl_item>(ABMON_1 + i), loc);
    n.LongMonth[k] = nl_langinfo_l(static_cast<nl_item>(MON_1 + i), loc);
  }
  for (int i = 0; i < 7; ++i) {
    const auto k = static_cast<size_t>(i);
    n.ShortDay[k] = nl_langinfo_l(static_cast<nl_item>(ABDAY_1 + i), loc);
    n.LongDay[k] = nl_langinfo_l(static_cast<nl_item>(DAY_1 + i), loc);
  }
  const char* dp = nl_langinfo_l(RADIXCHAR, loc);
  const char* ts = nl_langinfo_l(THOUSEP, loc);
  // A separator of several bytes, such as a no-break space in UTF-8, doesn't fit in a char and
  // leaves the field 0.
  if (dp && std::strlen(dp) == 1) n.DecimalSeparator = dp[0];
  if (ts && std::strlen(ts) == 1) n.ThousandSeparator = ts[0];
  const char* am = nl_langinfo_l(AM_STR, loc);
  const char* pm = nl_langinfo_l(PM_STR, loc);
  if (am) n.TimeAM = am;
  if (pm) n.TimePM = pm;
  // Freed only after all texts are copied, since nl_langinfo_l's pointers may not outlive the
  // locale.
  freelocale(loc);
  return n;
}

double StrToDoubleC(const char* Text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(Text, nullptr, cLocale);
}

void FillRandomBytes(unsigned char* Buffer, std::size_t N) {
  size_t got = 0;
  while (got < N) {
    // getrandom may deliver fewer bytes than asked, so the loop continues at got; an interrupted
    // call (EINTR) matches neither branch and is repeated.
    const ssize_t n = getrandom(Buffer + got, N - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom (very old kernel): the standard library's non-deterministic source.
      std::random_device rd;
      for (size_t i = got; i < N; ++i) Buffer[i] = static_cast<unsigned char>(rd());
      got = N;
    }
  }
}
