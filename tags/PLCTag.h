#pragma once
// TPLCTag: a tag bound to device memory through a protocol driver. It holds the address, the
// registration with the driver, the raw protocol item values, the update statistics, the
// status of the last operations, builds the request records and converts between protocol
// items and typed tag values (tags/Conversions.h).

#include <atomic>
#include <cstdint>
#include <string>

#include "protocol/ProtocolTypes.h"
#include "tags/Conversions.h"
#include "tags/Tag.h"

class TProtocolDriver;
class TTagMananger;

class TPLCTag : public TTag, public ITagIdentityRebuild, public IProtocolDriverClient {
 public:
  explicit TPLCTag(TComponent* owner = nullptr);
  ~TPLCTag() override;
  // Marks the tag as going away for results still queued in a driver's threads.
  void Destroying() override;

  // ITagIdentityRebuild
  void RebuildTagGUID() override;
  // IProtocolDriverClient: the driver is going away; unregister and forget it.
  void ProtocolDriverDestroying(TProtocolDriver* Driver) override;

  // Address and behaviour. Writing a different value follows the registration rules: the tag is
  // taken out of its driver's scan list while an address part changes.
  virtual void SetSwapDWords(bool value);
  virtual void SetSwapWords(bool value);
  virtual void SetSwapBytes(bool value);
  virtual void SetAutoRead(bool value);
  virtual void SetAutoWrite(bool value);
  virtual void SetMemAddress(uint32_t value);
  virtual void SetMemFile_DB(uint32_t value);
  virtual void SetMemReadFunction(uint32_t value);
  virtual void SetMemWriteFunction(uint32_t value);
  virtual void SetMemSubElement(uint32_t value);
  virtual void SetLongAddress(const std::string& value);
  virtual void SetPLCStation(uint32_t value);
  virtual void SetPLCRack(uint32_t value);
  virtual void SetPLCSlot(uint32_t value);
  // 1 .. 2147483647 ms; other values raise ERangeError.
  virtual void SetUpdateTime(TRefreshTime value);
  void SetRefreshTime(TRefreshTime value) { SetUpdateTime(value); }
  // While loading, only remembered; it takes effect in Loaded().
  virtual void SetProtocolDriver(TProtocolDriver* driver);
  virtual void SetTagType(TTagType value);

  bool SwapDWords() const { return swapDWords_; }
  bool SwapWords() const { return swapWords_; }
  bool SwapBytes() const { return swapBytes_; }
  TTagType TagType() const { return tagType_; }
  TProtocolDriver* ProtocolDriver() const { return driver_; }
  bool SyncWrites() const { return syncWrites_; }
  void SetSyncWrites(bool value) { syncWrites_ = value; }
  bool Modified() const { return modified_; }

  TTagType ProtocolTagType() const { return protocolTagType_; }
  uint8_t ProtocolItemBits() const { return protocolItemBits_.load(std::memory_order_relaxed); }
  uint8_t TagElementBits() const { return tagElementBits_.load(std::memory_order_relaxed); }
  const TArrayOfDouble& ProtocolValues() const { return protocolValues_; }
  int32_t TagSizeOnProtocol() const { return static_cast<int32_t>(protocolValues_.size()); }

  TDateTime ValueTimestamp() const { return valueTimestamp_.load(std::memory_order_relaxed); }
  TDateTime LastScanReadTime() const { return lastScanReadTime_.load(std::memory_order_relaxed); }
  TProtocolIOResult LastSyncReadStatus() const { return lastSyncReadStatus_; }
  TProtocolIOResult LastSyncWriteStatus() const { return lastSyncWriteStatus_; }
  TProtocolIOResult LastASyncReadStatus() const { return lastASyncReadStatus_; }
  TProtocolIOResult LastASyncWriteStatus() const { return lastASyncWriteStatus_; }

  int64_t UpdateIntervalSum() const { return updateIntervalSum_; }
  int64_t UpdateIntervalCount() const { return updateIntervalCount_; }
  // Mean ms between successive successful background reads; -1 until there is an interval.
  double AvgUpdateRate() const;
  bool AwaitingFirstUpdate() const { return awaitingFirstUpdate_; }

  // A tag without a driver holds a local value, which has nothing to go stale against.
  bool HasValue() const override { return hasValue_ || driver_ == nullptr; }
  bool IsStale() const override {
    return driver_ != nullptr && (!hasValue_ || (lastReadResult_ != ioOk && lastReadResult_ != ioNone));
  }
  TProtocolIOResult LastReadResult() const override { return lastReadResult_; }
  TDateTime LastGoodRead() const override { return lastGoodRead_; }
  // Whether the last background result the tag got was a failure.
  bool ScanFailedLast() const { return lastScanFailed_.load(std::memory_order_relaxed); }

  // What the driver asks of a tag it scans. The concrete device-bound tags offer these through
  // IScanableTagInterface.
  virtual bool IsOwnCallback(const TTagCommandCallBack& Callback);
  virtual int64_t MsToNextUpdate();
  virtual int64_t MsToNextScan();
  virtual bool IsScanEnabled();
  virtual void SetScanEnabled(bool Enabled);
  // The request record for Count elements from element OffSet (Count 0: Size elements).
  // An address part above 2147483647 raises ERangeError.
  virtual void FillTagRec(TTagRec& tr, uint32_t Count, uint32_t OffSet);

  // Conversions with this tag's types, widths and swaps.
  virtual TArrayOfDouble ProtocolToTagValues(int32_t OffSet, const TArrayOfDouble& Values);
  virtual TArrayOfDouble TagToProtocolValues(uint32_t OffSet, const TArrayOfDouble& Values);
  // TagElementBits from TagType, and ProtocolValues sized to cover Size elements.
  virtual void ResizeProtocolValues();
  // Re-derives the tag values from the stored protocol items (no traffic, no counting).
  virtual void RefreshFromProtocolValues();
  // Asks the driver for its item width and type, then ResizeProtocolValues.
  void RecomputeProtocolSizes();

  // The result handler bound into every request record. It applies a read or write result the
  // same way for every tag class: update statistics, scan time, freshness, the first update and
  // the stored protocol items; then the class's own StoreResult takes the values into the tag's
  // value; then the counters, the status, and the change and update notifications. Nothing
  // happens once the tag is being destroyed.
  void TagCommandCallBack(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp, TTagCommand TagCommand,
                          TProtocolIOResult LastResult, int32_t OffSet);
  // The callback value bound to this tag.
  TTagCommandCallBack OwnCallback();

  // Requests: background read, background write, synchronous read, synchronous write.
  virtual void ScanRead();
  virtual void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) = 0;
  virtual void Read() = 0;
  virtual void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) = 0;

  void Loaded() override;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

  // What a class's own step did with the values of a result.
  enum TResultValues : uint8_t {
    rvNotHeld,  // the tag holds no value of its own (it follows another tag): only the common steps ran
    rvRefused,  // not taken: the result counts as a failure
    rvTaken,    // taken, the value is as it was
    rvChanged,  // taken, the value changed
  };
  // The class's own step of every result, after the common steps: stores the values of a result
  // the tag accepts (`accepted`: AcceptsValues) into the tag's value. Values are protocol items;
  // OffSet is the element offset of the request.
  virtual TResultValues StoreResult(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                    TTagCommand TagCommand, bool accepted, int32_t OffSet);

  // Unregister / re-register with the driver (only while there is a driver and AutoRead).
  void Unregister();
  void Reregister();

  // Whether a result carries values the tag takes over: a device's good result, or the local
  // result of a tag without a driver. A tag with a driver whose port is missing ("no driver"
  // from the driver) has sent nothing, so it keeps what the device last reported.
  bool AcceptsValues(TProtocolIOResult result) const {
    return result == ioOk || (result == ioNullDriver && !driver_);
  }
  // Records what a result says of the freshness of the value (HasValue, IsStale, LastReadResult).
  void RecordFreshness(TTagCommand command, TProtocolIOResult result, TDateTime valuesTimeStamp);
  // Copies a result's items into ProtocolValues from the item of element OffSet on; items
  // beyond its end are dropped.
  void StoreProtocolItems(const TArrayOfDouble& Values, int32_t OffSet);
  // Records LastResult into the status of the command.
  void RecordStatus(TTagCommand command, TProtocolIOResult result);
  // Background and synchronous read of the whole tag through its driver (none: nothing).
  void ScanReadWhole();
  void ReadWhole();
  TTagConversion Conversion() const;

  void SetValueTimestamp(TDateTime t) { valueTimestamp_.store(t, std::memory_order_relaxed); }
  void SetModified(bool value) { modified_ = value; }
  // CommWritesOk - 1 after a local (AutoWrite false) write that was counted by the callback.
  void UncountLocalWrite() { --commWritesOk_; }
  // LastScanReadTime := when the background read happened: the values' own time for good
  // values (so the tag's next turn is an update time after that read, in step with the reads
  // of its range, not an update time after a delivery that may have lagged it), else now.
  void MarkScanRead(TDateTime readAt) {
    const TDateTime now = Now();
    lastScanReadTime_.store(readAt > 0 && readAt <= now ? readAt : now, std::memory_order_relaxed);
  }
  // Unregisters from the driver and forgets it. Classes that the driver reaches through
  // IScanableTagInterface call it first in their destructor, while the object is still whole.
  void ReleaseDriver();
  // Drops the driver without asking it anything (it is being destroyed).
  void ForgetDriver();
  // The driver's news of the tag's station: silence makes the value stale; when the station
  // answers again, a tag that is read on demand only and was read before is read again.
  void StationLiveness(int32_t Station, bool Answering, TProtocolIOResult Result);

  // Shared with every request record; false once destruction has begun.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  TArrayOfDouble protocolValues_{0.0};
  TTagType tagType_ = pttDefault;
  TTagType protocolTagType_ = pttDefault;
  bool swapDWords_ = false, swapWords_ = false, swapBytes_ = false;
  bool syncWrites_ = false;
  bool modified_ = false;
  // Cleared by string tags: they keep their items in their own buffer, and of the common steps
  // of a result run only the scan time and freshness: no update statistics, no first-update
  // wait, no copy into ProtocolValues and no OnUpdate.
  bool keepsUpdateStatistics_ = true;

 private:
  void AddressChanging(uint32_t& field, uint32_t value, bool recomputeBeforeRegister);

  int64_t updateIntervalSum_ = 0;
  int64_t updateIntervalCount_ = 0;
  bool awaitingFirstUpdate_ = true;
  bool hasValue_ = false;
  TProtocolIOResult lastReadResult_ = ioNone;
  TDateTime lastGoodRead_ = 0;
  TProtocolDriver* deferredDriver_ = nullptr;
  TProtocolDriver* driver_ = nullptr;
  TTagMananger* manager_;
  // Read by the driver's update thread (MsToNextUpdate, MsToNextScan, FillTagRec) while the
  // main thread stores results.
  std::atomic<bool> scanEnabled_{false};
  std::atomic<TDateTime> lastScanReadTime_{0.0};
  std::atomic<bool> lastScanFailed_{false};
  std::atomic<TDateTime> valueTimestamp_;
  std::atomic<uint8_t> protocolItemBits_{1};
  std::atomic<uint8_t> tagElementBits_{1};
  TProtocolIOResult lastSyncReadStatus_ = ioNone, lastSyncWriteStatus_ = ioNone;
  TProtocolIOResult lastASyncReadStatus_ = ioNone, lastASyncWriteStatus_ = ioNone;
};
