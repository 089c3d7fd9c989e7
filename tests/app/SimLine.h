#pragma once
// A simulated Dravolin M3 on a serial line for the window tests: socat links two pseudo-terminals,
// dravolin-sim serves one end, the panel opens the other. Both processes are started here and
// stopped by their pid when the line goes away, also when a test fails.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildWait.h"
#include "tests/support/Text.h"
#include "tests/support/Wait.h"

extern char** environ;

namespace simline {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A child process, ended (SIGTERM, then SIGKILL) and reaped when the guard goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  // Starts argv[0] (looked up in PATH) with stdout and stderr going to the given files. The
  // child ends with the test process even when that dies without cleaning up.
  bool Start(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    const std::string program = Resolve(argv[0]);
    if (program.empty()) return false;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec (the test process has threads).
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      const int in = open("/dev/null", O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0 || e < 0) _exit(127);
      dup2(in, STDIN_FILENO);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      // Nothing of the test process (its serial port, its sockets) stays open in the child.
      close_range(3, ~0U, 0);
      execve(program.c_str(), args.data(), environ);
      _exit(127);
    }
    pid_ = pid > 0 ? pid : -1;
    return pid > 0;
  }

  // Takes over a child made with fork().
  void Adopt(pid_t pid) { pid_ = pid; }

  bool Running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    int status = 0;
    testsupport::StopChild(pid_, 3000, status);
    pid_ = -1;
  }

  pid_t Pid() const { return pid_; }

 private:
  static std::string Resolve(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
  }

  pid_t pid_ = -1;
};

using testsupport::ReadFile;

inline bool WaitFor(const std::function<bool()>& done, int limitMs) {
  return testsupport::WaitUntil(done, limitMs);
}

// A pair of linked pseudo-terminals made by socat: what is written to one end arrives at the other.
class PtyPair {
 public:
  explicit PtyPair(const std::string& dir, const std::string& a = "a", const std::string& b = "b")
      : a_(dir + "/" + a), b_(dir + "/" + b) {
    ok_ = socat_.Start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_},
                       dir + "/socat-" + a + ".out", dir + "/socat-" + a + ".err") &&
          WaitFor([&] { return fs::exists(a_) && fs::exists(b_); }, 5000);
  }
  bool Ok() const { return ok_; }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

 private:
  std::string a_, b_;
  ChildProcess socat_;
  bool ok_ = false;
};

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dravolin-app-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  operator const std::string&() const { return path_; }

 private:
  std::string path_;
};

// dravolin-sim serving end A of a socat pair; the panel opens end B (Port()).
class SimulatedController {
 public:
  SimulatedController() : line_(dir_, "sim", "panel") {
    if (!line_.Ok()) return;
    const std::vector<std::string> args = {DRAVOLIN_SIM, "--device", line_.A(), "--control",
                                           Control(),    "--log",    LogFile()};
    ok_ = sim_.Start(args, Dir() + "/sim.out", Dir() + "/sim.err") &&
          WaitFor(
              [&] {
                return ReadFile(Dir() + "/sim.out").find("ready") != std::string::npos || !sim_.Running();
              },
              5000) &&
          sim_.Running();
  }
  ~SimulatedController() {
    if (fd_ >= 0) close(fd_);
    sim_.Stop();
  }

  bool Ok() const { return ok_; }
  const std::string& Port() const { return line_.B(); }
  const std::string& Dir() const { return dir_; }
  std::string LogFile() const { return Dir() + "/requests.log"; }
  std::string Log() const { return ReadFile(LogFile()); }
  std::string Errors() const { return ReadFile(Dir() + "/sim.err"); }

  // Request-log lines that contain `text`.
  int CountLog(const std::string& text) const {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // One control command; returns the answer line ("ok ..." or "error: ...").
  std::string Command(const std::string& line) {
    if (fd_ < 0) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, Control().c_str(), sizeof addr.sun_path - 1);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
        return "error: cannot reach the control socket";
      }
    }
    const std::string out = line + "\n";
    if (write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "error: write";
    std::string answer;
    char c;
    while (read(fd_, &c, 1) == 1) {
      if (c == '\n') return answer;
      answer += c;
    }
    return "error: no answer";
  }

  // The value of a holding register, or -1.
  long Hr(int address) {
    const std::string a = Command("get hr " + std::to_string(address));
    if (a.rfind("ok ", 0) != 0) return -1;
    return std::stol(a.substr(3));
  }

 private:
  std::string Control() const { return static_cast<const std::string&>(dir_) + "/control.sock"; }

  TempDir dir_;  // first: removed after the processes have ended
  PtyPair line_;
  ChildProcess sim_;
  int fd_ = -1;
  bool ok_ = false;
};

// Another program that holds a serial device: it opens it and takes the exclusive lock that
// serial programs take, then waits until it is ended.
class PortHolder {
 public:
  explicit PortHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls in the child of a threaded process. The child keeps none
      // of the test's descriptors: an inherited serial port would keep its lock alive.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(ready[1], 3);
      close_range(4, ~0U, 0);
      const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      const char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
      (void)!write(3, &ok, 1);
      for (;;) pause();
    }
    close(ready[1]);
    if (pid < 0) {
      close(ready[0]);
      return;
    }
    child_.Adopt(pid);
    char ok = '0';
    held_ = read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
  }
  bool Held() const { return held_; }

 private:
  ChildProcess child_;
  bool held_ = false;
};

}  // namespace simline
