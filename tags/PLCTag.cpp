/*
 * Binds a tag to device memory: keeps its address and item widths, holds its place in the driver's
 * scan list, and applies what comes back. Requests leave through FillTagRec, whose record carries
 * the tag's callback and alive flag; results return through TagCommandCallBack, which updates
 * freshness and stored items, lets the concrete class take the value through StoreResult, then
 * counts and notifies. A setter that changes an address part takes the tag off the scan list first
 * and puts it back afterwards. During loading a driver is only remembered, and Loaded connects it.
 */
#include "tags/PLCTag.h"

#include <algorithm>
#include <limits>

#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "protocol/ProtocolDriver.h"
#include "tags/TagManager.h"

namespace {

// Record fields are signed 32-bit while the tag's own are unsigned, so 2147483648 raises here
// instead of reaching the driver as a negative number.
int32_t ToRecordField(uint64_t value) {
  if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    throw ERangeError("Range check error");
  return static_cast<int32_t>(value);
}

}  // namespace

TPLCTag::TPLCTag(TComponent* owner) : TTag(owner), manager_(&TagManager()), valueTimestamp_(Now()) {
  ResetCommCounters();
}

// Destroying comes first so that results arriving while the driver is released are ignored. A
// derived destructor may have called ReleaseDriver already; the second call then finds no driver
// and does nothing.
TPLCTag::~TPLCTag() {
  Destroying();
  ReleaseDriver();
  manager_->RemoveManagedTag(this);
  ReleaseHandlers();
}

// Request records share ownership of this flag, so it can still be read through a queued record
// after the tag's memory is gone.
void TPLCTag::Destroying() {
  alive_->store(false);
  TTag::Destroying();
}

void TPLCTag::RebuildTagGUID() { tagGUID_ = NewTagGUID(); }

// Unregister needs driver_, so it has to run before ForgetDriver clears the pointer. The same
// order holds in ReleaseDriver and SetProtocolDriver.
void TPLCTag::ProtocolDriverDestroying(TProtocolDriver* Driver) {
  if (Driver != driver_ || !driver_) return;
  Unregister();
  ForgetDriver();
}

void TPLCTag::ReleaseDriver() {
  if (!driver_) return;
  Unregister();
  ForgetDriver();
}

// The station listener captures this tag's address, so it must be removed before the tag lets go
// of the driver.
void TPLCTag::ForgetDriver() {
  if (driver_) {
    driver_->RemoveStationListeners(this);
    RemoveFreeNotification(driver_);
  }
  driver_ = nullptr;
}

// The station is compared in 64 bits: an unsigned 4294967295 must not match a Station of -1.
void TPLCTag::StationLiveness(int32_t Station, bool Answering, TProtocolIOResult Result) {
  if (!driver_ || IsDestroying() || static_cast<int64_t>(plcStation_) != Station) return;
  if (!Answering) {
    // The value stays on show, but it is no longer what the device holds. (A tag never read
    // has no value to turn stale, and is not read on the station's return either.)
    if (hasValue_ && (lastReadResult_ == ioOk || lastReadResult_ == ioNone)) lastReadResult_ = Result;
    lastScanFailed_.store(true, std::memory_order_relaxed);
    return;
  }
  // Tags with AutoRead get their values by scanning. A tag that was only written has a value but
  // ioNone as its read result; the silence replaced that with a failure, so it is read here too.
  if (AutoRead() || lastReadResult_ == ioNone) return;
  // Read again in the background, behind any queued write: nobody asked for this read, so it
  // must neither hold a write up nor block the main thread on a line that may fail again.
  TTagRec tr;
  FillTagRec(tr, 0, 0);
  driver_->ReadInBackground(tr);
}

void TPLCTag::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component) {
    // The driver's own destruction already made us let go (ProtocolDriverDestroying); this is
    // the last word for a tag the driver did not list.
    if (component == driver_) driver_ = nullptr;
    // A driver destroyed during loading must not be connected later by Loaded.
    if (component == deferredDriver_) deferredDriver_ = nullptr;
  }
  TTag::Notification(component, operation);
}

// ---- registration ----------------------------------------------------------------------------

void TPLCTag::Unregister() {
  if (driver_ && autoRead_) driver_->RemoveTag(this);
}

void TPLCTag::Reregister() {
  if (driver_ && autoRead_) driver_->AddTag(this);
}

// Swaps change neither the address nor the item count, so the registration stays and the value is
// derived again from the items already held.
void TPLCTag::SetSwapDWords(bool value) {
  if (value == swapDWords_) return;
  swapDWords_ = value;
  if (!IsLoading()) RefreshFromProtocolValues();
}

void TPLCTag::SetSwapWords(bool value) {
  if (value == swapWords_) return;
  swapWords_ = value;
  if (!IsLoading()) RefreshFromProtocolValues();
}

void TPLCTag::SetSwapBytes(bool value) {
  if (value == swapBytes_) return;
  swapBytes_ = value;
  if (!IsLoading()) RefreshFromProtocolValues();
}

void TPLCTag::SetAutoRead(bool value) {
  if (value == autoRead_) return;
  // The driver is called directly below because Unregister tests autoRead_, which is already false
  // when scanning is switched off, and would leave the tag in the list.
  autoRead_ = value;
  if (!driver_) return;
  if (value) {
    // Set before AddTag, because the driver may ask for MsToNextScan as soon as it has the tag;
    // the wait then starts at a full update time.
    lastScanReadTime_.store(Now(), std::memory_order_relaxed);
    driver_->AddTag(this);
  } else {
    driver_->RemoveTag(this);
  }
}

void TPLCTag::SetAutoWrite(bool value) { autoWrite_ = value; }

// The tag leaves the list while the field still has its old value. With recomputeBeforeRegister
// the widths are settled before the driver gets the tag back; otherwise they follow. While loading
// no sizes are computed, since Loaded does that.
void TPLCTag::AddressChanging(uint32_t& field, uint32_t value, bool recomputeBeforeRegister) {
  if (field == value) return;
  Unregister();
  field = value;
  if (recomputeBeforeRegister) {
    if (!IsLoading()) RecomputeProtocolSizes();
    Reregister();
  } else {
    Reregister();
    if (!IsLoading()) RecomputeProtocolSizes();
  }
}

void TPLCTag::SetPLCRack(uint32_t value) { AddressChanging(plcRack_, value, false); }
void TPLCTag::SetPLCSlot(uint32_t value) { AddressChanging(plcSlot_, value, false); }
void TPLCTag::SetPLCStation(uint32_t value) { AddressChanging(plcStation_, value, false); }
void TPLCTag::SetMemFile_DB(uint32_t value) { AddressChanging(memFile_DB_, value, false); }
void TPLCTag::SetMemAddress(uint32_t value) { AddressChanging(memAddress_, value, true); }
void TPLCTag::SetMemSubElement(uint32_t value) { AddressChanging(memSubElement_, value, true); }
void TPLCTag::SetMemReadFunction(uint32_t value) { AddressChanging(memReadFunction_, value, true); }
void TPLCTag::SetMemWriteFunction(uint32_t value) { AddressChanging(memWriteFunction_, value, true); }

void TPLCTag::SetLongAddress(const std::string& value) {
  if (value == longAddress_) return;
  Unregister();
  longAddress_ = value;
  if (!IsLoading()) RecomputeProtocolSizes();
  Reregister();
}

// The upper limit is what the UpdateTime field of a request record can hold; a larger value would
// make FillTagRec raise on each request.
void TPLCTag::SetUpdateTime(TRefreshTime value) {
  if (value < 1 || value > static_cast<TRefreshTime>(std::numeric_limits<int32_t>::max()))
    throw ERangeError("Range check error");
  if (value == updateTime_) return;
  Unregister();
  updateTime_ = value;
  Reregister();
}

void TPLCTag::SetTagType(TTagType value) {
  if (value == tagType_) return;
  if (value > pttDouble) throw ERangeError("Range check error");
  Unregister();
  tagType_ = value;
  if (!IsLoading()) {
    // The buffer must fit the new element width before the value is derived from it again.
    ResizeProtocolValues();
    RefreshFromProtocolValues();
  }
  Reregister();
}

void TPLCTag::SetProtocolDriver(TProtocolDriver* driver) {
  if (IsLoading()) {
    // A remembered driver that is replaced loses its free notification, unless it is also the
    // connected one, which still needs it.
    if (deferredDriver_ && deferredDriver_ != driver && deferredDriver_ != driver_)
      RemoveFreeNotification(deferredDriver_);
    deferredDriver_ = driver;
    if (driver) FreeNotification(driver);
    return;
  }
  if (driver == driver_) return;
  if (driver_) {
    Unregister();
    ForgetDriver();
  }
  if (driver) {
    driver_ = driver;
    FreeNotification(driver);
    driver->AddStationListener(this, [this](int32_t Station, bool Answering, TProtocolIOResult Result) {
      StationLiveness(Station, Answering, Result);
    });
    // Asks the new driver for its item width, so driver_ must be set by now. Registering comes
    // last, when the sizes are right.
    RecomputeProtocolSizes();
    Reregister();
  }
}

// ---- sizes -----------------------------------------------------------------------------------

void TPLCTag::RecomputeProtocolSizes() {
  if (!driver_) {
    protocolItemBits_.store(1, std::memory_order_relaxed);
  } else {
    // The driver may replace the type it is handed, so a copy goes in and the outcome is stored.
    TTagType pt = protocolTagType_;
    const uint8_t bits = driver_->ItemBits(this, false, pt);
    protocolTagType_ = pt;
    // An item has at least one bit; 0 would make every size computation meaningless.
    protocolItemBits_.store(bits == 0 ? 1 : bits, std::memory_order_relaxed);
  }
  if (tagType_ == pttDefault) tagElementBits_.store(ProtocolItemBits(), std::memory_order_relaxed);
  ResizeProtocolValues();
}

void TPLCTag::ResizeProtocolValues() {
  // Also without a driver (then one-bit items), so that a driverless tag keeps element width
  // and item buffer in step with its TagType and works as a local value holder.
  const uint8_t p = ProtocolItemBits() == 0 ? 1 : ProtocolItemBits();
  const uint8_t t = tagType_ == pttDefault ? p : TagTypeBits(tagType_);
  tagElementBits_.store(t, std::memory_order_relaxed);
  const uint64_t size = size_;
  // Wide elements take whole items: 3 elements of 32 bits over 16-bit items need 3 * 2 = 6. Narrow
  // ones share items, rounded up: 3 elements of 8 bits make 24 bits, 24 / 16 = 1 with a remainder,
  // so 2 items.
  const uint64_t items = t >= p ? size * (t / p) : (size * t) / p + ((size * t) % p != 0 ? 1 : 0);
  if (items != protocolValues_.size()) protocolValues_.resize(static_cast<size_t>(items), 0.0);
}

TTagConversion TPLCTag::Conversion() const {
  TTagConversion c;
  c.TagType = tagType_;
  c.ProtocolTagType = protocolTagType_;
  c.ProtocolItemBits = ProtocolItemBits();
  c.SwapBytes = swapBytes_;
  c.SwapWords = swapWords_;
  c.SwapDWords = swapDWords_;
  return c;
}

TArrayOfDouble TPLCTag::ProtocolToTagValues(int32_t OffSet, const TArrayOfDouble& Values) {
  // The leading :: selects the free function; without it the member would call itself.
  return ::ProtocolToTagValues(Conversion(), OffSet, Values);
}

TArrayOfDouble TPLCTag::TagToProtocolValues(uint32_t OffSet, const TArrayOfDouble& Values) {
  return ::TagToProtocolValues(Conversion(), OffSet, Values, protocolValues_);
}

void TPLCTag::RefreshFromProtocolValues() {
  // A copy is passed because a handler run by the callback may resize protocolValues_ while the
  // values are still in use. The old time stamp goes along, since nothing new was read.
  const TArrayOfDouble values = protocolValues_;
  TagCommandCallBack(values, ValueTimestamp(), tcInternalUpdate, ioOk, 0);
}

// ---- what the driver asks --------------------------------------------------------------------

bool TPLCTag::IsOwnCallback(const TTagCommandCallBack& Callback) { return Callback.Object() == this; }

int64_t TPLCTag::MsToNextUpdate() {
  // After a failed background read the value's time stamp does not move; counting from it
  // would make the tag due at every pass and deliver the same failure over and over. The
  // failure's delivery then stands for the update.
  const TDateTime since =
      lastScanFailed_.load(std::memory_order_relaxed) ? LastScanReadTime() : ValueTimestamp();
  // Goes negative when overdue: with an update time of 1000 ms and a value 1300 ms old the result
  // is -300.
  return static_cast<int64_t>(updateTime_) - MilliSecondsBetween(since, Now());
}

int64_t TPLCTag::MsToNextScan() {
  return static_cast<int64_t>(updateTime_) - MilliSecondsBetween(LastScanReadTime(), Now());
}

bool TPLCTag::IsScanEnabled() { return scanEnabled_.load(std::memory_order_relaxed); }

void TPLCTag::SetScanEnabled(bool Enabled) { scanEnabled_.store(Enabled, std::memory_order_relaxed); }

TTagCommandCallBack TPLCTag::OwnCallback() { return TTagCommandCallBack(this, &TPLCTag::TagCommandCallBack); }

void TPLCTag::FillTagRec(TTagRec& tr, uint32_t Count, uint32_t OffSet) {
  // Count 0 means size_ elements whatever OffSet is; the offset is not subtracted.
  const uint64_t n = Count == 0 ? size_ : Count;
  const uint64_t o = OffSet;
  const uint64_t t = TagElementBits() == 0 ? 1 : TagElementBits();
  const uint64_t p = ProtocolItemBits() == 0 ? 1 : ProtocolItemBits();
  uint64_t itemOffset, itemCount;
  if (t >= p) {
    itemOffset = o * (t / p);
    itemCount = n * (t / p);
  } else {
    // The first item is rounded down and the end rounded up, so partly covered items are included.
    // For 2 elements of 8 bits from element 3 over 16-bit items: offset 24 / 16 = 1, end (5 * 8 +
    // 15) / 16 = 3, count 2.
    itemOffset = (o * t) / p;
    itemCount = ((o + n) * t + p - 1) / p - itemOffset;
  }
  // Built aside and moved at the end, so a range error leaves the caller's record as it was.
  TTagRec rec;
  rec.PLCRack = ToRecordField(plcRack_);
  rec.PLCSlot = ToRecordField(plcSlot_);
  rec.PLCStation = ToRecordField(plcStation_);
  rec.MemFile_DB = ToRecordField(memFile_DB_);
  rec.MemAddress = ToRecordField(memAddress_);
  rec.MemSubElement = ToRecordField(memSubElement_);
  rec.ItemCount = ToRecordField(itemCount);
  rec.ItemOffset = ToRecordField(itemOffset);
  rec.ElementOffset = ToRecordField(o);
  rec.LongAddress = longAddress_;
  rec.MemReadFunction = ToRecordField(memReadFunction_);
  rec.MemWriteFunction = ToRecordField(memWriteFunction_);
  rec.Retries = ToRecordField(retries_);
  rec.UpdateTime = ToRecordField(updateTime_);
  rec.Callback = OwnCallback();
  rec.Alive = alive_;
  tr = std::move(rec);
}

double TPLCTag::AvgUpdateRate() const {
  if (updateIntervalCount_ == 0) return -1;
  return static_cast<double>(updateIntervalSum_) / static_cast<double>(updateIntervalCount_);
}

// ---- results ---------------------------------------------------------------------------------

void TPLCTag::TagCommandCallBack(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                 TTagCommand TagCommand, TProtocolIOResult LastResult, int32_t OffSet) {
  if (IsDestroying()) return;
  // Taken before StoreResult, which may move the time stamp; the last step compares the two to
  // decide on the update notification.
  const TDateTime before = ValueTimestamp();
  const bool read = TagCommand == tcScanRead || TagCommand == tcRead;
  // Must run while the old time stamp is still in place. The first good result is left out, as the
  // stamp before it is only the construction time, and a result with an unchanged stamp adds no
  // interval.
  if (keepsUpdateStatistics_ && !awaitingFirstUpdate_ && TagCommand == tcScanRead && LastResult == ioOk &&
      ValuesTimeStamp != ValueTimestamp()) {
    updateIntervalSum_ += MilliSecondsBetween(ValueTimestamp(), ValuesTimeStamp);
    ++updateIntervalCount_;
  }
  if (TagCommand == tcScanRead) {
    lastScanFailed_.store(LastResult != ioOk, std::memory_order_relaxed);
    // A failed read passes 0, which MarkScanRead turns into the present time, so the next attempt
    // waits a full update time.
    MarkScanRead(LastResult == ioOk ? ValuesTimeStamp : 0);
  }
  RecordFreshness(TagCommand, LastResult, ValuesTimeStamp);
  // Only a device result ends the wait for the first update; re-deriving stored items does not.
  if (keepsUpdateStatistics_ && LastResult == ioOk && TagCommand != tcInternalUpdate)
    awaitingFirstUpdate_ = false;
  const bool accepted = AcceptsValues(LastResult);
  if (keepsUpdateStatistics_ && accepted) StoreProtocolItems(Values, OffSet);

  const TResultValues stored = StoreResult(Values, ValuesTimeStamp, TagCommand, accepted, OffSet);
  if (stored == rvNotHeld) return;
  if (TagCommand != tcInternalUpdate) {
    // A refused result counts as a fault. A local result taken without a driver is neither refused
    // nor ioOk, so it changes no counter here.
    if (stored == rvRefused) {
      if (read) CountReadFault(1);
      else CountWriteFault(1);
    } else if (LastResult == ioOk) {
      SetModified(false);
      if (read) CountReadOk(1);
      else CountWriteOk(1);
    }
  }
  // Recorded before the notifications, so handlers already see the new status.
  RecordStatus(TagCommand, LastResult);
  // While the first value is pending a notification goes out even if the value did not change, so
  // a first read equal to the initial value is still announced. Only a read ends this.
  if (stored == rvChanged || firstValuePending_) {
    if (read) firstValuePending_ = false;
    NotifyChange();
  }
  if (keepsUpdateStatistics_ && read && LastResult == ioOk && ValueTimestamp() != before) NotifyUpdate();
}

TPLCTag::TResultValues TPLCTag::StoreResult(const TArrayOfDouble&, TDateTime, TTagCommand, bool, int32_t) {
  return rvNotHeld;
}

void TPLCTag::StoreProtocolItems(const TArrayOfDouble& Values, int32_t OffSet) {
  // RefreshFromProtocolValues hands the stored items themselves back.
  if (&Values == &protocolValues_) return;
  const uint64_t t = TagElementBits() == 0 ? 1 : TagElementBits();
  const uint64_t p = ProtocolItemBits() == 0 ? 1 : ProtocolItemBits();
  const uint64_t o = OffSet < 0 ? 0 : static_cast<uint64_t>(OffSet);
  // Same rounding down as in FillTagRec, so items land where they were requested: element 3 of 8
  // bits over 16-bit items starts at item 1.
  const uint64_t start = t >= p ? o * (t / p) : (o * t) / p;
  for (size_t i = 0; i < Values.size() && start + i < protocolValues_.size(); ++i)
    protocolValues_[static_cast<size_t>(start + i)] = Values[i];
}

void TPLCTag::RecordFreshness(TTagCommand command, TProtocolIOResult result, TDateTime valuesTimeStamp) {
  // Freshness follows the device: a read's result decides it; a write the device confirmed
  // also leaves the tag holding the device's value. A result without a driver is local only.
  if (command == tcScanRead || command == tcRead) {
    // A failed read leaves hasValue_ and lastGoodRead_ alone, so the old value remains available
    // but stale. A confirmed write sets only hasValue_; the last read result stays.
    lastReadResult_ = result;
    if (result == ioOk) {
      hasValue_ = true;
      lastGoodRead_ = valuesTimeStamp;
    }
  } else if ((command == tcScanWrite || command == tcWrite) && result == ioOk) {
    hasValue_ = true;
  }
}

void TPLCTag::RecordStatus(TTagCommand command, TProtocolIOResult result) {
  switch (command) {
    case tcScanRead: lastASyncReadStatus_ = result; break;
    case tcScanWrite: lastASyncWriteStatus_ = result; break;
    case tcRead: lastSyncReadStatus_ = result; break;
    case tcWrite: lastSyncWriteStatus_ = result; break;
    default: break;
  }
}

void TPLCTag::ScanRead() {}

void TPLCTag::ScanReadWhole() {
  if (!driver_ || !AutoRead()) return;
  TTagRec tr;
  FillTagRec(tr, 0, 0);
  driver_->ScanRead(tr);
}

// Unlike ScanReadWhole this does not depend on AutoRead, so tags read on demand can use it.
void TPLCTag::ReadWhole() {
  if (!driver_) return;
  TTagRec tr;
  FillTagRec(tr, 0, 0);
  driver_->Read(tr);
}

void TPLCTag::Loaded() {
  // Loading must be over before SetProtocolDriver is called, or the driver would only be
  // remembered again. The resize afterwards serves tags without a driver, whose sizes were not
  // computed during loading.
  TTag::Loaded();
  TProtocolDriver* driver = deferredDriver_;
  deferredDriver_ = nullptr;
  if (driver) SetProtocolDriver(driver);
  ResizeProtocolValues();
  manager_->AddManagedTag(this);
}
