#pragma once
// Waiting for a condition while the Qt event loop runs: for tests of widgets and of the window.

#include <QCoreApplication>

#include <chrono>
#include <functional>

// Runs the Qt event loop (deferred calls and background results included) until done() holds;
// false once LimitMs have passed (a guard against a hang, never a timing assertion).
inline bool RunUntil(const std::function<bool()>& done, int LimitMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}
