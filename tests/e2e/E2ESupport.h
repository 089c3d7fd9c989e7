#pragma once
// Helpers for the end-to-end tests: child processes stopped by their pid (also when a test
// fails), a socat pseudo-terminal pair, and the simulated controller with its control channel.

#include <sys/types.h>

#include <cstdint>

#include <functional>
#include <string>
#include <vector>

namespace e2e {

// A child process. The destructor stops it by its pid (SIGTERM, then SIGKILL) and reaps it; the
// child also gets SIGKILL if the test process dies first.
class TChild {
 public:
  TChild() = default;
  ~TChild() { Stop(); }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  // Starts argv[0] with the arguments. With pipeIO the child's stdin and stdout are pipes of
  // this object; stderr goes to stderrFile when given (appended), else it is inherited.
  bool Start(const std::vector<std::string>& argv, bool pipeIO, const std::string& stderrFile = {});
  // SIGTERM, wait up to graceMs, then SIGKILL. Returns the exit status as waitpid gives it
  // (-1 when there was no child).
  int Stop(int graceMs = 3000);
  // Waits for the child to end by itself; false after timeoutMs (the child keeps running).
  bool Wait(int timeoutMs, int& status);

  pid_t Pid() const { return pid_; }
  bool Running();

  // Writes a line to the child's stdin.
  bool WriteLine(const std::string& line);
  // Reads one line from the child's stdout (without the newline); false on time-out or end.
  bool ReadLine(std::string& line, int timeoutMs);
  // Everything the child wrote to stdout until it closed it (or timeoutMs passed).
  std::string ReadAll(int timeoutMs);
  void CloseStdin();

 private:
  // Waits until endMs (steady clock, in ms) for output and appends what comes to the buffer;
  // false once the deadline has passed or the output is closed.
  bool ReadMore(int64_t endMs);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A private temporary directory, removed with what it holds.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Two linked pseudo-terminals made by socat; A() and B() are the paths of their symlinks.
class TLinePair {
 public:
  // Starts socat and waits until both ends exist.
  bool Start(const std::string& dir);
  void Stop() { socat_.Stop(); }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

 private:
  TChild socat_;
  std::string a_, b_;
};

// The simulated controller serving one end of a line pair, driven through its stdin channel.
class TSimulator {
 public:
  // Starts dravolin-sim on device with the extra options and waits for its "ready" line. The
  // request log (if logFile is given) is written there.
  bool Start(const std::string& device, const std::vector<std::string>& options = {},
             const std::string& logFile = {});
  // Starts dravolin-sim on a pseudo-terminal of its own, reachable through the symbolic link
  // `link` (which the simulator removes when it ends).
  bool StartOwn(const std::string& link, const std::vector<std::string>& options = {});
  void Stop() { sim_.Stop(); }
  // Runs one control command; returns the answer line ("ok ..." or "error: ...").
  std::string Command(const std::string& command);
  // "get hr A N" as numbers; empty on any error.
  std::vector<long long> HoldingRegisters(int address, int count);
  // "get di" as 16 numbers.
  std::vector<long long> Inputs();
  // A counter of the "stats" line, e.g. "requests"; -1 when absent.
  long long Stat(const std::string& name);
  pid_t Pid() const { return sim_.Pid(); }

 private:
  TChild sim_;
};

// Paths of the tools under test (set by CMake as compile definitions).
std::string SimulatorPath();
std::string CliPath();

// Runs the main-thread dispatcher until pred() holds or timeoutMs passes.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs);

}  // namespace e2e
