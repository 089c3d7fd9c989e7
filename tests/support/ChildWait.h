#pragma once
// Waiting, with a deadline, for a child process to end, and stopping one by its pid: for the
// tests that start programs of their own (POSIX).

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace testsupport {

enum class TChildWait {
  Ended,      // the child ended and is reaped; status holds what waitpid gave
  Running,    // still running at the deadline
  NotAChild,  // waitpid refused: the pid is not, or no longer, a child of this process
};

// Waits up to limitMs for the child `pid` to end, looking every pollMs.
inline TChildWait WaitForChild(pid_t pid, int limitMs, int& status, int pollMs = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return TChildWait::Ended;
    if (r < 0) return TChildWait::NotAChild;
    if (std::chrono::steady_clock::now() >= end) return TChildWait::Running;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}

// SIGTERM, then up to graceMs for the child to end; one still running then gets SIGKILL and is
// waited for without a limit. Returns how the grace period ended: the child is reaped unless
// it was NotAChild, which is signalled no further.
inline TChildWait StopChild(pid_t pid, int graceMs, int& status, int pollMs = 5) {
  kill(pid, SIGTERM);
  const TChildWait how = WaitForChild(pid, graceMs, status, pollMs);
  if (how == TChildWait::Running) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return how;
}

}  // namespace testsupport
