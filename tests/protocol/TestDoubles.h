#pragma once
// Test doubles for the protocol driver tests: a driver that records what the base asks of it,
// a tag that implements IScanableTagInterface, and a port that is ready when told so.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommPort.h"
#include "core/Dispatcher.h"
#include "protocol/ProtocolDriver.h"
#include "protocol/ScanThreads.h"
#include "tests/support/MemoryPort.h"
#include "tests/support/Wait.h"

namespace prototest {

// Generous limit for waits that only guard against a hang; never a timing assertion.
constexpr uint32_t kHangGuardMs = 20000;

// A port without a device: opening always succeeds, reads find nothing (traffic is not used by
// these tests).
using FakePort = testsupport::TMemoryPort;

// One call of a tag's result callback.
struct CallbackCall {
  std::string tag;
  TArrayOfDouble values;
  TTagCommand command;
  TProtocolIOResult result;
  int32_t offset;
  bool onMainThread;
};

// Shared, thread-safe record of callbacks (tags may record from the caller's thread).
class CallLog {
 public:
  void Add(CallbackCall c) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(std::move(c));
  }
  std::vector<CallbackCall> Calls() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(m_);
    return calls_.size();
  }

 private:
  mutable std::mutex m_;
  std::vector<CallbackCall> calls_;
};

// A scannable tag with fixed remaining times; its callback records every call.
class FakeTag : public TComponent, public IScanableTagInterface, public IProtocolDriverClient {
 public:
  FakeTag(std::string name, CallLog& log, int32_t address = 0, int32_t itemCount = 1)
      : log_(log), address_(address), itemCount_(itemCount) {
    SetName(std::move(name));
  }

  std::atomic<int64_t> msToNextUpdate{1000};
  std::atomic<int64_t> msToNextScan{1000};
  std::atomic<bool> scanEnabled{false};
  // Shared with the request records, as a real tag does; false stands for a destroyed tag.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  // Run inside the callback (on the thread that calls it).
  std::function<void()> onCallback;
  // Set when the driver told the tag it is going away.
  TProtocolDriver* forgottenBy = nullptr;
  std::vector<std::string>* forgetOrder = nullptr;

  int64_t MsToNextUpdate() override { return msToNextUpdate.load(); }
  int64_t MsToNextScan() override {
    const int64_t ms = msToNextScan.load();
    timesAsked.fetch_add(1);
    return ms;
  }
  // How often the driver asked MsToNextScan.
  std::atomic<int> timesAsked{0};
  bool IsScanEnabled() override { return scanEnabled.load(); }
  bool IsOwnCallback(const TTagCommandCallBack& cb) override { return cb.Object() == this; }
  void SetScanEnabled(bool enabled) override { scanEnabled.store(enabled); }
  void FillTagRec(TTagRec& tr, uint32_t count, uint32_t offset) override {
    tr = TTagRec();
    tr.PLCStation = 1;
    tr.MemAddress = address_;
    tr.ItemCount = count == 0 ? itemCount_ : static_cast<int32_t>(count);
    tr.ElementOffset = static_cast<int32_t>(offset);
    tr.UpdateTime = 100;
    tr.Callback = TTagCommandCallBack(this, &FakeTag::Result);
    tr.Alive = alive;
  }

  TTagRec Rec(uint32_t offset = 0) {
    TTagRec r;
    FillTagRec(r, 0, offset);
    return r;
  }

  void ProtocolDriverDestroying(TProtocolDriver* driver) override {
    forgottenBy = driver;
    if (forgetOrder) forgetOrder->push_back(Name());
    driver->RemoveTag(this);
  }

  void Result(const TArrayOfDouble& values, TDateTime, TTagCommand command, TProtocolIOResult result,
              int32_t offset) {
    log_.Add(CallbackCall{Name(), values, command, result, offset, IsMainThread()});
    if (onCallback) onCallback();
  }

 private:
  CallLog& log_;
  int32_t address_;
  int32_t itemCount_;
};

// A driver that records the calls the base makes into the concrete protocol code, and checks
// that ScanCycle, PerformRead and PerformWrite never overlap.
class RecordingDriver : public TProtocolDriver {
 public:
  explicit RecordingDriver(TComponent* owner = nullptr) : TProtocolDriver(owner) {}
  ~RecordingDriver() override { Destroying(); }

  using TProtocolDriver::PresetRequestCounters;
  using TProtocolDriver::ReadOnly;
  using TProtocolDriver::ReadSomethingAlways;
  using TProtocolDriver::ScanUpdater;
  using TProtocolDriver::SetReadOnly;
  using TProtocolDriver::SetReadSomethingAlways;

  // The batch entry, called directly.
  int32_t Batch(TArrayOfScanUpdateRec& out) { return ScanUpdater()->OnScanTags(out); }

  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  size_t CountEvents(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    for (const auto& e : events_)
      if (e.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  // Blocks the next scan cycle until Release(); Entered() is set once it blocks.
  void HoldNextCycle() {
    entered_.ResetEvent();
    release_.ResetEvent();
    hold_.store(true);
  }
  bool WaitEntered() { return entered_.WaitFor(kHangGuardMs) == wrSignaled; }
  void Release() { release_.SetEvent(); }

  // Set whenever GetCachedValues ran; fetchedWatched only when it ran for watchedAddress (the
  // update thread also fetches for the tags it judges in a pass of its own).
  TCrossEvent cachedFetched{true, false};
  std::atomic<int32_t> watchedAddress{-1};
  TCrossEvent fetchedWatched{true, false};

  std::atomic<int> overlaps{0};
  std::atomic<int> cycles{0};
  std::atomic<int32_t> cycleSleep{5};
  std::atomic<TProtocolIOResult> writeResult{ioOk};
  std::atomic<TProtocolIOResult> readResult{ioOk};
  // Result of the cached values, per address (ioOk unless set).
  std::atomic<int32_t> unreadAddress{-1};
  // Age of the cached values' time stamp.
  std::atomic<int32_t> cacheAgeMs{0};
  std::atomic<bool> recordCycles{true};
  // The next scan cycle reports a store of values, as a driver does after a read.
  std::atomic<bool> storeInNextCycle{false};
  std::atomic<int> storesReported{0};

 protected:
  void ScanCycle(TCrossThread*, int32_t& NeedSleep) override {
    Guard g(*this);
    cycles.fetch_add(1);
    if (recordCycles.load()) Record("cycle");
    if (hold_.exchange(false)) {
      entered_.SetEvent();
      release_.WaitFor(kHangGuardMs);
    }
    if (storeInNextCycle.exchange(false)) {
      ValuesStored();
      storesReported.fetch_add(1);
    }
    NeedSleep = cycleSleep.load();
  }
  void GetCachedValues(const TTagRec& rec, TScanReadRec& values) override {
    for (size_t i = 0; i < values.Values.size(); ++i)
      values.Values[i] = rec.MemAddress + static_cast<double>(i);
    values.ValuesTimeStamp = Now() - cacheAgeMs.load() / MSecsPerDay;
    values.QueryResult = rec.MemAddress == unreadAddress.load() ? ioNone : ioOk;
    if (rec.MemAddress == watchedAddress.load()) fetchedWatched.SetEvent();
    cachedFetched.SetEvent();
  }
  TProtocolIOResult PerformWrite(const TTagRec& rec, const TArrayOfDouble& values, bool sync) override {
    Guard g(*this);
    Record(std::string(sync ? "write-sync " : "write ") + std::to_string(rec.MemAddress) + "=" +
           (values.empty() ? std::string("-") : std::to_string(static_cast<int>(values[0]))));
    return writeResult.load();
  }
  TProtocolIOResult PerformRead(const TTagRec& rec, TArrayOfDouble& values, bool sync) override {
    Guard g(*this);
    Record(std::string(sync ? "read-sync " : "read ") + std::to_string(rec.MemAddress));
    values.assign(static_cast<size_t>(rec.ItemCount), 42.0);
    return readResult.load();
  }
  uint8_t ItemBits(TComponent*, bool, TTagType& type) override {
    type = pttWord;
    return 16;
  }
  // Like a driver that scans every tag it is given.
  void RegisterTag(TComponent* tag, bool) override { TProtocolDriver::RegisterTag(tag, true); }

 private:
  // Counts entries of the protocol code that overlap another one.
  struct Guard {
    explicit Guard(RecordingDriver& d) : d_(d) {
      if (d_.busy_.fetch_add(1) != 0) d_.overlaps.fetch_add(1);
    }
    ~Guard() { d_.busy_.fetch_sub(1); }
    RecordingDriver& d_;
  };
  void Record(std::string e) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(std::move(e));
  }

  mutable std::mutex m_;
  std::vector<std::string> events_;
  std::atomic<int> busy_{0};
  std::atomic<bool> hold_{false};
  TCrossEvent entered_{true, false};
  TCrossEvent release_{true, false};
};

// Pumps the main thread until done() or the hang guard; returns done().
inline bool PumpUntil(const std::function<bool()>& done) { return ProcessMessagesUntil(done, kHangGuardMs); }

// Waits (without pumping the main thread) until pred() holds; false on the hang guard.
inline bool WaitFor(const std::function<bool()>& pred) {
  return testsupport::WaitUntil(pred, static_cast<int>(kHangGuardMs));
}

inline size_t IndexOf(const std::vector<std::string>& v, const std::string& s, size_t from = 0) {
  for (size_t i = from; i < v.size(); ++i)
    if (v[i] == s) return i;
  return std::string::npos;
}

}  // namespace prototest
