#pragma once
// Waiting for a condition with a deadline, and the text of a raised exception: helpers shared by
// the tests of every layer.

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// Waits, without serving the main thread's messages, until done() holds. False once LimitMs
// have passed: the limit only guards against a hang and is never a timing assertion.
inline bool WaitUntil(const std::function<bool()>& done, int LimitMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The message of the exception fn raises; empty when it raises none.
inline std::string ThrownMessage(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace testsupport
