#include "comm/TrafficRates.h"

#include <chrono>

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TTrafficCounters::TTrafficCounters() : windowStartMs_(MonotonicMs()) {}

void TTrafficCounters::Count(int64_t BytesWritten, int64_t BytesReceived) {
  std::lock_guard<std::mutex> lock(lock_);
  Roll(MonotonicMs());
  rxBytes_.fetch_add(BytesReceived);
  txBytes_.fetch_add(BytesWritten);
  commands_.fetch_add(1);
}

// The rates describe the last whole second: when a second has passed since the window began, the
// counts of that window become the rates (zero if a whole second without traffic went by since).
void TTrafficCounters::Roll(int64_t nowMs) const {
  const int64_t elapsed = nowMs - windowStartMs_;
  if (elapsed < 1000) return;
  const int64_t cmd = commands_.load(), tx = txBytes_.load(), rx = rxBytes_.load();
  if (elapsed < 2000) {
    commandsPerSecond_ = static_cast<int32_t>(cmd - commands0_);
    txPerSecond_ = tx - tx0_;
    rxPerSecond_ = rx - rx0_;
  } else {
    commandsPerSecond_ = 0;
    txPerSecond_ = 0;
    rxPerSecond_ = 0;
  }
  windowStartMs_ += (elapsed / 1000) * 1000;
  commands0_ = cmd;
  tx0_ = tx;
  rx0_ = rx;
}

int32_t TTrafficCounters::CommandsPerSecond() const {
  std::lock_guard<std::mutex> lock(lock_);
  Roll(MonotonicMs());
  return commandsPerSecond_;
}

int64_t TTrafficCounters::TXBytesSecond() const {
  std::lock_guard<std::mutex> lock(lock_);
  Roll(MonotonicMs());
  return txPerSecond_;
}

int64_t TTrafficCounters::RXBytesSecond() const {
  std::lock_guard<std::mutex> lock(lock_);
  Roll(MonotonicMs());
  return rxPerSecond_;
}
