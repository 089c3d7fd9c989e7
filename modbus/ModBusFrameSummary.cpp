/*
 * Turns the bytes of one exchange into display fields and keeps no state between calls. The
 * request supplies station, function, address, count and any written values; the answer then adds
 * its CRC state and either an exception code or the values read back. A frame cut short leaves the
 * later fields at their defaults.
 */
#include "modbus/ModBusFrameSummary.h"

#include "modbus/ModBusRTUCodec.h"

namespace ModBusRTU {

namespace {

int Word(const BYTES& b, size_t at) { return (b[at] << 8) | b[at + 1]; }

void AppendValue(std::string& out, long value) {
  if (!out.empty()) out += ',';
  out += std::to_string(value);
}

// Registers from `at`, n of them (as far as the frame holds them).
std::string Registers(const BYTES& b, size_t at, size_t n, size_t end) {
  std::string out;
  // The bound tests the low byte's index, so half a register is dropped: with at 3 and end 6,
  // bytes 3 and 4 are listed, but a register starting at 5 is not.
  for (size_t i = 0; i < n && at + 2 * i + 1 < end; ++i) AppendValue(out, Word(b, at + 2 * i));
  return out;
}

// Bits from `at`, n of them, least significant bit first.
std::string Bits(const BYTES& b, size_t at, size_t n, size_t end) {
  std::string out;
  for (size_t i = 0; i < n && at + i / 8 < end; ++i) AppendValue(out, (b[at + i / 8] >> (i % 8)) & 1);
  return out;
}

}  // namespace

TFrameSummary SummarizeExchange(const BYTES& request, const BYTES& answer) {
  TFrameSummary s;
  if (request.empty()) return s;
  s.Station = request[0];
  if (request.size() < 2) return s;
  s.Function = request[1];
  const size_t reqEnd = request.size() >= 4 ? request.size() - 2 : request.size();  // before the CRC
  const int fn = s.Function;
  const bool addressed = (fn >= 1 && fn <= 6) || fn == 15 || fn == 16;
  if (addressed && reqEnd >= 6) {
    s.Address = Word(request, 2);
    s.Count = (fn == 5 || fn == 6) ? 1 : Word(request, 4);
    if (fn == 5) s.Values = Word(request, 4) == 0xFF00 ? "1" : "0";
    if (fn == 6) s.Values = std::to_string(Word(request, 4));
    // Data starts at 7 because byte 6 holds the byte count, which is not consulted; Count and
    // reqEnd limit the loop.
    if (fn == 16) s.Values = Registers(request, 7, static_cast<size_t>(s.Count), reqEnd);
    if (fn == 15) s.Values = Bits(request, 7, static_cast<size_t>(s.Count), reqEnd);
  }
  if (answer.size() >= 4) {
    const bool crcOk = CheckCRC(answer);
    s.Crc = crcOk ? "ok" : "bad";
    const size_t end = answer.size() - 2;
    if ((answer[1] & 0x80) != 0 && end >= 3) {
      s.ExceptionCode = answer[2];
    } else if (crcOk && answer[0] == request[0] && answer[1] == request[1] && fn >= 1 && fn <= 4 &&
               end >= 3) {
      // Count is still -1 if the request was too short, and converting that to size_t would give a
      // huge item count.
      const size_t n = s.Count > 0 ? static_cast<size_t>(s.Count) : 0;
      s.Values = fn <= 2 ? Bits(answer, 3, n, end) : Registers(answer, 3, n, end);
    }
  }
  return s;
}

std::string HexBytes(const BYTES& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace ModBusRTU
