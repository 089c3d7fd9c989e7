#pragma once
// The two background threads of a protocol driver.
//  - TScanThread does the device work: it sends the queued background writes, then runs one
//    read cycle of the concrete driver, over and over.
//  - TScanUpdate does the tag work: it asks the driver which auto-read tags are due, takes their
//    values from the driver's cache and calls the tags back on the main thread; it also delivers
//    single queued reads and finished background writes on the main thread.

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "comm/CrossThread.h"
#include "protocol/ProtocolTypes.h"

class TComponent;
class TScanUpdate;

// Message ids of the threads' spools.
constexpr uint32_t PSM_TAGSCANREAD = 204;   // update thread: a single read request (TTagRec)
constexpr uint32_t PSM_TAGSCANWRITE = 205;  // scan thread: a queued write; update thread: a finished one
constexpr uint32_t PSM_TAGREADONCE = 206;   // scan thread: a queued background read (after the writes)

class TScanThread : public TCrossThread {
 public:
  TScanThread(bool CreateSuspended, TScanUpdate* ScanUpdater);
  ~TScanThread() override;

  // Extra pause after every loop, ms; 0 means none.
  uint32_t MinTimeOfScan() const { return minTimeOfScan_.load(); }
  void SetMinTimeOfScan(uint32_t value) { minTimeOfScan_.store(value); }

  // Set before Start(); the thread reads them without locking.
  TScanReadProc OnDoScanRead;
  TScanWriteProc OnDoScanWrite;
  TScanQueuedReadProc OnDoQueuedRead;
  // Held while a queued write is taken from the queue and made (the driver's I/O lock). A
  // synchronous request that holds it and calls RunQueuedWritesHere goes out after every write
  // queued before it: the device sees the writes in the order they were asked for.
  void SetWriteOrderLock(std::recursive_mutex* Lock) { writeOrder_ = Lock; }
  // Makes every write still queued, on the calling thread, which holds the write-order lock;
  // their results go to the update thread as the scan thread's do.
  void RunQueuedWritesHere();

  // Queues a background write, sent before the next read cycle. Raises "The thread is
  // suspended?" when the thread cannot be confirmed running.
  void QueueWrite(TScanWriteRec Rec);
  // Queues a background read (Rec.Read set), made after every queued write, one per pass of the
  // loop, so that a write never waits behind reads; a read still queued for the same tag (the
  // same Alive flag) is replaced. Its result goes to the update thread like a write's.
  void QueueRead(TScanWriteRec Rec);
  // Takes back the writes (or reads) still queued for the tag whose Alive flag this is; one
  // already being sent is not among them. Answers how many were taken back.
  size_t Withdraw(const std::shared_ptr<const std::atomic<bool>>& Alive, bool Reads);
  // Blocks until the thread body has started.
  void WaitUntilRunning();
  // Ends the thread's pause after a read cycle early, e.g. when new addresses were registered.
  void Wake() { writeSignal_.SetEvent(); }
  // A read cycle's NeedSleep meaning: nothing to read until woken (a registration, a queued
  // write or termination).
  static constexpr int32_t SleepUntilWoken = INT32_MAX;

  // Requests termination and waits for the body to end; on the main thread it serves the
  // dispatcher's synchronised calls while it waits. Safe to call more than once.
  void StopThread();

  // Passes of the thread's loop since it started (each pass follows one wake-up).
  uint64_t Passes() const { return passes_.load(std::memory_order_relaxed); }

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  void Loop();
  void RunQueuedWrites();
  // Takes the next queued write and makes it, under the write-order lock; false when none waits.
  bool RunNextQueuedWrite();
  void RunOneQueuedRead();
  // Waits up to ms for a write or termination; does not consume the write signal.
  void SleepInterruptible(uint32_t ms);

  TScanUpdate* updater_;
  std::recursive_mutex* writeOrder_ = nullptr;
  TMessageSpool<std::unique_ptr<TScanWriteRec>> spool_;
  TCrossEvent running_{true, false};
  TCrossEvent writeSignal_{true, false};
  TCrossEvent endSignal_{true, false};
  std::atomic<uint32_t> minTimeOfScan_{0};
  std::atomic<uint64_t> passes_{0};
};

class TScanUpdate : public TCrossThread {
 public:
  // Receives the average batch delivery time, whole ms.
  using TAvgTimeProc = std::function<void(double AvgTime)>;

  // Raises "The component owner of the update thread must be a protocol driver!" when Owner
  // is not a TProtocolDriver.
  TScanUpdate(bool CreateSuspended, TAvgTimeProc AvgUpdateTime, TComponent* Owner);
  ~TScanUpdate() override;

  // Set before Start(); the thread reads them without locking.
  TGetValues OnGetValue;
  TGetMultipleValues OnScanTags;

  // Asks for a delivery of the tag's cached values (tcScanRead) on the main thread.
  void QueueRead(const TTagRec& tagrec);
  // Hands over a finished background write for delivery (tcScanWrite) on the main thread.
  void QueueWriteResult(std::unique_ptr<TScanWriteRec> Rec);
  // Values have been stored in the driver's cache: the thread looks for due tags now instead of
  // at its next due time, so a tag that is due gets the fresh values right after their read.
  void ValuesStored() { wakeUp_.SetEvent(); }

  // The batch entry's answer when no tag falls due by time: only a message, a store or
  // termination wakes the thread.
  static constexpr int32_t NoDueTime = INT32_MAX;
  // Passes of the thread's loop since it started (each pass follows one wake-up).
  uint64_t Passes() const { return passes_.load(std::memory_order_relaxed); }

  // Requests termination, wakes the thread and waits for the body to end; on the main thread it
  // serves the dispatcher's synchronised calls while it waits. Safe to call more than once.
  void StopThread();

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  void HandleMessages();
  // Runs on the main thread: one single-read or write-result delivery.
  void DeliverMessage();
  void DeliverReadModifyWrite(TScanWriteRec& Done);
  // Runs on the main thread: the due tags of one batch, in the driver's tag-list order.
  void DeliverBatch();

  TProtocolDriver* driver_;
  TAvgTimeProc avgUpdateTime_;
  // A single read request or a finished background write.
  using UpdateMessage = std::variant<TTagRec, std::unique_ptr<TScanWriteRec>>;
  TMessageSpool<UpdateMessage> spool_;
  TCrossEvent wakeUp_{false, false};
  TCrossEvent endSignal_{true, false};

  // The message being delivered (touched by this thread and, during its synchronised call, by
  // the main thread while this thread waits).
  TTagCommandCallBack msgCallback_;
  std::shared_ptr<const std::atomic<bool>> msgAlive_;
  TScanReadRec msgValues_;
  TTagCommand msgCommand_ = tcScanRead;

  TArrayOfScanUpdateRec pending_;
  std::atomic<uint64_t> passes_{0};
};
