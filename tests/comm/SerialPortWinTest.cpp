// The serial port on Windows. The line tests need two COM ports joined back to back: under wine,
// the ends of a linked pseudo-terminal pair (socat) that the wine prefix maps to COM ports
// (scripts/wine-prefix.sh; ctest starts the pair and names the ports in DRAVOLIN_TEST_COM_PAIR).
// The port under test opens the first with the panel's settings; the test plays the device on
// the second with plain Win32 calls. What wine cannot show (exclusive use, parity on a
// pseudo-terminal, an unplugged adapter) is checked on real Windows only (docs/windows.md).

#include "comm/SerialPort.h"

#include <gtest/gtest.h>
#include <windows.h>
// windows.h defines these as macros; the engine has names of its own.
#undef INFINITE
#undef PostMessage

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/Exceptions.h"
#include "core/Platform.h"
#include "tests/support/Wait.h"

// The device settings the port sets for a mode string (comm/SerialPortWin.cpp).
bool BuildSerialDcb(const std::string& Mode, DCB& Out);

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

BYTES Sequence(size_t n, uint8_t first = 0) {
  BYTES b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

TEST(SerialPortWin, ModeStringsBecomeTheDeviceSettings) {
  struct Row {
    const char* mode;
    DWORD baud;
    BYTE bits, parity, stop;
  };
  const Row rows[] = {
      {"baud=19200 parity=E stop=1 data=8", 19200, 8, EVENPARITY, ONESTOPBIT},  // the panel's
      {"baud=110 parity=N stop=2 data=7", 110, 7, NOPARITY, TWOSTOPBITS},
      {"baud=115200 parity=O stop=1 data=5", 115200, 5, ODDPARITY, ONESTOPBIT},
      {"baud=230400 parity=M stop=1.5 data=6", 230400, 6, MARKPARITY, ONE5STOPBITS},
      {"COM3: baud=1200 parity=s data=8 stop=1", 1200, 8, SPACEPARITY, ONESTOPBIT},
  };
  for (const Row& r : rows) {
    DCB dcb{};
    ASSERT_TRUE(BuildSerialDcb(r.mode, dcb)) << r.mode;
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB)) << r.mode;
    EXPECT_EQ(dcb.BaudRate, r.baud) << r.mode;
    EXPECT_EQ(dcb.ByteSize, r.bits) << r.mode;
    EXPECT_EQ(dcb.Parity, r.parity) << r.mode;
    EXPECT_EQ(dcb.StopBits, r.stop) << r.mode;
    EXPECT_EQ(dcb.fParity != 0, r.parity != NOPARITY) << r.mode;
    // Binary, no flow control of any kind, no character replacement, DTR and RTS raised, and a
    // line error does not stop later reads.
    EXPECT_TRUE(dcb.fBinary) << r.mode;
    EXPECT_FALSE(dcb.fOutxCtsFlow || dcb.fOutxDsrFlow || dcb.fOutX || dcb.fInX || dcb.fDsrSensitivity)
        << r.mode;
    EXPECT_FALSE(dcb.fErrorChar || dcb.fNull || dcb.fAbortOnError) << r.mode;
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE)) << r.mode;
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE)) << r.mode;
  }
  for (const char* refused : {"", "baud=19201", "parity=X", "stop=3", "data=9", "19200,E,8,1"}) {
    DCB dcb{};
    EXPECT_FALSE(BuildSerialDcb(refused, dcb)) << refused;
  }
}

TEST(SerialPortWin, PortNamesAreComDevices) {
  for (const char* good : {"COM1", "com9", "COM10", "COM256", "\\\\.\\COM3", "\\\\.\\com42"})
    EXPECT_TRUE(IsSerialPortName(good)) << good;
  for (const char* bad :
       {"", "COM", "COM0", "COM01", "COM257", "COM1:", "LPT1", "CON", "/dev/ttyS0", "\\\\.\\"}) {
    int error = 0;
    EXPECT_FALSE(IsSerialPortName(bad, &error)) << bad;
    EXPECT_NE(error, 0) << bad;
  }
  EXPECT_EQ(SerialDevicePath("COM12"), "\\\\.\\COM12");
  EXPECT_EQ(SerialDevicePath("\\\\.\\COM12"), "\\\\.\\COM12");

  TSerialPortDriver port;
  EXPECT_NO_THROW(port.SetCOMPort("COM7"));
  EXPECT_EQ(port.COMPort(), "COM7");
  try {
    port.SetCOMPort("/dev/ttyUSB0");
    ADD_FAILURE() << "a device path is no Windows port name";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "/dev/ttyUSB0: Serial port does not exists!");
  }
  EXPECT_EQ(port.COMPort(), "COM7");
}

TEST(SerialPortWin, SystemErrorTextsAreTheSystemsOwnWithoutLineBreaks) {
  for (int code :
       {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ERROR_OPERATION_ABORTED}) {
    const std::string text = OSErrorText(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code << ": " << text;
    EXPECT_EQ(text.find("Unknown error"), std::string::npos) << code << ": " << text;
  }
  EXPECT_NE(OSErrorText(ERROR_FILE_NOT_FOUND), OSErrorText(ERROR_ACCESS_DENIED));
}

// A COM port that is not there: no exception, the port stays closed, the system's reason is kept
// with its text and the open-error event is raised.
TEST(SerialPortWin, OpeningAMissingPortReportsTheSystemsReason) {
  TSerialPortDriver port;
  int openErrors = 0;
  port.OnCommPortOpenError = [&](TComponent*) { ++openErrors; };
  port.SetCOMPort("COM250");  // no prefix maps it; COM1 may be the host's own serial device
  port.SetParidade(spEven);
  port.SetActive(true);
  EXPECT_FALSE(port.Active());
  EXPECT_EQ(port.LastOSErrorNumber(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(port.LastOSErrorMessage(), OSErrorText(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(openErrors, 1);
}

// --- on a line --------------------------------------------------------------------------------

// The device's end of the line: a COM port opened with plain Win32 calls.
class DeviceEnd {
 public:
  explicit DeviceEnd(const std::string& Name) {
    handle_ = CreateFileA(("\\\\.\\" + Name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    GetCommState(handle_, &dcb);
    dcb.BaudRate = 19200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;  // a pseudo-terminal has none
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    SetCommState(handle_, &dcb);
    // Reads return what is there, waiting at most 100 ms for the first byte.
    COMMTIMEOUTS t{MAXDWORD, MAXDWORD, 100, 0, 1000};
    SetCommTimeouts(handle_, &t);
    PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR);
  }
  ~DeviceEnd() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool Open() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Send(const BYTES& b) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(handle_, b.data(), static_cast<DWORD>(b.size()), &written, nullptr));
    ASSERT_EQ(written, b.size());
  }
  // n bytes, or what came within 5 s.
  BYTES Receive(size_t n) {
    BYTES out;
    const auto start = Clock::now();
    while (out.size() < n && MsSince(start) < 5000) {
      uint8_t buf[256];
      DWORD k = 0;
      if (!ReadFile(handle_, buf, static_cast<DWORD>(std::min(sizeof buf, n - out.size())), &k, nullptr))
        break;
      out.insert(out.end(), buf, buf + k);
    }
    return out;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

constexpr int32_t kTimeoutMs = 200;

struct WinLine : ::testing::Test {
  std::string portName, deviceName;
  std::unique_ptr<DeviceEnd> device;
  TSerialPortDriver port;
  int readErrors = 0;

  void SetUp() override {
    const char* pair = std::getenv("DRAVOLIN_TEST_COM_PAIR");
    if (pair == nullptr || std::string(pair).find(',') == std::string::npos)
      GTEST_SKIP()
          << "DRAVOLIN_TEST_COM_PAIR (two COM ports joined back to back, e.g. COM21,COM22) is not set";
    const std::string names = pair;
    portName = names.substr(0, names.find(','));
    deviceName = names.substr(names.find(',') + 1);
    device = std::make_unique<DeviceEnd>(deviceName);
    ASSERT_TRUE(device->Open()) << deviceName << ": " << OSErrorText(static_cast<int>(GetLastError()));
    // The panel's settings, but for a longer Timeout: the device's answer crosses wine and a
    // thread switch, which on a busy machine can take longer than the panel's 40 ms allow.
    port.SetCOMPort(portName);
    port.SetParidade(spEven);
    port.SetTimeout(kTimeoutMs);
    port.SetReadRetries(1);
    port.SetWriteReadDelay(0);
    port.OnCommErrorReading = [this](TIOResult) { ++readErrors; };
    port.SetActive(true);
    ASSERT_TRUE(port.Active()) << portName << ": " << port.LastOSErrorMessage();
  }
};

TEST_F(WinLine, RequestAndAnswerCrossTheLineUnchanged) {
  const BYTES request = Sequence(8, 0x10), answer = BYTES{0x10, 0x03, 0x0D, 0x0A, 0x11, 0x13, 0xFF};
  device->Send(answer);  // the device answers at once
  TIOPacket packet;
  EXPECT_EQ(port.ExecuteIO(iocWriteRead, 8, request, 7, 1, 0, &packet), 1u);
  EXPECT_EQ(packet.WriteResult, iorOK);
  EXPECT_EQ(packet.BytesWritten, 8u);
  EXPECT_EQ(packet.ReadResult, iorOK);
  EXPECT_EQ(packet.ReadBuffer, answer);  // CR, LF, XON and XOFF pass as data
  EXPECT_EQ(device->Receive(8), request);
  EXPECT_EQ(readErrors, 0);
}

TEST_F(WinLine, PartialAnswerEndsAtTheReadLimitWithWhatArrived) {
  device->Send(BYTES{0x10, 0x03, 0x02});
  TIOPacket packet;
  const auto start = Clock::now();
  port.ExecuteIO(iocRead, 0, {}, 7, 1, 0, &packet);
  // Not before the attempt's total limit: 2 ms per byte asked for plus Timeout div 4.
  EXPECT_GE(MsSince(start), 2 * 7 + kTimeoutMs / 4);
  EXPECT_EQ(packet.ReadResult, iorTimeOut);
  EXPECT_EQ(packet.BytesReceived, 3u);
  EXPECT_EQ(BYTES(packet.ReadBuffer.begin(), packet.ReadBuffer.begin() + 3), (BYTES{0x10, 0x03, 0x02}));
  EXPECT_EQ(readErrors, 1);
}

TEST_F(WinLine, StrayInputIsDiscardedAndCountedBeforeARequest) {
  device->Send(BYTES{0xEE, 0xEE, 0xEE});  // a late answer nobody read
  TExchangeRequest req;
  req.DriverID = 7;
  req.Request = Sequence(8);
  req.FirstReadLength = 3;
  req.AnswerLength = 5;
  req.RestLength = [](const BYTES& first) { return first[0] == 0xA0 ? 2 : -1; };
  // The stray bytes must be in the port's input before the request: a pseudo-terminal hands them
  // over in the background.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    port.PurgeInput();
    return port.DiscardedBytes() >= 3;
  }));
  EXPECT_EQ(port.DiscardedBytes(), 3u);
  std::thread answer([&] {
    EXPECT_EQ(device->Receive(8), Sequence(8));
    device->Send(BYTES{0xA0, 1, 2, 3, 4});
  });
  const TExchangeResult r = port.Transact(req);
  answer.join();
  EXPECT_EQ(r.Outcome, TExchangeOutcome::Ok) << ExchangeOutcomeName(r.Outcome);
  EXPECT_EQ(r.Answer, (BYTES{0xA0, 1, 2, 3, 4}));
}

// After a failure the line is drained until silent, so an answer that comes late is thrown away
// instead of passing for the answer to the next request.
TEST_F(WinLine, ALateAnswerIsDrainedAfterAFailure) {
  TExchangeRequest req;
  req.DriverID = 7;
  req.Peer = 16;
  req.Request = Sequence(8);
  req.FirstReadLength = 3;
  req.AnswerLength = 5;
  req.RestLength = [](const BYTES& first) { return first[0] == 0xA0 ? 2 : -1; };
  std::thread noisy([&] {
    EXPECT_EQ(device->Receive(8), Sequence(8));
    device->Send(BYTES{0x55, 0xAA, 0x00});
    device->Send(BYTES{0xA0, 9, 9, 9, 9});  // must not survive
  });
  TExchangeResult r = port.Transact(req);
  noisy.join();
  EXPECT_EQ(r.Outcome, TExchangeOutcome::Rejected) << ExchangeOutcomeName(r.Outcome);
  EXPECT_EQ(port.DiscardedBytes(), 5u);

  std::thread answer([&] {
    EXPECT_EQ(device->Receive(8), Sequence(8));
    device->Send(BYTES{0xA0, 1, 2, 3, 4});
  });
  r = port.Transact(req);
  answer.join();
  EXPECT_EQ(r.Outcome, TExchangeOutcome::Ok) << ExchangeOutcomeName(r.Outcome);
  EXPECT_EQ(r.Answer, (BYTES{0xA0, 1, 2, 3, 4}));
}

TEST_F(WinLine, NoAnswerIsATimeOutAndTheLineStaysUsable) {
  TIOPacket packet;
  port.ExecuteIO(iocWriteRead, 2, BYTES{1, 2}, 4, 1, 0, &packet);
  EXPECT_EQ(packet.WriteResult, iorOK);
  EXPECT_EQ(packet.ReadResult, iorTimeOut);
  EXPECT_EQ(packet.BytesReceived, 0u);
  EXPECT_EQ(device->Receive(2), (BYTES{1, 2}));
  device->Send(BYTES{7, 8, 9, 10});
  port.ExecuteIO(iocRead, 0, {}, 4, 1, 0, &packet);
  EXPECT_EQ(packet.ReadResult, iorOK);
  EXPECT_EQ(packet.ReadBuffer, (BYTES{7, 8, 9, 10}));
}

TEST_F(WinLine, OpeningAnOpenPortAndClosingAClosedOneSucceedAndSettingsWaitForTheClose) {
  int opened = 0, closed = 0;
  port.OnCommPortOpened = [&](TComponent*) { ++opened; };
  port.OnCommPortClosed = [&](TComponent*) { ++closed; };
  port.SetActive(true);
  EXPECT_TRUE(port.Active());
  EXPECT_THROW(port.SetBaudRate(br9600), Exception);
  EXPECT_THROW(port.SetCOMPort("COM5"), Exception);
  port.SetActive(false);
  EXPECT_FALSE(port.Active());
  port.SetActive(false);
  EXPECT_FALSE(port.Active());
  EXPECT_EQ(port.LastOSErrorNumber(), 0);
  // Reopened: the line works again.
  port.SetActive(true);
  ASSERT_TRUE(port.Active()) << port.LastOSErrorMessage();
  device->Send(BYTES{0x42});
  TIOPacket packet;
  port.ExecuteIO(iocRead, 0, {}, 1, 1, 0, &packet);
  EXPECT_EQ(packet.ReadBuffer, (BYTES{0x42}));
  EXPECT_GE(opened, 1);
  EXPECT_GE(closed, 1);
}

}  // namespace
