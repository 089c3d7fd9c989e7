/*
 * Events and threads here both pair a mutex with condition variables, so that a state change and
 * the wake-up it causes cannot slip past a waiter. An event's waiters count themselves in and out,
 * which lets its destructor hold on until the last has left. A thread runs Start, Run, Execute;
 * Run then publishes the finished flag that WaitFor looks for before it joins.
 */
#include "comm/CrossThread.h"

#include <chrono>
#include <new>

#include "core/Dispatcher.h"
#include "core/Exceptions.h"

// ---------------------------------------------------------------------------------------------
// TCrossEvent

TCrossEvent::TCrossEvent(bool ManualReset, bool InitialState)
    : manualReset_(ManualReset), signaled_(InitialState) {}

TCrossEvent::~TCrossEvent() {
  std::unique_lock<std::mutex> lock(mutex_);
  abandoned_ = true;
  cv_.notify_all();
  // Waiters still use the mutex and the counters after waking, so the members must outlive them.
  gone_.wait(lock, [this] { return waiters_ == 0; });
}

bool TCrossEvent::SetEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = true;
  if (manualReset_) cv_.notify_all();
  else cv_.notify_one();
  return true;
}

bool TCrossEvent::ResetEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = false;
  return true;
}

bool TCrossEvent::IsSignaled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signaled_;
}

int TCrossEvent::WaitingThreads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_;
}

TWaitResult TCrossEvent::WaitFor(uint32_t Timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [this] { return signaled_ || abandoned_; };
  if (!ready() && Timeout != 0) {
    ++waiters_;
    if (Timeout == INFINITE) {
      cv_.wait(lock, ready);
    } else {
      // The deadline is fixed once, so a spurious wake-up does not lengthen the wait.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
      cv_.wait_until(lock, deadline, ready);
    }
    --waiters_;
    if (abandoned_) {
      if (waiters_ == 0) gone_.notify_all();
      return wrAbandoned;
    }
  }
  if (abandoned_) return wrAbandoned;
  if (!signaled_) return wrTimeout;
  // Reset under the same lock that saw the signal, so one signal satisfies one wait; two SetEvent
  // calls before a wait also count as one.
  if (!manualReset_) signaled_ = false;
  return wrSignaled;
}

// ---------------------------------------------------------------------------------------------
// TCrossThread

TCrossThread::TCrossThread() = default;

TCrossThread::~TCrossThread() {
  if (started_.load() && !finished_.load()) {
    Terminate();
    WaitFor();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) {
    // A thread cannot join itself, and destroying a joinable std::thread ends the process.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
}

void TCrossThread::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_.load()) return;
  started_.store(true);
  thread_ = std::thread(&TCrossThread::Run, this);
}

void TCrossThread::Run() {
  // The id is stored before the priority is read, while SetPriority stores the priority before
  // reading the id. Whichever way the two interleave, at least one side applies the new level.
  tid_.store(CurrentOSThreadId());
  if (priority_.load() != tpNormal) ApplyPriority();
  try {
    Execute();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    fatal_ = std::current_exception();
  }
  {
    // Setting the flag under the lock keeps it from falling between a waiter's test and its sleep,
    // which would lose the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.store(true);
  }
  finishedCv_.notify_all();
  // A main thread waiting in WaitFor sleeps in CheckSynchronize: end its wait now.
  WakeMainThread();
}

void TCrossThread::Terminate() {
  terminated_.store(true);
  TerminatedSet();
}

int TCrossThread::WaitFor() {
  if (!started_.load()) return returnValue_.load();
  // Waiting for itself would never end, so the thread gets the current value at once.
  if (ThreadID() == std::this_thread::get_id()) return returnValue_.load();
  if (IsMainThread()) {
    // Keep serving synchronised calls: the thread may be waiting for one before it can end.
    while (!finished_.load()) CheckSynchronize(20);
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    finishedCv_.wait(lock, [this] { return finished_.load(); });
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Joining with the mutex held cannot deadlock: Run takes it for the last time to set finished_.
  // Later callers find the thread no longer joinable.
  if (thread_.joinable()) thread_.join();
  return returnValue_.load();
}

void TCrossThread::SetPriority(TThreadPriority Value) {
  priority_.store(Value);
  if (tid_.load() != 0 && !finished_.load()) ApplyPriority();
}

std::exception_ptr TCrossThread::FatalException() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fatal_;
}

std::thread::id TCrossThread::ThreadID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.get_id();
}

void TCrossThread::Synchronize(const std::function<void()>& fn) { ::Synchronize(fn); }

// ---------------------------------------------------------------------------------------------
// TMessageSpool

void ThrowSpoolOutOfMemory() { throw Exception("Out of memory!"); }
