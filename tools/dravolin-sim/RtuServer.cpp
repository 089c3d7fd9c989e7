#include "tools/dravolin-sim/RtuServer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <modbus-rtu.h>

#include "tools/dravolin-sim/Crc16.h"

namespace dravolin::sim {

namespace {

// Whether a request of function 1 to 6, 15 or 16 reaches the register or bit `address`.
bool Covers(const std::vector<uint8_t>& frame, int address) {
  if (frame.size() < 6) return false;
  const int fc = frame[1];
  const int start = frame[2] << 8 | frame[3];
  int count = frame[4] << 8 | frame[5];
  if (fc == 5 || fc == 6) count = 1;
  else if (!(fc >= 1 && fc <= 4) && fc != 15 && fc != 16) return false;
  return address >= start && address < start + count;
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A partial frame is given up, and a bad one resynchronised, after this much silence. Longer
// than 3.5 characters at 19200 baud, because a pseudo-terminal or socat on a busy machine may
// deliver one frame in pieces a few milliseconds apart.
constexpr auto kMinFrameGap = 20ms;
// Garbage without a recognisable frame is not collected beyond this.
constexpr size_t kMaxPending = 512;

unsigned Be16(const std::vector<uint8_t>& f, size_t at) {
  return at + 1 < f.size() ? (static_cast<unsigned>(f[at]) << 8) | f[at + 1] : 0;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) s += ' ';
    s += buf;
  }
  return s;
}

bool LibmodbusServes(int function) {
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 15:
    case 16:
    case 17:
    case 22:
    case 23: return true;
    default: return false;
  }
}

void SetFlags(int fd, int add) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | add);
}

void Drain(int fd) {
  uint8_t buf[512];
  while (read(fd, buf, sizeof buf) > 0) {}
}

speed_t SpeedConstant(unsigned baud) {
  switch (baud) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
  }
}

// Raw mode, 8 data bits, parity 'E', 'O' or 'N', 1 or 2 stop bits. Pseudo-terminals have no
// parity and may refuse the setting; the line is then used without it.
bool ConfigureLine(int fd, unsigned baud, char parity, int stopBits, std::string& error) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    error = errno == ENOTTY ? "not a terminal device" : std::strerror(errno);
    return false;
  }
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD | CS8;
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB);
  if (parity != 'N') tio.c_cflag |= PARENB;
  if (parity == 'O') tio.c_cflag |= PARODD;
  if (stopBits == 2) tio.c_cflag |= CSTOPB;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const speed_t speed = SpeedConstant(baud);
  if (!speed) {
    error = "unsupported line speed " + std::to_string(baud);
    return false;
  }
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd, TCSANOW, &tio) == 0) return true;
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB);
  if (tcsetattr(fd, TCSANOW, &tio) == 0) return true;
  error = std::strerror(errno);
  return false;
}

}  // namespace

int RequestFrameLength(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  switch (data[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 8: return 8;
    case 7:
    case 11:
    case 12:
    case 17: return 4;
    case 15:
    case 16: return size < 7 ? 0 : 9 + data[6];
    case 20:
    case 21: return size < 3 ? 0 : 5 + data[2];
    case 22: return 10;
    case 23: return size < 11 ? 0 : 13 + data[10];
    case 24: return 6;
    case 43: return 7;
    default: return -1;
  }
}

std::string DescribeRequest(const std::vector<uint8_t>& f) {
  if (f.size() < 2) return "bytes=" + Hex(f);
  const int fc = f[1];
  std::string s = "st=" + std::to_string(f[0]) + " fn=" + std::to_string(fc);
  const std::string addr = " addr=" + std::to_string(Be16(f, 2));
  switch (fc) {
    case 1:
    case 2:
    case 3:
    case 4: return s + addr + " count=" + std::to_string(Be16(f, 4));
    case 5: {
      const unsigned v = Be16(f, 4);
      char raw[16];
      std::snprintf(raw, sizeof raw, "0x%04x", v);
      return s + addr + " count=1 values=" + (v == 0xFF00 ? "1" : v == 0 ? "0" : raw);
    }
    case 6: return s + addr + " count=1 values=" + std::to_string(Be16(f, 4));
    case 15: {
      const unsigned n = Be16(f, 4);
      s += addr + " count=" + std::to_string(n) + " values=";
      for (unsigned k = 0; k < n && 7 + k / 8 < f.size() - 2; ++k)
        s += std::string(k ? "," : "") + ((f[7 + k / 8] >> (k % 8)) & 1 ? "1" : "0");
      return s;
    }
    case 16: {
      const unsigned n = Be16(f, 4);
      s += addr + " count=" + std::to_string(n) + " values=";
      for (unsigned k = 0; k < n && 8 + 2 * k < f.size() - 2; ++k)
        s += (k ? "," : "") + std::to_string(Be16(f, 7 + 2 * k));
      return s;
    }
    case 22: {
      char buf[64];
      std::snprintf(buf, sizeof buf, " and=0x%04x or=0x%04x", Be16(f, 4), Be16(f, 6));
      return s + addr + " count=1" + buf;
    }
    case 23: {
      const unsigned n = Be16(f, 8);
      s += addr + " count=" + std::to_string(Be16(f, 4)) + " write-addr=" + std::to_string(Be16(f, 6)) +
           " write-count=" + std::to_string(n) + " values=";
      for (unsigned k = 0; k < n && 12 + 2 * k < f.size() - 2; ++k)
        s += (k ? "," : "") + std::to_string(Be16(f, 11 + 2 * k));
      return s;
    }
    case 7:
    case 11:
    case 12:
    case 17: return s;
    case 8: return s + " sub=" + std::to_string(Be16(f, 2)) + " data=" + std::to_string(Be16(f, 4));
    default: return s + " bytes=" + Hex(f);
  }
}

RtuServer::RtuServer(SimDevice& device, RequestLog& log, int station, unsigned paceBaud)
    : device_(device), log_(log), station_(station), paceBaud_(paceBaud) {}

RtuServer::~RtuServer() {
  Stop();
  for (int fd : {lineFd_, holdFd_, libFd_, feedFd_, stopRead_, stopWrite_})
    if (fd >= 0) close(fd);
  if (ctx_) modbus_free(ctx_);
}

bool RtuServer::OpenOwnTerminal(std::string& error) {
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  char name[PATH_MAX];
  if (ttyname_r(slave, name, sizeof name) != 0) {
    error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    close(master);
    close(slave);
    return false;
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  SetFlags(master, O_NONBLOCK);
  std::string why;
  ConfigureLine(slave, 19200, 'E', 1, why);  // a client sets its own mode; this only starts it raw
  lineFd_ = master;
  holdFd_ = slave;
  ownTerminal_ = true;
  servedPath_ = name;
  return true;
}

bool RtuServer::OpenDevice(const std::string& path, unsigned lineBaud, char parity, int stopBits,
                           std::string& error) {
  devicePath_ = path;
  lineBaud_ = lineBaud;
  lineParity_ = parity;
  lineStopBits_ = stopBits;
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!ConfigureLine(fd, lineBaud, parity, stopBits, error)) {
    error = path + ": " + error;
    close(fd);
    return false;
  }
  lineFd_ = fd;
  char real[PATH_MAX];
  servedPath_ = realpath(path.c_str(), real) ? real : path;
  return true;
}

void RtuServer::CheckLineSettings(unsigned baud, char parity, int stopBits) {
  checkLine_ = true;
  checkBaud_ = baud;
  checkParity_ = parity;
  checkStopBits_ = stopBits;
}

bool RtuServer::LineSettingsMatch(std::string& client) const {
  if (!checkLine_ || !ownTerminal_) return true;
  // On Linux the master side reports the termios the client set on its side. The kernel drops
  // PARENB on a pseudo-terminal, so parity shows as PARODD (odd) or, for even, the input parity
  // check INPCK that a client switches on with parity.
  termios t{};
  if (tcgetattr(lineFd_, &t) != 0) return true;
  const char parity = (t.c_cflag & PARODD) ? 'O' : ((t.c_cflag & PARENB) || (t.c_iflag & INPCK)) ? 'E' : 'N';
  const int stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
  const speed_t speed = cfgetispeed(&t);
  unsigned baud = 0;
  for (unsigned b : {1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u, 230400u})
    if (SpeedConstant(b) == speed) baud = b;
  client = std::to_string(baud) + " 8" + std::string(1, parity) + std::to_string(stopBits);
  return baud == checkBaud_ && parity == checkParity_ && stopBits == checkStopBits_;
}

bool RtuServer::Start(std::string& error) {
  int sp[2];
  int pp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sp) != 0 ||
      pipe2(pp, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("cannot create internal channels: ") + std::strerror(errno);
    return false;
  }
  libFd_ = sp[0];
  feedFd_ = sp[1];
  stopRead_ = pp[0];
  stopWrite_ = pp[1];
  // libmodbus never opens a device here: it reads each request from, and writes each answer
  // to, an in-memory socket, so that framing, timing and faults stay under our control.
  ctx_ = modbus_new_rtu("internal", 19200, 'N', 8, 1);
  if (!ctx_) {
    error = std::string("libmodbus: ") + modbus_strerror(errno);
    return false;
  }
  modbus_set_slave(ctx_, station_);
  modbus_set_socket(ctx_, libFd_);
  modbus_set_indication_timeout(ctx_, 0, 20000);
  modbus_set_byte_timeout(ctx_, 0, 20000);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void RtuServer::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const char c = 'x';
  [[maybe_unused]] ssize_t n = write(stopWrite_, &c, 1);
  thread_.join();
}

std::chrono::steady_clock::duration RtuServer::FrameGap() const {
  if (paceBaud_ == 0) return kMinFrameGap;
  return std::max<Clock::duration>(kMinFrameGap, Silence());
}

void RtuServer::Run() {
  std::vector<uint8_t> pending;
  bool resync = false;  // after a bad frame, bytes are dropped until the line falls silent
  Clock::time_point lastRx = Clock::now();
  const auto gap = FrameGap();

  while (!stopping_) {
    if (lineFd_ < 0) {
      if (!ReopenDevice() && !WaitUntil(Clock::now() + 250ms)) break;
      continue;
    }
    int timeout = -1;
    if (!pending.empty() || resync) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastRx + gap - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    pollfd fds[2] = {{lineFd_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
    const int r = poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      LineLost(std::strerror(errno));
      continue;
    }
    if (fds[1].revents) break;
    // Silence ends a frame before any new byte is looked at: what arrives after a gap is a
    // new frame, even when this thread was woken late.
    if (Clock::now() - lastRx >= gap) EndOfSilence(pending, resync, lastRx);
    if (fds[0].revents & POLLIN) {
      uint8_t buf[512];
      const ssize_t n = read(lineFd_, buf, sizeof buf);
      if (n > 0) {
        lastRx = Clock::now();
        if (echo_) WriteAll(buf, static_cast<size_t>(n));
        std::string client;
        if (!LineSettingsMatch(client)) {
          // A controller set differently reads nothing sensible: it stays silent.
          log_.Line(std::to_string(n) + " bytes not understood: the line is at " + client);
          continue;
        }
        if (!resync) pending.insert(pending.end(), buf, buf + n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        LineLost(n == 0 ? "end of file" : std::strerror(errno));
        pending.clear();
        continue;
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      LineLost("hang-up");
      pending.clear();
      continue;
    }

    while (!pending.empty() && !resync) {
      const int len = RequestFrameLength(pending.data(), pending.size());
      if (len <= 0 || pending.size() < static_cast<size_t>(len)) break;
      std::vector<uint8_t> frame(pending.begin(), pending.begin() + len);
      pending.erase(pending.begin(), pending.begin() + len);
      if (!HandleFrame(frame, lastRx)) {
        resync = true;
        pending.clear();
      }
    }
    if (Clock::now() - lastRx >= gap) EndOfSilence(pending, resync, lastRx);
    if (pending.size() > kMaxPending) {
      {
        std::lock_guard lock(device_.mutex);
        ++device_.stats.badFrames;
      }
      log_.Line("bad frame (too long, " + std::to_string(pending.size()) + " bytes)");
      pending.clear();
      resync = true;
    }
  }
}

void RtuServer::EndOfSilence(std::vector<uint8_t>& pending, bool& resync, Clock::time_point lastRx) {
  resync = false;
  if (pending.empty()) return;
  std::vector<uint8_t> frame;
  frame.swap(pending);
  if (RequestFrameLength(frame.data(), frame.size()) < 0) {
    HandleFrame(frame, lastRx);
    return;
  }
  {
    std::lock_guard lock(device_.mutex);
    ++device_.stats.badFrames;
  }
  log_.Line("bad frame (incomplete): " + Hex(frame));
}

bool RtuServer::HandleFrame(const std::vector<uint8_t>& frame, Clock::time_point arrived) {
  // Paced, the request holds the line for its own transmission, whatever becomes of it.
  const Clock::time_point end = RequestOnLine(frame.size(), arrived);
  if (noiseEvery_ && ++framesSeen_ % noiseEvery_ == 0) {
    // No station 0..247 frame can start with 0xFF: the bytes are noise to any reader.
    static const uint8_t noise[] = {0xFF, 0x00, 0xFF, 0x55, 0xAA};
    WriteAll(noise, sizeof noise);
    log_.Line("noise written (fault)");
  }
  if (!FrameCrcValid(frame)) {
    {
      std::lock_guard lock(device_.mutex);
      ++device_.stats.badFrames;
    }
    log_.Line("bad frame (crc error): " + Hex(frame));
    return false;
  }
  const std::string what = DescribeRequest(frame);
  const int station = frame[0];
  const int fc = frame[1];

  if (station != station_ && station != MODBUS_BROADCAST_ADDRESS) {
    {
      std::lock_guard lock(device_.mutex);
      ++device_.stats.ignored;
    }
    log_.Line(what + " -> ignored (other station)");
    return true;
  }

  std::vector<uint8_t> answer;
  unsigned delayMs = 0;
  {
    std::lock_guard lock(device_.mutex);
    if (station == MODBUS_BROADCAST_ADDRESS) {
      ++device_.stats.broadcasts;
      std::string note;
      if (LibmodbusServes(fc) && frame.size() <= MODBUS_RTU_MAX_ADU_LENGTH) Execute(frame, note);
      log_.Line(what + " -> broadcast, no answer" + (note.empty() ? "" : " (" + note + ")"));
      return true;
    }

    Stats& st = device_.stats;
    Faults& faults = device_.faults;
    ++st.requests;
    // Every rule sees every request, so each keeps its own exact every-Nth schedule.
    const bool drop = faults.drop.Next();
    const bool exception = faults.exception.Next();
    const bool foreign = faults.foreign.Next();
    const bool badCrc = faults.badCrc.Next();
    const bool late = faults.late.Next();
    const bool swallowed = faults.swallowAddress >= 0 &&
                           std::chrono::steady_clock::now() < faults.swallowUntil &&
                           Covers(frame, faults.swallowAddress);
    delayMs = faults.delayMs;
    if (late && !drop) {
      ++st.late;
      delayMs += static_cast<unsigned>(faults.late.arg);
    }
    const std::string prefix = "#" + std::to_string(st.requests) + " " + what + " -> ";

    if (drop || swallowed) {
      ++st.dropped;
      log_.Line(prefix + (drop ? "dropped (fault)" : "swallowed (fault)"));
      return true;
    }
    std::string outcome;
    std::string note;
    if (exception) {
      answer = ExceptionAnswer(frame, faults.exception.arg);
      outcome = "exception " + std::to_string(faults.exception.arg) + " (fault)";
    } else if (frame.size() > MODBUS_RTU_MAX_ADU_LENGTH) {
      answer = ExceptionAnswer(frame, 3);
    } else if (fc == 7) {
      // Exception status: the upper half of the output word, where the fault flags live.
      answer = {static_cast<uint8_t>(station_), 7, static_cast<uint8_t>(device_.Hr(reg::Outputs) >> 8), 0, 0};
      SealFrame(answer);
    } else if (fc == 8) {
      // Diagnostics: only "return query data" (sub-function 0), which echoes the request.
      answer = Be16(frame, 2) == 0 ? frame : ExceptionAnswer(frame, 1);
    } else if (LibmodbusServes(fc)) {
      answer = Execute(frame, note);
    } else {
      answer = ExceptionAnswer(frame, 1);
    }
    if (answer.size() < 4) {
      log_.Line(prefix + "no answer (" + (note.empty() ? "not executed" : note) + ")");
      return true;
    }
    if (answer[1] & 0x80) {
      ++st.exceptions;
      if (outcome.empty()) outcome = "exception " + std::to_string(answer[2]);
    } else {
      outcome = "answer";
    }
    if (foreign) {
      answer[0] = static_cast<uint8_t>(faults.foreign.arg);
      SealFrame(answer);
      ++st.foreign;
      outcome += ", from station " + std::to_string(faults.foreign.arg) + " (fault)";
    }
    if (badCrc) {
      // Only the high byte is spoilt: a checker must compare both CRC bytes.
      answer.back() ^= 0xFF;
      ++st.badCrc;
      outcome += ", bad crc (fault)";
    }
    ++st.answered;
    log_.Line(prefix + outcome);
  }
  SendAnswer(answer, end, delayMs);
  return true;
}

std::vector<uint8_t> RtuServer::Execute(const std::vector<uint8_t>& frame, std::string& note) {
  std::vector<uint8_t> request = frame;
  if (request[0] == MODBUS_BROADCAST_ADDRESS) {
    // A broadcast is executed exactly as a request to this station would be; the answer
    // libmodbus builds only tells whether it was accepted and is never sent.
    request[0] = static_cast<uint8_t>(station_);
    SealFrame(request);
  }
  Drain(libFd_);
  Drain(feedFd_);
  if (write(feedFd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    note = std::string("internal write failed: ") + std::strerror(errno);
    return {};
  }
  uint8_t req[MODBUS_MAX_ADU_LENGTH];
  const int rc = modbus_receive(ctx_, req);
  Drain(libFd_);
  if (rc <= 0) {
    note = std::string("refused by libmodbus: ") + (rc < 0 ? modbus_strerror(errno) : "ignored");
    return {};
  }
  if (modbus_reply(ctx_, req, rc, device_.Map()) < 0) {
    note = std::string("libmodbus reply failed: ") + modbus_strerror(errno);
    Drain(feedFd_);
    return {};
  }
  std::vector<uint8_t> answer;
  uint8_t buf[512];
  ssize_t n;
  while ((n = read(feedFd_, buf, sizeof buf)) > 0) answer.insert(answer.end(), buf, buf + n);

  if (answer.size() >= 2 && !(answer[1] & 0x80)) {
    switch (frame[1]) {
      case 6:
      case 22: device_.AfterModbusWrite(static_cast<int>(Be16(frame, 2)), 1); break;
      case 16:
        device_.AfterModbusWrite(static_cast<int>(Be16(frame, 2)), static_cast<int>(Be16(frame, 4)));
        break;
      case 23:
        device_.AfterModbusWrite(static_cast<int>(Be16(frame, 6)), static_cast<int>(Be16(frame, 8)));
        break;
      default: break;
    }
  }
  return answer;
}

std::vector<uint8_t> RtuServer::ExceptionAnswer(const std::vector<uint8_t>& frame, int code) const {
  std::vector<uint8_t> a = {static_cast<uint8_t>(station_), static_cast<uint8_t>(frame[1] | 0x80),
                            static_cast<uint8_t>(code), 0, 0};
  SealFrame(a);
  return a;
}

Clock::duration RtuServer::CharTime() const { return std::chrono::nanoseconds(11000000000ULL / paceBaud_); }

Clock::duration RtuServer::Silence() const {
  // 3.5 characters; above 19200 baud the fixed 1.75 ms of the Modbus line rules.
  return paceBaud_ > 19200 ? Clock::duration(std::chrono::nanoseconds(1750000))
                           : Clock::duration(std::chrono::nanoseconds(38500000000ULL / paceBaud_));
}

Clock::time_point RtuServer::RequestOnLine(size_t bytes, Clock::time_point arrived) {
  if (paceBaud_ == 0) return arrived;
  // A pseudo-terminal hands the request over at once; on the line it starts when it was
  // written, but not before the line is free, and takes 11 bit times a character.
  const Clock::time_point start = std::max(arrived, lineFreeAt_);
  const Clock::time_point end = start + CharTime() * static_cast<int64_t>(bytes);
  lineFreeAt_ = end + Silence();
  return end;
}

void RtuServer::SendAnswer(const std::vector<uint8_t>& answer, Clock::time_point requestEnd,
                           unsigned delayMs) {
  Clock::time_point start = requestEnd + std::chrono::milliseconds(delayMs);
  if (paceBaud_ == 0) {
    if (WaitUntil(start)) WriteAll(answer.data(), answer.size());
    return;
  }
  // A slave speaks only after 3.5 characters of silence; each character reaches the master
  // once its 11 bits have been sent, and the line is free again after another silence.
  start += Silence();
  const auto charTime = CharTime();
  lineFreeAt_ = start + charTime * static_cast<int64_t>(answer.size()) + Silence();
  for (size_t i = 0; i < answer.size(); ++i) {
    if (!WaitUntil(start + charTime * static_cast<int64_t>(i + 1)) || !WriteAll(&answer[i], 1)) return;
  }
  // Written late (a busy machine), the answer also ended late on the line.
  lineFreeAt_ = std::max(lineFreeAt_, Clock::now() + Silence());
}

bool RtuServer::WaitUntil(Clock::time_point when) {
  for (;;) {
    if (stopping_) return false;
    const auto now = Clock::now();
    if (now >= when) return true;
    const auto left = when - now;
    if (left > 3ms) {
      pollfd p{stopRead_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) - 1);
      continue;
    }
    std::this_thread::sleep_until(when);
  }
}

bool RtuServer::WriteAll(const uint8_t* data, size_t size) {
  while (size > 0 && lineFd_ >= 0) {
    const ssize_t n = write(lineFd_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{lineFd_, POLLOUT, 0};
      if (poll(&p, 1, 1000) > 0) continue;
      log_.Line("answer dropped: nobody reads the line");
      return false;
    }
    log_.Line(std::string("answer not written: ") + std::strerror(errno));
    return false;
  }
  return size == 0;
}

void RtuServer::LineLost(const char* why) {
  log_.Line(std::string("line lost: ") + why);
  if (ownTerminal_) {
    // Cannot normally happen while we hold the client side open; avoid spinning if it does.
    WaitUntil(Clock::now() + 250ms);
    return;
  }
  close(lineFd_);
  lineFd_ = -1;
}

bool RtuServer::ReopenDevice() {
  const int fd = open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::string error;
  if (!ConfigureLine(fd, lineBaud_, lineParity_, lineStopBits_, error)) {
    close(fd);
    return false;
  }
  lineFd_ = fd;
  log_.Line("line reopened: " + devicePath_);
  return true;
}

}  // namespace dravolin::sim
