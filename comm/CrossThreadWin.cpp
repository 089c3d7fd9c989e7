// The thread services of the cross-thread primitives on Windows: priorities as thread priority
// levels, and yielding with the processors of the process's affinity mask.
#include <windows.h>
// windows.h defines these as macros; the engine has names of its own.
#undef INFINITE
#undef PostMessage

#include <bit>
#include <chrono>
#include <thread>

#include "comm/CrossThread.h"

namespace {

// The seven levels. Time-critical stops at "highest", as the nice values do on Linux: a scan
// thread that misbehaves must not starve the rest of the machine.
int LevelFor(TThreadPriority p) {
  static const int table[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                              THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                              THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                              THREAD_PRIORITY_HIGHEST};
  return p <= tpTimeCritical ? table[p] : THREAD_PRIORITY_NORMAL;
}

}  // namespace

int TCrossThread::CurrentOSThreadId() { return static_cast<int>(GetCurrentThreadId()); }

void TCrossThread::ApplyPriority() {
  HANDLE thread = OpenThread(THREAD_SET_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(tid_.load()));
  if (thread == nullptr) return;  // the thread has ended meanwhile
  (void)SetThreadPriority(thread, LevelFor(priority_.load()));
  CloseHandle(thread);
}

void YieldThread() {
  DWORD_PTR process = 0, system = 0;
  int cpus = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    cpus = std::popcount(static_cast<unsigned long long>(process));
  } else {
    cpus = static_cast<int>(std::thread::hardware_concurrency());
  }
  if (cpus < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  else SwitchToThread();
}
