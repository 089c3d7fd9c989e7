#pragma once
// A driver, a tag and a port for the thread benchmarks.
//  - BenchPort answers every exchange at once (no device).
//  - BenchTag behaves like a device-bound tag towards the driver: MsToNextScan counts from its
//    last background read result, as the real tags do.
//  - BenchDriver scans like the Modbus driver with ReadSomethingAlways off: one register range
//    with the tags' update time; when it is due it is read through the port (one exchange);
//    with no ready port the read fails at once and the range stays due; when nothing is due the
//    cycle asks for a 1 ms sleep.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "comm/CommPort.h"
#include "core/DateTime.h"
#include "core/Dispatcher.h"
#include "protocol/ProtocolDriver.h"

namespace protobench {

using Clock = std::chrono::steady_clock;

class BenchPort : public TCommPortDriver {
 public:
  explicit BenchPort(TComponent* owner = nullptr) : TCommPortDriver(owner) {}
  ~BenchPort() override { DestroyPort(); }

 protected:
  TDeviceTransfer ReadUpTo(uint8_t* Data, uint32_t N) override {
    std::fill(Data, Data + N, uint8_t{0x11});
    return {N, TDeviceStop::Complete, 0};
  }
  TDeviceTransfer WriteAll(const uint8_t*, uint32_t N) override { return {N, TDeviceStop::Complete, 0}; }
  void WaitBetweenWriteAndRead() override {}
  bool OpenPort() override { return true; }
  bool ClosePort() override { return true; }
  void ClearBuffers() override {}
};

class BenchTag : public TComponent, public IScanableTagInterface {
 public:
  BenchTag(int32_t address, int32_t updateTime) : address_(address), updateTime_(updateTime) {}

  // Runs on the main thread with each background result.
  std::function<void(const TArrayOfDouble&)> onValues;

  int64_t MsToNextUpdate() override { return MsToNextScan(); }
  int64_t MsToNextScan() override { return updateTime_ - MilliSecondsBetween(Now(), lastScanRead_.load()); }
  bool IsScanEnabled() override { return scanEnabled_.load(); }
  bool IsOwnCallback(const TTagCommandCallBack& cb) override { return cb.Object() == this; }
  void SetScanEnabled(bool enabled) override { scanEnabled_.store(enabled); }
  void FillTagRec(TTagRec& tr, uint32_t, uint32_t offset) override {
    tr = TTagRec();
    tr.PLCStation = 1;
    tr.MemAddress = address_;
    tr.ItemCount = 1;
    tr.ElementOffset = static_cast<int32_t>(offset);
    tr.UpdateTime = updateTime_;
    tr.MemReadFunction = 3;
    tr.Callback = TTagCommandCallBack(this, &BenchTag::Result);
  }
  void Result(const TArrayOfDouble& values, TDateTime, TTagCommand cmd, TProtocolIOResult, int32_t) {
    if (cmd == tcScanRead) lastScanRead_.store(Now());
    if (onValues) onValues(values);
  }

 private:
  int32_t address_;
  int32_t updateTime_;
  std::atomic<bool> scanEnabled_{false};
  std::atomic<TDateTime> lastScanRead_{0.0};
};

class BenchDriver : public TProtocolDriver {
 public:
  explicit BenchDriver(int32_t scanTime) : scanTime_(scanTime) {}
  ~BenchDriver() override { Destroying(); }

  // Called in every scan cycle with the locks held (for the latency benchmark's value changes).
  std::function<void()> onCycle;
  std::atomic<int64_t> exchanges{0};
  std::atomic<int64_t> cycles{0};

  // The cached value handed to every tag; called from the scan cycle, which reports the store.
  void StoreValue(double v) {
    value_ = v;
    ValuesStored();
  }

 protected:
  void ScanCycle(TCrossThread*, int32_t& NeedSleep) override {
    cycles.fetch_add(1, std::memory_order_relaxed);
    if (onCycle) onCycle();
    if (MilliSecondsBetween(Now(), lastRead_) < scanTime_) {
      NeedSleep = 1;
      return;
    }
    TCommPortDriver* port = CommunicationPort();
    if (!port || !port->IsReady()) return;  // fails at once; the range stays due
    const BYTES request(8, 0x10);
    TIOPacket packet;
    port->Lock(DriverID());
    const uint32_t id = port->ExecuteIO(iocWriteRead, 8, request, 25, DriverID(), 0, &packet);
    port->Unlock(DriverID());
    if (id != 0 && packet.ReadResult == iorOK) {
      exchanges.fetch_add(1, std::memory_order_relaxed);
      lastRead_ = Now();
      ValuesStored();
    }
  }
  void GetCachedValues(const TTagRec&, TScanReadRec& values) override {
    std::fill(values.Values.begin(), values.Values.end(), value_);
    values.ValuesTimeStamp = lastRead_;
    values.QueryResult = ioOk;
  }
  TProtocolIOResult PerformWrite(const TTagRec&, const TArrayOfDouble&, bool) override { return ioOk; }
  TProtocolIOResult PerformRead(const TTagRec&, TArrayOfDouble&, bool) override { return ioOk; }
  uint8_t ItemBits(TComponent*, bool, TTagType& type) override {
    type = pttWord;
    return 16;
  }
  void RegisterTag(TComponent* tag, bool) override { TProtocolDriver::RegisterTag(tag, true); }

 private:
  const int32_t scanTime_;
  TDateTime lastRead_ = Now();  // a new range counts as just read
  double value_ = 0;            // guarded by the driver's tag lock (scan cycle and cache reads)
};

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace protobench
