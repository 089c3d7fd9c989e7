// The CLI's console on POSIX systems: line-buffered stdout, SIGINT and SIGTERM as stop requests.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "tools/dravolin-cli/Console.h"

namespace {

void (*g_handler)() = nullptr;

void OnSignal(int) {
  if (g_handler) g_handler();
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
