/*
 * Turns textual line options into a settings record, then puts that record on a register map's
 * port and tags. Parsing takes one option per call and writes its field only after the value
 * passes, so a rejected value leaves the record unchanged. A zero field means not given, and
 * applying skips it. The rate table serves both steps.
 */
#include "regmap/DravolinLine.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "comm/SerialPort.h"
#include "tags/PLCBlock.h"
#include "tags/TagBit.h"

namespace {

const std::pair<uint32_t, TSerialBaudRate> kRates[] = {
    {110, br110},   {300, br300},     {600, br600},     {1200, br1200},   {2400, br2400},    {4800, br4800},
    {9600, br9600}, {19200, br19200}, {38400, br38400}, {57600, br57600}, {115200, br115200}};

// The first character must be a digit because strtol itself would accept leading blanks and a
// sign. On "12x" this returns false but leaves 12 in v, so callers must test the result before
// using v.
bool WholeNumber(const std::string& text, long& v) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  v = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

}  // namespace

std::string ParseDravolinLineOption(const std::string& option, const std::string& value,
                                    TDravolinLineSettings& s) {
  const std::string name = option.rfind("--", 0) == 0 ? option.substr(2) : option;
  long v = 0;
  const bool number = WholeNumber(value, v);
  const std::string got = ", got '" + value + "'";
  if (name == "station") {
    if (!number || v < 1 || v > 247) return "--station expects 1 to 247" + got;
    s.Station = static_cast<uint32_t>(v);
  } else if (name == "baud") {
    std::string list;
    for (const auto& [rate, code] : kRates) {
      if (number && static_cast<uint32_t>(v) == rate) {
        s.Baud = rate;
        return {};
      }
      // Builds the error text while searching, so a miss has already listed every rate.
      list += (list.empty() ? "" : ", ") + std::to_string(rate);
    }
    return "--baud expects one of " + list + got;
  } else if (name == "parity") {
    std::string t = value;
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "none" || t == "n") s.Parity = 'N';
    else if (t == "even" || t == "e") s.Parity = 'E';
    else if (t == "odd" || t == "o") s.Parity = 'O';
    else return "--parity expects none, even or odd" + got;
  } else if (name == "stop-bits") {
    if (!number || (v != 1 && v != 2)) return "--stop-bits expects 1 or 2" + got;
    s.StopBits = static_cast<int>(v);
  } else {
    return "unknown line option '" + option + "'";
  }
  return {};
}

void ApplyDravolinLineSettings(const TDravolinRegisterMap& map, const TDravolinLineSettings& s) {
  TSerialPortDriver* port = map.SerialPortDriver1;
  // A Baud of 0 matches no row, which leaves the port's rate alone.
  for (const auto& [rate, code] : kRates)
    if (s.Baud == rate) port->SetBaudRate(code);
  if (s.Parity) port->SetParidade(s.Parity == 'N' ? spNone : s.Parity == 'O' ? spOdd : spEven);
  if (s.StopBits) port->SetStopBits(s.StopBits == 2 ? sb2 : sb1);
  // Without this return, station 0 would turn the controller's tags into broadcasts.
  if (s.Station == 0) return;
  // The tags that carry traffic: elements and bit tags follow their blocks.
  for (TPLCTag* t : map.Tags())
    if (t && t->PLCStation() != 0 && !dynamic_cast<TTagBit*>(t) && !dynamic_cast<TPLCBlockElement*>(t))
      t->SetPLCStation(s.Station);
}
