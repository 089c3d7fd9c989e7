#include <windows.h>
// windows.h defines these as macros; the engine has names of its own.
#undef INFINITE
#undef PostMessage

#include <bcrypt.h>
#include <stdlib.h>

#include <cwchar>
#include <random>

#include "core/Platform.h"

// The operating-system services of core/Platform.h on Windows.

namespace {

std::string Utf8(const wchar_t* Text, int Length) {
  if (Length <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, Text, Length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Text, Length, out.data(), n, nullptr, nullptr);
  return out;
}

std::string LocaleText(LCTYPE Item) {
  wchar_t buf[128];
  const int n = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, Item, buf, static_cast<int>(std::size(buf)));
  return n > 1 ? Utf8(buf, n - 1) : std::string();  // n counts the terminating zero
}

char SingleChar(const std::string& Text) { return Text.size() == 1 ? Text[0] : '\0'; }

}  // namespace

std::tm LocalTimeOf(std::time_t t, long* UtcOffsetSeconds) {
  std::tm local{};
  localtime_s(&local, &t);
  if (UtcOffsetSeconds) {
    // The local fields read as UTC, minus the moment itself.
    std::tm copy = local;
    *UtcOffsetSeconds = static_cast<long>(_mkgmtime(&copy) - t);
  }
  return local;
}

std::string OSErrorText(int Code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(Code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 && text ? Utf8(text, static_cast<int>(n)) : std::string();
  if (text) LocalFree(text);
  // The system's texts end with a line break (and often a full stop, which is kept).
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  if (out.empty()) out = "Unknown error " + std::to_string(Code);
  return out;
}

int InvalidParameterError() { return ERROR_INVALID_PARAMETER; }

TLocaleTexts UserLocaleTexts() {
  TLocaleTexts n;
  for (int i = 0; i < 12; ++i) {
    const auto k = static_cast<size_t>(i);
    n.ShortMonth[k] = LocaleText(static_cast<LCTYPE>(LOCALE_SABBREVMONTHNAME1 + i));
    n.LongMonth[k] = LocaleText(static_cast<LCTYPE>(LOCALE_SMONTHNAME1 + i));
  }
  // Windows counts the days from Monday (DAYNAME1); the engine from Sunday (DAYNAME7).
  for (int i = 0; i < 7; ++i) {
    const auto k = static_cast<size_t>(i);
    const int w = (i + 6) % 7;
    n.ShortDay[k] = LocaleText(static_cast<LCTYPE>(LOCALE_SABBREVDAYNAME1 + w));
    n.LongDay[k] = LocaleText(static_cast<LCTYPE>(LOCALE_SDAYNAME1 + w));
  }
  n.DecimalSeparator = SingleChar(LocaleText(LOCALE_SDECIMAL));
  n.ThousandSeparator = SingleChar(LocaleText(LOCALE_STHOUSAND));
  n.TimeAM = LocaleText(LOCALE_S1159);
  n.TimePM = LocaleText(LOCALE_S2359);
  return n;
}

double StrToDoubleC(const char* Text) {
  static const _locale_t cLocale = _create_locale(LC_NUMERIC, "C");
  return _strtod_l(Text, nullptr, cLocale);
}

void FillRandomBytes(unsigned char* Buffer, std::size_t N) {
  if (BCryptGenRandom(nullptr, Buffer, static_cast<ULONG>(N), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) return;
  // Without the system's generator: the standard library's non-deterministic source.
  std::random_device rd;
  for (std::size_t i = 0; i < N; ++i) Buffer[i] = static_cast<unsigned char>(rd());
}
