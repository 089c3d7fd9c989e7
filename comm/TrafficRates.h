#pragma once
// Traffic counters of a port: bytes and commands in all, and the rates of the last whole second.

#include <atomic>
#include <cstdint>
#include <mutex>

// Milliseconds of the steady clock: the clock of the rates and of the port's waits.
int64_t MonotonicMs();

class TTrafficCounters {
 public:
  TTrafficCounters();

  // One command has run, with the bytes it wrote and received.
  void Count(int64_t BytesWritten, int64_t BytesReceived);

  int64_t TXBytes() const { return txBytes_.load(); }
  int64_t RXBytes() const { return rxBytes_.load(); }
  // Rates of the last whole second, rolled lazily when a command runs or a rate is read (no
  // thread wakes for them).
  int32_t CommandsPerSecond() const;
  int64_t TXBytesSecond() const;
  int64_t RXBytesSecond() const;

 private:
  void Roll(int64_t nowMs) const;

  std::atomic<int64_t> txBytes_{0};
  std::atomic<int64_t> rxBytes_{0};
  std::atomic<int64_t> commands_{0};
  // Guards the window start, the counts at its start and the rates.
  mutable std::mutex lock_;
  mutable int64_t windowStartMs_;
  mutable int64_t commands0_ = 0, tx0_ = 0, rx0_ = 0;
  mutable int32_t commandsPerSecond_ = 0;
  mutable int64_t txPerSecond_ = 0, rxPerSecond_ = 0;
};
