#pragma once
// The main-thread dispatcher. Background threads hand work to the main thread in two ways:
//  - Synchronize(fn): fn runs on the main thread while the caller waits (exceptions come back
//    to the caller); on the main thread itself it runs at once.
//  - QueueAsyncCall(owner, fn): fn runs later on the main thread (the deferred-call queue);
//    RemoveAsyncCalls(owner) drops what an owner still has pending.
// A headless program runs the loop itself (ProcessMessages / ProcessMessagesUntil); a GUI
// installs a wake-up hook that makes its event loop call ProcessMessages.

#include <functional>
#include <string>

// The thread that initialised the program (static initialisation) is the main thread unless
// SetMainThread() names another.
void SetMainThread();
bool IsMainThread();

void Synchronize(const std::function<void()>& fn);

void QueueAsyncCall(const void* owner, std::function<void()> fn);
void RemoveAsyncCalls(const void* owner);

// Runs the Synchronize calls that are waiting; when none is waiting, waits up to timeoutMs for
// one (or for WakeMainThread). Returns true if at least one call ran. Main thread only.
bool CheckSynchronize(int timeoutMs = 0);

// Wakes a main thread that is waiting in CheckSynchronize or ProcessMessagesUntil, and tells the
// GUI's hook that there may be work.
void WakeMainThread();

// Runs every waiting Synchronize call and the deferred calls queued before this call started.
// Returns the number of calls run. Main thread only.
int ProcessMessages();

// Headless loop: processes messages until done() is true or timeoutMs passes (negative: no
// limit). Returns done(). Main thread only.
bool ProcessMessagesUntil(const std::function<bool()>& done, int timeoutMs);

// Installed by a GUI: called from any thread whenever work is posted for the main thread.
// The hook must arrange for ProcessMessages to run on the main thread soon; it must not block.
void SetMainThreadWakeup(std::function<void()> wake);

// Number of deferred calls still queued (for diagnostics and tests).
int PendingAsyncCalls();

// Errors that end or interrupt a background thread (a scan cycle that threw, a delivery that
// failed). The text always goes to standard error; an installed handler (the application's
// error box and log, or a command-line tool that exits) then runs on the main thread through
// the deferred-call queue.
using TBackgroundErrorHandler = std::function<void(const std::string& Text)>;
void SetBackgroundErrorHandler(TBackgroundErrorHandler Handler);
void ReportBackgroundError(const std::string& Text);
// Only the standard-error line, for errors that end one pass of a thread that goes on.
void LogBackgroundError(const std::string& Text);
