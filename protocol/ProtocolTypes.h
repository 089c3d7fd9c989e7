#pragma once
// Records and method shapes that travel between tags, protocol drivers and the driver's
// background threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "core/Method.h"
#include "core/Types.h"

class TComponent;
class TCrossThread;
class TProtocolDriver;

// A tag's result handler: called once per completed request, bound to the tag object.
// OffSet is the element offset the request was made for (TTagRec::ElementOffset).
using TTagCommandCallBack =
    TMethod<void(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp, TTagCommand TagCommand,
                 TProtocolIOResult LastResult, int32_t OffSet)>;

// A tag's device address and result handler, built by the tag and copied by value everywhere.
struct TTagRec {
  int32_t PLCRack = 0;
  int32_t PLCSlot = 0;
  int32_t PLCStation = 0;
  int32_t MemFile_DB = 0;
  int32_t MemAddress = 0;
  int32_t MemSubElement = 0;
  int32_t ItemCount = 0;      // device items (registers or bits) to transfer
  int32_t ItemOffset = 0;     // offset in device items from MemAddress to the first item transferred
  int32_t ElementOffset = 0;  // offset in tag elements; comes back as the callback's OffSet
  std::string LongAddress;
  int32_t MemReadFunction = 0;
  int32_t MemWriteFunction = 0;
  int32_t Retries = 0;
  int32_t UpdateTime = 0;  // ms
  TTagCommandCallBack Callback;
  // Set by the tag: reads false once the tag is being destroyed, so a result still queued for it
  // (a background write that finished after the tag went away) is dropped instead of delivered.
  std::shared_ptr<const std::atomic<bool>> Alive;
};

// Values a driver delivers for one tag.
struct TScanReadRec {
  TArrayOfDouble Values;
  TDateTime ValuesTimeStamp = 0;  // when the values were read from the device
  uint32_t GoodQueries = 0;
  uint32_t FailedQueries = 0;
  TProtocolIOResult QueryResult = ioNone;
  int32_t ItemOffset = 0;
  int32_t ElementOffset = 0;
};

// One queued background write.
struct TScanWriteRec {
  uint32_t RequestId = 0;  // what ScanWrite returned
  TTagRec Tag;
  TArrayOfDouble Values;
  TProtocolIOResult WriteResult = ioNone;  // ioNone while queued, then the result of the write
  TDateTime ValuesTimeStamp = 0;           // when the write was queued
  // A background read of Tag instead (no Values; queued behind every write): its result, with
  // the items read, is delivered as tcRead.
  bool Read = false;
  // A read-modify-write instead (Modify set): the items are read, Modify changes them (false:
  // nothing to write) and they are written, with no other exchange on the port between. Modify
  // runs on the scan thread: it may use only what it holds itself.
  std::function<bool(TArrayOfDouble& Items)> Modify;
  TProtocolIOResult ReadResult = ioNone;  // the read's result; not ioOk: nothing went out
  TArrayOfDouble ReadItems;               // the items the read brought
  TDateTime ReadAt = 0;
  bool Wrote = false;  // Modify asked for the write and it was made (WriteResult is its result)
  // Runs on the main thread once the tag has heard of the outcome: the read's result and the
  // write's (the read's failure when nothing went out, ioNone when nothing was to be written).
  std::function<void(TProtocolIOResult Read, TProtocolIOResult Write)> Done;
};

// One value update to hand to a tag.
struct TScanUpdateRec {
  TTagCommandCallBack Callback;
  TDateTime ValuesTimeStamp = 0;
  TProtocolIOResult LastResult = ioNone;
  TArrayOfDouble Values;
  // Which registration the update was collected for (filled by TProtocolDriver's batch entry).
  // Delivery checks that this very registration is still in the driver's tag list, so a tag
  // that left, or a new tag that happens to reuse a freed address, never gets a stale update.
  // Left empty, the driver falls back to asking its tags IsOwnCallback.
  TComponent* Tag = nullptr;
  uint64_t Registration = 0;
};
using TArrayOfScanUpdateRec = std::vector<TScanUpdateRec>;

// Method shapes of the driver's thread entries.
// One background read cycle; NeedSleep (in and out): ms to sleep afterwards, 0 none, < 0 a yield.
using TScanReadProc = std::function<void(TCrossThread* Sender, int32_t& NeedSleep)>;
// Makes a queued write (or read-modify-write), filling in what it did; answers the write's result.
using TScanWriteProc = std::function<TProtocolIOResult(TScanWriteRec& Rec)>;
using TScanQueuedReadProc = std::function<TProtocolIOResult(const TTagRec& Tag, TArrayOfDouble& values)>;
using TGetValues = std::function<void(const TTagRec& Tag, TScanReadRec& values)>;
// Collects the due tags' updates; answers how many ms the caller may wait before asking again.
using TGetMultipleValues = std::function<int32_t(TArrayOfScanUpdateRec& MultiValues)>;

// What a driver needs of a tag it scans; implemented by the device-bound tags.
class IScanableTagInterface {
 public:
  static constexpr const char* GUID = "{6D57805C-D779-4607-BDA5-DF8A68F49973}";

  virtual ~IScanableTagInterface() = default;
  // UpdateTime minus the whole ms elapsed since the tag's value was last updated.
  virtual int64_t MsToNextUpdate() = 0;
  // UpdateTime minus the whole ms elapsed since the tag's last background read result.
  virtual int64_t MsToNextScan() = 0;
  virtual bool IsScanEnabled() = 0;
  // True when the callback is bound to this tag.
  virtual bool IsOwnCallback(const TTagCommandCallBack& Callback) = 0;
  virtual void SetScanEnabled(bool Enabled) = 0;
  // Fills the request record for Count elements from element OffSet (Count 0: the whole tag).
  virtual void FillTagRec(TTagRec& tr, uint32_t Count, uint32_t OffSet) = 0;
  // Whether the last background result the tag got was a failure.
  virtual bool LastScanFailed() { return false; }
};
inline constexpr const char* IID_IScanableTagInterface = IScanableTagInterface::GUID;

// Implemented by tags that hold a reference to a protocol driver. A driver being destroyed
// calls it for every tag still in its list, last registered first: the tag unregisters (the
// driver's RemoveTag, if it auto-reads) and drops its reference to the driver. A registered
// tag that does not implement it is unregistered by the driver itself.
class IProtocolDriverClient {
 public:
  virtual ~IProtocolDriverClient() = default;
  virtual void ProtocolDriverDestroying(TProtocolDriver* Driver) = 0;
};
