#pragma once
// Refused settings and misuse raise Exception, whose what() is the exact user-visible text.
// Device traffic never throws: it reports TIOResult / TProtocolIOResult values.

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// A value outside the range its destination can hold.
class ERangeError : public Exception {
 public:
  explicit ERangeError(const std::string& message) : Exception(message) {}
};
