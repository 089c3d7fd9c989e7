#pragma once
// The serial port: a TCommPortDriver on a serial device of the system, used alone, with
// per-attempt read limits, a write limit and the retry rules of the port core. The device
// operations are the platform's: SerialPortPosix.cpp (termios) and SerialPortWin.cpp (Win32
// communications); everything else is SerialPort.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/CommPort.h"

enum TSerialBaudRate : uint8_t {
  br110,
  br300,
  br600,
  br1200,
  br2400,
  br4800,
  br9600,
  br19200,
  br38400,
  br57600,
  br115200,
  // The rates USB adapters offer beyond the classic ones.
  br230400,
  br460800,
  br921600
};
enum TSerialDataBits : uint8_t { db5, db6, db7, db8 };
enum TSerialParity : uint8_t { spNone, spOdd, spEven };
enum TSerialStopBits : uint8_t { sb1, sb2 };

// Line settings as the mode-string parser understands them.
struct TSerialMode {
  uint32_t BaudRate = 0;  // bits per second; 0 = not given
  int DataBits = 0;       // 5..8; 0 = not given
  char Parity = 0;        // 'N', 'O', 'E', 'M', 'S'; 0 = not given
  int StopBits = 0;       // 1, 2, or 15 for 1.5; 0 = not given
};

// Parses a mode string such as "baud=19200 parity=E stop=1 data=8", optionally preceded by a
// device name and a colon ("COM1: baud=1200 parity=N data=8 stop=1"). Keys are case-insensitive
// and separated by blanks; every key at most once; the older "19200,E,8,1" form is not accepted.
// Returns false for anything it does not understand.
bool ParseSerialMode(const std::string& Mode, TSerialMode& Out);

// Port names.
// POSIX: an absolute path (or a name under /dev) of an existing terminal device that is a serial
// line: /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, /dev/serial/by-id/..., a pseudo-terminal
// /dev/pts/N, or a symbolic link to one of them (e.g. a simulator's link). Virtual consoles,
// /dev/tty, /dev/console and /dev/ptmx are not serial lines.
// Windows: a COM device name, COM1 to COM256 in any case, optionally as \\.\COMn; whether the
// device exists is found out by opening it.
// On failure ErrorCode (if given) gets the system's reason (ENOENT, ENOTTY, ERROR_INVALID_NAME...).
bool IsSerialPortName(const std::string& Name, int* ErrorCode = nullptr);
// The device path a port name stands for ("ttyUSB0" -> "/dev/ttyUSB0", "COM3" -> "\\.\COM3";
// paths stay as they are).
std::string SerialDevicePath(const std::string& Name);
// The serial ports the system knows, sorted: on Windows the registry's SERIALCOMM list (COM3,
// COM10...), on Linux the terminal devices that have hardware behind them (/dev/ttyUSB0...).
std::vector<std::string> SystemSerialPorts();

class TSerialPortDriver : public TCommPortDriver {
 public:
  explicit TSerialPortDriver(TComponent* Owner = nullptr);
  ~TSerialPortDriver() override;

  // Port name. Refused while open. A name that fails the check raises "<name>: Serial port does
  // not exists!" unless it is empty or "(none)", which store an empty name.
  const std::string& COMPort() const { return comPort_; }
  void SetCOMPort(const std::string& Value);
  // Base of the read and write limits, milliseconds. Refused while open.
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t Value);
  // Pause between the write and the read part of a combined command. Refused while open.
  int32_t WriteReadDelay() const { return writeReadDelay_; }
  void SetWriteReadDelay(int32_t Value);
  // Line parameters. Refused while open; a value the mode parser refuses raises "Invalid mode!"
  // and the old value stays.
  TSerialBaudRate BaudRate() const { return baudRate_; }
  void SetBaudRate(TSerialBaudRate Value);
  TSerialDataBits DataBits() const { return dataBits_; }
  void SetDataBits(TSerialDataBits Value);
  TSerialParity Paridade() const { return paridade_; }
  void SetParidade(TSerialParity Value);
  TSerialStopBits StopBits() const { return stopBits_; }
  void SetStopBits(TSerialStopBits Value);
  // Save the device's settings on opening and put them back on closing. Any time.
  bool BackupPortSettings() const { return backupPortSettings_.load(); }
  void SetBackupPortSettings(bool Value) { backupPortSettings_.store(Value); }
  // Accept any text as port name. Any time.
  bool AcceptAnyPortName() const { return acceptAnyPortName_.load(); }
  void SetAcceptAnyPortName(bool Value) { acceptAnyPortName_.store(Value); }

  // The mode string of the current line settings, e.g. "baud=19200 parity=E stop=1 data=8".
  std::string ModeString() const;
  // The port name check (AcceptAnyPortName, then IsSerialPortName).
  bool PortNameValid(const std::string& Name) const;

  // Per-attempt read limits and the write limit, milliseconds: an interval of Timeout between
  // bytes, a total of 2 per requested byte plus Timeout div 4, a write limit of Timeout.
  int32_t ReadIntervalTimeout() const { return timeout_; }
  int32_t ReadTotalTimeoutMultiplier() const { return 2; }
  int32_t ReadTotalTimeoutConstant() const { return timeout_ / 4; }

  bool SettingsValid() override;
  // WriteReadDelay, then the read limits for an answer of AnswerLength bytes; the guard after a
  // failed exchange is the same window.
  int32_t AnswerWindowMs(uint32_t AnswerLength) const override;
  int32_t GuardTimeMs(uint32_t AnswerLength) const override;

 protected:
  TDeviceTransfer ReadUpTo(uint8_t* Data, uint32_t N) override;
  TDeviceTransfer WriteAll(const uint8_t* Data, uint32_t N) override;
  void WaitBetweenWriteAndRead() override;
  bool OpenPort() override;
  bool ClosePort() override;
  void ClearBuffers() override;
  uint64_t DiscardInput() override;
  TDeviceTransfer DrainUntilSilent(int32_t SilenceMs) override;
  TDeviceTransfer AwaitInput(int32_t Ms) override;
  void WaitFrameGap() override;

 private:
  struct Device;
  using Clock = std::chrono::steady_clock;
  uint32_t BitsPerSecond() const;
  // Time N characters take on the line at the current settings (start, data, parity, stop).
  std::chrono::microseconds TransmitTime(uint32_t N) const;
  // The later of now and the moment the last write's bytes have left the line.
  Clock::time_point LineFree() const;
  // System error codes that mean the device has gone rather than a slow line.
  static bool IsLossError(int e);
  // How an operation that met the system error e ends: Lost for a gone device, otherwise
  // TimeOut once its limit has passed.
  static TDeviceTransfer Stopped(TDeviceTransfer Done, int e, Clock::time_point limit);
  std::string ModeStringFor(TSerialBaudRate b, TSerialParity p, TSerialStopBits s, TSerialDataBits d) const;
  template <class T>
  void SetLineParameter(T& field, T value);

  std::string comPort_;
  int32_t timeout_ = 100;
  int32_t writeReadDelay_ = 20;
  TSerialBaudRate baudRate_ = br19200;
  TSerialDataBits dataBits_ = db8;
  TSerialParity paridade_ = spNone;
  TSerialStopBits stopBits_ = sb1;
  std::atomic<bool> backupPortSettings_{false};
  std::atomic<bool> acceptAnyPortName_{false};
  std::unique_ptr<Device> device_;
  // When the last write's bytes leave the line, where the write returns before that (the
  // answer window, the pause and the frame gap count from there).
  Clock::time_point lineFreeAt_{};
};
