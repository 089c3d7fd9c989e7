#include "tests/e2e/E2ESupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/Dispatcher.h"
#include "tests/support/ChildWait.h"

namespace e2e {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// True means only that the fork worked. A program that cannot be executed shows up later as exit
// code 127. The first argument must be a path, since execv does not search PATH.
bool TChild::Start(const std::vector<std::string>& argv, bool pipeIO, const std::string& stderrFile) {
  Stop();
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  // Close-on-exec drops the original pipe ends in the child, while the copies made by dup2 stay
  // open. Without it, children would keep each other's pipe ends open and end of file would not
  // arrive.
  if (pipeIO && (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)) return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The child must not outlive a test process that crashed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal will come, so the child checks
    // for a changed parent itself.
    if (getppid() != parent) _exit(127);
    if (pipeIO) {
      dup2(inPipe[0], STDIN_FILENO);
      dup2(outPipe[1], STDOUT_FILENO);
    } else {
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, STDIN_FILENO);
    }
    if (!stderrFile.empty()) {
      // Appending keeps the messages of earlier runs that used the same file.
      const int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err >= 0) dup2(err, STDERR_FILENO);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  if (pipeIO) {
    // The parent must give up the child's ends: while it held the write end of the output pipe,
    // reading would never reach end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
  }
  return true;
}

// Finding the child ended also reaps it and drops its exit status, so a later Wait returns false.
bool TChild::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool TChild::Wait(int timeoutMs, int& status) {
  if (pid_ <= 0 || testsupport::WaitForChild(pid_, timeoutMs, status) != testsupport::TChildWait::Ended)
    return false;
  pid_ = -1;
  return true;
}

int TChild::Stop(int graceMs) {
  int status = -1;
  if (pid_ > 0) {
    testsupport::StopChild(pid_, graceMs, status);
    pid_ = -1;
  }
  CloseStdin();
  if (out_ >= 0) close(out_);
  out_ = -1;
  buffer_.clear();
  return status;
}

void TChild::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool TChild::WriteLine(const std::string& line) {
  if (in_ < 0) return false;
  const std::string text = line + "\n";
  size_t done = 0;
  // A pipe may take only part of the text at once, so the rest is offered again.
  while (done < text.size()) {
    const ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TChild::ReadMore(int64_t endMs) {
  if (out_ < 0) return false;
  const int64_t left = endMs - NowMs();
  if (left <= 0) return false;
  pollfd p{out_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left)) <= 0) return true;
  char buf[4096];
  const ssize_t n = read(out_, buf, sizeof buf);
  if (n <= 0) {
    close(out_);
    out_ = -1;
    return true;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

bool TChild::ReadLine(std::string& line, int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  for (;;) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    if (!ReadMore(end)) return false;
  }
}

std::string TChild::ReadAll(int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  while (ReadMore(end)) {}
  std::string all;
  all.swap(buffer_);
  return all;
}

TTempDir::TTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "dravolin-e2e-XXXXXX").string();
  // mkdtemp fills in the X characters in place. If it fails, the path stays empty and the
  // destructor removes nothing.
  if (mkdtemp(templ.data())) path_ = templ;
}

TTempDir::~TTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool TLinePair::Start(const std::string& dir) {
  a_ = dir + "/panel";
  b_ = dir + "/device";
  const std::string log = dir + "/socat.log";
  if (!socat_.Start(
          {DRAVOLIN_SOCAT_PATH, "-d", "-d", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_}, false,
          log))
    return false;
  const int64_t end = NowMs() + 5000;
  struct stat st;
  while (NowMs() < end) {
    // stat follows links, so this succeeds only when both links exist and lead to existing
    // terminals.
    if (stat(a_.c_str(), &st) == 0 && stat(b_.c_str(), &st) == 0) return true;
    if (!socat_.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool TSimulator::Start(const std::string& device, const std::vector<std::string>& options,
                       const std::string& logFile) {
  std::vector<std::string> argv = {SimulatorPath(), "--device", device};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!logFile.empty()) {
    argv.push_back("--log");
    argv.push_back(logFile);
  }
  if (!sim_.Start(argv, true)) return false;
  std::string line;
  // Lines before "ready" are thrown away, so the first answer read by Command is not mistaken for
  // start-up output. The 5 s apply to each line, not to the whole start.
  while (sim_.ReadLine(line, 5000)) {
    if (line.rfind("ready", 0) == 0) return true;
  }
  return false;
}

bool TSimulator::StartOwn(const std::string& link, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {SimulatorPath(), "--link", link};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!sim_.Start(argv, true)) return false;
  std::string line;
  while (sim_.ReadLine(line, 5000)) {
    if (line.rfind("ready", 0) == 0) return true;
  }
  return false;
}

std::string TSimulator::Command(const std::string& command) {
  if (!sim_.WriteLine(command)) return "error: simulator gone";
  std::string line;
  if (!sim_.ReadLine(line, 5000)) return "error: no answer";
  return line;
}

namespace {

std::vector<long long> Numbers(const std::string& answer) {
  std::vector<long long> out;
  // A refused command gives an empty list, which callers notice by its size; "ok 1000 100" gives
  // 1000 and 100.
  if (answer.rfind("ok", 0) != 0) return out;
  std::istringstream in(answer.substr(2));
  long long v;
  while (in >> v) out.push_back(v);
  return out;
}

}  // namespace

std::vector<long long> TSimulator::HoldingRegisters(int address, int count) {
  return Numbers(Command("get hr " + std::to_string(address) + " " + std::to_string(count)));
}

std::vector<long long> TSimulator::Inputs() { return Numbers(Command("get di")); }

long long TSimulator::Stat(const std::string& name) {
  const std::string answer = Command("stats");
  std::istringstream in(answer);
  std::string word;
  while (in >> word) {
    const size_t eq = word.find('=');
    // The whole name before the equals sign must match: the word requests=7 gives 7 for
    // "requests". A name that is not found gives -1, distinct from a count of 0.
    if (eq != std::string::npos && word.substr(0, eq) == name) return std::atoll(word.c_str() + eq + 1);
  }
  return -1;
}

std::string SimulatorPath() { return DRAVOLIN_SIM_PATH; }
std::string CliPath() { return DRAVOLIN_CLI_PATH; }

bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  return ProcessMessagesUntil(pred, timeoutMs);
}

}  // namespace e2e
