#pragma once
// The few services of the operating system that the portable code needs, one implementation per
// system (PlatformPosix.cpp, PlatformWin.cpp). Nothing here includes a system header.

#include <array>
#include <cstddef>
#include <ctime>
#include <string>

// The local time of t and its offset from UTC in seconds (east positive).
std::tm LocalTimeOf(std::time_t t, long* UtcOffsetSeconds = nullptr);

// The system's text for one of its error codes: an errno value on POSIX systems, a
// GetLastError() code on Windows (the codes a port reports in LastOSErrorNumber).
std::string OSErrorText(int Code);
// The system's code for a refused parameter (EINVAL, ERROR_INVALID_PARAMETER).
int InvalidParameterError();

// Names and separators of the user's locale; an entry left empty keeps the built-in default.
struct TLocaleTexts {
  std::array<std::string, 12> ShortMonth, LongMonth;  // January first
  std::array<std::string, 7> ShortDay, LongDay;       // Sunday first
  char DecimalSeparator = 0;                          // 0: none of one character
  char ThousandSeparator = 0;
  std::string TimeAM, TimePM;
};
TLocaleTexts UserLocaleTexts();

// strtod in the C locale (a point as decimal separator), whatever the process's locale.
double StrToDoubleC(const char* Text);

// Fills Buffer with N bytes from the system's cryptographic random source.
void FillRandomBytes(unsigned char* Buffer, std::size_t N);
