// The CLI's console on POSIX systems: line-buffered stdout, SIGINT and SIGTERM as stop requests,
// SIGUSR1 as a request for the statistics.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "tools/dravolin-cli/Console.h"

namespace {

void (*g_handler)() = nullptr;

void OnSignal(int) {
  if (g_handler) g_handler();
}

// SIGUSR1 writes a byte into this pipe (all a signal handler may safely do); a thread reads it
// and runs the handler outside the signal's context. Ending writes the other byte.
int g_statsPipe[2] = {-1, -1};
std::thread g_statsThread;

void OnStatisticsSignal(int) {
  const int saved = errno;
  const char request = 'S';
  if (g_statsPipe[1] >= 0) (void)!write(g_statsPipe[1], &request, 1);
  errno = saved;
}

}  // namespace

void LineBufferedOutput() { setvbuf(stdout, nullptr, _IOLBF, 0); }

void CatchStopRequests(void (*Handler)()) {
  g_handler = Handler;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool InputIsTerminal() { return isatty(STDIN_FILENO) == 1; }
bool OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
void ListenForStatisticsRequests(std::function<void()> Handler) {
  if (g_statsThread.joinable() || pipe2(g_statsPipe, O_CLOEXEC) != 0) return;
  g_statsThread = std::thread([Handler = std::move(Handler)] {
    char c = 0;
    for (;;) {
      const ssize_t n = read(g_statsPipe[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 'E') return;
      Handler();
    }
  });
  struct sigaction sa {};
  sa.sa_handler = OnStatisticsSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
}

void StopStatisticsRequests() {
  if (!g_statsThread.joinable()) return;
  signal(SIGUSR1, SIG_IGN);
  const char end = 'E';
  (void)!write(g_statsPipe[1], &end, 1);
  g_statsThread.join();
  close(g_statsPipe[0]);
  close(g_statsPipe[1]);
  g_statsPipe[0] = g_statsPipe[1] = -1;
}
