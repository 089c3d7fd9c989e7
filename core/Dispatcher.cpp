/*
 * Keeps one shared state with two queues that other threads fill and the main thread empties:
 * blocking calls whose callers wait, and deferred calls in posting order. A posting thread adds
 * its entry under the state's mutex, then signals the condition variable and calls the GUI hook
 * with the mutex released. The pump takes entries off one at a time and runs them unlocked, so a
 * running call may post more work. Background error reports reach their handler through the same
 * deferred queue.
 */
#include "core/Dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct SyncCall {
  std::function<void()> fn;
  std::exception_ptr error;
  bool done = false;
};

struct AsyncCall {
  const void* owner;
  std::function<void()> fn;
  uint64_t seq;
};

struct State {
  std::mutex mutex;
  std::condition_variable mainCv;  // main thread waits here for work
  std::condition_variable doneCv;  // callers of Synchronize wait here
  std::deque<std::shared_ptr<SyncCall>> sync;
  std::deque<AsyncCall> async;
  uint64_t nextSeq = 0;
  // Grows with every post or wake request. A waiter compares it with the value it saw earlier, so
  // a wake-up that leaves both queues empty still ends the wait.
  uint64_t wakeups = 0;
  std::function<void()> wake;
  std::thread::id mainId = std::this_thread::get_id();
};

// Built on first use, so other static initialisers can post already; the thread making that first
// call is recorded as the main one.
State& S() {
  static State state;
  return state;
}

// Capture the thread that runs static initialisation.
const bool g_captured = (S(), true);

// Expects the lock held and returns with it released. The hook is copied first and called
// unlocked, because it may call back into the dispatcher, whose mutex is not recursive.
void NotifyMain(std::unique_lock<std::mutex>& lock) {
  State& s = S();
  ++s.wakeups;
  auto wake = s.wake;
  lock.unlock();
  s.mainCv.notify_all();
  if (wake) wake();
}

int RunSyncCalls() {
  State& s = S();
  int ran = 0;
  for (;;) {
    std::shared_ptr<SyncCall> call;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.sync.empty()) break;
      call = s.sync.front();
      s.sync.pop_front();
    }
    try {
      call->fn();
    } catch (...) {
      call->error = std::current_exception();
    }
    {
      // Set under the mutex so that the waiter cannot test the flag, miss the notification and
      // then sleep.
      std::lock_guard<std::mutex> lock(s.mutex);
      call->done = true;
    }
    s.doneCv.notify_all();
    ++ran;
  }
  return ran;
}

}  // namespace

void SetMainThread() {
  (void)g_captured;
  std::lock_guard<std::mutex> lock(S().mutex);
  S().mainId = std::this_thread::get_id();
}

bool IsMainThread() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().mainId == std::this_thread::get_id();
}

void Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  State& s = S();
  auto call = std::make_shared<SyncCall>();
  call->fn = fn;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.sync.push_back(call);
  NotifyMain(lock);
  lock.lock();
  s.doneCv.wait(lock, [&] { return call->done; });
  // Taken out under the lock: from here on only this thread refers to the exception, so it is
  // never released on the main thread while this one still reads it.
  const std::exception_ptr error = std::move(call->error);
  call->error = nullptr;
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

void QueueAsyncCall(const void* owner, std::function<void()> fn) {
  State& s = S();
  std::unique_lock<std::mutex> lock(s.mutex);
  // Numbered under the lock that guards the queue, so the front entry has the lowest number;
  // ProcessMessages relies on that.
  s.async.push_back(AsyncCall{owner, std::move(fn), s.nextSeq++});
  NotifyMain(lock);
}

// A call that ProcessMessages has already taken off the queue is not stopped by this.
void RemoveAsyncCalls(const void* owner) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto it = s.async.begin(); it != s.async.end();) {
    if (it->owner == owner) it = s.async.erase(it);
    else ++it;
  }
}

int PendingAsyncCalls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return static_cast<int>(S().async.size());
}

void WakeMainThread() {
  std::unique_lock<std::mutex> lock(S().mutex);
  NotifyMain(lock);
}

bool CheckSynchronize(int timeoutMs) {
  State& s = S();
  if (timeoutMs > 0) {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.sync.empty()) {
      const uint64_t seen = s.wakeups;
      // Deferred calls raise the counter too, so the wait can end early with no blocking call to
      // run; the result is then false.
      s.mainCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return !s.sync.empty() || s.wakeups != seen; });
    }
  }
  return RunSyncCalls() > 0;
}

int ProcessMessages() {
  State& s = S();
  int ran = RunSyncCalls();
  uint64_t limit;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // With nextSeq at 5, entries 0 to 4 run now. One posted by a running call gets 5 and waits for
    // the next pass, so a call that reposts itself cannot keep this loop going.
    limit = s.nextSeq;
  }
  for (;;) {
    AsyncCall call;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.async.empty() || s.async.front().seq >= limit) break;
      call = std::move(s.async.front());
      s.async.pop_front();
    }
    call.fn();
    ++ran;
    ran += RunSyncCalls();
  }
  return ran;
}

bool ProcessMessagesUntil(const std::function<bool()>& done, int timeoutMs) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  State& s = S();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      // Read before the pass, so a wake-up arriving during ProcessMessages or done() makes the
      // wait below return at once.
      seen = s.wakeups;
    }
    ProcessMessages();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(s.mutex);
    auto pending = [&] { return !s.sync.empty() || !s.async.empty() || s.wakeups != seen; };
    if (timeoutMs < 0) {
      // Wake now and then: done() may depend on state no one signals.
      s.mainCv.wait_for(lock, std::chrono::milliseconds(50), pending);
    } else {
      const auto now = clock::now();
      if (now >= deadline) {
        lock.unlock();
        ProcessMessages();
        return done();
      }
      const auto slice = std::min<clock::duration>(deadline - now, std::chrono::milliseconds(50));
      s.mainCv.wait_for(lock, slice, pending);
    }
  }
}

void SetMainThreadWakeup(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().wake = std::move(wake);
}

namespace {
std::mutex g_backgroundErrorLock;
TBackgroundErrorHandler g_backgroundErrorHandler;
}  // namespace

void SetBackgroundErrorHandler(TBackgroundErrorHandler Handler) {
  std::lock_guard<std::mutex> lock(g_backgroundErrorLock);
  g_backgroundErrorHandler = std::move(Handler);
}

void LogBackgroundError(const std::string& Text) {
  std::fprintf(stderr, "background error: %s\n", Text.c_str());
}

void ReportBackgroundError(const std::string& Text) {
  LogBackgroundError(Text);
  TBackgroundErrorHandler handler;
  {
    std::lock_guard<std::mutex> lock(g_backgroundErrorLock);
    handler = g_backgroundErrorHandler;
  }
  // The handler is captured by value: replacing it later does not affect reports already queued.
  // The mutex's address serves here only as an owner tag.
  if (handler) QueueAsyncCall(&g_backgroundErrorLock, [handler, Text] { handler(Text); });
}
