// dravolin-sim: a simulated Dravolin M3 controller on a serial line, the test peer of the panel.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "dravolin/Version.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "device/CommandLine.h"
#include "tools/dravolin-sim/ControlChannel.h"
#include "tools/dravolin-sim/Options.h"
#include "tools/dravolin-sim/RequestLog.h"
#include "tools/dravolin-sim/RtuServer.h"
#include "tools/dravolin-sim/SimDevice.h"

using namespace dravolin::sim;

namespace {

using Clock = std::chrono::steady_clock;
// Serve wakes at least this often and hands Tick the time that really passed, so a late wake-up
// changes the size of a step but not the motor's speed.
constexpr auto kTick = std::chrono::milliseconds(50);
// Compared with what is left after the complete lines have run, so many short commands arriving at
// once don't count against it.
constexpr size_t kMaxCommandLine = 4096;

// Prints and returns 1, so callers can write return Fail(...). It undoes nothing: whoever calls it
// removes links and sockets first.
int Fail(const std::string& message) {
  std::fprintf(stderr, "dravolin-sim: %s\n", message.c_str());
  return 1;
}

// Points link at target, replacing a stale symlink but never another kind of file.
bool CreateLink(const std::string& link, const std::string& target, std::string& error) {
  struct stat st {};
  // lstat looks at the link itself, so a symlink whose target is gone still counts as a symlink
  // and is replaced.
  if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    error = link + " exists and is not a symlink";
    return false;
  }
  // The new link is made under a temporary name and renamed over the old one. A client opening the
  // path at that moment finds the old or the new target, never a missing file.
  const std::string temp = link + ".tmp" + std::to_string(getpid());
  // A leftover of the same name would make symlink fail with EEXIST.
  unlink(temp.c_str());
  if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), link.c_str()) != 0) {
    // The text is built before the unlink below, which may overwrite errno.
    error = link + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Removes the link only while it still points at what we serve.
void RemoveLink(const std::string& link, const std::string& target) {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string for the comparison is built from the returned
  // length. A link that another process has since pointed elsewhere doesn't match and stays.
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target) unlink(link.c_str());
}

// Returns a listening, non-blocking socket, or -1 with error set. The caller closes it and also
// unlinks the path, since closing a Unix socket leaves its file behind.
int OpenControlSocket(const std::string& path, std::string& error) {
  sockaddr_un addr{};
  // The terminating zero must fit too: with a sun_path of 108 bytes, the longest accepted path has
  // 107 characters.
  if (path.size() >= sizeof addr.sun_path) {
    error = path + ": path too long for a socket";
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return -1;
    }
    // A socket nobody listens on is left over from an earlier run.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      error = path + " is in use by another program";
      return -1;
    }
    // bind fails on a path that exists, even when nobody listens there.
    unlink(path.c_str());
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    error = path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A connection to the control socket. input keeps the bytes after the last line end until the rest
// of that line arrives; the descriptor is closed by ServeClients, or by main at the end.
struct Client {
  int fd = -1;
  std::string input;
};

// Serves both socket clients and stdout, which may be a terminal, pipe or file. send reports
// ENOTSOCK for those, and the same bytes then go out through write. Errors are not reported; the
// rest of the line is dropped.
void WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t m = write(fd, text.data() + done, text.size() - done);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return;
      done += static_cast<size_t>(m);
      continue;
    }
    if (n <= 0) {
      // A client's socket is non-blocking, so a full buffer shows up as EAGAIN. The wait for room
      // is limited to one second each time because the main loop, and with it the motor's clock,
      // stands still meanwhile.
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) > 0) continue;
      }
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// Runs every complete line of input; returns false when the input grew too long without a line end.
bool RunLines(std::string& input, ControlChannel& control, int outFd, bool& quit) {
  size_t eol;
  while ((eol = input.find('\n')) != std::string::npos) {
    std::string line = input.substr(0, eol);
    input.erase(0, eol + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string answer = control.Execute(line, quit);
    if (!answer.empty()) WriteLine(outFd, answer);
    // Lines after the quitting one stay in input and are not run. True here means the input was
    // acceptable, not that the loop should go on.
    if (quit) return true;
  }
  return input.size() <= kMaxCommandLine;
}

// Signals are taken as events of the main loop (the line thread inherits the mask); returns the
// signalfd, or -1.
int SignalsAsEvents() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // signalfd delivers only signals that are blocked; unblocked ones would take their default
  // action and end the process without cleanup. This must precede server.Start, because a thread
  // inherits the mask it is created with.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The write in WriteLine has no MSG_NOSIGNAL, so a closed stdout pipe would otherwise end the
  // simulator instead of failing with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Takes no lock although the device's state is guarded by its mutex: main calls it before the line
// thread starts.
void SetFaults(SimDevice& device, const Options& options) {
  device.station = options.station;
  device.faults.drop.Set(options.drop.every, 0);
  device.faults.badCrc.Set(options.badCrc.every, 0);
  device.faults.foreign.Set(options.foreign.every, options.foreign.arg);
  // An exception rule given without a code answers with 2, Modbus's illegal data address.
  device.faults.exception.Set(options.exception.every, options.exception.arg ? options.exception.arg : 2);
  device.faults.late.Set(options.late.every, options.late.arg);
  device.faults.delayMs = options.delayMs;
}

// Opens the line as the options say, with its checks, echo and noise.
bool OpenLine(RtuServer& server, const Options& options, std::string& error) {
  const bool opened = options.device.empty()
                          ? server.OpenOwnTerminal(error)
                          : server.OpenDevice(options.device, options.baud ? options.baud : 19200,
                                              options.parity, options.stopBits, error);
  if (!opened) return false;
  // These settings have to be in place before Start, which main calls later.
  if (options.lineSettingsCheck)
    server.CheckLineSettings(options.baud ? options.baud : 19200, options.parity, options.stopBits);
  server.SetEcho(options.echo);
  server.SetNoise(options.noiseEvery);
  return true;
}

// Where control commands come from: stdin and the clients of the control socket.
struct ControlInputs {
  ControlChannel& control;
  int listenFd = -1;
  std::list<Client> clients;
  std::string stdinBuffer;
  bool stdinOpen = true;
};

// Called after poll has reported stdin, so one read doesn't block; whatever doesn't fit into the
// buffer is reported by the next poll. An overlong line costs its buffered text, but stdin stays
// open, unlike a socket client.
void ReadStdin(ControlInputs& in, bool& quit) {
  char buf[1024];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n > 0) {
    in.stdinBuffer.append(buf, static_cast<size_t>(n));
    if (!RunLines(in.stdinBuffer, in.control, STDOUT_FILENO, quit)) {
      WriteLine(STDOUT_FILENO, "error: command line too long");
      in.stdinBuffer.clear();
    }
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // Without stdin the simulator goes on serving; it ends on quit or a signal.
    in.stdinOpen = false;
  }
}

// The clients with input (their pollfds from `first` on, in the clients' order); a client that
// closed, failed or sent too long a line is closed.
void ServeClients(ControlInputs& in, const std::vector<pollfd>& fds, size_t first, bool& quit) {
  // index moves on with every client, kept or erased, so it stays in step with the pollfds. A
  // client accepted in this round sits at the end of the list without a pollfd: with two polled
  // clients fds has 5 entries, and the third client meets index 5 and waits for the next round.
  size_t index = first;
  for (auto it = in.clients.begin(); it != in.clients.end() && !quit && index < fds.size(); ++index) {
    if (fds[index].fd != it->fd || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) {
      ++it;
      continue;
    }
    char buf[1024];
    const ssize_t n = recv(it->fd, buf, sizeof buf, 0);
    // A return of 0 means the peer has closed; an unfinished line in its input is then discarded
    // with it.
    bool keep = n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
    if (n > 0) {
      it->input.append(buf, static_cast<size_t>(n));
      if (!RunLines(it->input, in.control, it->fd, quit)) {
        WriteLine(it->fd, "error: command line too long");
        keep = false;
      }
    }
    if (!keep) {
      close(it->fd);
      it = in.clients.erase(it);
    } else {
      ++it;
    }
  }
}

// The main loop: the device's clock every tick, signals, control commands. Ends on a signal or
// "quit" (nothing returned), or with the exit status of a failed poll.
std::optional<int> Serve(SimDevice& device, RequestLog& log, int sigFd, ControlInputs& in) {
  bool quit = false;
  Clock::time_point lastTick = Clock::now();
  Clock::time_point nextTick = lastTick + kTick;
  while (!quit) {
    std::vector<pollfd> fds;
    fds.push_back({sigFd, POLLIN, 0});
    // poll skips negative descriptors, so a closed stdin or an absent control socket keeps its
    // slot and the clients still start at index 3. Polling stdin after its end would return at
    // once every time.
    fds.push_back({in.stdinOpen ? STDIN_FILENO : -1, POLLIN, 0});
    fds.push_back({in.listenFd, POLLIN, 0});
    for (const Client& c : in.clients) fds.push_back({c.fd, POLLIN, 0});
    // Rounded up: with 0.4 ms left, truncation would give a timeout of 0 and the loop would spin
    // until the tick is due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextTick - Clock::now()).count();
    // An overdue tick gives a negative wait, which poll would take as no timeout at all, hence the
    // 0.
    const int r = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
    if (r < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));

    const auto now = Clock::now();
    if (now >= nextTick) {
      {
        std::lock_guard lock(device.mutex);
        device.Tick(std::chrono::duration<double>(now - lastTick).count());
      }
      lastTick = now;
      // Counted from now rather than from the missed time, so delays cause no burst of ticks: one
      // due at 50 ms but run at 70 gets 70 ms of motion, and the next is due at 120.
      nextTick = now + kTick;
    }
    // After a timeout or an interrupted poll there are no events to look at.
    if (r <= 0) continue;

    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(sigFd, &info, sizeof info) > 0) {
        log.Line("signal " + std::to_string(info.ssi_signo) + ", ending");
        return std::nullopt;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) ReadStdin(in, quit);
    if (in.listenFd >= 0 && (fds[2].revents & POLLIN)) {
      const int fd = accept4(in.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) in.clients.push_back({fd, {}});
    }
    ServeClients(in, fds, 3, quit);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fputs(dravolin::cmdline::UsageError("dravolin-sim", error).c_str(), stderr);
    return 2;
  }
  if (options.help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("dravolin-sim %s\n", DRAVOLIN_VERSION);
    return 0;
  }
  const int sigFd = SignalsAsEvents();
  if (sigFd < 0) return Fail(std::string("signalfd: ") + std::strerror(errno));

  RequestLog log;
  if (!options.log.empty() && !log.Open(options.log)) return Fail(options.log + ": " + std::strerror(errno));

  // The callback refers to log, which is declared first and therefore outlives device.
  SimDevice device([&log](const std::string& line) { log.Line(line); });
  SetFaults(device, options);
  // A baud rate of 0 is passed on as it is, so answers aren't paced, while OpenLine puts 19200 in
  // its place for the line itself.
  RtuServer server(device, log, options.station, options.baud);
  if (!OpenLine(server, options, error)) return Fail(error);
  // Has to follow OpenLine, since the path of an own terminal is known only once it is open.
  if (!options.link.empty() && !CreateLink(options.link, server.ServedPath(), error)) return Fail(error);
  const bool ownLink = !options.link.empty();

  ControlChannel control(device);
  ControlInputs in{control, -1, {}, {}, true};
  if (!options.control.empty()) {
    in.listenFd = OpenControlSocket(options.control, error);
    if (in.listenFd < 0) {
      if (ownLink) RemoveLink(options.link, server.ServedPath());
      return Fail(error);
    }
  }
  if (!server.Start(error)) {
    if (ownLink) RemoveLink(options.link, server.ServedPath());
    if (in.listenFd >= 0) {
      close(in.listenFd);
      unlink(options.control.c_str());
    }
    return Fail(error);
  }

  // With a link /tmp/m3 to a terminal /dev/pts/5 this prints "ready /tmp/m3 -> /dev/pts/5";
  // without link and device, just "ready /dev/pts/5".
  const std::string shown = !options.link.empty()     ? options.link
                            : !options.device.empty() ? options.device
                                                      : "";
  if (shown.empty() || shown == server.ServedPath()) std::printf("ready %s\n", server.ServedPath().c_str());
  else std::printf("ready %s -> %s\n", shown.c_str(), server.ServedPath().c_str());
  // A piped stdout is fully buffered, so a program waiting for the ready line would not see it
  // without the flush.
  std::fflush(stdout);
  log.Line("ready " + server.ServedPath() + " station " + std::to_string(options.station));

  if (const std::optional<int> failed = Serve(device, log, sigFd, in)) return *failed;

  server.Stop();
  for (const Client& c : in.clients) close(c.fd);
  if (in.listenFd >= 0) {
    close(in.listenFd);
    unlink(options.control.c_str());
  }
  if (ownLink) RemoveLink(options.link, server.ServedPath());
  log.Line("ended");
  close(sigFd);
  return 0;
}
