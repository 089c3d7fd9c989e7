#pragma once
// The few system calls tests need that POSIX and Windows spell differently: environment
// variables and the floating-point traps.

#include <cfenv>
#include <cstdlib>
#include <ctime>
#include <string>
#if defined(_WIN32)
#include <float.h>
#endif

namespace testsupport {

// Sets (or, with Value null, removes) an environment variable of this process.
inline void SetEnvironment(const char* Name, const char* Value) {
#if defined(_WIN32)
  _putenv_s(Name, Value ? Value : "");
#else
  if (Value) setenv(Name, Value, 1);
  else unsetenv(Name);
#endif
}

// The time zone functions take TZ again.
inline void ReloadTimeZone() {
#if defined(_WIN32)
  _tzset();
#else
  tzset();
#endif
}

// Traps on invalid operations, overflow and division by zero, on (Enable) or all off.
inline void SetFloatTraps(bool Enable) {
  std::feclearexcept(FE_ALL_EXCEPT);
#if defined(_WIN32)
  unsigned int word = 0;
  _controlfp_s(&word, Enable ? _MCW_EM & ~(_EM_INVALID | _EM_OVERFLOW | _EM_ZERODIVIDE) : _MCW_EM, _MCW_EM);
#else
  if (Enable) feenableexcept(FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO);
  else fedisableexcept(FE_ALL_EXCEPT);
#endif
}

}  // namespace testsupport
