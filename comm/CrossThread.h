#pragma once
// Cross-thread primitives shared by the port's notification thread and the protocol driver's
// background threads: an event object, a thread base, a two-level message queue and a yield.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// Wait without a time limit.
constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// Outcome of TCrossEvent::WaitFor. Ordinals are fixed.
enum TWaitResult : uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError };

// An event that threads wait on, with manual or automatic reset.
//  - manual reset: stays signalled until ResetEvent; a SetEvent releases every waiter.
//  - automatic reset: a successful wait resets it; a SetEvent releases one waiter.
// Destroying the event while threads wait on it releases them with wrAbandoned.
class TCrossEvent {
 public:
  TCrossEvent(bool ManualReset, bool InitialState);
  ~TCrossEvent();
  TCrossEvent(const TCrossEvent&) = delete;
  TCrossEvent& operator=(const TCrossEvent&) = delete;

  bool SetEvent();
  bool ResetEvent();
  // Timeout in milliseconds; INFINITE waits without limit, 0 only tests the state.
  TWaitResult WaitFor(uint32_t Timeout);

  bool ManualReset() const { return manualReset_; }
  // Current state, for diagnostics and tests (a plain read; it may change at once).
  bool IsSignaled() const;
  // Threads blocked in WaitFor right now (diagnostics and tests).
  int WaitingThreads() const;

 private:
  const bool manualReset_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signaled_;
  bool abandoned_ = false;
  int waiters_ = 0;
  std::condition_variable gone_;  // the destructor waits here for released waiters to leave
};

// The seven thread priority levels of the platform model.
enum TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Base of the engine's background threads. The thread is created suspended: the operating
// system thread starts with Start(), after the descendant is fully constructed.
//
// A descendant overrides Execute() (loop until Terminated()), and TerminatedSet() to wake its
// own blocking waits when termination is requested. A descendant's destructor must stop the
// thread (Terminate(); WaitFor();) before its own members go away; the base destructor does the
// same as a last resort.
//
// Priorities: Linux maps them to the thread's nice value, Windows to its thread priority levels
// (CrossThreadPosix.cpp, CrossThreadWin.cpp). Raising a thread above normal may need privileges
// (on Linux CAP_SYS_NICE or RLIMIT_NICE); when the system refuses, the thread keeps running at
// its current priority and Priority() still reports the requested level.
class TCrossThread {
 public:
  TCrossThread();
  virtual ~TCrossThread();
  TCrossThread(const TCrossThread&) = delete;
  TCrossThread& operator=(const TCrossThread&) = delete;

  // Starts the thread that was created suspended. Starting twice does nothing.
  void Start();
  bool Suspended() const { return !started_.load(); }

  // Asks the thread to end: Terminated() becomes true and TerminatedSet() runs.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // The run body has returned (or the thread was never started and was terminated).
  bool Finished() const { return finished_.load(); }

  // Waits until the thread has finished and returns its ReturnValue. On the main thread it keeps
  // serving Synchronize calls while it waits, so a thread waiting inside Synchronize can finish.
  // A thread that was never started returns at once.
  int WaitFor();

  TThreadPriority Priority() const { return priority_.load(); }
  void SetPriority(TThreadPriority Value);

  int ReturnValue() const { return returnValue_.load(); }
  // The exception that escaped Execute(), if any.
  std::exception_ptr FatalException() const;

  std::thread::id ThreadID() const;

 protected:
  virtual void Execute() = 0;
  // Called by Terminate() (on the terminating thread): wake whatever Execute() blocks on.
  virtual void TerminatedSet() {}
  // Runs fn on the main thread while this thread waits (core's dispatcher).
  void Synchronize(const std::function<void()>& fn);
  void SetReturnValue(int Value) { returnValue_.store(Value); }

 private:
  void Run();
  // The platform's: the calling thread's id for ApplyPriority, and applying priority_ to tid_.
  static int CurrentOSThreadId();
  void ApplyPriority();

  std::thread thread_;
  mutable std::mutex mutex_;  // guards thread_ (start and join), fatal_
  std::condition_variable finishedCv_;
  std::atomic<bool> started_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> returnValue_{0};
  std::atomic<TThreadPriority> priority_{tpNormal};
  std::atomic<int> tid_{0};  // the system's thread id, once running
  std::exception_ptr fatal_;
};

// One message as a reader receives it. The message owns its payload: whoever takes it out of the
// spool owns the payload from then on, and a spool destroyed with messages left destroys them.
template <class TPayload>
struct TMessage {
  uint32_t MsgId = 0;
  int32_t Argument = 0;
  TPayload Payload{};
  bool HighPriority = false;
};

// Raises "Out of memory!" (the spool's answer to a message that cannot be stored).
[[noreturn]] void ThrowSpoolOutOfMemory();

// Thread-safe message queue with two priority levels, holding payloads of one type (a value, an
// owning pointer or a std::variant of them). Reading order: every high-priority message in the
// order posted, then every normal one in the order posted.
template <class TPayload>
class TMessageSpool {
 public:
  using Message = TMessage<TPayload>;

  TMessageSpool() = default;
  TMessageSpool(const TMessageSpool&) = delete;
  TMessageSpool& operator=(const TMessageSpool&) = delete;

  // Raises "Out of memory!" when the message cannot be stored; the payload is then destroyed.
  void PostMessage(uint32_t MsgId, TPayload Payload, int32_t Argument, bool HighPriority) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      Message msg{MsgId, Argument, std::move(Payload), HighPriority};
      if (HighPriority) {
        // Behind every queued high-priority message, ahead of every normal one.
        queue_.insert(firstNormal_, std::move(msg));
      } else {
        auto it = queue_.insert(queue_.end(), std::move(msg));
        if (firstNormal_ == queue_.end()) firstNormal_ = it;
      }
    } catch (const std::bad_alloc&) {
      ThrowSpoolOutOfMemory();
    }
  }

  // Takes out the first message (in reading order) whose id lies in [LowestId, HighestId]; a 0
  // in either bound matches every message.
  bool TakeMessage(Message& Msg, uint32_t LowestId, uint32_t HighestId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = Find(LowestId, HighestId);
    if (it == queue_.end()) return false;
    Msg = std::move(*it);
    if (it == firstNormal_) firstNormal_ = std::next(it);
    queue_.erase(it);
    return true;
  }

  // Copies that message without taking it out (for copyable payloads).
  bool PeekMessage(Message& Msg, uint32_t LowestId,
                   uint32_t HighestId) const requires std::is_copy_assignable_v<TPayload> {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = Find(LowestId, HighestId);
    if (it == queue_.end()) return false;
    Msg = *it;
    return true;
  }

  // Whether a message with an id in [LowestId, HighestId] is queued.
  bool Contains(uint32_t LowestId, uint32_t HighestId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Find(LowestId, HighestId) != queue_.end();
  }

  // Takes out every message whose payload Match accepts (in reading order) and hands them back;
  // for withdrawing requests that were queued but not yet taken.
  template <class TMatch>
  std::vector<Message> TakeIf(TMatch&& Match) {
    std::vector<Message> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (!Match(it->Payload)) {
        ++it;
        continue;
      }
      taken.push_back(std::move(*it));
      if (it == firstNormal_) firstNormal_ = std::next(it);
      it = queue_.erase(it);
    }
    return taken;
  }

  // Destroys every message left.
  void Clear() {
    std::list<Message> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(queue_);
      firstNormal_ = queue_.end();
    }
  }

  int Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(queue_.size());
  }

 private:
  using List = std::list<Message>;
  typename List::const_iterator Find(uint32_t LowestId, uint32_t HighestId) const {
    const bool any = LowestId == 0 || HighestId == 0;
    for (auto it = queue_.cbegin(); it != queue_.cend(); ++it)
      if (any || (it->MsgId >= LowestId && it->MsgId <= HighestId)) return it;
    return queue_.cend();
  }
  typename List::iterator Find(uint32_t LowestId, uint32_t HighestId) {
    const auto c = std::as_const(*this).Find(LowestId, HighestId);
    return queue_.erase(c, c);  // the same position, as a mutable iterator
  }

  mutable std::mutex mutex_;  // guards queue_ and firstNormal_
  List queue_;
  typename List::iterator firstNormal_ = queue_.end();  // the first normal message, or end
};

// Gives up the processor for a moment in a wait loop: yields the time slice when the process may
// run on two or more processors, sleeps 1 ms otherwise.
void YieldThread();
