/*
 * Turns option texts into line settings, then applies them to a register map.
 * ParseDravolinLineOption handles one option per call and stores a field only after accepting its
 * value, so a refused value leaves the settings unchanged. ApplyDravolinLineSettings acts on the
 * nonzero fields. Both use kRates, so each rate that parses has a port code.
 */
#include "device/DravolinLine.h"

#include <cctype>
#include <utility>

#include "comm/SerialPort.h"
#include "core/NumberEntry.h"
#include "tags/PLCBlock.h"
#include "tags/TagBit.h"

namespace {

const std::pair<uint32_t, TSerialBaudRate> kRates[] = {
    {110, br110},       {300, br300},       {600, br600},       {1200, br1200},    {2400, br2400},
    {4800, br4800},     {9600, br9600},     {19200, br19200},   {38400, br38400},  {57600, br57600},
    {115200, br115200}, {230400, br230400}, {460800, br460800}, {921600, br921600}};

// A whole number by the one number rule; "" or what is wrong with the text, for the message.
std::string WholeNumber(const std::string& text, long& v) {
  const TNumberEntry e = ParseNumberEntry(text, TNumberItem::WholeFrom(-2147483648.0, 2147483647.0));
  // A range fault returns "" just as success does, but leaves v untouched. The caller starts v at
  // 0, which station, baud and stop-bits all refuse, and their messages already name the accepted
  // values.
  if (!e.Ok) return e.Fault == TNumberFault::Range ? std::string() : " (" + e.Reason + ")";
  v = static_cast<long>(e.Value);
  return {};
}

}  // namespace

std::string ParseDravolinLineOption(const std::string& option, const std::string& value,
                                    TDravolinLineSettings& s) {
  const std::string name = option.rfind("--", 0) == 0 ? option.substr(2) : option;
  long v = 0;
  const std::string why = WholeNumber(value, v);
  const bool number = why.empty() && !value.empty() && value[0] != '-';
  // Parity takes words, so the reason why the text is no number is left out.
  const std::string got = ", got '" + value + "'" + (name == "parity" ? std::string() : why);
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
      // The list is complete only when no rate matched, which is the only case that uses it.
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
  // Baud 0 matches no row, so the port keeps its rate.
  for (const auto& [rate, code] : kRates)
    if (s.Baud == rate) port->SetBaudRate(code);
  if (s.Parity) port->SetParidade(s.Parity == 'N' ? spNone : s.Parity == 'O' ? spOdd : spEven);
  if (s.StopBits) port->SetStopBits(s.StopBits == 2 ? sb2 : sb1);
  // Without this return, 0 would be written to the tags as their station and turn them into
  // broadcasts.
  if (s.Station == 0) return;
  // The tags that carry traffic: elements and bit tags follow their blocks.
  for (TPLCTag* t : map.Tags())
    if (t && t->PLCStation() != 0 && !dynamic_cast<TTagBit*>(t) && !dynamic_cast<TPLCBlockElement*>(t))
      t->SetPLCStation(s.Station);
}
