#pragma once
// A small protocol driver for tag tests: a register image in memory, every request recorded,
// results chosen by the test. Items of read functions 1 and 2 are single bits, all others
// 16-bit registers.

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "core/Dispatcher.h"
#include "protocol/ProtocolDriver.h"
#include "tags/PLCTag.h"

namespace tagtest {

class TestDriver : public TProtocolDriver {
 public:
  struct WriteCall {
    TTagRec rec;
    TArrayOfDouble values;
    bool sync;
  };

  explicit TestDriver(TComponent* owner = nullptr) : TProtocolDriver(owner) {}
  // Called here because the overrides and members of this class are gone once the base destructor
  // runs.
  ~TestDriver() override { Destroying(); }

  uint8_t ItemBits(TComponent* Tag, bool, TTagType& ProtocolTagType) override {
    // A component that is not a TPLCTag gives null here and is treated as a 16-bit register.
    auto* tag = dynamic_cast<TPLCTag*>(Tag);
    if (tag && (tag->MemReadFunction() == 1 || tag->MemReadFunction() == 2)) {
      ProtocolTagType = pttDefault;
      return 1;
    }
    ProtocolTagType = pttWord;
    return 16;
  }

  void SetRegister(int address, double value) {
    std::lock_guard<std::mutex> lock(mutex_);
    memory_[address] = value;
  }
  double Register(int address) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] creates a missing entry, so an address never set reads as 0.
    return memory_[address];
  }
  // The time stamp of cached values (0: the current time).
  void SetCacheTime(TDateTime t) {
    std::lock_guard<std::mutex> lock(mutex_);
    cacheTime_ = t;
  }
  void SetReadResult(TProtocolIOResult r) {
    std::lock_guard<std::mutex> lock(mutex_);
    readResult_ = r;
  }
  void SetWriteResult(TProtocolIOResult r) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeResult_ = r;
  }
  std::vector<WriteCall> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  int Reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }

  int Registrations() const { return registrations_; }
  int Unregistrations() const { return unregistrations_; }

  // Pumps the main thread until the number of recorded writes reaches n (or 5 s pass).
  bool WaitForWrites(size_t n) {
    // n counts from construction, since writes_ is never cleared, and refused writes count too.
    // Writes() takes the lock and copies, so the condition holds no lock between polls.
    return ProcessMessagesUntil([&] { return Writes().size() >= n; }, 5000);
  }

  // Scan cycles the scan thread has begun.
  int ScanCycles() const { return scanCycles_.load(); }
  // Handles what waits on the main thread, then pumps it until the scan thread has begun two
  // more cycles (false if that takes 5 s). Each pass of the scan thread makes every queued write
  // before its cycle, and the second cycle's pass began after this call: a background write
  // asked for before the call has been made (and recorded) by then.
  bool WaitUntilQueuedWritesHadTheirTurn() {
    ProcessMessages();
    const int until = ScanCycles() + 2;
    return ProcessMessagesUntil([&] { return ScanCycles() >= until; }, 5000);
  }

 protected:
  void RegisterTag(TComponent* Tag, bool ScanEnabled) override {
    ++registrations_;
    TProtocolDriver::RegisterTag(Tag, ScanEnabled);
  }
  void UnregisterTag(TComponent* Tag) override {
    ++unregistrations_;
    TProtocolDriver::UnregisterTag(Tag);
  }

  void ScanCycle(TCrossThread*, int32_t& NeedSleep) override {
    scanCycles_.fetch_add(1);
    NeedSleep = 5;
  }

  // Fills the values whatever readResult_ says and leaves reads_ alone, so Reads() counts
  // PerformRead calls only.
  void GetCachedValues(const TTagRec& rec, TScanReadRec& values) override {
    std::lock_guard<std::mutex> lock(mutex_);
    values.Values.resize(static_cast<size_t>(rec.ItemCount));
    for (int i = 0; i < rec.ItemCount; ++i)
      values.Values[static_cast<size_t>(i)] = memory_[rec.MemAddress + i];
    values.QueryResult = readResult_;
    values.ValuesTimeStamp = cacheTime_ != 0 ? cacheTime_ : Now();
  }

  TProtocolIOResult PerformRead(const TTagRec& rec, TArrayOfDouble& values, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the result is checked; a failing read returns with values empty.
    ++reads_;
    values.clear();
    if (readResult_ != ioOk) return readResult_;
    for (int i = 0; i < rec.ItemCount; ++i) values.push_back(memory_[rec.MemAddress + rec.ItemOffset + i]);
    return ioOk;
  }

  TProtocolIOResult PerformWrite(const TTagRec& rec, const TArrayOfDouble& values, bool sync) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the result is checked, so a test sees refused attempts too. With ioOk,
    // values {7, 8} at MemAddress 100 and ItemOffset 2 go to addresses 102 and 103.
    writes_.push_back(WriteCall{rec, values, sync});
    if (writeResult_ != ioOk) return writeResult_;
    for (size_t i = 0; i < values.size(); ++i)
      memory_[rec.MemAddress + rec.ItemOffset + static_cast<int>(i)] = values[i];
    return ioOk;
  }

 private:
  std::mutex mutex_;
  std::map<int, double> memory_;
  std::vector<WriteCall> writes_;
  int reads_ = 0;
  std::atomic<int> scanCycles_{0};
  // Main thread only (AddTag and RemoveTag run in the caller's thread).
  int registrations_ = 0;
  int unregistrations_ = 0;
  TDateTime cacheTime_ = 0;
  TProtocolIOResult readResult_ = ioOk;
  TProtocolIOResult writeResult_ = ioOk;
};

}  // namespace tagtest
