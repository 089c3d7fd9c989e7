#pragma once
// A port whose device lives in memory and keeps the device contract of a concrete port: a write
// hands the frame to the test's responder, which may answer; a read attempt takes what the
// device has received and ends TimeOut at once when less than asked for is there; a device set
// to be lost reports Lost with its error. The engine's retries, results, events, buffer
// clearing, I/O log and counters all run on it as on a real port. Every call is recorded.

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "comm/CommPort.h"

namespace testsupport {

class TMemoryPort : public TCommPortDriver {
 public:
  explicit TMemoryPort(TComponent* owner = nullptr) : TCommPortDriver(owner) {}
  ~TMemoryPort() override { DestroyPort(); }

  // --- the device, as the test sets it (before traffic, or under Lock()) ---
  // Given a frame written, the bytes the device receives in answer (none by default).
  std::function<BYTES(const BYTES& Frame)> respond;
  // Runs inside each read attempt, under the port's I/O lock.
  std::function<void()> insideRead;
  std::atomic<bool> openSucceeds{true};
  std::atomic<int> openError{0};  // the OS error of a failed open
  std::atomic<bool> writeTimesOut{false};
  // Non-zero: the next device operation finds the device gone with this error.
  std::atomic<int> loseWith{0};

  // Guards the device's state below; a responder runs under it.
  std::recursive_mutex& Device() { return device_; }

  // Bytes the device has received (an answer, noise) and not yet given to a read.
  void Receive(const BYTES& Bytes) {
    std::lock_guard g(device_);
    input_.insert(input_.end(), Bytes.begin(), Bytes.end());
  }
  // Bytes that arrive right after the next read attempt has ended (a late answer).
  void ReceiveAfterNextRead(const BYTES& Bytes) {
    std::lock_guard g(device_);
    late_.insert(late_.end(), Bytes.begin(), Bytes.end());
  }
  size_t PendingInput() {
    std::lock_guard g(device_);
    return input_.size();
  }
  std::vector<BYTES> Written() {
    std::lock_guard g(device_);
    return written_;
  }
  // The device operations in order: "open", "close", "write", "wait", "read" (one per attempt),
  // "clear", "discard", "drain".
  std::vector<std::string> Calls() {
    std::lock_guard g(device_);
    return calls_;
  }
  int ReadAttempts() {
    std::lock_guard g(device_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), "read"));
  }
  int Opens() {
    std::lock_guard g(device_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), "open"));
  }

 protected:
  bool OpenPort() override {
    Record("open");
    SetOSError(openSucceeds ? 0 : openError.load());
    return openSucceeds;
  }
  bool ClosePort() override {
    Record("close");
    SetOSError(0);
    return true;
  }
  TDeviceTransfer WriteAll(const uint8_t* Data, uint32_t N) override {
    std::lock_guard g(device_);
    calls_.push_back("write");
    if (const int e = loseWith.exchange(0)) return {0, TDeviceStop::Lost, e};
    if (writeTimesOut) return {0, TDeviceStop::TimeOut, 0};
    const BYTES frame(Data, Data + N);
    written_.push_back(frame);
    if (respond) {
      const BYTES answer = respond(frame);
      input_.insert(input_.end(), answer.begin(), answer.end());
    }
    return {N, TDeviceStop::Complete, 0};
  }
  TDeviceTransfer ReadUpTo(uint8_t* Data, uint32_t N) override {
    std::lock_guard g(device_);
    calls_.push_back("read");
    if (insideRead) insideRead();
    if (const int e = loseWith.exchange(0)) return {0, TDeviceStop::Lost, e};
    TDeviceTransfer t;
    while (t.Bytes < N && !input_.empty()) {
      Data[t.Bytes++] = input_.front();
      input_.pop_front();
    }
    if (t.Bytes < N) t.Stop = TDeviceStop::TimeOut;
    input_.insert(input_.end(), late_.begin(), late_.end());
    late_.clear();
    return t;
  }
  void WaitBetweenWriteAndRead() override { Record("wait"); }
  void ClearBuffers() override {
    std::lock_guard g(device_);
    calls_.push_back("clear");
    input_.clear();
  }
  uint64_t DiscardInput() override {
    std::lock_guard g(device_);
    calls_.push_back("discard");
    const uint64_t n = input_.size();
    input_.clear();
    return n;
  }
  TDeviceTransfer AwaitInput(int32_t) override {
    std::lock_guard g(device_);
    calls_.push_back("await");
    if (const int e = loseWith.exchange(0)) return {0, TDeviceStop::Lost, e};
    // Late bytes have arrived by the end of the wait.
    input_.insert(input_.end(), late_.begin(), late_.end());
    late_.clear();
    return {0, input_.empty() ? TDeviceStop::TimeOut : TDeviceStop::Complete, 0};
  }
  TDeviceTransfer DrainUntilSilent(int32_t) override {
    std::lock_guard g(device_);
    calls_.push_back("drain");
    if (const int e = loseWith.exchange(0)) return {0, TDeviceStop::Lost, e};
    // Whatever is pending or late has arrived by the end of the guard time.
    const auto n = static_cast<uint32_t>(input_.size() + late_.size());
    input_.clear();
    late_.clear();
    return {n, TDeviceStop::Complete, 0};
  }

 private:
  void Record(const char* call) {
    std::lock_guard g(device_);
    calls_.push_back(call);
  }

  std::recursive_mutex device_;
  std::deque<uint8_t> input_;
  BYTES late_;
  std::vector<BYTES> written_;
  std::vector<std::string> calls_;
};

}  // namespace testsupport
