#include "comm/SerialPort.h"

// The serial port's device operations on POSIX: termios in raw mode, exclusive use (TIOCEXCL and
// flock), reads and writes waited on with poll() and their limits (the end of a write computed
// from the line settings), the port-name check through sysfs, and telling a device that has gone
// from a slow line.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Unix98 pseudo-terminal slaves use majors 136..143; the legacy BSD ones major 3.
bool IsPtyMajor(unsigned major) { return (major >= 136 && major <= 143) || major == 3; }

speed_t SpeedFor(uint32_t baud) {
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
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
  }
}

tcflag_t SizeFor(int dataBits) {
  switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// The parts of the settings that a device must have taken over.
bool SameLine(const termios& a, const termios& b, bool ignoreCharFormat) {
  if (cfgetispeed(&a) != cfgetispeed(&b) || cfgetospeed(&a) != cfgetospeed(&b)) return false;
  if (ignoreCharFormat) return true;
  const tcflag_t mask = CSIZE | PARENB | PARODD | CSTOPB;
  return (a.c_cflag & mask) == (b.c_cflag & mask);
}

void SleepUntil(Clock::time_point t) {
  if (Clock::now() < t) std::this_thread::sleep_until(t);
}

// Waits for one event on fd until the deadline. Returns the revents, 0 on time-out.
short WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    pollfd p{fd, events, 0};
    const int r = ppoll(&p, 1, &ts, nullptr);
    if (r > 0) return p.revents;
    if (r == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

}  // namespace

std::string SerialDevicePath(const std::string& Name) {
  if (Name.empty() || Name[0] == '/') return Name;
  return "/dev/" + Name;
}

bool IsSerialPortName(const std::string& Name, int* ErrorCode) {
  auto fail = [&](int e) {
    if (ErrorCode) *ErrorCode = e;
    return false;
  };
  if (Name.empty()) return fail(ENOENT);
  const std::string path = SerialDevicePath(Name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno);  // follows symbolic links
  if (!S_ISCHR(st.st_mode)) return fail(ENOTTY);
  const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
  // /dev/tty, /dev/console, /dev/ptmx and the virtual consoles are terminals, not serial lines.
  if (maj == 5 || (maj == 4 && min < 64)) return fail(ENOTTY);
  if (IsPtyMajor(maj)) return true;
  // Every other terminal driver registers its devices in the tty class.
  const std::string sys = "/sys/dev/char/" + std::to_string(maj) + ":" + std::to_string(min) + "/subsystem";
  char link[512];
  const ssize_t n = ::readlink(sys.c_str(), link, sizeof(link) - 1);
  if (n > 0) {
    const std::string target(link, static_cast<size_t>(n));
    const auto slash = target.rfind('/');
    return target.substr(slash == std::string::npos ? 0 : slash + 1) == "tty" ? true : fail(ENOTTY);
  }
  // Without sysfs: the majors of the common serial drivers (8250, USB serial, CDC ACM, AMBA).
  if (maj == 4 || maj == 188 || maj == 166 || maj == 204) return true;
  return fail(ENOTTY);
}
std::vector<std::string> SystemSerialPorts() {
  // Terminal devices with hardware behind them have a "device" link in sysfs; of the 8250 ports
  // only those whose UART was found (type not 0).
  std::vector<std::string> ports;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/tty", ec)) {
    const std::string name = entry.path().filename().string();
    if (!std::filesystem::exists(entry.path() / "device", ec)) continue;
    if (name.rfind("ttyS", 0) == 0) {
      std::ifstream type(entry.path() / "type");
      int t = 0;
      if (!(type >> t) || t == 0) continue;
    }
    ports.push_back("/dev/" + name);
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

// ---------------------------------------------------------------------------------------------
// TSerialPortDriver

struct TSerialPortDriver::Device {
  int fd = -1;
  // AwaitInput has just seen input pending: the next read takes it without waiting first.
  bool inputPending = false;
  bool haveSaved = false;
  termios saved{};
};

TSerialPortDriver::TSerialPortDriver(TComponent* Owner)
    : TCommPortDriver(Owner), device_(std::make_unique<Device>()) {}

TSerialPortDriver::~TSerialPortDriver() { DestroyPort(); }

bool TSerialPortDriver::OpenPort() {
  SetOSError(0);
  if (device_->fd >= 0) return true;

  int nameError = 0;
  if (!acceptAnyPortName_.load() && !IsSerialPortName(comPort_, &nameError)) {
    SetOSError(nameError);
    return false;
  }
  TSerialMode mode;
  if (!ParseSerialMode(ModeString(), mode)) {
    SetOSError(EINVAL);
    return false;
  }

  const std::string path = SerialDevicePath(comPort_);
  // O_NONBLOCK: opening must not wait for a carrier; every read and write waits with poll().
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SetOSError(errno);
    return false;
  }
  auto failClose = [&](int e) {
    ::close(fd);
    SetOSError(e);
    return false;
  };
  // TIOCEXCL keeps other openers out, but not root; the advisory lock covers that case.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return failClose(errno == EWOULDBLOCK ? EBUSY : errno);
  termios current{};
  if (tcgetattr(fd, &current) != 0) return failClose(errno);
  (void)ioctl(fd, TIOCEXCL);

  struct stat st {};
  const bool pty = fstat(fd, &st) == 0 && IsPtyMajor(major(st.st_rdev));

  const bool backup = backupPortSettings_.load();
  device_->haveSaved = backup;
  if (backup) device_->saved = current;

  termios t = current;
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD | SizeFor(mode.DataBits ? mode.DataBits : 8);
  if (mode.Parity == 'E') t.c_cflag |= PARENB;
  else if (mode.Parity == 'O') t.c_cflag |= PARENB | PARODD;
  else if (mode.Parity == 'M') t.c_cflag |= PARENB | PARODD | CMSPAR;
  else if (mode.Parity == 'S') t.c_cflag |= PARENB | CMSPAR;
  if (mode.StopBits == 2 || mode.StopBits == 15) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With parity the input is checked against it (a character that fails reads as 0, which the
  // frame's CRC then refuses). On a pseudo-terminal, where the kernel drops PARENB, this flag is
  // also what tells the other side that the line has parity.
  t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
  if (t.c_cflag & PARENB) t.c_iflag |= INPCK;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  const speed_t speed = SpeedFor(mode.BaudRate ? mode.BaudRate : 19200);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);

  auto restoreAndFail = [&](int e) {
    if (backup) (void)tcsetattr(fd, TCSANOW, &device_->saved);
    device_->haveSaved = false;
    return failClose(e);
  };
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    const int e = errno;
    // A pseudo-terminal has no parity: the kernel forces CS8 without PARENB, and the C library
    // may then report EINVAL for a setting that changed nothing else. Parity means nothing there.
    if (!(pty && e == EINVAL)) return restoreAndFail(e);
    // PARODD and INPCK stay: they are how the other side of a pseudo-terminal (a simulator) can
    // still tell which parity the line is meant to have.
    termios plain = t;
    plain.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CMSPAR);
    plain.c_cflag |= CS8;
    if (tcsetattr(fd, TCSANOW, &plain) != 0) return restoreAndFail(errno);
  }
  // tcsetattr succeeds when any part was taken over: check that the line is what was asked for.
  termios applied{};
  if (tcgetattr(fd, &applied) != 0) return restoreAndFail(errno);
  if (!SameLine(applied, t, pty)) return restoreAndFail(EINVAL);

  device_->fd = fd;
  tcflush(fd, TCIOFLUSH);
  return true;
}

bool TSerialPortDriver::ClosePort() {
  SetOSError(0);
  const int fd = device_->fd;
  if (fd < 0) return true;
  int bits = TIOCM_RTS;
  (void)ioctl(fd, TIOCMBIC, &bits);
  bits = TIOCM_DTR;
  (void)ioctl(fd, TIOCMBIC, &bits);
  if (device_->haveSaved && backupPortSettings_.load()) (void)tcsetattr(fd, TCSANOW, &device_->saved);
  device_->haveSaved = false;
  // Pending output is of no use any more; without the flush close() may wait for it to drain.
  tcflush(fd, TCIOFLUSH);
  (void)ioctl(fd, TIOCNXCL);
  ::close(fd);  // releases the advisory lock
  device_->fd = -1;
  device_->inputPending = false;
  return true;
}

void TSerialPortDriver::ClearBuffers() {
  device_->inputPending = false;
  if (device_->fd >= 0) tcflush(device_->fd, TCIOFLUSH);
}

uint64_t TSerialPortDriver::DiscardInput() {
  const int fd = device_->fd;
  device_->inputPending = false;
  if (fd < 0) return 0;
  // Read out what is there rather than count and flush: a byte arriving between the count and
  // the flush would be thrown away uncounted.
  uint64_t n = 0;
  uint8_t buf[256];
  // A device that floods the line cannot hold the port here: what is left stays for later.
  for (int reads = 0; reads < 64;) {
    const ssize_t k = ::read(fd, buf, sizeof buf);
    if (k > 0) {
      ++reads;
      n += static_cast<uint64_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    return n;  // nothing more at once (EAGAIN), or an error the next read reports
  }
  return n;
}

TDeviceTransfer TSerialPortDriver::DrainUntilSilent(int32_t SilenceMs) {
  TDeviceTransfer result;
  const int fd = device_->fd;
  device_->inputPending = false;
  if (fd < 0) return result;
  const auto silence = std::chrono::milliseconds(std::max<int32_t>(SilenceMs, 0));
  // A device that never falls silent cannot hold the port for ever.
  const auto giveUp = Clock::now() + 4 * silence + std::chrono::milliseconds(100);
  auto quietUntil = Clock::now() + silence;
  uint8_t buf[256];
  for (;;) {
    const auto limit = std::min(quietUntil, giveUp);
    const short ev = WaitFd(fd, POLLIN, limit);
    if (ev == 0) return result;  // silent for the whole guard time (or given up)
    if (ev & POLLIN) {
      const ssize_t k = ::read(fd, buf, sizeof buf);
      if (k > 0) {
        result.Bytes += static_cast<uint32_t>(k);
        quietUntil = Clock::now() + silence;
        continue;
      }
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return Stopped(result, k < 0 ? errno : EIO, limit);
    }
    return Stopped(result, EIO, limit);
  }
}

TDeviceTransfer TSerialPortDriver::AwaitInput(int32_t Ms) {
  TDeviceTransfer result;
  const int fd = device_->fd;
  if (fd < 0) {
    result.Stop = TDeviceStop::TimeOut;
    return result;
  }
  const auto limit = LineFree() + std::chrono::milliseconds(std::max<int32_t>(Ms, 0));
  const short ev = WaitFd(fd, POLLIN, limit);
  if (ev == 0) {
    result.Stop = TDeviceStop::TimeOut;
    return result;
  }
  if (ev & POLLIN) {
    device_->inputPending = true;
    return result;
  }
  return Stopped(result, EIO, limit);
}

bool TSerialPortDriver::IsLossError(int e) {
  return e == EIO || e == ENXIO || e == ENODEV || e == EBADF || e == EPIPE || e == ENOENT;
}

TDeviceTransfer TSerialPortDriver::Stopped(TDeviceTransfer Done, int e, Clock::time_point limit) {
  // Hang-up or a device error: the device is gone. Any other error takes the operation's time,
  // as a silent line would, so that a polling engine does not spin.
  if (IsLossError(e)) {
    Done.Stop = TDeviceStop::Lost;
    Done.OSError = e;
    return Done;
  }
  SleepUntil(limit);
  Done.Stop = TDeviceStop::TimeOut;
  return Done;
}

void TSerialPortDriver::WaitBetweenWriteAndRead() {
  if (writeReadDelay_ > 0) SleepUntil(LineFree() + std::chrono::milliseconds(writeReadDelay_));
}

TDeviceTransfer TSerialPortDriver::ReadUpTo(uint8_t* Data, uint32_t N) {
  // One attempt: at most 2 ms per requested byte plus Timeout div 4 in all, and at most Timeout
  // between two bytes once the first has arrived.
  TDeviceTransfer result;
  const int fd = device_->fd;
  if (fd < 0) {
    result.Stop = TDeviceStop::TimeOut;
    return result;
  }
  const int32_t timeout = std::max<int32_t>(timeout_, 0);
  // Counted from when the request has left the line (a read right after a write).
  const auto total = LineFree() + std::chrono::milliseconds(int64_t{2} * N + timeout / 4);
  Clock::time_point lastByte{};
  while (result.Bytes < N) {
    auto limit = total;
    if (result.Bytes > 0 && timeout > 0)
      limit = std::min(limit, lastByte + std::chrono::milliseconds(timeout));
    const bool pending = std::exchange(device_->inputPending, false);
    const short ev = pending ? short{POLLIN} : WaitFd(fd, POLLIN, limit);
    if (ev == 0) {
      result.Stop = TDeviceStop::TimeOut;
      return result;
    }
    if (ev & POLLIN) {
      const ssize_t k = ::read(fd, Data + result.Bytes, N - result.Bytes);
      if (k > 0) {
        result.Bytes += static_cast<uint32_t>(k);
        lastByte = Clock::now();
        continue;
      }
      if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (k == 0 && pending) continue;  // taken by someone else meanwhile: wait for more
      return Stopped(result, k < 0 ? errno : EIO, limit);
    }
    // Hang-up or device error without data: the device is gone.
    return Stopped(result, EIO, limit);
  }
  return result;
}

TDeviceTransfer TSerialPortDriver::WriteAll(const uint8_t* Data, uint32_t N) {
  TDeviceTransfer result;
  const int fd = device_->fd;
  if (fd < 0) {
    result.Stop = TDeviceStop::TimeOut;
    return result;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int32_t>(timeout_, 0));
  while (result.Bytes < N) {
    const ssize_t k = ::write(fd, Data + result.Bytes, N - result.Bytes);
    if (k > 0) {
      result.Bytes += static_cast<uint32_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) {
      const short ev = WaitFd(fd, POLLOUT, deadline);
      if (ev == 0) {
        result.Stop = TDeviceStop::TimeOut;
        return result;
      }
      if (ev & POLLOUT) continue;
    }
    return Stopped(result, k < 0 ? errno : EIO, deadline);
  }
  // The bytes are queued; they leave the line one character time each from now (the output
  // is empty: every exchange waits for its answer or its frame gap). The answer window, the
  // pause and a broadcast's frame gap count from that computed moment rather than from a
  // tcdrain, which costs a sleep and a wake-up per exchange and, on a pseudo-terminal, returns
  // as soon as the peer has taken the bytes, before a paced peer has "received" them.
  const auto onLine = N > 0 ? TransmitTime(N) : std::chrono::microseconds(0);
  lineFreeAt_ = Clock::now() + onLine;
  result.OnLineUs = static_cast<uint32_t>(onLine.count());
  return result;
}
