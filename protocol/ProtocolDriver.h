#pragma once
// The abstract base of every protocol driver: the meeting point of tags and communication.
//
// Tags register with the driver and hand it their device addresses as TTagRec records. The
// driver owns two background threads (TScanThread: queued writes and periodic read cycles;
// TScanUpdate: hands cached values to the tags on the main thread), links itself to one
// communication port, and serialises every use of the concrete protocol code with a pause
// event and two locks, always taken in this order: pause event, I/O lock, tag lock.
//
// A concrete driver supplies the protocol: ScanCycle, GetCachedValues, PerformRead,
// PerformWrite and ItemBits (and may override RegisterTag / UnregisterTag).
//
// Life cycle rules for concrete drivers:
//  - The background threads start on first use (AddTag, ScanRead, ScanWrite, Read, Write,
//    setting CommunicationPort, Loaded) or with AfterConstruction(), never inside a
//    constructor, so they never see a half-built driver. Do not call those from a constructor.
//  - The destructor of every concrete driver must call Destroying() first: it stops both
//    threads while the concrete protocol code still exists, then releases the tags and the port.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "comm/CommPort.h"
#include "comm/CrossThread.h"
#include "core/Component.h"
#include "core/Dispatcher.h"
#include "core/IndexedList.h"
#include "core/Types.h"
#include "protocol/ProtocolTypes.h"

class TScanThread;
class TScanUpdate;

class TProtocolDriver : public TComponent, public IPortDriverEventNotification {
 public:
  explicit TProtocolDriver(TComponent* Owner = nullptr);
  ~TProtocolDriver() override;

  // --- published ---
  // The port the driver talks through; null = none. While loading the value is only stored and
  // takes effect in Loaded(). Changing it releases a reservation this driver holds on the old
  // port and detaches from it.
  TCommPortDriver* CommunicationPort() const { return port_.load(); }
  void SetCommunicationPort(TCommPortDriver* Port);
  // Identity towards the port: 1 for the first driver of the process, then 2, 3, ...
  uint32_t DriverID() const { return driverId_; }
  // Average time, whole ms, that the update thread needs to hand a batch of values to the tags.
  double AvgTagUpdateTime() const { return avgTagUpdateTime_.load(); }

  // --- tags ---
  // Registers an auto-read tag; it must implement IScanableTagInterface, otherwise
  // "The IScanableTagInterface Interface isn't supported!".
  void AddTag(TComponent* Tag);
  void RemoveTag(TComponent* Tag);
  bool OwnsTag(TComponent* Tag);
  int32_t TagCount();
  // Raises "Out of bounds!" for an index outside 0 .. TagCount - 1.
  TComponent* Tags(int32_t index);

  // --- requests ---
  // Asks for the tag's cached values on the main thread (tcScanRead). Returns the request id
  // (1, 2, ... wrapping from 0xFFFFFFFF to 0), or 0 while loading or destroying.
  uint32_t ScanRead(const TTagRec& tagrec);
  // Queues a background write; its result reaches the callback on the main thread
  // (tcScanWrite). Returns the request id, or 0 when refused (read-only, loading, destroying).
  uint32_t ScanWrite(const TTagRec& tagrec, const TArrayOfDouble& values);
  // ReadModifyWrite in the background, queued with the background writes and made in their
  // order. Modify runs on the scan thread: it must use only what it holds itself (copies, not
  // the tag). The tag's callback hears, on the main thread, of the read (tcInternalUpdate with
  // the items read; or tcRead with its failure, then tcScanWrite with the same failure: nothing
  // went out) and of the write (tcScanWrite with the items written); then Done runs with the
  // read's result and the write's (the read's failure when nothing went out, ioNone when Modify
  // wanted nothing written). Returns the request id, or
  // 0 when refused (read-only: told at once; loading, destroying: not told).
  uint32_t ScanReadModifyWrite(
      const TTagRec& tagrec, std::function<bool(TArrayOfDouble& Items)> Modify,
      std::function<void(TProtocolIOResult Read, TProtocolIOResult Write)> Done = {});
  // Queues a background read of the record, made by the scan thread after every queued write
  // (a read of the same tag still queued is replaced); its result reaches the callback on the
  // main thread as tcRead. Returns 0 when refused (loading, destroying), else 1.
  uint32_t ReadInBackground(const TTagRec& tagrec);
  // Takes back the background writes still queued for the tag of this record (its Alive flag);
  // a write already on the line is not taken back. Answers how many were.
  size_t WithdrawQueuedWrites(const TTagRec& tagrec);
  // Synchronous read and write: the callback runs in the calling thread before they return.
  // Background writes queued before them go out first (so do they before ReadModifyWrite).
  void Read(const TTagRec& tagrec);
  void Write(const TTagRec& tagrec, const TArrayOfDouble& values);
  // Turns what the device holds now into what is written, in one step: the items of tagrec are
  // read, Modify changes them (false: nothing to write), and they are written, with nothing
  // else of this driver, and no other driver's exchange, on the line between. A failed read
  // writes nothing. The callback hears first of the good read (tcInternalUpdate: the items are
  // taken, the tag's freshness is left to its own reads), then of the write (tcWrite) with the
  // items written; or of the failed read (tcRead), then of the write (tcWrite) with the read's
  // failure and no items, so a caller can tell that nothing went out. For writing a
  // bit or a field into a word without touching the bits around it. What Modify raises is
  // raised after the callback heard of the read; nothing is written then. Returns both results.
  TModifyResult ReadModifyWrite(const TTagRec& tagrec,
                                const std::function<bool(TArrayOfDouble& Items)>& Modify);

  // Whether a station answers, as the driver sees it: it stops answering (no answer, device
  // lost, port closed) and answers again. Listeners run on the main thread; add and remove them
  // there. A listener of an owner is removed by RemoveStationListeners(owner).
  // The record that reads the items a write record covers: by default the same items,
  // addressed from MemAddress + ItemOffset as a record of their own.
  virtual TTagRec ReadRecordFor(const TTagRec& WriteRec);

  using TStationEvent = std::function<void(int32_t Station, bool Answering, TProtocolIOResult Result)>;
  void AddStationListener(const void* Owner, TStationEvent Handler);
  void RemoveStationListeners(const void* Owner);

  // The number of bits of one device item of the function the tag uses (for writing or
  // reading); sets ProtocolTagType to the protocol's native item type.
  virtual uint8_t ItemBits(TComponent* Tag, bool ForWriting, TTagType& ProtocolTagType) = 0;

  // Copies the packet into its ResultCopy and sets its CompletionEvent, when they are given.
  virtual void PacketDone(TIOPacket& Packet);
  // A free-form text about the driver; the base answers an empty text.
  virtual std::string DriverInfo();
  // Opens a tag-building tool; the base raises "This protocol driver do not have a Tag Builder
  // tool defined.".
  virtual void OpenTagEditor(TComponent* OwnerOfNewTags);
  virtual bool HasTagBuilderEditor();

  // Starts both threads and waits until the scan thread runs. Called automatically by the
  // first operation that needs them; safe to call again.
  void AfterConstruction();

  // Stops the scan thread, then the update thread; then tells every registered tag, last first,
  // to forget this driver; then clears CommunicationPort. Concrete drivers call it first in
  // their destructor; calling it again does nothing.
  void Destroying() override;

  void Loaded() override;

  // --- IPortDriverEventNotification ---
  void GetPortOpenedHandler(TPortNotifyMethod& Handler) override;
  void GetPortClosedHandler(TPortNotifyMethod& Handler) override;
  void GetPortDisconnectedHandler(TPortNotifyMethod& Handler) override;
  // The port events the driver wants to hear of (pneOpened, ...); the base wants none.
  uint32_t PortEventsToNotify() override;
  void PortOpened(TComponent* Sender) override;
  void PortClosed(TComponent* Sender) override;
  void PortDisconnected(TComponent* Sender) override;
  void PortRemoved(TCommPortDriver* Port) override;

 protected:
  // Port event actions, run under a full pause; the base does nothing.
  virtual void PortOpenedAction(TComponent* Sender);
  virtual void PortClosedAction(TComponent* Sender);
  virtual void PortDisconnectedAction(TComponent* Sender);

  // Called under a full pause. RegisterTag raises "This Tag already linked with this protocol
  // driver!" for a tag already in the list, appends it and tells it SetScanEnabled(ScanEnabled).
  virtual void RegisterTag(TComponent* Tag, bool ScanEnabled);
  // Tells a listed tag SetScanEnabled(false) and removes it.
  virtual void UnregisterTag(TComponent* Tag);

  // One background read cycle, on the scan thread, with both locks held. Sets NeedSleep to the
  // ms the scan thread shall sleep (0 none, negative a yield).
  virtual void ScanCycle(TCrossThread* Sender, int32_t& NeedSleep) = 0;
  // Fills Values, ValuesTimeStamp and QueryResult from what the driver holds; the caller has
  // sized Values to ItemCount. Runs with the tag lock held.
  virtual void GetCachedValues(const TTagRec& tagrec, TScanReadRec& values) = 0;
  // Writes or reads the device now; both locks are held.
  virtual TProtocolIOResult PerformWrite(const TTagRec& tagrec, const TArrayOfDouble& Values, bool Sync) = 0;
  virtual TProtocolIOResult PerformRead(const TTagRec& tagrec, TArrayOfDouble& Values, bool Sync) = 0;

  // A concrete driver tells that a station stopped answering or answers again (any thread);
  // the listeners hear of it on the main thread, in order.
  void StationLivenessChanged(int32_t Station, bool Answering, TProtocolIOResult Result);

  // Tells the update thread that ScanCycle has stored values in the driver's cache (or marked
  // a failed read there), so the tags that are due get them right after the read instead of at
  // the update thread's next due time. Call it from ScanCycle; the update thread is woken once
  // the cycle has handed back the driver's locks. A synchronous exchange need not call it.
  void ValuesStored() { valuesStored_.store(true, std::memory_order_relaxed); }
  // Wakes the update thread now (for a store outside a scan cycle).
  void WakeUpdater();

  // The read-only flag: every write is answered with ioReadOnlyProtocol, nothing is sent.
  bool ReadOnly() const { return readOnly_.load(); }
  void SetReadOnly(bool Value) { readOnly_.store(Value); }
  // When set the batch entry judges due tags by MsToNextUpdate, otherwise by MsToNextScan.
  bool ReadSomethingAlways() const { return readSomethingAlways_.load(); }
  void SetReadSomethingAlways(bool Value) { readSomethingAlways_.store(Value); }

  // True from the start of Destroying(); safe to read from any thread. (The component's own
  // csDestroying flag is set only after both threads have stopped, so code on the threads
  // should ask this instead.)
  bool DriverDestroying() const { return destroying_.load(); }

  // The driver's locks. A concrete ScanCycle may hand the tag lock back (unlock once, lock
  // again) while it waits on the line, so the update thread can fetch cached values meanwhile.
  std::recursive_mutex& IOLock() { return ioLock_; }
  std::recursive_mutex& TagLock() { return tagLock_; }

  // The background threads (null after Destroying()).
  TScanThread* ScanThread() const { return scanThread_.get(); }
  TScanUpdate* ScanUpdater() const { return scanUpdate_.get(); }

  // Presets the request counters (for diagnostics and tests of the identifier wrap).
  void PresetRequestCounters(uint32_t ReadRequests, uint32_t WriteRequests);

  void Notification(TComponent* Component, TOperation Operation) override;

 private:
  friend class TScanUpdate;
  class FullPause;
  class ValuePause;

  struct TTagSlot {
    IScanableTagInterface* scan = nullptr;
    uint64_t registration = 0;
  };

  // Entries given to the threads.
  void DoScanRead(TCrossThread* Sender, int32_t& NeedSleep);
  TProtocolIOResult DoScanWrite(TScanWriteRec& rec);
  // Numbers the record and queues it for the scan thread (0: refused, loading or destroying).
  uint32_t QueueBackgroundWrite(TScanWriteRec rec);
  // Under a full pause: makes the background writes still queued, before a synchronous request.
  void RunWritesAhead();
  TProtocolIOResult DoQueuedRead(const TTagRec& tagrec, TArrayOfDouble& values);
  void DoGetValue(const TTagRec& tagrec, TScanReadRec& values);
  int32_t DoScanTags(TArrayOfScanUpdateRec& MultiValues);
  void SetAvgTagUpdateTime(double value) { avgTagUpdateTime_.store(value); }

  // Used by the batch delivery on the main thread: the update's registration is still listed
  // and its tag is not being destroyed.
  bool UpdateStillWanted(const TScanUpdateRec& update);

  // Settings are being restored: requests are refused.
  bool Restoring() const { return loading_.load() || (IsMainThread() && IsLoading()); }
  void DoSetCommunicationPort(TCommPortDriver* Port);
  void PauseForPortEvent(void (TProtocolDriver::*action)(TComponent*), TComponent* Sender);
  // Begin a pause (the scan thread starts no new cycle) and end it; pauses nest.
  void BeginPause();
  void EndPause();

  const uint32_t driverId_;
  std::atomic<TCommPortDriver*> port_{nullptr};
  TCommPortDriver* deferredPort_ = nullptr;  // read while loading, applied in Loaded()
  std::atomic<double> avgTagUpdateTime_{0.0};
  std::atomic<bool> readOnly_{false};
  std::atomic<bool> readSomethingAlways_{false};
  std::atomic<bool> destroying_{false};
  std::atomic<bool> valuesStored_{false};  // set by ValuesStored() during a scan cycle
  // Mirror of csLoading for callers on other threads (the component state is the main thread's).
  std::atomic<bool> loading_{false};
  bool destroyed_ = false;

  TIndexedList<TComponent*, TTagSlot> tags_;  // insertion order; guarded by tagLock_
  uint64_t nextRegistration_ = 1;

  std::recursive_mutex ioLock_;
  std::recursive_mutex tagLock_;
  std::mutex requestLock_;
  uint32_t readRequests_ = 0;
  uint32_t writeRequests_ = 0;
  // Set while no pause is in progress; the scan thread waits for it before every cycle.
  TCrossEvent pause_{true, true};
  std::mutex pauseLock_;  // guards pauses_ and the transitions of pause_
  int pauses_ = 0;

  // Main thread only.
  // Each owner's listeners, the owners in the order they first listened.
  TIndexedList<const void*, std::vector<TStationEvent>> stationListeners_;

  std::once_flag started_;
  std::unique_ptr<TScanUpdate> scanUpdate_;
  std::unique_ptr<TScanThread> scanThread_;
};
