#pragma once
// What a technician reads of one Modbus RTU exchange: the station, the function, the address and
// count asked, the values carried (those written, or those read back), the state of the answer's
// CRC, and both frames in hex. Pure functions of the bytes, shared by the CLI's trace and the
// window's traffic monitor so both show the same fields.

#include <cstdint>
#include <string>

#include "core/Types.h"

namespace ModBusRTU {

struct TFrameSummary {
  int Station = -1;    // of the request; -1 when the request is empty
  int Function = -1;   // of the request
  int Address = -1;    // -1 when the function carries none
  int Count = -1;      // registers or bits; -1 when the function carries none
  std::string Values;  // "1000,100,500,500"; empty when the exchange carries none
  // The answer's CRC: "ok", "bad", or "" when no whole answer arrived.
  std::string Crc;
  int ExceptionCode = -1;  // from an exception answer
};

// The summary of a request frame and what arrived for it (possibly nothing, or only a part).
TFrameSummary SummarizeExchange(const BYTES& request, const BYTES& answer);

// "10 03 00 5D 00 04 D6 A4"
std::string HexBytes(const BYTES& bytes);

}  // namespace ModBusRTU
