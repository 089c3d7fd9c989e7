#pragma once
// What the CLI needs from the system's console, one file per system (ConsolePosix.cpp,
// ConsoleWin.cpp): output that reaches a pipe line by line, and a stop request (Ctrl+C, a
// termination signal, the console window closed) turned into a call of Handler, which may only
// set a flag.

#include <functional>

// Standard output reaches a reader at the end of each line, also through a pipe.
void LineBufferedOutput();
// Handler runs on a stop request; a broken pipe does not end the program.
void CatchStopRequests(void (*Handler)());
// Whether standard input is a terminal (someone can answer a question there).
bool InputIsTerminal();
// Whether standard output is a terminal (a line may be rewritten in place there).
bool OutputIsTerminal();

// Runs Handler on a thread of its own whenever the user asks for the statistics (SIGUSR1 on
// POSIX systems; Windows has no such request and never calls it). Stop ends that thread.
void ListenForStatisticsRequests(std::function<void()> Handler);
void StopStatisticsRequests();
