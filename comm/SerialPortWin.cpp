#include "comm/SerialPort.h"

// The serial port's device operations on Windows: a COM device opened alone ("\\.\COMn", no
// sharing) for overlapped I/O, its line settings as a DCB read back after setting, reads and
// writes that wait for their event with a deadline (so no operation blocks the port for longer
// than its limit), FlushFileBuffers for "sent", PurgeComm, ClearCommError for the bytes waiting,
// the port list from the registry, and telling a device that has gone from a slow line.
//
// Timeouts: the device's own COMMTIMEOUTS carry the read limits of a read attempt (an interval
// of Timeout between bytes, 2 ms per byte plus Timeout div 4 in all) and the write limit; waiting
// for input and draining use the "return what is there, wait at most this long for the first
// byte" form of COMMTIMEOUTS. The event wait has a margin over each limit and cancels the
// operation when a driver ignores its timeouts.
//
// Frame gaps of 3.5 characters (2 ms at 19200 baud) need the system timer at 1 ms: the port asks
// for it (timeBeginPeriod) while it is open and gives it back when it closes.

#include <windows.h>
// windows.h defines these as macros; the engine has names of its own.
#undef INFINITE
#undef PostMessage

#include <mmsystem.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "core/Platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a driver may take beyond an operation's own limit before the operation is cancelled.
constexpr DWORD kDriverMarginMs = 200;

bool IsWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

std::wstring Wide(const std::string& Text) {
  if (Text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* Text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, Text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating zero
  return out;
}

// "COMn" with n from 1 to 256; the number, or 0.
int ComNumber(const std::string& Name) {
  if (Name.size() < 4 || Name.size() > 6) return 0;
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(Name[i])) != "COM"[i]) return 0;
  if (Name[3] == '0') return 0;
  int n = 0;
  for (size_t i = 3; i < Name.size(); ++i) {
    if (Name[i] < '0' || Name[i] > '9') return 0;
    n = n * 10 + (Name[i] - '0');
  }
  return n <= 256 ? n : 0;
}

// The device settings for a parsed mode: the line as the mode says, binary, no flow control, no
// character replacement, DTR and RTS raised (as opening a terminal does on Linux), and no stop on
// line errors (a frame or parity error costs its frame, not every later read).
void FillDcb(DCB& dcb, const TSerialMode& mode) {
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = mode.BaudRate ? mode.BaudRate : 19200;
  dcb.ByteSize = static_cast<BYTE>(mode.DataBits ? mode.DataBits : 8);
  switch (mode.Parity) {
    case 'O': dcb.Parity = ODDPARITY; break;
    case 'E': dcb.Parity = EVENPARITY; break;
    case 'M': dcb.Parity = MARKPARITY; break;
    case 'S': dcb.Parity = SPACEPARITY; break;
    default: dcb.Parity = NOPARITY; break;
  }
  dcb.StopBits = mode.StopBits == 2 ? TWOSTOPBITS : mode.StopBits == 15 ? ONE5STOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = dcb.Parity != NOPARITY;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = FALSE;
}

// The parts of the settings that a device must have taken over.
bool SameLine(const DCB& a, const DCB& b, bool ignoreParity) {
  if (a.BaudRate != b.BaudRate || a.ByteSize != b.ByteSize || a.StopBits != b.StopBits) return false;
  return ignoreParity || a.Parity == b.Parity;
}

}  // namespace

// The device settings the port sets for a mode string (the line part of its DCB); false for a
// mode string the parser refuses. Not in a header, to keep windows.h out of them: the Windows
// tests declare it.
bool BuildSerialDcb(const std::string& Mode, DCB& Out) {
  TSerialMode mode;
  if (!ParseSerialMode(Mode, mode)) return false;
  DCB dcb{};
  FillDcb(dcb, mode);
  Out = dcb;
  return true;
}

std::string SerialDevicePath(const std::string& Name) {
  if (Name.empty() || Name.rfind("\\\\.\\", 0) == 0) return Name;
  return "\\\\.\\" + Name;
}

bool IsSerialPortName(const std::string& Name, int* ErrorCode) {
  const std::string bare = Name.rfind("\\\\.\\", 0) == 0 ? Name.substr(4) : Name;
  if (ComNumber(bare) > 0) return true;
  if (ErrorCode) *ErrorCode = Name.empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME;
  return false;
}

std::vector<std::string> SystemSerialPorts() {
  std::vector<std::string> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return ports;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256], value[256];
    DWORD nameLength = static_cast<DWORD>(std::size(name));
    DWORD valueBytes = sizeof(value) - sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS r =
        RegEnumValueW(key, i, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(value), &valueBytes);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    value[valueBytes / sizeof(wchar_t)] = L'\0';
    ports.push_back(Narrow(value));
  }
  RegCloseKey(key);
  // COM2 before COM10.
  std::sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
    const int na = ComNumber(a), nb = ComNumber(b);
    return na != nb ? na < nb : a < b;
  });
  return ports;
}

// ---------------------------------------------------------------------------------------------
// TSerialPortDriver

struct TSerialPortDriver::Device {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;  // manual reset, the one overlapped operation's
  bool haveSaved = false;
  DCB saved{};
  bool timerPeriod = false;  // timeBeginPeriod(1) is held
  // The device's timeouts as last set (SetCommTimeouts only when they change).
  COMMTIMEOUTS timeouts{};
  bool timeoutsSet = false;
  // A byte that AwaitInput took from the device to see that input was there: still pending for
  // the port's users, handed out first by the next read.
  bool havePending = false;
  uint8_t pending = 0;

  bool Open() const { return handle != INVALID_HANDLE_VALUE; }

  bool SetTimeouts(const COMMTIMEOUTS& t) {
    if (timeoutsSet && t.ReadIntervalTimeout == timeouts.ReadIntervalTimeout &&
        t.ReadTotalTimeoutMultiplier == timeouts.ReadTotalTimeoutMultiplier &&
        t.ReadTotalTimeoutConstant == timeouts.ReadTotalTimeoutConstant &&
        t.WriteTotalTimeoutMultiplier == timeouts.WriteTotalTimeoutMultiplier &&
        t.WriteTotalTimeoutConstant == timeouts.WriteTotalTimeoutConstant)
      return true;
    COMMTIMEOUTS copy = t;
    if (!SetCommTimeouts(handle, &copy)) {
      timeoutsSet = false;
      return false;
    }
    timeouts = t;
    timeoutsSet = true;
    return true;
  }

  // One overlapped ReadFile or WriteFile, waited for at most LimitMs: the bytes moved, and the
  // system error (0 when the operation ended by itself, also by its device timeouts).
  DWORD Transfer(bool write, void* data, DWORD n, DWORD LimitMs, DWORD& error) {
    error = 0;
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    DWORD done = 0;
    const BOOL started =
        write ? WriteFile(handle, data, n, nullptr, &ov) : ReadFile(handle, data, n, nullptr, &ov);
    if (!started && GetLastError() != ERROR_IO_PENDING) {
      error = GetLastError();
      return 0;
    }
    if (WaitForSingleObject(event, LimitMs) != WAIT_OBJECT_0) {
      // The driver did not end the operation within its limit: cancel it and take what moved.
      CancelIoEx(handle, &ov);
      GetOverlappedResult(handle, &ov, &done, TRUE);
      return done;
    }
    if (!GetOverlappedResult(handle, &ov, &done, FALSE)) error = GetLastError();
    return done;
  }

  // Takes up to n bytes: what is there at once, or the first that come within WaitMs.
  DWORD ReadAvailable(uint8_t* data, DWORD n, DWORD WaitMs, DWORD& error) {
    // Both multipliers at MAXDWORD and a constant: "return at once with what is there, or wait
    // at most the constant for the first byte". A constant of 0 would mean no limit.
    COMMTIMEOUTS t = timeouts;
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = WaitMs > 0 ? MAXDWORD : 0;
    t.ReadTotalTimeoutConstant = WaitMs;
    if (!SetTimeouts(t)) {
      error = GetLastError();
      return 0;
    }
    return Transfer(false, data, n, WaitMs + kDriverMarginMs, error);
  }
};

TSerialPortDriver::TSerialPortDriver(TComponent* Owner)
    : TCommPortDriver(Owner), device_(std::make_unique<Device>()) {}

TSerialPortDriver::~TSerialPortDriver() { DestroyPort(); }

bool TSerialPortDriver::OpenPort() {
  SetOSError(0);
  Device& d = *device_;
  if (d.Open()) return true;

  int nameError = 0;
  if (!acceptAnyPortName_.load() && !IsSerialPortName(comPort_, &nameError)) {
    SetOSError(nameError);
    return false;
  }
  TSerialMode mode;
  if (!ParseSerialMode(ModeString(), mode)) {
    SetOSError(ERROR_INVALID_PARAMETER);
    return false;
  }

  // No sharing: a port is used by one program at a time.
  const HANDLE h =
      CreateFileW(Wide(SerialDevicePath(comPort_)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetOSError(static_cast<int>(GetLastError()));
    return false;
  }
  // Unnamed: nothing outside this port needs the event.
  const HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto failClose = [&](DWORD e) {
    if (ev) CloseHandle(ev);
    CloseHandle(h);
    SetOSError(static_cast<int>(e));
    return false;
  };
  if (ev == nullptr) return failClose(GetLastError());
  if (!SetupComm(h, 8192, 8192)) return failClose(GetLastError());

  DCB current{};
  current.DCBlength = sizeof(DCB);
  if (!GetCommState(h, &current)) return failClose(GetLastError());
  const bool backup = backupPortSettings_.load();
  d.haveSaved = backup;
  if (backup) d.saved = current;

  DCB wanted = current;
  FillDcb(wanted, mode);
  auto restoreAndFail = [&](DWORD e) {
    if (backup) (void)SetCommState(h, &d.saved);
    d.haveSaved = false;
    return failClose(e);
  };
  // Under wine a COM port can be a Linux pseudo-terminal, which has no parity: Linux drops it and
  // may report the refusal as EINVAL (ERROR_INVALID_PARAMETER), as the POSIX port knows. Parity
  // means nothing there; a real serial device, also one that wine maps, takes it.
  const bool ignoreParity = IsWine();
  if (!SetCommState(h, &wanted)) {
    const DWORD e = GetLastError();
    if (!(ignoreParity && e == ERROR_INVALID_PARAMETER && wanted.Parity != NOPARITY))
      return restoreAndFail(e);
    DCB plain = wanted;
    plain.Parity = NOPARITY;
    plain.fParity = FALSE;
    if (!SetCommState(h, &plain)) return restoreAndFail(GetLastError());
  }
  // SetCommState may take only part of the settings: check that the line is what was asked for.
  DCB applied{};
  applied.DCBlength = sizeof(DCB);
  if (!GetCommState(h, &applied)) return restoreAndFail(GetLastError());
  if (!SameLine(applied, wanted, ignoreParity)) return restoreAndFail(ERROR_INVALID_PARAMETER);

  d.handle = h;
  d.event = ev;
  d.timeoutsSet = false;
  d.havePending = false;
  // The read limits of one attempt and the write limit.
  const DWORD timeout = static_cast<DWORD>(std::max<int32_t>(timeout_, 0));
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = timeout;
  t.ReadTotalTimeoutMultiplier = 2;
  t.ReadTotalTimeoutConstant = timeout / 4;
  t.WriteTotalTimeoutMultiplier = 2;
  t.WriteTotalTimeoutConstant = timeout / 4;
  if (!d.SetTimeouts(t)) {
    d.handle = INVALID_HANDLE_VALUE;
    d.event = nullptr;
    return restoreAndFail(GetLastError());
  }
  d.timerPeriod = timeBeginPeriod(1) == TIMERR_NOERROR;
  PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
  return true;
}

bool TSerialPortDriver::ClosePort() {
  SetOSError(0);
  Device& d = *device_;
  if (!d.Open()) return true;
  EscapeCommFunction(d.handle, CLRRTS);
  EscapeCommFunction(d.handle, CLRDTR);
  if (d.haveSaved && backupPortSettings_.load()) (void)SetCommState(d.handle, &d.saved);
  d.haveSaved = false;
  // Pending output is of no use any more.
  PurgeComm(d.handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
  CloseHandle(d.handle);
  CloseHandle(d.event);
  d.handle = INVALID_HANDLE_VALUE;
  d.event = nullptr;
  d.havePending = false;
  d.timeoutsSet = false;
  if (d.timerPeriod) timeEndPeriod(1);
  d.timerPeriod = false;
  return true;
}

void TSerialPortDriver::ClearBuffers() {
  Device& d = *device_;
  if (!d.Open()) return;
  d.havePending = false;
  PurgeComm(d.handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
}

uint64_t TSerialPortDriver::DiscardInput() {
  Device& d = *device_;
  if (!d.Open()) return 0;
  uint64_t n = d.havePending ? 1 : 0;
  d.havePending = false;
  // Read out what is there rather than count and purge: a byte arriving between the count and
  // the purge would be thrown away uncounted.
  uint8_t buf[256];
  // A device that floods the line cannot hold the port here: what is left stays for later.
  for (int reads = 0; reads < 64; ++reads) {
    DWORD error = 0;
    const DWORD k = d.ReadAvailable(buf, sizeof buf, 0, error);
    if (k == 0) return n;  // nothing more at once, or an error the next read reports
    n += k;
  }
  return n;
}

TDeviceTransfer TSerialPortDriver::DrainUntilSilent(int32_t SilenceMs) {
  TDeviceTransfer result;
  Device& d = *device_;
  if (!d.Open()) return result;
  if (d.havePending) {
    d.havePending = false;
    ++result.Bytes;
  }
  const auto silence = std::chrono::milliseconds(std::max<int32_t>(SilenceMs, 0));
  // A device that never falls silent cannot hold the port for ever.
  const auto giveUp = Clock::now() + 4 * silence + std::chrono::milliseconds(100);
  auto quietUntil = Clock::now() + silence;
  uint8_t buf[256];
  for (;;) {
    const auto limit = std::min(quietUntil, giveUp);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0) return result;  // silent for the whole guard time (or given up)
    DWORD error = 0;
    const DWORD k = d.ReadAvailable(buf, sizeof buf, static_cast<DWORD>(left), error);
    if (k > 0) {
      result.Bytes += k;
      quietUntil = Clock::now() + silence;
      continue;
    }
    if (error != 0) return Stopped(result, static_cast<int>(error), limit);
  }
}

TDeviceTransfer TSerialPortDriver::AwaitInput(int32_t Ms) {
  TDeviceTransfer result;
  Device& d = *device_;
  if (!d.Open()) {
    result.Stop = TDeviceStop::TimeOut;
    return result;
  }
  if (d.havePending) return result;
  const auto limit = Clock::now() + std::chrono::milliseconds(std::max<int32_t>(Ms, 0));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    DWORD error = 0;
    // The byte that shows input is there stays pending: the next read hands it out first.
    const DWORD k = d.ReadAvailable(&d.pending, 1, left > 0 ? static_cast<DWORD>(left) : 0, error);
    if (k > 0) {
      d.havePending = true;
      return result;
    }
    if (error != 0) return Stopped(result, static_cast<int>(error), limit);
    if (left <= 0) {
      result.Stop = TDeviceStop::TimeOut;
      return result;
    }
  }
}

bool TSerialPortDriver::IsLossError(int e) {
  // After an unplug a USB adapter's driver answers ACCESS_DENIED, OPERATION_ABORTED or
  // BAD_COMMAND; the others say the device or its handle is gone.
  switch (static_cast<DWORD>(e)) {
    case ERROR_ACCESS_DENIED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_BAD_COMMAND:
    case ERROR_INVALID_HANDLE:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_BROKEN_PIPE: return true;
    default: return false;
  }
}

TDeviceTransfer TSerialPortDriver::Stopped(TDeviceTransfer Done, int e, Clock::time_point limit) {
  // A device that has gone is reported as lost. Any other error takes the operation's time, as a
  // silent line would, so that a polling engine does not spin.
  if (IsLossError(e)) {
    Done.Stop = TDeviceStop::Lost;
    Done.OSError = e;
    return Done;
  }
  if (Clock::now() < limit) std::this_thread::sleep_until(limit);
  Done.Stop = TDeviceStop::TimeOut;
  return Done;
}

void TSerialPortDriver::WaitBetweenWriteAndRead() {
  if (writeReadDelay_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(writeReadDelay_));
}

TDeviceTransfer TSerialPortDriver::ReadUpTo(uint8_t* Data, uint32_t N) {
  // One attempt with the device's read limits: at most 2 ms per requested byte plus Timeout div 4
  // in all, and at most Timeout between two bytes once the first has arrived.
  TDeviceTransfer result;
  Device& d = *device_;
  if (!d.Open()) {
    result.Stop = TDeviceStop::TimeOut;
    return result;
  }
  if (N == 0) return result;
  if (d.havePending) {
    Data[0] = d.pending;
    d.havePending = false;
    result.Bytes = 1;
    if (N == 1) return result;
  }
  const DWORD timeout = static_cast<DWORD>(std::max<int32_t>(timeout_, 0));
  COMMTIMEOUTS t = d.timeouts;
  t.ReadIntervalTimeout = timeout;
  t.ReadTotalTimeoutMultiplier = 2;
  t.ReadTotalTimeoutConstant = timeout / 4;
  const auto limit = Clock::now() + std::chrono::milliseconds(int64_t{2} * N + timeout / 4);
  if (!d.SetTimeouts(t)) return Stopped(result, static_cast<int>(GetLastError()), limit);
  const DWORD want = N - result.Bytes;
  DWORD error = 0;
  // The device's total limit ends the attempt; the wait only guards against a driver that
  // ignores it.
  const DWORD k =
      d.Transfer(false, Data + result.Bytes, want, 2 * want + timeout / 4 + kDriverMarginMs, error);
  result.Bytes += k;
  if (error != 0) return Stopped(result, static_cast<int>(error), limit);
  if (result.Bytes < N) result.Stop = TDeviceStop::TimeOut;
  return result;
}

TDeviceTransfer TSerialPortDriver::WriteAll(const uint8_t* Data, uint32_t N) {
  TDeviceTransfer result;
  Device& d = *device_;
  if (!d.Open()) {
    result.Stop = TDeviceStop::TimeOut;
    return result;
  }
  const int32_t timeout = std::max<int32_t>(timeout_, 0);
  const auto limit = Clock::now() + std::chrono::milliseconds(timeout);
  // The device's write limit (2 ms a byte plus Timeout div 4) ends the write; the wait, at least
  // Timeout, only guards against a driver that ignores it.
  const DWORD deviceLimit = 2 * N + static_cast<DWORD>(timeout / 4);
  DWORD error = 0;
  const DWORD k = d.Transfer(true, const_cast<uint8_t*>(Data), N,
                             std::max(static_cast<DWORD>(timeout), deviceLimit) + kDriverMarginMs, error);
  result.Bytes = k;
  if (error != 0) return Stopped(result, static_cast<int>(error), limit);
  if (k < N) {
    result.Stop = TDeviceStop::TimeOut;
    return result;
  }
  // The write is done when the bytes have left the line, not when they are queued: the answer
  // window starts from there, and a broadcast's frame gap too.
  if (N > 0 && !FlushFileBuffers(d.handle)) {
    const DWORD e = GetLastError();
    if (IsLossError(static_cast<int>(e))) {
      result.Stop = TDeviceStop::Lost;
      result.OSError = static_cast<int>(e);
    }
  }
  return result;
}
