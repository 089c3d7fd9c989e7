// The CLI's console on Windows: Ctrl+C, Ctrl+Break and closing the console window (or logging
// off, shutting down) as stop requests; stdout written at once.
#include <windows.h>

#include <io.h>

#include <cstdio>

#include "tools/dravolin-cli/Console.h"

namespace {

void (*g_handler)() = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD Event) {
  if (g_handler) g_handler();
  // The system ends the process as soon as the handler of a close, log-off or shutdown returns:
  // give the main thread the time to close the port (the system allows about 5 s; the process
  // ends earlier, with this thread, once the main thread is done).
  if (Event == CTRL_CLOSE_EVENT || Event == CTRL_LOGOFF_EVENT || Event == CTRL_SHUTDOWN_EVENT) Sleep(4500);
  return TRUE;
}

}  // namespace

// The C runtime has no line buffering (_IOLBF buffers fully, and a size of 0 is refused as an
// invalid parameter): unbuffered output writes each printf at once, so a line is never held back.
void LineBufferedOutput() { setvbuf(stdout, nullptr, _IONBF, 0); }

void CatchStopRequests(void (*Handler)()) {
  g_handler = Handler;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool InputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }
bool OutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
// Windows has no signal asking for the statistics: they are printed when the program ends.
void ListenForStatisticsRequests(std::function<void()> Handler) { (void)Handler; }
void StopStatisticsRequests() {}
