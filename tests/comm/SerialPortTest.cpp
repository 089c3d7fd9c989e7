#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/SerialPort.h"
#include "core/Dispatcher.h"
#include "core/Exceptions.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A pseudo-terminal pair: the port opens the terminal's path, the test plays the device on the
// master side. The test keeps its own terminal descriptor to look at the line settings.
class PtyPair {
 public:
  PtyPair() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name;
  }
  ~PtyPair() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& Path() const { return path_; }
  int Slave() const { return slave_; }

  void Send(const BYTES& bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads up to n bytes the port wrote, waiting at most timeoutMs in all.
  BYTES Receive(size_t n, int timeoutMs = 2000) const {
    BYTES out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n && Clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      const ssize_t k = ::read(master_, buf, std::min(sizeof(buf), n - out.size()));
      if (k > 0) out.insert(out.end(), buf, buf + k);
    }
    return out;
  }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A port with the panel's line settings on a fresh pseudo-terminal.
struct SerialFixture : ::testing::Test {
  PtyPair pty;
  TSerialPortDriver port;
  int readErrors = 0, writeErrors = 0;

  void SetUp() override {
    port.SetCOMPort(pty.Path());
    port.SetParidade(spEven);
    port.SetTimeout(40);
    port.SetReadRetries(1);
    port.SetWriteReadDelay(0);
    port.OnCommErrorReading = [this](TIOResult) { ++readErrors; };
    port.OnCommErrorWriting = [this](TIOResult) { ++writeErrors; };
  }
  void Open() {
    port.SetActive(true);
    ASSERT_TRUE(port.Active()) << port.LastOSErrorMessage();
  }
};

BYTES Sequence(size_t n, uint8_t first = 0) {
  BYTES b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

std::string TempName(const std::string& tag) {
  return ::testing::TempDir() + "serial_" + tag + "_" + std::to_string(::getpid());
}

}  // namespace

TEST_F(SerialFixture, OpensWithThePanelSettingsAndAppliesTheLine) {
  EXPECT_EQ(port.ModeString(), "baud=19200 parity=E stop=1 data=8");
  Open();
  EXPECT_EQ(port.LastOSErrorNumber(), 0);
  EXPECT_EQ(port.LastOSErrorMessage(), "Success");
  termios t{};
  ASSERT_EQ(tcgetattr(pty.Slave(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_EQ(cfgetispeed(&t), B19200);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_NE(t.c_cflag & CREAD, 0u);

  // Again on the same terminal: the kernel dropped the parity the first time, and the C library
  // now answers EINVAL for the same 8E1 request. Parity means nothing on a pseudo-terminal.
  for (int i = 0; i < 2; ++i) {
    port.SetActive(false);
    Open();
  }
}

TEST(SerialPort, LineSettingsReachTheDevice) {
  struct Case {
    TSerialBaudRate baud;
    speed_t speed;
    TSerialParity parity;
    TSerialStopBits stop;
    TSerialDataBits data;
    const char* mode;
  };
  const Case cases[] = {
      {br9600, B9600, spNone, sb2, db8, "baud=9600 parity=N stop=2 data=8"},
      {br115200, B115200, spOdd, sb1, db7, "baud=115200 parity=O stop=1 data=7"},
      {br110, B110, spEven, sb2, db5, "baud=110 parity=E stop=2 data=5"},
      {br57600, B57600, spNone, sb1, db6, "baud=57600 parity=N stop=1 data=6"},
      {br460800, B460800, spEven, sb1, db8, "baud=460800 parity=E stop=1 data=8"},
      {br921600, B921600, spEven, sb1, db8, "baud=921600 parity=E stop=1 data=8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    PtyPair pty;
    TSerialPortDriver port;
    port.SetCOMPort(pty.Path());
    port.SetBaudRate(c.baud);
    port.SetParidade(c.parity);
    port.SetStopBits(c.stop);
    port.SetDataBits(c.data);
    EXPECT_EQ(port.ModeString(), c.mode);
    port.SetActive(true);
    ASSERT_TRUE(port.Active()) << port.LastOSErrorMessage();
    termios t{};
    ASSERT_EQ(tcgetattr(pty.Slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop == sb2);
    // A pseudo-terminal keeps 8 data bits and no parity, whatever was asked for.
  }
}

TEST(SerialPort, TheParityShowsOnAPseudoTerminal) {
  // The kernel drops PARENB on a pseudo-terminal; the other side (a simulator checking the
  // settings) still sees odd parity as PARODD and any parity as the input check INPCK, also when
  // the port is opened again after other settings (where tcsetattr refuses the parity bit).
  PtyPair pty;
  const TSerialParity sequence[] = {spOdd, spNone, spEven, spOdd, spOdd, spNone, spEven, spEven};
  for (const TSerialParity parity : sequence) {
    SCOPED_TRACE(static_cast<int>(parity));
    TSerialPortDriver port;
    port.SetCOMPort(pty.Path());
    port.SetParidade(parity);
    port.SetActive(true);
    ASSERT_TRUE(port.Active()) << port.LastOSErrorMessage();
    termios t{};
    ASSERT_EQ(tcgetattr(pty.Slave(), &t), 0);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, parity == spOdd);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, parity != spNone);
    port.SetActive(false);
  }
}

TEST_F(SerialFixture, FullAnswerOfARequest) {
  Open();
  const BYTES request = Sequence(8, 0x10), answer = Sequence(7, 0xA0);
  pty.Send(answer);  // the device answers at once
  TIOPacket packet;
  EXPECT_EQ(port.ExecuteIO(iocWriteRead, 8, request, 7, 1, 0, &packet), 1u);
  EXPECT_EQ(packet.WriteResult, iorOK);
  EXPECT_EQ(packet.BytesWritten, 8u);
  EXPECT_EQ(packet.ReadResult, iorOK);
  EXPECT_EQ(packet.BytesReceived, 7u);
  EXPECT_EQ(packet.ReadRetries, 1u);
  EXPECT_EQ(packet.ReadBuffer, answer);
  EXPECT_EQ(pty.Receive(8), request);
  EXPECT_EQ(port.TXBytes(), 8);
  EXPECT_EQ(port.RXBytes(), 7);
  EXPECT_EQ(readErrors + writeErrors, 0);
}

TEST_F(SerialFixture, WriteOnly) {
  Open();
  TIOPacket packet;
  port.ExecuteIO(iocWrite, 5, BYTES{1, 2, 3, 0x0D, 0x0A}, 0, 1, 0, &packet);
  EXPECT_EQ(packet.WriteResult, iorOK);
  EXPECT_EQ(packet.BytesWritten, 5u);
  EXPECT_EQ(packet.ReadResult, iorNone);
  // Raw output: CR LF pass unchanged.
  EXPECT_EQ(pty.Receive(5), (BYTES{1, 2, 3, 0x0D, 0x0A}));
}

TEST_F(SerialFixture, PartialAnswerWithOneAttempt) {
  Open();
  pty.Send(BYTES{0x10, 0x03, 0x02});
  TIOPacket packet;
  const auto start = Clock::now();
  port.ExecuteIO(iocRead, 0, {}, 7, 1, 0, &packet);
  // The attempt ends at its total limit: 2 ms per byte asked for plus Timeout div 4.
  EXPECT_GE(MsSince(start), 2 * 7 + 40 / 4);
  EXPECT_EQ(packet.ReadResult, iorTimeOut);
  EXPECT_EQ(packet.BytesReceived, 3u);
  EXPECT_EQ(packet.ReadRetries, 1u);
  EXPECT_EQ(BYTES(packet.ReadBuffer.begin(), packet.ReadBuffer.begin() + 3), (BYTES{0x10, 0x03, 0x02}));
  EXPECT_EQ(readErrors, 1);  // on the main thread the handler ran before ExecuteIO returned
  EXPECT_EQ(port.RXBytes(), 3);
}

TEST(SerialPort, AttemptsContinueWhereThePreviousStopped) {
  // 600 bytes asked for: an attempt may take 2 ms per missing byte + 10 ms in all (at least
  // 410 ms here), but ends 40 ms after its last byte. The device sends the answer in chunks
  // 150 ms apart, so every chunk falls into an attempt of its own.
  struct Case {
    const char* name;
    uint32_t retries;
    std::vector<size_t> chunks;  // sizes; first at once, the others 150 ms apart
    TIOResult result;
    uint32_t received, attempts;
  };
  const Case cases[] = {
      {"one attempt", 1, {200, 200, 200}, iorTimeOut, 200, 1},
      {"complete in two", 3, {200, 400}, iorOK, 600, 2},
      {"complete in three", 3, {200, 200, 200}, iorOK, 600, 3},
      {"never complete", 3, {200}, iorTimeOut, 200, 3},
  };
  const BYTES answer = Sequence(600, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    TSerialPortDriver port;
    port.SetCOMPort(pty.Path());
    port.SetTimeout(40);
    port.SetReadRetries(c.retries);
    port.SetClearBuffersOnCommErrors(false);
    port.SetActive(true);
    ASSERT_TRUE(port.Active());
    pty.Send(BYTES(answer.begin(), answer.begin() + static_cast<long>(c.chunks[0])));
    std::thread device([&] {
      size_t sent = c.chunks[0];
      for (size_t i = 1; i < c.chunks.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pty.Send(BYTES(answer.begin() + static_cast<long>(sent),
                       answer.begin() + static_cast<long>(sent + c.chunks[i])));
        sent += c.chunks[i];
      }
    });
    TIOPacket packet;
    port.ExecuteIO(iocRead, 0, {}, 600, 1, 0, &packet);
    device.join();
    EXPECT_EQ(packet.ReadResult, c.result);
    EXPECT_EQ(packet.BytesReceived, c.received);
    EXPECT_EQ(packet.ReadRetries, c.attempts);
    EXPECT_EQ(BYTES(packet.ReadBuffer.begin(), packet.ReadBuffer.begin() + c.received),
              BYTES(answer.begin(), answer.begin() + c.received));
  }
}

TEST_F(SerialFixture, NoAttemptsAndNothingToRead) {
  port.SetClearBuffersOnCommErrors(false);
  Open();
  pty.Send(BYTES{0x55, 0x66});
  port.SetReadRetries(0);
  TIOPacket packet;
  port.ExecuteIO(iocRead, 0, {}, 2, 1, 0, &packet);
  EXPECT_EQ(packet.ReadResult, iorTimeOut);
  EXPECT_EQ(packet.BytesReceived, 0u);
  EXPECT_EQ(packet.ReadRetries, 0u);
  EXPECT_EQ(readErrors, 1);

  // Nothing asked for: done at once, whatever the retries.
  for (uint32_t retries : {0u, 1u}) {
    port.SetReadRetries(retries);
    port.ExecuteIO(iocRead, 0, {}, 0, 1, 0, &packet);
    EXPECT_EQ(packet.ReadResult, iorOK);
    EXPECT_EQ(packet.ReadRetries, 0u);
  }
  // The bytes were not touched by the attempts that did not happen.
  port.SetReadRetries(1);
  port.ExecuteIO(iocRead, 0, {}, 2, 1, 0, &packet);
  EXPECT_EQ(packet.ReadResult, iorOK);
  EXPECT_EQ(packet.ReadBuffer, (BYTES{0x55, 0x66}));
}

TEST_F(SerialFixture, ReadErrorClearsStaleBytesWhenAsked) {
  Open();  // ClearBuffersOnCommErrors is on by default
  pty.Send(BYTES{1, 2, 3});
  TIOPacket packet;
  port.ExecuteIO(iocRead, 0, {}, 5, 1, 0, &packet);
  EXPECT_EQ(packet.ReadResult, iorTimeOut);
  pty.Send(BYTES{9});
  port.ExecuteIO(iocRead, 0, {}, 1, 1, 0, &packet);
  EXPECT_EQ(packet.ReadBuffer, (BYTES{9}));
}

TEST_F(SerialFixture, PurgeInputDropsWhatArrivedAndKeepsTheLineUsable) {
  port.PurgeInput();  // closed: nothing happens
  Open();
  pty.Send(BYTES{0xEE, 0xEE, 0xEE});  // a late answer nobody read
  // Wait until the terminal holds them (the pseudo-terminal delivers in the background).
  int queued = 0;
  const auto start = Clock::now();
  while (queued < 3 && MsSince(start) < 5000) {
    ASSERT_EQ(ioctl(pty.Slave(), FIONREAD, &queued), 0);
    std::this_thread::yield();
  }
  ASSERT_EQ(queued, 3);
  port.PurgeInput();
  pty.Send(BYTES{0x01, 0x02});
  TIOPacket packet;
  port.ExecuteIO(iocWriteRead, 1, BYTES{0x42}, 2, 1, 0, &packet);
  EXPECT_EQ(packet.ReadResult, iorOK);
  EXPECT_EQ(packet.ReadBuffer, (BYTES{0x01, 0x02}));
  EXPECT_EQ(pty.Receive(1), (BYTES{0x42}));
}

TEST_F(SerialFixture, OpeningAMissingDeviceReportsTheOSError) {
  int openErrors = 0;
  port.OnCommPortOpenError = [&](TComponent*) { ++openErrors; };
  const std::string missing = "/nonexistent/dravolin-port";
  try {
    port.SetCOMPort(missing);
    FAIL() << "a missing device was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), missing + ": Serial port does not exists!");
  }
  EXPECT_EQ(port.COMPort(), pty.Path());

  port.SetAcceptAnyPortName(true);
  port.SetCOMPort(missing);
  port.SetActive(true);
  EXPECT_FALSE(port.Active());
  EXPECT_EQ(port.LastOSErrorNumber(), ENOENT);
  EXPECT_EQ(port.LastOSErrorMessage(), "No such file or directory");
  EXPECT_EQ(openErrors, 1);
  EXPECT_EQ(port.ExecuteIO(iocWrite, 1, BYTES{1}, 0, 1, 0, nullptr), 0u);

  // A link whose device disappeared after the name was checked.
  const std::string link = TempName("gone");
  ::unlink(link.c_str());
  {
    PtyPair gone;
    ASSERT_EQ(::symlink(gone.Path().c_str(), link.c_str()), 0);
    port.SetAcceptAnyPortName(false);
    port.SetCOMPort(link);
  }
  port.SetActive(true);
  EXPECT_FALSE(port.Active());
  EXPECT_NE(port.LastOSErrorNumber(), 0);
  EXPECT_EQ(openErrors, 2);
  ::unlink(link.c_str());
}

TEST_F(SerialFixture, ADeviceInUseIsRefusedAsBusy) {
  Open();
  TSerialPortDriver second;
  second.SetCOMPort(pty.Path());
  second.SetActive(true);
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(second.LastOSErrorNumber(), EBUSY);
  EXPECT_EQ(second.LastOSErrorMessage(), "Device or resource busy");
  // The first keeps working.
  pty.Send(BYTES{7});
  TIOPacket packet;
  port.ExecuteIO(iocRead, 0, {}, 1, 1, 0, &packet);
  EXPECT_EQ(packet.ReadResult, iorOK);

  // Once closed, the device is free again.
  port.SetActive(false);
  second.SetActive(true);
  EXPECT_TRUE(second.Active()) << second.LastOSErrorMessage();
  second.SetActive(false);

  // Another program holding the device (advisory lock, as serial programs take it).
  const int other = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  port.SetActive(true);
  EXPECT_FALSE(port.Active());
  EXPECT_EQ(port.LastOSErrorNumber(), EBUSY);
  ::close(other);
  port.SetActive(true);
  EXPECT_TRUE(port.Active());
}

TEST(SerialPort, LostDeviceIsReportedNeverSpinsAndComesBackByItself) {
  const std::string link = TempName("link");
  ::unlink(link.c_str());
  auto pty = std::make_unique<PtyPair>();
  ASSERT_EQ(::symlink(pty->Path().c_str(), link.c_str()), 0);

  TSerialPortDriver port;
  int disconnected = 0, opened = 0;
  port.OnCommPortDisconnected = [&](TComponent*) { ++disconnected; };
  port.OnCommPortOpened = [&](TComponent*) { ++opened; };
  port.SetCOMPort(link);
  port.SetTimeout(40);
  port.SetReadRetries(1);
  port.SetWriteReadDelay(0);
  port.SetActive(true);
  ASSERT_TRUE(port.Active()) << port.LastOSErrorMessage();
  ASSERT_EQ(opened, 1);

  TExchangeRequest req;
  req.DriverID = 1;
  req.Request = Sequence(8);
  req.FirstReadLength = 7;
  req.AnswerLength = 7;

  pty->CloseMaster();  // the device goes away: hang-up
  // The loss is told apart from a silent line: reported with the system's reason, the port
  // stays active.
  TExchangeResult r = port.Transact(req);
  EXPECT_EQ(r.Outcome, TExchangeOutcome::DeviceLost) << ExchangeOutcomeName(r.Outcome);
  EXPECT_EQ(r.OSError, EIO);
  EXPECT_TRUE(port.DeviceLost());
  EXPECT_TRUE(port.Active());
  EXPECT_EQ(port.LastOSErrorNumber(), EIO);
  EXPECT_TRUE(ProcessMessagesUntil([&] { return disconnected == 1; }, 10000));

  // While it is gone every transaction takes the answer window, as on a silent line, so a
  // polling driver does not spin.
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    r = port.Transact(req);
    EXPECT_EQ(r.Outcome, TExchangeOutcome::DeviceLost);
    EXPECT_GE(MsSince(start), port.AnswerWindowMs(7));
  }

  // Without reconnection nothing is tried; with it, the same path is reopened once it is back.
  pty = std::make_unique<PtyPair>();
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(pty->Path().c_str(), link.c_str()), 0);
  port.SetAutoReconnect(true);
  ASSERT_TRUE(ProcessMessagesUntil([&] { return !port.DeviceLost(); }, 10000)) << port.LastOSErrorMessage();
  EXPECT_TRUE(ProcessMessagesUntil([&] { return opened == 2; }, 10000));
  EXPECT_EQ(port.LastOSErrorNumber(), 0);
  pty->Send(BYTES{4, 3, 2, 1});
  TIOPacket packet;
  port.ExecuteIO(iocRead, 0, {}, 4, 1, 0, &packet);
  EXPECT_EQ(packet.ReadResult, iorOK);
  EXPECT_EQ(packet.ReadBuffer, (BYTES{4, 3, 2, 1}));

  // Closing ends the lost state and the attempts; closing works on a dead device too.
  pty->CloseMaster();
  EXPECT_EQ(port.Transact(req).Outcome, TExchangeOutcome::DeviceLost);
  port.SetActive(false);
  EXPECT_FALSE(port.Active());
  EXPECT_FALSE(port.DeviceLost());
  ::unlink(link.c_str());
}

TEST(SerialPort, VanishedPathIsReportedWhileReopeningFails) {
  const std::string link = TempName("link");
  ::unlink(link.c_str());
  auto pty = std::make_unique<PtyPair>();
  ASSERT_EQ(::symlink(pty->Path().c_str(), link.c_str()), 0);
  TSerialPortDriver port;
  port.SetCOMPort(link);
  port.SetTimeout(40);
  port.SetReadRetries(1);
  port.SetAutoReconnect(true);
  port.SetActive(true);
  ASSERT_TRUE(port.Active()) << port.LastOSErrorMessage();
  pty.reset();
  ::unlink(link.c_str());
  TExchangeRequest req;
  req.DriverID = 1;
  req.Request = Sequence(8);
  req.FirstReadLength = 5;
  EXPECT_EQ(port.Transact(req).Outcome, TExchangeOutcome::DeviceLost);
  // The first reopening attempt finds the path gone and says so.
  EXPECT_TRUE(ProcessMessagesUntil([&] { return port.LastOSErrorNumber() == ENOENT; }, 10000))
      << port.LastOSErrorNumber();
  EXPECT_TRUE(port.DeviceLost());
  port.SetActive(false);
}

TEST_F(SerialFixture, SettersAreRefusedWhileOpen) {
  Open();
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"COMPort", [&] { port.SetCOMPort(pty.Path()); }},      {"Timeout", [&] { port.SetTimeout(5); }},
      {"WriteReadDelay", [&] { port.SetWriteReadDelay(5); }}, {"BaudRate", [&] { port.SetBaudRate(br9600); }},
      {"StopBits", [&] { port.SetStopBits(sb2); }},           {"Paridade", [&] { port.SetParidade(spOdd); }},
      {"DataBits", [&] { port.SetDataBits(db7); }},
  };
  for (const auto& [name, set] : refused) {
    SCOPED_TRACE(name);
    try {
      set();
      ADD_FAILURE() << "accepted while open";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Cannot change the communication port properties while it's active!");
    }
  }
  EXPECT_EQ(port.Timeout(), 40);
  EXPECT_EQ(port.WriteReadDelay(), 0);
  EXPECT_EQ(port.BaudRate(), br19200);
  EXPECT_EQ(port.StopBits(), sb1);
  EXPECT_EQ(port.Paridade(), spEven);
  EXPECT_EQ(port.DataBits(), db8);
  // These may change at any time.
  port.SetBackupPortSettings(true);
  port.SetAcceptAnyPortName(true);
  port.SetReadRetries(4);
  port.SetWriteRetries(4);
  EXPECT_TRUE(port.Active());
  port.SetActive(false);
  port.SetTimeout(5);
  EXPECT_EQ(port.Timeout(), 5);
}

TEST(SerialPort, PortNameCheck) {
  PtyPair pty;
  const std::string link = TempName("name_link"), file = TempName("plain_file");
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(pty.Path().c_str(), link.c_str()), 0);
  { std::ofstream(file) << "x"; }
  const std::string relative = pty.Path().substr(std::string("/dev/").size());  // "pts/N"

  struct Case {
    std::string name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {pty.Path(), true},   {link, true},        {relative, true},     {"COM3", false}, {file, false},
      {"/dev/null", false}, {"/dev/tty", false}, {"/dev/ptmx", false}, {"/tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSerialPortName(c.name), c.accepted);
    TSerialPortDriver port;
    port.SetCOMPort(pty.Path());
    if (c.accepted) {
      port.SetCOMPort(c.name);
      EXPECT_EQ(port.COMPort(), c.name);
      EXPECT_TRUE(port.SettingsValid());
    } else {
      try {
        port.SetCOMPort(c.name);
        ADD_FAILURE() << "accepted";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), c.name + ": Serial port does not exists!");
      }
      EXPECT_EQ(port.COMPort(), pty.Path());  // unchanged
      port.SetAcceptAnyPortName(true);
      port.SetCOMPort(c.name);
      EXPECT_EQ(port.COMPort(), c.name);
    }
  }
  // Empty and "(none)" clear the name; a port without a name does not open.
  for (const char* none : {"", "(none)"}) {
    TSerialPortDriver port;
    port.SetCOMPort(pty.Path());
    port.SetCOMPort(none);
    EXPECT_EQ(port.COMPort(), "");
    EXPECT_FALSE(port.SettingsValid());
    port.SetActive(true);
    EXPECT_FALSE(port.Active());
    EXPECT_EQ(port.LastOSErrorNumber(), ENOENT);
  }
  // Through a relative name the port opens /dev/<name>.
  TSerialPortDriver port;
  port.SetCOMPort(relative);
  port.SetActive(true);
  EXPECT_TRUE(port.Active()) << port.LastOSErrorMessage();
  ::unlink(link.c_str());
  ::unlink(file.c_str());
}

TEST(SerialPort, ModeStringParser) {
  struct Case {
    const char* mode;
    bool ok;
    uint32_t baud;
    char parity;
    int data, stop;
  };
  const Case cases[] = {
      {"baud=19200 parity=E stop=1 data=8", true, 19200, 'E', 8, 1},
      {"COM1: baud=1200 parity=N data=8 stop=1", true, 1200, 'N', 8, 1},
      {"BAUD=110 PARITY=o DATA=5 STOP=1.5", true, 110, 'O', 5, 15},
      {"  baud=9600   stop=2  ", true, 9600, 0, 0, 2},
      {"baud=115200 parity=M data=7 stop=1 to=on xon=off dtr=hs rts=tg odsr=off octs=on idsr=off", true,
       115200, 'M', 7, 1},
      {"", false, 0, 0, 0, 0},
      {"COM1:", false, 0, 0, 0, 0},
      {"baud=12345", false, 0, 0, 0, 0},
      {"baud=", false, 0, 0, 0, 0},
      {"baud=19200x", false, 0, 0, 0, 0},
      {"parity=X", false, 0, 0, 0, 0},
      {"parity=?", false, 0, 0, 0, 0},
      {"data=4", false, 0, 0, 0, 0},
      {"data=9", false, 0, 0, 0, 0},
      {"stop=3", false, 0, 0, 0, 0},
      {"baud=9600 baud=19200", false, 0, 0, 0, 0},
      {"speed=9600", false, 0, 0, 0, 0},
      {"9600,N,8,1", false, 0, 0, 0, 0},
      {"rts=maybe", false, 0, 0, 0, 0},
      {"bad name: baud=9600", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TSerialMode m;
    ASSERT_EQ(ParseSerialMode(c.mode, m), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m.BaudRate, c.baud);
    EXPECT_EQ(m.Parity, c.parity);
    EXPECT_EQ(m.DataBits, c.data);
    EXPECT_EQ(m.StopBits, c.stop);
  }
}

TEST(SerialPort, LineParameterOutsideItsRangeIsAnInvalidMode) {
  TSerialPortDriver port;
  port.SetParidade(spEven);
  try {
    port.SetParidade(static_cast<TSerialParity>(7));
    FAIL() << "accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid mode!");
  }
  EXPECT_EQ(port.Paridade(), spEven);
  EXPECT_EQ(port.LastOSErrorNumber(), EINVAL);
  // A speed outside the list falls back to 19200.
  port.SetBaudRate(static_cast<TSerialBaudRate>(40));
  EXPECT_EQ(port.ModeString(), "baud=19200 parity=E stop=1 data=8");
}

TEST(SerialPort, BackupPortSettingsPutsTheDeviceBack) {
  for (bool backup : {true, false}) {
    SCOPED_TRACE(backup ? "backup" : "no backup");
    PtyPair pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.Slave(), &before), 0);
    cfsetispeed(&before, B2400);
    cfsetospeed(&before, B2400);
    before.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(pty.Slave(), TCSANOW, &before), 0);

    TSerialPortDriver port;
    port.SetCOMPort(pty.Path());
    port.SetBackupPortSettings(backup);
    port.SetActive(true);
    ASSERT_TRUE(port.Active());
    termios during{};
    tcgetattr(pty.Slave(), &during);
    EXPECT_EQ(cfgetospeed(&during), B19200);
    port.SetActive(false);
    termios after{};
    tcgetattr(pty.Slave(), &after);
    EXPECT_EQ(cfgetospeed(&after), backup ? B2400 : B19200);
    EXPECT_EQ((after.c_lflag & ICANON) != 0, backup);
  }
}

TEST_F(SerialFixture, OpeningAnOpenPortAndClosingAClosedOneSucceed) {
  std::vector<std::string> events;
  port.OnCommPortOpened = [&](TComponent*) { events.push_back("opened"); };
  port.OnCommPortClosed = [&](TComponent*) { events.push_back("closed"); };
  port.SetActive(false);
  Open();
  pty.Send(BYTES{1, 2});
  Open();  // the device is not touched: pending input survives
  TIOPacket packet;
  port.ExecuteIO(iocRead, 0, {}, 2, 1, 0, &packet);
  EXPECT_EQ(packet.ReadResult, iorOK);
  port.SetActive(false);
  port.SetActive(false);
  EXPECT_EQ(events, (std::vector<std::string>{"closed", "opened", "opened", "closed", "closed"}));
}

TEST(SerialPort, ExchangesFromTwoDriversOnTwoThreadsDoNotInterleave) {
  // Each driver reserves the port around its request and answer, as the Modbus driver does; a
  // device thread answers every 4-byte request with its first byte repeated three times.
  PtyPair pty;
  TSerialPortDriver port;
  port.SetCOMPort(pty.Path());
  port.SetTimeout(200);
  port.SetWriteReadDelay(0);
  port.SetActive(true);
  ASSERT_TRUE(port.Active());
  std::atomic<bool> stop{false};
  std::thread device([&] {
    while (!stop.load()) {
      const BYTES req = pty.Receive(4, 50);
      if (req.size() == 4) pty.Send(BYTES{req[0], req[0], req[0]});
    }
  });
  std::atomic<int> bad{0};
  auto driver = [&](uint32_t id) {
    for (int i = 0; i < 50; ++i) {
      while (!port.Lock(id)) YieldThread();
      TIOPacket p;
      const uint8_t tag = static_cast<uint8_t>(id * 16 + static_cast<uint32_t>(i % 16));
      port.ExecuteIO(iocWriteRead, 4, BYTES{tag, 0, 0, 0}, 3, id, 0, &p);
      if (p.ReadResult != iorOK || p.ReadBuffer != BYTES{tag, tag, tag}) ++bad;
      port.Unlock(id);
    }
  };
  std::thread d1(driver, 1), d2(driver, 2);
  d1.join();
  d2.join();
  stop = true;
  device.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(port.TXBytes(), 400);
  EXPECT_EQ(port.RXBytes(), 300);
}

namespace {

// The transaction contract on a real terminal line: the answer is judged and completed, stray
// input is not taken for it, and a failed exchange leaves no late bytes behind for the next.
TEST_F(SerialFixture, TransactionTakesOnlyItsOwnAnswerAndDrainsAfterAFailure) {
  Open();
  TExchangeRequest req;
  req.DriverID = 7;
  req.Request = Sequence(8);
  req.FirstReadLength = 3;
  req.AnswerLength = 7;
  req.RestLength = [](const BYTES& first) { return first[0] == 0xA0 ? 4 : -1; };

  // Stray bytes before the request are thrown away and counted. (A pseudo-terminal hands
  // written bytes over asynchronously: wait until they are in the line's input.)
  pty.Send(BYTES{1, 2});
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (int pending = 0; pending < 2 && Clock::now() < deadline;) {
    ASSERT_EQ(::ioctl(pty.Slave(), FIONREAD, &pending), 0);
    if (pending < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread device([&] {
    ASSERT_EQ(pty.Receive(8), Sequence(8));
    pty.Send(BYTES{0xA0, 1, 2, 3, 4, 5, 6});
  });
  TExchangeResult r = port.Transact(req);
  device.join();
  EXPECT_EQ(r.Outcome, TExchangeOutcome::Ok) << ExchangeOutcomeName(r.Outcome);
  EXPECT_EQ(r.Answer, (BYTES{0xA0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(port.DiscardedBytes(), 2u);
  EXPECT_EQ(port.LockedBy(), 0u) << "the reservation ends with the transaction";

  // Line noise: rejected, and what follows it within the guard time is drained with it.
  std::thread noisy([&] {
    ASSERT_EQ(pty.Receive(8), Sequence(8));
    pty.Send(BYTES{0x55, 0xAA, 0x00});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pty.Send(BYTES{0xA0, 9, 9, 9, 9, 9, 9});  // a late answer: must not survive
  });
  r = port.Transact(req);
  noisy.join();
  EXPECT_EQ(r.Outcome, TExchangeOutcome::Rejected);
  EXPECT_EQ(port.DiscardedBytes(), 2u + 7u);

  // No answer at all.
  r = port.Transact(req);
  EXPECT_EQ(r.Outcome, TExchangeOutcome::NoAnswer);
  EXPECT_TRUE(r.Answer.empty());
  EXPECT_EQ(pty.Receive(8), Sequence(8));
}

// A broadcast is done when its bytes have left and the line's frame gap (3.5 characters: 2 ms at
// 19200 baud) has passed, so the next frame cannot run into it.
TEST_F(SerialFixture, BroadcastEndsAfterTheFrameGap) {
  Open();
  TExchangeRequest req;
  req.DriverID = 7;
  req.Request = Sequence(8);
  const auto start = Clock::now();
  const TExchangeResult r = port.Transact(req);
  const auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  EXPECT_EQ(r.Outcome, TExchangeOutcome::Ok);
  EXPECT_GE(elapsedUs, 35 * 11 * 1000000LL / (10 * 19200));
  EXPECT_EQ(pty.Receive(8), Sequence(8));
}

// The answer window and a broadcast's frame gap count from when the request has left the line at
// the port's speed, computed from the line settings: at 110 baud, 8E1, eight bytes take 800 ms.
// A pseudo-terminal takes the bytes at once, so a device that answers 300 ms after it got them
// answers before the request could have left a real line, and the answer is taken; a window
// counted from the write's return would have closed after 16 ms.
TEST_F(SerialFixture, TheAnswerWindowCountsFromTheEndOfTheRequestOnTheLine) {
  port.SetBaudRate(br110);
  Open();
  const int64_t onLineMs = 8 * 11 * 1000 / 110;
  TExchangeRequest req;
  req.DriverID = 7;
  req.Request = Sequence(8);
  req.FirstReadLength = 3;
  req.AnswerLength = 5;
  req.RestLength = [](const BYTES& first) { return first[0] == 0xA0 ? 2 : -1; };
  std::thread device([&] {
    ASSERT_EQ(pty.Receive(8), Sequence(8));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pty.Send(BYTES{0xA0, 1, 2, 3, 4});
  });
  TExchangeResult r = port.Transact(req);
  device.join();
  EXPECT_EQ(r.Outcome, TExchangeOutcome::Ok) << ExchangeOutcomeName(r.Outcome);
  EXPECT_EQ(r.Answer, (BYTES{0xA0, 1, 2, 3, 4}));

  // A broadcast: not done before its bytes have left and the frame gap has passed.
  TExchangeRequest broadcast;
  broadcast.DriverID = 7;
  broadcast.Request = Sequence(8);
  const auto start = Clock::now();
  r = port.Transact(broadcast);
  EXPECT_EQ(r.Outcome, TExchangeOutcome::Ok);
  EXPECT_GE(MsSince(start), onLineMs);
  EXPECT_EQ(pty.Receive(8), Sequence(8));
}

// While another driver holds the reservation past the wait limit, nothing is sent.
TEST_F(SerialFixture, TransactionOfAnotherDriverWaitsForTheReservationAndThenGivesUp) {
  Open();
  ASSERT_TRUE(port.Lock(1));
  TExchangeRequest req;
  req.DriverID = 2;
  req.Request = Sequence(8);
  req.FirstReadLength = 3;
  const TExchangeResult r = port.Transact(req);
  EXPECT_EQ(r.Outcome, TExchangeOutcome::Busy);
  EXPECT_TRUE(pty.Receive(1, 50).empty());
  port.Unlock(1);
}

}  // namespace
