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
#include <thread>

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
// Priorities: Linux maps them to the thread's nice value. Raising a thread above normal needs
// privileges (CAP_SYS_NICE or RLIMIT_NICE); when the system refuses, the thread keeps running at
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
  void ApplyPriority();

  std::thread thread_;
  mutable std::mutex mutex_;  // guards thread_ (start and join), fatal_
  std::condition_variable finishedCv_;
  std::atomic<bool> started_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> returnValue_{0};
  std::atomic<TThreadPriority> priority_{tpNormal};
  std::atomic<int> tid_{0};  // kernel thread id, once running
  std::exception_ptr fatal_;
};

// One message as a reader receives it.
struct TMsg {
  uint32_t MsgId = 0;
  int32_t Argument = 0;
  void* Payload = nullptr;  // belongs to the reader of the message, never to the spool
  bool HighPriority = false;
};

// Thread-safe message queue with two priority levels. Reading order: every high-priority
// message in the order posted, then every normal one in the order posted.
class TMessageSpool {
 public:
  TMessageSpool() = default;
  ~TMessageSpool();
  TMessageSpool(const TMessageSpool&) = delete;
  TMessageSpool& operator=(const TMessageSpool&) = delete;

  // Raises "Out of memory!" when the message cannot be stored.
  void PostMessage(uint32_t MsgId, void* Payload, int32_t Argument, bool HighPriority);
  // Finds the first message (in reading order) whose id lies in [LowestId, HighestId]; a 0 in
  // either bound matches every message. Copies it to Msg and, if Remove, takes it out.
  bool PeekMessage(TMsg& Msg, uint32_t LowestId, uint32_t HighestId, bool Remove);

  int Count() const;

 private:
  mutable std::mutex mutex_;
  std::list<TMsg> queue_;
  std::list<TMsg>::iterator firstNormal_ = queue_.end();
};

// Gives up the processor for a moment in a wait loop: yields the time slice when the process may
// run on two or more processors, sleeps 1 ms otherwise.
void YieldThread();
