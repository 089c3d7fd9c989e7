/*
 * Keeps the line settings as enumeration values and checks them by way of text: ModeString spells
 * them out and ParseSerialMode accepts or refuses the result, both in the line parameter setters
 * and in SettingsValid. The timing methods work from the same fields: TransmitTime tells how long
 * bytes occupy the line, LineFree gives the moment waits count from, and WaitFrameGap sleeps past
 * it. The setters call EnsureInactive first, since an open device already runs on the old values.
 */
#include "comm/SerialPort.h"

// The portable part of the serial port: mode strings, settings and their checks, and the line's
// timing. The device operations of a platform are in SerialPortPosix.cpp.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "core/Exceptions.h"
#include "core/Platform.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Line speeds the mode strings may name.
bool IsSupportedBaud(uint32_t baud) {
  static const uint32_t speeds[] = {110,   300,   600,   1200,   2400,   4800,   9600,
                                    19200, 38400, 57600, 115200, 230400, 460800, 921600};
  return std::find(std::begin(speeds), std::end(speeds), baud) != std::end(speeds);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Mode strings and port names

bool ParseSerialMode(const std::string& Mode, TSerialMode& Out) {
  // Collects the result locally, so Out keeps its old contents when any part of the string is
  // refused.
  TSerialMode m;
  std::string rest = Mode;
  // An optional device name in front, ended by a colon.
  if (const auto colon = rest.find(':'); colon != std::string::npos) {
    const std::string name = rest.substr(0, colon);
    // A blank or '=' before the colon means this is no device name, so "baud=9600: data=8" is
    // refused.
    if (name.empty() || name.find_first_of(" \t=") != std::string::npos) return false;
    rest = rest.substr(colon + 1);
  }
  bool any = false;
  bool seen[11] = {};
  size_t pos = 0;
  while (pos < rest.size()) {
    if (rest[pos] == ' ' || rest[pos] == '\t') {
      ++pos;
      continue;
    }
    size_t end = rest.find_first_of(" \t", pos);
    if (end == std::string::npos) end = rest.size();
    const std::string token = rest.substr(pos, end - pos);
    pos = end;
    const auto eq = token.find('=');
    // Key and value must both be there with no blanks around '=': "baud", "=8" and "baud=" all
    // fail.
    if (eq == std::string::npos || eq == 0 || eq + 1 == token.size()) return false;
    const std::string key = Lower(token.substr(0, eq));
    const std::string value = Lower(token.substr(eq + 1));
    static const char* const keys[] = {"baud", "parity", "data", "stop", "to",  "xon",
                                       "odsr", "octs",   "dtr",  "rts",  "idsr"};
    // The index in keys selects both the seen flag and the case below, so the three must change
    // together.
    int k = -1;
    for (int i = 0; i < 11; ++i)
      if (key == keys[i]) k = i;
    if (k < 0 || seen[k]) return false;
    seen[k] = true;
    any = true;
    switch (k) {
      case 0: {
        // The length limit keeps stoul within range, so a long digit string returns false instead
        // of throwing.
        if (value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos) return false;
        const uint32_t baud = static_cast<uint32_t>(std::stoul(value));
        if (!IsSupportedBaud(baud)) return false;
        m.BaudRate = baud;
        break;
      }
      case 1:
        if (value.size() != 1 || std::string("noems").find(value[0]) == std::string::npos) return false;
        m.Parity = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
        break;
      case 2:
        if (value.size() != 1 || value[0] < '5' || value[0] > '8') return false;
        m.DataBits = value[0] - '0';
        break;
      case 3:
        if (value == "1") m.StopBits = 1;
        else if (value == "1.5") m.StopBits = 15;
        else if (value == "2") m.StopBits = 2;
        else return false;
        break;
      // From here on the values are only checked; TSerialMode has no field for them, so they do
      // not reach Out.
      case 8:  // dtr
        if (value != "on" && value != "off" && value != "hs") return false;
        break;
      case 9:  // rts
        if (value != "on" && value != "off" && value != "hs" && value != "tg") return false;
        break;
      default:  // to, xon, odsr, octs, idsr
        if (value != "on" && value != "off") return false;
        break;
    }
  }
  // An empty string, or a device name alone such as "COM1:", sets nothing and is refused.
  if (!any) return false;
  Out = m;
  return true;
}

std::string TSerialPortDriver::ModeStringFor(TSerialBaudRate b, TSerialParity p, TSerialStopBits s,
                                             TSerialDataBits d) const {
  static const char* const bauds[] = {"baud=110 ",    "baud=300 ",   "baud=600 ",    "baud=1200 ",
                                      "baud=2400 ",   "baud=4800 ",  "baud=9600 ",   "baud=19200 ",
                                      "baud=38400 ",  "baud=57600 ", "baud=115200 ", "baud=230400 ",
                                      "baud=460800 ", "baud=921600 "};
  // Indexed by the enumeration's value. An unknown rate falls back to 19200 here, while the other
  // pieces turn into text the parser refuses.
  std::string mode = b <= br921600 ? bauds[b] : "baud=19200 ";
  // Values outside the enumerations give pieces the parser refuses ("Invalid mode!").
  mode += p == spNone ? "parity=N " : p == spOdd ? "parity=O " : p == spEven ? "parity=E " : "parity=? ";
  mode += s == sb1 ? "stop=1 " : s == sb2 ? "stop=2 " : "stop=? ";
  // db5 is 0, so db7 gives 5 + 2 = 7.
  mode += d <= db8 ? "data=" + std::to_string(5 + d) : std::string("data=?");
  return mode;
}

std::string TSerialPortDriver::ModeString() const {
  return ModeStringFor(baudRate_, paridade_, stopBits_, dataBits_);
}

bool TSerialPortDriver::PortNameValid(const std::string& Name) const {
  return acceptAnyPortName_.load() || IsSerialPortName(Name);
}

bool TSerialPortDriver::SettingsValid() {
  TSerialMode mode;
  return PortNameValid(comPort_) && ParseSerialMode(ModeString(), mode);
}

// --- setters ----------------------------------------------------------------------------------

void TSerialPortDriver::SetCOMPort(const std::string& Value) {
  EnsureInactive();
  // While loading, the name is stored unchecked, even "(none)"; SettingsValid and OpenPort check
  // it later.
  if (IsLoading()) {
    comPort_ = Value;
    return;
  }
  // "(none)" is the port list's entry for no port: it always clears the name.
  if (Value.empty() || Value == "(none)") {
    comPort_.clear();
    return;
  }
  if (!PortNameValid(Value)) throw Exception(Value + ": Serial port does not exists!");
  comPort_ = Value;
}

void TSerialPortDriver::SetTimeout(int32_t Value) {
  // Negative values are stored as given; AnswerWindowMs counts them as 0.
  EnsureInactive();
  timeout_ = Value;
}

void TSerialPortDriver::SetWriteReadDelay(int32_t Value) {
  EnsureInactive();
  writeReadDelay_ = Value;
}

template <class T>
void TSerialPortDriver::SetLineParameter(T& field, T value) {
  EnsureInactive();
  if (IsLoading()) {
    field = value;
    return;
  }
  // ModeString reads the fields, so the new value has to be in place before the check, and the old
  // one goes back before the throw.
  const T old = field;
  field = value;
  TSerialMode mode;
  if (!ParseSerialMode(ModeString(), mode)) {
    CaptureOSError(InvalidParameterError());
    field = old;
    throw Exception("Invalid mode!");
  }
}

void TSerialPortDriver::SetBaudRate(TSerialBaudRate Value) { SetLineParameter(baudRate_, Value); }
void TSerialPortDriver::SetDataBits(TSerialDataBits Value) { SetLineParameter(dataBits_, Value); }
void TSerialPortDriver::SetParidade(TSerialParity Value) { SetLineParameter(paridade_, Value); }
void TSerialPortDriver::SetStopBits(TSerialStopBits Value) { SetLineParameter(stopBits_, Value); }

// --- device -----------------------------------------------------------------------------------
int32_t TSerialPortDriver::AnswerWindowMs(uint32_t AnswerLength) const {
  // The pause before reading, then the read limits: Timeout between bytes, 2 ms a byte and
  // Timeout div 4 in all.
  const int32_t timeout = std::max<int32_t>(timeout_, 0);
  // With the defaults (delay 20, Timeout 100) and 8 bytes: 20 + 100 + 25 + 16 = 161 ms.
  return std::max<int32_t>(writeReadDelay_, 0) + timeout + timeout / 4 +
         static_cast<int32_t>(2 * AnswerLength);
}

int32_t TSerialPortDriver::GuardTimeMs(uint32_t AnswerLength) const { return AnswerWindowMs(AnswerLength); }

uint32_t TSerialPortDriver::BitsPerSecond() const {
  // Indexed by TSerialBaudRate: a new rate needs its entry here, in ModeStringFor and in
  // IsSupportedBaud. The fallback matches ModeStringFor, so the timing fits the speed the line is
  // set to.
  static const uint32_t bauds[] = {110,   300,   600,   1200,   2400,   4800,   9600,
                                   19200, 38400, 57600, 115200, 230400, 460800, 921600};
  return baudRate_ <= br921600 ? bauds[baudRate_] : 19200;
}

std::chrono::microseconds TSerialPortDriver::TransmitTime(uint32_t N) const {
  static const uint32_t dataBits[] = {5, 6, 7, 8};
  // One start bit, the data bits, an optional parity bit and the stop bits: 8 data bits, no parity
  // and one stop bit make 10, even parity makes 11.
  const uint64_t bits = 1 + uint64_t{dataBits_ <= db8 ? dataBits[dataBits_] : 8} +
                        (paridade_ == spNone ? 0 : 1) + (stopBits_ == sb1 ? 1 : 2);
  const uint64_t bps = BitsPerSecond();
  // Rounded up so the line is not taken for free too early: 8 characters of 10 bits at 19200 give
  // 4166.7, hence 4167 us. The product needs 64 bits; at 10 bits it passes 32 bits from 430
  // characters on.
  return std::chrono::microseconds((uint64_t{N} * bits * 1000000 + bps - 1) / bps);
}

TSerialPortDriver::Clock::time_point TSerialPortDriver::LineFree() const {
  // Once the last write has left the line, or before any write, the stored moment is past and now
  // counts instead.
  return std::max(Clock::now(), lineFreeAt_);
}

void TSerialPortDriver::WaitFrameGap() {
  // 3.5 characters of 11 bits; above 19200 baud the line's fixed 1750 us.
  const uint32_t bps = BitsPerSecond();
  // 35 / 10 keeps the 3.5 in whole numbers, and the added 1 makes up for the division rounding
  // down: 9600 baud gives 4010 + 1 = 4011 us.
  const auto gap = bps > 19200
                       ? std::chrono::microseconds(1750)
                       : std::chrono::microseconds((uint64_t{35} * 11 * 1000000) / (10 * uint64_t{bps}) + 1);
  // Counting from LineFree matters because a write returns while its bytes are still going out; a
  // gap counted from now could end before they have left.
  std::this_thread::sleep_until(LineFree() + gap);
}
