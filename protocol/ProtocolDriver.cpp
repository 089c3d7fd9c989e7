#include "protocol/ProtocolDriver.h"

#include <algorithm>

#include "core/DateTime.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "protocol/ScanThreads.h"

namespace {

// Process-wide driver numbering; the first driver gets 1.
std::atomic<uint32_t> g_nextDriverId{1};

uint32_t NextRequestId(uint32_t counter) { return counter == 0xFFFFFFFFu ? 0u : counter + 1u; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pause forms

// Pauses nest: the update thread's short value pause may begin and end while the main thread's
// full pause waits for the locks. The event that lets the scan thread start a cycle is set again
// only when the last pause has ended, so a waiting synchronous request always gets the protocol
// at the end of the running cycle.
void TProtocolDriver::BeginPause() {
  std::lock_guard<std::mutex> lock(pauseLock_);
  if (pauses_++ == 0) {
    while (!pause_.ResetEvent()) YieldThread();
  }
}

void TProtocolDriver::EndPause() {
  std::lock_guard<std::mutex> lock(pauseLock_);
  if (--pauses_ == 0) {
    while (!pause_.SetEvent()) YieldThread();
  }
}

// Full pause: the pause event is reset (the scan thread starts no new cycle), then the I/O lock
// and the tag lock are taken, in that order.
class TProtocolDriver::FullPause {
 public:
  explicit FullPause(TProtocolDriver& d) : d_(d) {
    d_.BeginPause();
    d_.ioLock_.lock();
    d_.tagLock_.lock();
  }
  ~FullPause() {
    d_.tagLock_.unlock();
    d_.ioLock_.unlock();
    d_.EndPause();
  }
  FullPause(const FullPause&) = delete;
  FullPause& operator=(const FullPause&) = delete;

 private:
  TProtocolDriver& d_;
};

// Value pause: as the full pause, but only the tag lock.
class TProtocolDriver::ValuePause {
 public:
  explicit ValuePause(TProtocolDriver& d) : d_(d) {
    d_.BeginPause();
    d_.tagLock_.lock();
  }
  ~ValuePause() {
    d_.tagLock_.unlock();
    d_.EndPause();
  }
  ValuePause(const ValuePause&) = delete;
  ValuePause& operator=(const ValuePause&) = delete;

 private:
  TProtocolDriver& d_;
};

// ---------------------------------------------------------------------------------------------
// Construction and destruction

TProtocolDriver::TProtocolDriver(TComponent* Owner)
    : TComponent(Owner), driverId_(g_nextDriverId.fetch_add(1)) {
  loading_.store(IsLoading());
  scanUpdate_ = std::make_unique<TScanUpdate>(
      true, [this](double avg) { SetAvgTagUpdateTime(avg); }, this);
  scanUpdate_->SetPriority(tpHighest);
  scanUpdate_->OnGetValue = [this](const TTagRec& rec, TScanReadRec& values) { DoGetValue(rec, values); };
  scanUpdate_->OnScanTags = [this](TArrayOfScanUpdateRec& multi) { return DoScanTags(multi); };

  scanThread_ = std::make_unique<TScanThread>(true, scanUpdate_.get());
  scanThread_->SetPriority(tpTimeCritical);
  scanThread_->OnDoScanRead = [this](TCrossThread* sender, int32_t& needSleep) {
    DoScanRead(sender, needSleep);
  };
  scanThread_->OnDoScanWrite = [this](TScanWriteRec& rec) { return DoScanWrite(rec); };
  scanThread_->OnDoQueuedRead = [this](const TTagRec& rec, TArrayOfDouble& values) {
    return DoQueuedRead(rec, values);
  };
  scanThread_->SetWriteOrderLock(&ioLock_);
}

TProtocolDriver::~TProtocolDriver() {
  // A concrete driver has normally done this already, while its protocol code still existed.
  Destroying();
}

void TProtocolDriver::AfterConstruction() {
  std::call_once(started_, [this] {
    if (destroying_.load()) return;
    scanUpdate_->Start();
    scanThread_->Start();
    scanThread_->WaitUntilRunning();
  });
}

void TProtocolDriver::Destroying() {
  if (destroyed_) return;
  destroyed_ = true;
  destroying_.store(true);
  // A ScanRead or ScanWrite that got past its check holds the request lock until it has queued
  // its message; once we have had the lock, every later one sees the flag and refuses.
  { std::lock_guard<std::mutex> barrier(requestLock_); }
  // Threads that never started must not start any more.
  std::call_once(started_, [] {});

  // 1. The scan thread first, then the update thread; while waiting the main thread serves the
  // synchronised calls, so an update thread inside a delivery can finish.
  if (scanThread_) scanThread_->StopThread();
  if (scanUpdate_) scanUpdate_->StopThread();
  scanThread_.reset();
  scanUpdate_.reset();
  // The component state is plain data that the threads may have read; set it once they are gone.
  TComponent::Destroying();

  // 2. Every registered tag, last first, forgets this driver.
  for (;;) {
    TComponent* tag = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(tagLock_);
      if (tags_.Empty()) break;
      tag = tags_.Last()->key;
    }
    if (auto* client = dynamic_cast<IProtocolDriverClient*>(tag)) client->ProtocolDriverDestroying(this);
    // A tag that did not unregister itself is unregistered here, so the loop always advances.
    if (OwnsTag(tag)) {
      FullPause pause(*this);
      UnregisterTag(tag);
    }
  }

  // 3. Drop the port (releasing a reservation held on it) and the deferred one.
  SetCommunicationPort(nullptr);
  if (deferredPort_) {
    RemoveFreeNotification(deferredPort_);
    deferredPort_ = nullptr;
  }
  // Nothing can queue station news any more: the threads have stopped and the port is gone.
  RemoveAsyncCalls(this);
}

void TProtocolDriver::Loaded() {
  TComponent::Loaded();
  loading_.store(false);
  TCommPortDriver* port = deferredPort_;
  deferredPort_ = nullptr;
  if (port) SetCommunicationPort(port);
  AfterConstruction();
}

void TProtocolDriver::Notification(TComponent* Component, TOperation Operation) {
  if (Operation == opRemove && Component) {
    if (Component == deferredPort_) deferredPort_ = nullptr;
    // The port normally tells us through PortRemoved while it can still be detached from; this
    // is the last resort when it is destroyed without that: drop the reference only.
    if (Component == static_cast<TComponent*>(port_.load())) {
      FullPause pause(*this);
      port_.store(nullptr);
    }
  }
  TComponent::Notification(Component, Operation);
}

// ---------------------------------------------------------------------------------------------
// Communication port

void TProtocolDriver::SetCommunicationPort(TCommPortDriver* Port) {
  if (IsLoading()) {
    if (deferredPort_ == Port) return;
    if (deferredPort_ && deferredPort_ != port_.load()) RemoveFreeNotification(deferredPort_);
    deferredPort_ = Port;
    if (Port) FreeNotification(Port);
    return;
  }
  if (!destroying_.load()) AfterConstruction();
  FullPause pause(*this);
  DoSetCommunicationPort(Port);
}

void TProtocolDriver::DoSetCommunicationPort(TCommPortDriver* Port) {
  TCommPortDriver* old = port_.load();
  if (Port == old) return;
  if (old) {
    if (old->LockedBy() == driverId_) old->Unlock(driverId_);
    old->DetachDriver(this);
    if (old != deferredPort_) RemoveFreeNotification(old);
  }
  if (Port) {
    Port->AttachDriver(this);
    FreeNotification(Port);
  }
  port_.store(Port);
}

void TProtocolDriver::PortRemoved(TCommPortDriver* Port) {
  if (Port && Port == port_.load()) SetCommunicationPort(nullptr);
}

void TProtocolDriver::GetPortOpenedHandler(TPortNotifyMethod& Handler) {
  Handler = TPortNotifyMethod(this, &TProtocolDriver::PortOpened);
}

void TProtocolDriver::GetPortClosedHandler(TPortNotifyMethod& Handler) {
  Handler = TPortNotifyMethod(this, &TProtocolDriver::PortClosed);
}

void TProtocolDriver::GetPortDisconnectedHandler(TPortNotifyMethod& Handler) {
  Handler = TPortNotifyMethod(this, &TProtocolDriver::PortDisconnected);
}

uint32_t TProtocolDriver::PortEventsToNotify() { return 0; }

void TProtocolDriver::PauseForPortEvent(void (TProtocolDriver::*action)(TComponent*), TComponent* Sender) {
  FullPause pause(*this);
  (this->*action)(Sender);
}

void TProtocolDriver::PortOpened(TComponent* Sender) {
  PauseForPortEvent(&TProtocolDriver::PortOpenedAction, Sender);
}

void TProtocolDriver::PortClosed(TComponent* Sender) {
  PauseForPortEvent(&TProtocolDriver::PortClosedAction, Sender);
}

void TProtocolDriver::PortDisconnected(TComponent* Sender) {
  PauseForPortEvent(&TProtocolDriver::PortDisconnectedAction, Sender);
}

void TProtocolDriver::PortOpenedAction(TComponent*) {}
void TProtocolDriver::PortClosedAction(TComponent*) {}
void TProtocolDriver::PortDisconnectedAction(TComponent*) {}

// ---------------------------------------------------------------------------------------------
// Misc virtual operations

void TProtocolDriver::PacketDone(TIOPacket& Packet) {
  if (Packet.ResultCopy && Packet.ResultCopy != &Packet) *Packet.ResultCopy = Packet;
  if (Packet.CompletionEvent) Packet.CompletionEvent->SetEvent();
}

std::string TProtocolDriver::DriverInfo() { return std::string(); }

void TProtocolDriver::OpenTagEditor(TComponent*) {
  throw Exception("This protocol driver do not have a Tag Builder tool defined.");
}

bool TProtocolDriver::HasTagBuilderEditor() { return false; }

// ---------------------------------------------------------------------------------------------
// Tags

void TProtocolDriver::RegisterTag(TComponent* Tag, bool ScanEnabled) {
  std::lock_guard<std::recursive_mutex> lock(tagLock_);
  if (tags_.Contains(Tag)) throw Exception("This Tag already linked with this protocol driver!");
  auto* scan = dynamic_cast<IScanableTagInterface*>(Tag);
  tags_.Add(Tag, TTagSlot{scan, nextRegistration_++});
  if (scan) scan->SetScanEnabled(ScanEnabled);
}

void TProtocolDriver::UnregisterTag(TComponent* Tag) {
  std::lock_guard<std::recursive_mutex> lock(tagLock_);
  const TTagSlot* slot = tags_.Find(Tag);
  if (!slot) return;
  if (IScanableTagInterface* scan = slot->scan) scan->SetScanEnabled(false);
  tags_.Remove(Tag);
}

void TProtocolDriver::AddTag(TComponent* Tag) {
  if (!dynamic_cast<IScanableTagInterface*>(Tag))
    throw Exception("The IScanableTagInterface Interface isn't supported!");
  if (!destroying_.load()) AfterConstruction();
  {
    FullPause pause(*this);
    RegisterTag(Tag, false);
  }
  // Both threads may be sleeping until woken: the scan thread because it had nothing to read,
  // the update thread because no tag had a due time.
  if (TScanThread* scan = scanThread_.get()) scan->Wake();
  WakeUpdater();
}

void TProtocolDriver::RemoveTag(TComponent* Tag) {
  FullPause pause(*this);
  UnregisterTag(Tag);
}

bool TProtocolDriver::OwnsTag(TComponent* Tag) {
  std::lock_guard<std::recursive_mutex> lock(tagLock_);
  return tags_.Contains(Tag);
}

int32_t TProtocolDriver::TagCount() {
  std::lock_guard<std::recursive_mutex> lock(tagLock_);
  return static_cast<int32_t>(tags_.Size());
}

TComponent* TProtocolDriver::Tags(int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(tagLock_);
  if (index < 0 || static_cast<size_t>(index) >= tags_.Size()) throw ERangeError("Out of bounds!");
  return tags_.At(static_cast<size_t>(index)).key;
}

bool TProtocolDriver::UpdateStillWanted(const TScanUpdateRec& update) {
  if (!update.Callback) return false;
  TComponent* tag = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(tagLock_);
    if (update.Tag) {
      // The same registration of the tag (not an earlier one, since unregistered).
      const TTagSlot* slot = tags_.Find(update.Tag);
      if (slot && slot->registration == update.Registration) tag = update.Tag;
    } else {
      for (const auto& e : tags_.Entries())
        if (e.live && e.value.scan && e.value.scan->IsOwnCallback(update.Callback)) {
          tag = e.key;
          break;
        }
    }
  }
  return tag && !tag->IsDestroying();
}

// ---------------------------------------------------------------------------------------------
// Requests

void TProtocolDriver::PresetRequestCounters(uint32_t ReadRequests, uint32_t WriteRequests) {
  std::lock_guard<std::mutex> lock(requestLock_);
  readRequests_ = ReadRequests;
  writeRequests_ = WriteRequests;
}

uint32_t TProtocolDriver::ScanRead(const TTagRec& tagrec) {
  if (Restoring() || destroying_.load()) return 0;
  AfterConstruction();
  std::lock_guard<std::mutex> lock(requestLock_);
  if (destroying_.load()) return 0;
  readRequests_ = NextRequestId(readRequests_);
  scanUpdate_->QueueRead(tagrec);
  return readRequests_;
}

uint32_t TProtocolDriver::ScanWrite(const TTagRec& tagrec, const TArrayOfDouble& values) {
  if (readOnly_.load()) {
    if (tagrec.Callback)
      tagrec.Callback(values, Now(), tcScanWrite, ioReadOnlyProtocol, tagrec.ElementOffset);
    return 0;
  }
  TScanWriteRec rec;
  rec.Tag = tagrec;
  rec.Values = values;
  return QueueBackgroundWrite(std::move(rec));
}

uint32_t TProtocolDriver::ScanReadModifyWrite(
    const TTagRec& tagrec, std::function<bool(TArrayOfDouble& Items)> Modify,
    std::function<void(TProtocolIOResult, TProtocolIOResult)> Done) {
  if (readOnly_.load()) {
    if (tagrec.Callback) tagrec.Callback({}, Now(), tcScanWrite, ioReadOnlyProtocol, tagrec.ElementOffset);
    if (Done) Done(ioNone, ioReadOnlyProtocol);
    return 0;
  }
  if (!Modify) return 0;
  TScanWriteRec rec;
  rec.Tag = tagrec;
  rec.Modify = std::move(Modify);
  rec.Done = std::move(Done);
  return QueueBackgroundWrite(std::move(rec));
}

uint32_t TProtocolDriver::QueueBackgroundWrite(TScanWriteRec rec) {
  if (Restoring() || destroying_.load()) return 0;
  AfterConstruction();
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(requestLock_);
    if (destroying_.load()) return 0;
    writeRequests_ = NextRequestId(writeRequests_);
    id = writeRequests_;
    rec.RequestId = id;
    rec.WriteResult = ioNone;
    rec.ValuesTimeStamp = Now();
    scanThread_->QueueWrite(std::move(rec));
  }
  YieldThread();
  return id;
}

uint32_t TProtocolDriver::ReadInBackground(const TTagRec& tagrec) {
  if (Restoring() || destroying_.load()) return 0;
  AfterConstruction();
  std::lock_guard<std::mutex> lock(requestLock_);
  if (destroying_.load()) return 0;
  TScanWriteRec rec;
  rec.Tag = tagrec;
  rec.ValuesTimeStamp = Now();
  scanThread_->QueueRead(std::move(rec));
  return 1;
}

size_t TProtocolDriver::WithdrawQueuedWrites(const TTagRec& tagrec) {
  std::lock_guard<std::mutex> lock(requestLock_);
  if (destroying_.load() || !scanThread_) return 0;
  return scanThread_->Withdraw(tagrec.Alive, false);
}

void TProtocolDriver::Read(const TTagRec& tagrec) {
  if (!destroying_.load()) AfterConstruction();
  FullPause pause(*this);
  RunWritesAhead();
  TArrayOfDouble values;
  const TProtocolIOResult result = PerformRead(tagrec, values, true);
  if (tagrec.Callback) tagrec.Callback(values, Now(), tcRead, result, tagrec.ElementOffset);
}

void TProtocolDriver::Write(const TTagRec& tagrec, const TArrayOfDouble& values) {
  if (readOnly_.load()) {
    if (tagrec.Callback) tagrec.Callback(values, Now(), tcWrite, ioReadOnlyProtocol, tagrec.ElementOffset);
    return;
  }
  if (!destroying_.load()) AfterConstruction();
  FullPause pause(*this);
  RunWritesAhead();
  const TProtocolIOResult result = PerformWrite(tagrec, values, true);
  if (tagrec.Callback) tagrec.Callback(values, Now(), tcWrite, result, tagrec.ElementOffset);
}

TModifyResult TProtocolDriver::ReadModifyWrite(const TTagRec& tagrec,
                                               const std::function<bool(TArrayOfDouble& Items)>& Modify) {
  if (readOnly_.load()) {
    if (tagrec.Callback) tagrec.Callback({}, Now(), tcWrite, ioReadOnlyProtocol, tagrec.ElementOffset);
    return {ioNone, ioReadOnlyProtocol};
  }
  if (!destroying_.load()) AfterConstruction();
  FullPause pause(*this);
  RunWritesAhead();
  // The reservation is held over both exchanges, so no other driver's request falls between.
  const TScopedReservation reservation(port_.load(), driverId_);
  if (!reservation.Held()) {
    if (tagrec.Callback) tagrec.Callback({}, Now(), tcWrite, ioDriverError, tagrec.ElementOffset);
    return {ioNone, ioDriverError};
  }

  TArrayOfDouble items;
  const TProtocolIOResult read = PerformRead(ReadRecordFor(tagrec), items, true);
  if (read != ioOk) {
    // Both are told: the read failed (the value is not what the device holds now), and so
    // did the write, which never went out.
    if (tagrec.Callback) {
      tagrec.Callback({}, Now(), tcRead, read, tagrec.ElementOffset);
      tagrec.Callback({}, Now(), tcWrite, read, tagrec.ElementOffset);
    }
    return {read, read};
  }
  // The tag takes the fresh items at once (they may cover only a part of it, so they say
  // nothing of the freshness of the rest).
  if (tagrec.Callback) tagrec.Callback(items, Now(), tcInternalUpdate, ioOk, tagrec.ElementOffset);
  if (!Modify(items)) return {ioOk, ioNone};
  const TProtocolIOResult result = PerformWrite(tagrec, items, true);
  if (tagrec.Callback) tagrec.Callback(items, Now(), tcWrite, result, tagrec.ElementOffset);
  return {ioOk, result};
}

void TProtocolDriver::RunWritesAhead() {
  // The background writes asked for before this request go out first, in their order.
  if (TScanThread* scan = scanThread_.get()) scan->RunQueuedWritesHere();
}

TTagRec TProtocolDriver::ReadRecordFor(const TTagRec& WriteRec) {
  TTagRec rec = WriteRec;
  rec.MemAddress = WriteRec.MemAddress + WriteRec.ItemOffset;
  rec.ItemOffset = 0;
  return rec;
}

// ---------------------------------------------------------------------------------------------
// Station liveness

void TProtocolDriver::WakeUpdater() {
  if (TScanUpdate* updater = scanUpdate_.get()) updater->ValuesStored();
}

void TProtocolDriver::AddStationListener(const void* Owner, TStationEvent Handler) {
  if (std::vector<TStationEvent>* handlers = stationListeners_.Find(Owner))
    handlers->push_back(std::move(Handler));
  else stationListeners_.Add(Owner, {std::move(Handler)});
}

void TProtocolDriver::RemoveStationListeners(const void* Owner) { stationListeners_.Remove(Owner); }

void TProtocolDriver::StationLivenessChanged(int32_t Station, bool Answering, TProtocolIOResult Result) {
  if (destroying_.load()) return;
  QueueAsyncCall(this, [this, Station, Answering, Result] {
    if (destroying_.load()) return;
    // A listener may remove itself or others: those gone meanwhile are skipped.
    stationListeners_.ForEach([&](const void*, const std::vector<TStationEvent>& handlers) {
      // A copy: a handler may add or remove listeners, which can move or clear this list.
      const std::vector<TStationEvent> now = handlers;  // NOLINT(performance-unnecessary-copy-initialization)
      for (const TStationEvent& handler : now)
        if (handler) handler(Station, Answering, Result);
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Thread entries

void TProtocolDriver::DoScanRead(TCrossThread* Sender, int32_t& NeedSleep) {
  // A scan cycle never starts while a pause is in progress: a synchronous request from the
  // main thread gets the protocol at the end of the running cycle, ahead of the next one.
  pause_.WaitFor(INFINITE);
  {
    std::lock_guard<std::recursive_mutex> io(ioLock_);
    std::lock_guard<std::recursive_mutex> tag(tagLock_);
    ScanCycle(Sender, NeedSleep);
  }
  if (valuesStored_.exchange(false, std::memory_order_relaxed))
    if (TScanUpdate* updater = scanUpdate_.get()) updater->ValuesStored();
  YieldThread();
}

TProtocolIOResult TProtocolDriver::DoScanWrite(TScanWriteRec& rec) {
  if (readOnly_.load()) return ioReadOnlyProtocol;
  FullPause pause(*this);
  if (!rec.Modify) return PerformWrite(rec.Tag, rec.Values, false);
  // The reservation is held over both exchanges, so no other driver's request falls between.
  const TScopedReservation reservation(port_.load(), driverId_);
  if (!reservation.Held()) {
    rec.ReadResult = ioDriverError;
    return ioDriverError;
  }
  TArrayOfDouble items;
  rec.ReadResult = PerformRead(ReadRecordFor(rec.Tag), items, false);
  rec.ReadAt = Now();
  if (rec.ReadResult != ioOk) return rec.ReadResult;
  rec.ReadItems = items;
  bool write = false;
  try {
    write = rec.Modify(items);
  } catch (const std::exception& e) {
    // Nothing is written; the tag hears of a failed write.
    LogError(TLogCategory::Scan, std::string("read-modify-write: ") + e.what());
    return ioDriverError;
  }
  if (!write) return ioOk;
  rec.Wrote = true;
  rec.Values = items;
  return PerformWrite(rec.Tag, rec.Values, false);
}

TProtocolIOResult TProtocolDriver::DoQueuedRead(const TTagRec& tagrec, TArrayOfDouble& values) {
  FullPause pause(*this);
  return PerformRead(tagrec, values, false);
}

void TProtocolDriver::DoGetValue(const TTagRec& tagrec, TScanReadRec& values) {
  ValuePause pause(*this);
  if (tagrec.ItemCount > 0 && values.Values.size() < static_cast<size_t>(tagrec.ItemCount))
    values.Values.resize(static_cast<size_t>(tagrec.ItemCount), 0.0);
  GetCachedValues(tagrec, values);
}

int32_t TProtocolDriver::DoScanTags(TArrayOfScanUpdateRec& MultiValues) {
  ValuePause pause(*this);
  if (destroying_.load()) return TScanUpdate::NoDueTime;
  TCommPortDriver* port = port_.load();
  if (!port || !port->IsReady()) return 50;

  // The answer is the time until the update thread should look again by the clock. Stores of
  // fresh values wake it anyway, so a tag that has nothing newer waiting in the cache counts
  // its due time only as a fallback (one update time late): it is served right after the read
  // that brings new values, which keeps the tags' clocks in step with the reads.
  int64_t result = TScanUpdate::NoDueTime;
  const bool byUpdate = readSomethingAlways_.load();
  const TDateTime now = Now();
  for (const auto& e : tags_.Entries()) {
    IScanableTagInterface* scan = e.value.scan;
    if (!e.live || !scan || !scan->IsScanEnabled()) continue;
    const int64_t remaining = byUpdate ? scan->MsToNextUpdate() : scan->MsToNextScan();
    TTagRec rec;
    scan->FillTagRec(rec, 0, 0);
    TScanReadRec values;
    values.Values.assign(static_cast<size_t>(std::max(rec.ItemCount, 0)), 0.0);
    values.ItemOffset = rec.ItemOffset;
    values.ElementOffset = rec.ElementOffset;
    GetCachedValues(rec, values);
    // The port is ready now: a range marked "no port" was marked before it opened (reads while
    // it is closed are never delivered from here). That is no result of this port's line; the
    // tag waits for its range's first read on it.
    if (values.QueryResult == ioNullDriver) values.QueryResult = ioNone;
    // A turn between good and failed is told at once, not at the tag's next due time: a value
    // must not look live after its read failed, nor stale once its range is read again.
    const bool failed = values.QueryResult != ioOk && values.QueryResult != ioNone;
    const bool turned = values.QueryResult != ioNone && failed != scan->LastScanFailed();
    if (turned) {
      // Served below.
    } else if (remaining > 0) {
      // A tag whose cache holds nothing newer than the values it has would only get those again
      // at its due time, and its next turn would then come an update time after that, missing
      // the read under way. The store of that read wakes the thread and serves the tag then, so
      // its own due time counts one update time later, as a fallback only.
      const int64_t valueAge = static_cast<int64_t>(rec.UpdateTime) - scan->MsToNextUpdate();
      // (A value stamped in the future cannot be judged: its due time stands.)
      const bool nothingNewer =
          valueAge >= 0 &&
          (values.QueryResult == ioNone || MilliSecondsBetween(now, values.ValuesTimeStamp) >= valueAge);
      result = std::min(result, nothingNewer ? remaining + std::max<int64_t>(rec.UpdateTime, 0) : remaining);
      continue;
    }
    if (!turned && values.QueryResult == ioOk && remaining > -static_cast<int64_t>(rec.UpdateTime)) {
      // Due, but the cache holds nothing newer than the tag has (another range's store woke the
      // thread just before this tag's range is read): served now, the tag would get the same
      // values again and miss the read under way by a whole update time. The store of that read
      // serves it; its own clock counts one update time later, as a fallback only.
      const int64_t valueAge = static_cast<int64_t>(rec.UpdateTime) - scan->MsToNextUpdate();
      if (valueAge >= 0 && MilliSecondsBetween(now, values.ValuesTimeStamp) >= valueAge) {
        result = std::min(result, remaining + std::max<int64_t>(rec.UpdateTime, 0));
        continue;
      }
    }
    if (values.QueryResult == ioNone) {
      // Nothing was read for this tag yet: a delivery now would count a failure that never
      // happened. The store of its first read wakes the thread; this is only the fallback for
      // a driver that stores without saying so.
      constexpr int64_t kFirstReadFallbackMs = 250;
      result = std::min(result, kFirstReadFallbackMs);
      continue;
    }
    // Served now, the tag has what the cache holds; it is next served when the store of its
    // range's next read wakes the thread after its update time. Waking at the update time itself
    // would hand it the same values again and push the fresh ones a whole update time back, so
    // its own clock counts only as a fallback, one update time later.
    if (rec.UpdateTime > 0) result = std::min<int64_t>(result, 2 * static_cast<int64_t>(rec.UpdateTime));
    TScanUpdateRec update;
    update.Callback = rec.Callback;
    update.ValuesTimeStamp = values.ValuesTimeStamp;
    update.LastResult = values.QueryResult;
    update.Values = std::move(values.Values);
    update.Tag = e.key;
    update.Registration = e.value.registration;
    MultiValues.push_back(std::move(update));
  }
  return static_cast<int32_t>(std::min<int64_t>(result, TScanUpdate::NoDueTime));
}
