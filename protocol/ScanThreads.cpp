#include "protocol/ScanThreads.h"

#include <algorithm>

#include "core/DateTime.h"
#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "protocol/ProtocolDriver.h"

namespace {

// Sets an end signal however a thread body ends, and wakes a main thread that waits for it.
class EndSignalGuard {
 public:
  explicit EndSignalGuard(TCrossEvent& e) : e_(e) {}
  ~EndSignalGuard() {
    e_.SetEvent();
    WakeMainThread();
  }
  EndSignalGuard(const EndSignalGuard&) = delete;
  EndSignalGuard& operator=(const EndSignalGuard&) = delete;

 private:
  TCrossEvent& e_;
};

// Requests termination and waits for the end signal. On the main thread it alternately serves
// the synchronised calls and looks at the end signal, so a thread blocked in a call to the main
// thread can finish.
void StopAndWait(TCrossThread& thread, TCrossEvent& endSignal) {
  thread.Terminate();
  if (!thread.Suspended()) {
    if (IsMainThread()) {
      // A finishing thread wakes the main thread (EndSignalGuard), so this waits, not polls.
      while (endSignal.WaitFor(0) != wrSignaled) CheckSynchronize(100);
    } else {
      endSignal.WaitFor(INFINITE);
    }
  }
  thread.WaitFor();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TScanThread

TScanThread::TScanThread(bool CreateSuspended, TScanUpdate* ScanUpdater) : updater_(ScanUpdater) {
  SetPriority(tpHighest);
  if (!CreateSuspended) Start();
}

TScanThread::~TScanThread() { StopThread(); }

void TScanThread::StopThread() { StopAndWait(*this, endSignal_); }

void TScanThread::TerminatedSet() {
  // Wakes a wait for the write signal and an interruptible sleep.
  writeSignal_.SetEvent();
}

void TScanThread::WaitUntilRunning() {
  while (running_.WaitFor(INFINITE) != wrSignaled) {}
}

void TScanThread::QueueWrite(TScanWriteRec Rec) {
  // A thread that was never started would leave the caller waiting for ever.
  if (Suspended() || running_.WaitFor(INFINITE) != wrSignaled) throw Exception("The thread is suspended?");
  spool_.PostMessage(PSM_TAGSCANWRITE, std::make_unique<TScanWriteRec>(std::move(Rec)), 0, true);
  writeSignal_.SetEvent();
}

void TScanThread::QueueRead(TScanWriteRec Rec) {
  if (Suspended() || running_.WaitFor(INFINITE) != wrSignaled) throw Exception("The thread is suspended?");
  Rec.Read = true;
  if (Rec.Tag.Alive) Withdraw(Rec.Tag.Alive, true);
  spool_.PostMessage(PSM_TAGREADONCE, std::make_unique<TScanWriteRec>(std::move(Rec)), 0, false);
  writeSignal_.SetEvent();
}

size_t TScanThread::Withdraw(const std::shared_ptr<const std::atomic<bool>>& Alive, bool Reads) {
  if (!Alive) return 0;
  return spool_
      .TakeIf([&](const std::unique_ptr<TScanWriteRec>& rec) {
        return rec && rec->Read == Reads && rec->Tag.Alive == Alive;
      })
      .size();
}

void TScanThread::SleepInterruptible(uint32_t ms) {
  // A queued write or termination ends the pause early; the write signal stays set for
  // RunQueuedWrites.
  writeSignal_.WaitFor(ms);
}

void TScanThread::Execute() {
  EndSignalGuard end(endSignal_);
  running_.SetEvent();
  try {
    Loop();
  } catch (const std::exception& e) {
    // The thread ends here: nothing will be read any more, which the application must show.
    const std::string text = std::string("The scan thread stopped: ") + e.what();
    LogError(TLogCategory::Scan, text);
    ReportBackgroundError(text);
    throw;
  } catch (...) {
    LogError(TLogCategory::Scan, "The scan thread stopped: unknown error");
    ReportBackgroundError("The scan thread stopped: unknown error");
    throw;
  }
}

void TScanThread::Loop() {
  while (!Terminated()) {
    passes_.fetch_add(1, std::memory_order_relaxed);
    RunQueuedWrites();
    if (Terminated()) break;
    RunOneQueuedRead();
    if (Terminated()) break;
    if (OnDoScanRead) {
      int32_t needSleep = 0;
      OnDoScanRead(this, needSleep);
      if (needSleep == SleepUntilWoken) SleepInterruptible(INFINITE);
      else if (needSleep > 0) SleepInterruptible(static_cast<uint32_t>(needSleep));
      else if (needSleep < 0) YieldThread();
    }
    if (const uint32_t pause = minTimeOfScan_.load(); pause != 0) SleepInterruptible(pause);
  }
}

void TScanThread::RunQueuedWrites() {
  if (!OnDoScanWrite) return;
  // A write posted after the reset sets the signal again and is taken by the next pass.
  writeSignal_.ResetEvent();
  while (!Terminated() && RunNextQueuedWrite()) {}
}

void TScanThread::RunQueuedWritesHere() {
  if (!OnDoScanWrite) return;
  while (!Terminated() && RunNextQueuedWrite()) {}
}

bool TScanThread::RunNextQueuedWrite() {
  std::unique_ptr<TScanWriteRec> rec;
  {
    // Taken and made in one hold of the lock: a synchronous request either finds the write
    // still queued (and makes it first) or waits until it is done.
    std::unique_lock<std::recursive_mutex> order;
    if (writeOrder_ != nullptr) order = std::unique_lock<std::recursive_mutex>(*writeOrder_);
    decltype(spool_)::Message msg;
    if (!spool_.TakeMessage(msg, PSM_TAGSCANWRITE, PSM_TAGSCANWRITE)) return false;
    rec = std::move(msg.Payload);
    rec->WriteResult = OnDoScanWrite(*rec);
  }
  if (updater_) updater_->QueueWriteResult(std::move(rec));
  return true;
}

void TScanThread::RunOneQueuedRead() {
  if (!OnDoQueuedRead) return;
  decltype(spool_)::Message msg;
  if (Terminated() || !spool_.TakeMessage(msg, PSM_TAGREADONCE, PSM_TAGREADONCE)) return;
  std::unique_ptr<TScanWriteRec> rec = std::move(msg.Payload);
  rec->Values.clear();
  rec->WriteResult = OnDoQueuedRead(rec->Tag, rec->Values);
  rec->ValuesTimeStamp = Now();
  if (updater_) updater_->QueueWriteResult(std::move(rec));
  // More reads may wait: the next pass takes the next one, after any write queued meanwhile.
  if (spool_.Contains(PSM_TAGREADONCE, PSM_TAGREADONCE)) writeSignal_.SetEvent();
}

// ---------------------------------------------------------------------------------------------
// TScanUpdate

TScanUpdate::TScanUpdate(bool CreateSuspended, TAvgTimeProc AvgUpdateTime, TComponent* Owner)
    : driver_(dynamic_cast<TProtocolDriver*>(Owner)), avgUpdateTime_(std::move(AvgUpdateTime)) {
  if (!driver_) throw Exception("The component owner of the update thread must be a protocol driver!");
  SetPriority(tpHighest);
  if (!CreateSuspended) Start();
}

TScanUpdate::~TScanUpdate() { StopThread(); }

void TScanUpdate::StopThread() { StopAndWait(*this, endSignal_); }

void TScanUpdate::TerminatedSet() { wakeUp_.SetEvent(); }

void TScanUpdate::QueueRead(const TTagRec& tagrec) {
  spool_.PostMessage(PSM_TAGSCANREAD, tagrec, 0, false);
  wakeUp_.SetEvent();
}

void TScanUpdate::QueueWriteResult(std::unique_ptr<TScanWriteRec> Rec) {
  spool_.PostMessage(PSM_TAGSCANWRITE, std::move(Rec), 0, true);
  wakeUp_.SetEvent();
}

void TScanUpdate::Execute() {
  EndSignalGuard end(endSignal_);
  // A pass that failed is retried after this pause rather than at once, so a tag callback that
  // keeps throwing cannot keep the thread busy.
  constexpr uint32_t kRetryAfterErrorMs = 50;
  int64_t sum = 0;
  int64_t count = 0;
  while (!Terminated()) {
    passes_.fetch_add(1, std::memory_order_relaxed);
    // Without a batch entry there is nothing to poll: sleep until a message or termination.
    uint32_t wait = INFINITE;
    try {
      HandleMessages();
      if (OnScanTags) {
        pending_.clear();
        int64_t needSleep = OnScanTags(pending_);
        if (!pending_.empty()) {
          const TDateTime started = Now();
          Synchronize([this] { DeliverBatch(); });
          const int64_t elapsed = MilliSecondsBetween(Now(), started);
          sum += elapsed;
          count += 1;
          if (needSleep != NoDueTime) needSleep -= elapsed;
          const int64_t averageMs = sum / count;  // whole milliseconds
          if (avgUpdateTime_) avgUpdateTime_(static_cast<double>(averageMs));
        }
        // A due time already passed (the delivery took that long) means another pass at once;
        // stores and messages wake the thread in any case.
        if (needSleep == NoDueTime) wait = INFINITE;
        else wait = needSleep <= 0 ? 0u : static_cast<uint32_t>(std::min<int64_t>(needSleep, INFINITE - 1));
      }
    } catch (const std::exception& e) {
      // An error in a driver entry or a tag callback only ends this pass.
      LogBackgroundError(std::string("update thread: ") + e.what());
      pending_.clear();
      wait = kRetryAfterErrorMs;
    } catch (...) {
      LogBackgroundError("update thread: unknown error");
      pending_.clear();
      wait = kRetryAfterErrorMs;
    }
    if (Terminated()) break;
    if (wait != 0) wakeUp_.WaitFor(wait);
  }
}

void TScanUpdate::HandleMessages() {
  struct ClearCurrent {
    TScanUpdate* t;
    ~ClearCurrent() {
      t->msgCallback_ = TTagCommandCallBack();
      t->msgAlive_.reset();
      t->msgValues_.Values.clear();
    }
  };
  // Each message is destroyed right after its delivery.
  using Message = decltype(spool_)::Message;
  for (Message msg; !Terminated() && spool_.TakeMessage(msg, PSM_TAGSCANREAD, PSM_TAGSCANWRITE); msg = {}) {
    ClearCurrent clear{this};
    // Every message starts from a clean value record, so no result of an earlier message leaks
    // into this one.
    msgValues_ = TScanReadRec();
    if (const auto* rec = std::get_if<TTagRec>(&msg.Payload)) {
      msgCallback_ = rec->Callback;
      msgAlive_ = rec->Alive;
      msgValues_.ItemOffset = rec->ItemOffset;
      msgValues_.ElementOffset = rec->ElementOffset;
      if (OnGetValue) OnGetValue(*rec, msgValues_);
      else msgValues_.QueryResult = ioDriverError;
      msgCommand_ = tcScanRead;
      Synchronize([this] { DeliverMessage(); });
    } else if (std::get<std::unique_ptr<TScanWriteRec>>(msg.Payload)->Modify) {
      TScanWriteRec& done = *std::get<std::unique_ptr<TScanWriteRec>>(msg.Payload);
      Synchronize([this, &done] { DeliverReadModifyWrite(done); });
    } else {
      TScanWriteRec& done = *std::get<std::unique_ptr<TScanWriteRec>>(msg.Payload);
      msgCallback_ = done.Tag.Callback;
      msgAlive_ = done.Tag.Alive;
      msgValues_.Values = std::move(done.Values);
      msgValues_.ItemOffset = done.Tag.ItemOffset;
      msgValues_.ElementOffset = done.Tag.ElementOffset;
      msgValues_.ValuesTimeStamp = done.ValuesTimeStamp;
      msgValues_.QueryResult = done.WriteResult;
      msgCommand_ = done.Read ? tcRead : tcScanWrite;
      Synchronize([this] { DeliverMessage(); });
    }
  }
}

void TScanUpdate::DeliverMessage() {
  if (Terminated() || !msgCallback_) return;
  if (msgAlive_ && !msgAlive_->load()) return;
  msgCallback_(msgValues_.Values, msgValues_.ValuesTimeStamp, msgCommand_, msgValues_.QueryResult,
               msgValues_.ElementOffset);
}

void TScanUpdate::DeliverReadModifyWrite(TScanWriteRec& done) {
  if (Terminated()) return;
  if (done.Tag.Alive && !done.Tag.Alive->load()) return;
  // As the synchronous read-modify-write tells it: a failed read (nothing went out) is told as
  // the read's failure and the write's; a good one hands over the items read, then the write's
  // result with the items written.
  const TTagCommandCallBack& callback = done.Tag.Callback;
  const int32_t element = done.Tag.ElementOffset;
  TProtocolIOResult write = ioNone;
  if (done.ReadResult != ioOk) {
    write = done.ReadResult;
    if (callback) {
      callback({}, done.ReadAt, tcRead, done.ReadResult, element);
      callback({}, done.ReadAt, tcScanWrite, done.ReadResult, element);
    }
  } else {
    if (callback) callback(done.ReadItems, done.ReadAt, tcInternalUpdate, ioOk, element);
    if (done.Wrote || done.WriteResult != ioOk) {
      write = done.WriteResult;
      if (callback) callback(done.Wrote ? done.Values : TArrayOfDouble{}, Now(), tcScanWrite, write, element);
    }
  }
  if (done.Done) done.Done(done.ReadResult, write);
}

void TScanUpdate::DeliverBatch() {
  for (TScanUpdateRec& update : pending_) {
    if (driver_->UpdateStillWanted(update)) {
      update.Callback(update.Values, update.ValuesTimeStamp, tcScanRead, update.LastResult, 0);
      update.Values.clear();
    }
  }
  pending_.clear();
}
