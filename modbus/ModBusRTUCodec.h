#pragma once
// The Modbus RTU wire codec: pure functions from bytes and values to bytes, and from answer
// bytes to values and a result. Nothing here touches a port, a lock or a register area, so
// every rule can be tested (and fuzzed) on plain byte arrays.
//
// A frame is: station byte, protocol data unit (function code + data), CRC-16 low byte first.

#include <cstddef>
#include <cstdint>

#include "comm/CommTypes.h"
#include "core/Types.h"

namespace ModBusRTU {

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final exclusive-or.
uint16_t CRC16(const uint8_t* data, size_t length);
uint16_t CRC16(const BYTES& data);

// True when the frame's last two bytes hold the CRC (low, high) of everything before them.
// A frame needs at least a station, a function code and the two CRC bytes.
bool CheckCRC(const uint8_t* frame, size_t length);
bool CheckCRC(const BYTES& frame);

// Appends the CRC of the whole buffer to it (low byte, then high byte).
void AppendCRC(BYTES& frame);

// Exception codes (standard numbering) to results; unknown codes give ioCommError.
TProtocolIOResult ExceptionCodeToResult(uint8_t code);

// The tags' result of an exchange that ended with `outcome` (a refusal with its exception code):
// the one mapping from the line's outcomes to the tags' results. A broadcast whose request did
// not leave is a time-out, since no answer was expected; a short answer is one that timed out.
TProtocolIOResult ResultOfExchange(TExchangeOutcome outcome, uint8_t exceptionCode = 0,
                                   bool broadcast = false);

// A value as the low 16 bits of the value truncated toward zero (two's complement for negative
// values). NaN and infinities give 0.
uint16_t RegisterWord(double value);

// Coil state of a value: anything but 0 (NaN included) switches the coil on.
inline bool CoilOn(double value) { return !(value == 0.0); }

// What a request addresses, taken from the tag's request record.
struct TModBusRequest {
  int32_t Station = 0;        // low 8 bits go on the line; 0 is the broadcast address
  int32_t ReadFunction = 0;   // used when no values are given
  int32_t WriteFunction = 0;  // used when values are given
  int32_t Address = 0;        // MemAddress
  int32_t ItemCount = 0;      // registers or bits to transfer
  int32_t ItemOffset = 0;     // added to the start of the multiple-item writes (15, 16)
};

// The protocol data unit of a request: a read (ReadFunction) when values is empty, a write
// (WriteFunction) otherwise. A function outside 1-8, 15, 16, or a write given fewer values than
// it must carry (function 16 needs ItemCount values), gives an empty PDU.
BYTES EncodeRequestPDU(const TModBusRequest& request, const TArrayOfDouble& values);

// The whole RTU request frame (station, PDU, CRC); empty when the PDU is empty.
BYTES EncodeRequestFrame(const TModBusRequest& request, const TArrayOfDouble& values);

// Given the first bytes of an answer (station, function, one more byte), how many bytes are
// still to come. Fewer than 3 bytes, or an unknown function: 255 (collect until the time-out).
int32_t RemainingResponseLength(const uint8_t* header, size_t length);
int32_t RemainingResponseLength(const BYTES& header);

// Total length of the answer frame a request frame expects, or 0 when it expects none that can
// be told in advance (broadcasts, unknown functions). Used by tools and benchmarks.
size_t ExpectedAnswerLength(const BYTES& requestFrame);

// Which register area an answer touches.
enum TModBusArea : uint8_t { maNone, maCoils, maDiscreteInputs, maHoldingRegisters, maInputRegisters };

// What the driver must do with its station's areas after an answer was decoded.
enum TDecodeAction : uint8_t {
  daNothing,          // no area is touched
  daStore,            // StoreValues(Start, Quantity, Values, Result) on Area
  daMarkFault,        // MarkFault(Start, Quantity, Result) on Area
  daExceptionStatus,  // function 7: ExceptionStatusResult := Result; when ioOk also the status byte
};

struct TDecodedAnswer {
  TProtocolIOResult Result = ioOk;
  TDecodeAction Action = daNothing;
  TModBusArea Area = maNone;
  uint8_t Station = 0;    // the request's station byte
  uint8_t Function = 0;   // the answer's function byte (0 when the answer has none)
  uint32_t Start = 0;     // from the request
  uint32_t Quantity = 0;  // from the request
  TArrayOfDouble Values;  // decoded values (only with ioOk)
  uint8_t ExceptionStatus = 0;
};

// Checks and decodes a finished exchange. exchangeResult is the result the port's write and
// read results map to (ioOk when both parts succeeded). request and answer are whole frames.
// The decoder never reads a byte beyond either frame:
//  - empty request or answer: ioDriverError, nothing decoded;
//  - station bytes differ: ioCommError (the request's range is marked faulty);
//  - with ioOk so far, both frames must pass the CRC test, else ioCommError and nothing more;
//  - reads (1-4) whose answer does not carry exactly the data bytes the quantity needs (a short
//    but CRC-correct answer, a byte count that disagrees with the frame or with the request):
//    ioCommError and the range is marked faulty (no values);
//  - writes (5, 6, 15, 16) whose answer does not echo the request's address and value or
//    quantity: ioCommError and the range is marked faulty;
//  - function 8 (diagnostics, echo of the request): ioOk only for an exact echo of the
//    request, else ioCommError; no area is touched;
//  - exception answers: the mapped exception code; the request's read area is marked faulty.
TDecodedAnswer DecodeAnswer(TProtocolIOResult exchangeResult, const BYTES& request, const BYTES& answer);

// The fate of an exchange for its record, from the port's outcome (Ok, Rejected or Short) and
// the bytes: an answer (or its first part) from another station, with the function asked or its
// exception, is ForeignStation; a whole
// answer whose CRC is wrong is CrcError; an exception answer with a right CRC is Exception
// with its code; otherwise the port's outcome stands.
TExchangeOutcome ClassifyAnswer(const BYTES& request, const BYTES& answer, TExchangeOutcome outcome,
                                uint8_t& exceptionCode);

}  // namespace ModBusRTU
