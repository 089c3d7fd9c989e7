// The thread services of the cross-thread primitives on POSIX systems: priorities as nice values
// of the kernel thread, and yielding with the processors this process may use.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "comm/CrossThread.h"

namespace {

// Nice values for the seven levels. Moderate on purpose: a time-critical thread that misbehaves
// must not starve the rest of the machine.
int NiceFor(TThreadPriority p) {
  static const int table[] = {19, 10, 5, 0, -3, -6, -10};
  return p <= tpTimeCritical ? table[p] : 0;
}

}  // namespace

int TCrossThread::CurrentOSThreadId() { return static_cast<int>(gettid()); }

void TCrossThread::ApplyPriority() {
  // Refused without privileges when raising; the thread then keeps its priority.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid_.load()), NiceFor(priority_.load()));
}

void YieldThread() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    cpus = CPU_COUNT(&set);
  } else {
    cpus = static_cast<int>(std::thread::hardware_concurrency());
  }
  if (cpus < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  else sched_yield();
}
