#pragma once
// The words of one exchange on a port: its commands, the results of its parts, the packet that
// carries it, and why a whole request/answer transaction ended.

#include <cstdint>

#include "core/Types.h"

// Commands of an exchange. Ordinals are fixed.
enum TIOCommandCode : uint8_t {
  iocNone,       // do nothing
  iocRead,       // read only
  iocReadWrite,  // read, then write
  iocWrite,      // write only
  iocWriteRead   // write, then read: the usual request/response form
};

// Result of one part of an exchange. Ordinals are fixed.
enum TIOResult : uint8_t {
  iorOK,
  iorTimeOut,   // fewer bytes than asked for arrived, or the write did not finish in time
  iorNotReady,  // the port was not ready (no port of this system produces it)
  iorNone,      // the part was not executed
  iorPortError  // device error (no port of this system produces it)
};

const char* IOCommandCodeName(TIOCommandCode c);  // "iocNone", ...
const char* IOResultName(TIOResult r);            // "iorOK", ...

class TCrossEvent;

// One exchange.
struct TIOPacket {
  uint32_t PacketId = 0;          // sequence number the port gave the command
  TIOResult WriteResult = iorOK;  // iorNone until the write part ran
  uint32_t BytesToWrite = 0;
  uint32_t BytesWritten = 0;
  uint32_t WriteRetries = 0;  // the port's WriteRetries at the start of the exchange
  BYTES WriteBuffer;
  uint32_t DelayBetweenCommands = 0;  // carried for the concrete port
  TIOResult ReadResult = iorOK;       // iorNone until the read part ran
  uint32_t BytesToRead = 0;
  uint32_t BytesReceived = 0;
  uint32_t ReadRetries = 0;  // on entry the port's ReadRetries; the port may store the attempts made
  BYTES ReadBuffer;          // sized to BytesToRead before the exchange
  TCrossEvent* CompletionEvent = nullptr;  // null for every exchange made through ExecuteIO
  TIOPacket* ResultCopy = nullptr;         // null for every exchange made through ExecuteIO
};

// Why one request/answer transaction (TCommPortDriver::Transact) ended.
enum class TExchangeOutcome : uint8_t {
  Ok,           // the whole answer arrived, or a broadcast has left the line
  NotReady,     // the port is closed or being destroyed: nothing was sent
  Busy,         // another driver kept the port reserved past the wait limit: nothing was sent
  WriteFailed,  // the request did not leave within its limit
  NoAnswer,     // the first part of the answer did not arrive in time
  Rejected,     // the first part is no answer to this request (line noise, another station)
  Short,        // the rest of the answer did not arrive in time
  DeviceLost,   // the device has gone (hang-up, I/O error, removed); OSError says why
  Doubtful,     // an answer arrived while an earlier request's answer could still be on its way,
                // and more bytes followed it: which request it answers cannot be told
  // What an exchange record (comm/ExchangeLog.h) may say beyond what Transact returns: the
  // protocol's judgement of the bytes (the request's Classify), and a missing answer that came
  // after all, while the line was guarded. Transact itself never returns these.
  LateAnswer,      // no answer in time; the answer came later and was drained
  CrcError,        // a whole answer arrived, but its check sum is wrong
  ForeignStation,  // the answer came from another station than the one asked
  Exception        // the station refused the request with an exception code
};

// The words for every exchange outcome, in one table: the enumerator's name ("NoAnswer"), the
// trace's and the log's word ("no answer", "late answer drained"), and the operator's words for
// a fault in the window's log ("no answer from the controller"; empty where the outcome is no
// fault of the line: Ok, a closed port, a busy line, a lost device, which say so elsewhere).
struct TExchangeOutcomeWords {
  TExchangeOutcome Outcome;
  const char* Name;
  const char* Trace;
  const char* Operator;
};
const TExchangeOutcomeWords& WordsFor(TExchangeOutcome Outcome);
inline const char* ExchangeOutcomeName(TExchangeOutcome Outcome) { return WordsFor(Outcome).Name; }

// How a concrete port's device operation (a read attempt, a write, a drain) ended.
enum class TDeviceStop : uint8_t {
  Complete,  // every byte asked for was moved (a drain: the line fell silent)
  TimeOut,   // the operation's time limit came first
  Lost       // the device has gone (hang-up, I/O error, removed); OSError says why
};

struct TDeviceTransfer {
  uint32_t Bytes = 0;  // bytes moved (a drain: bytes thrown away)
  TDeviceStop Stop = TDeviceStop::Complete;
  int OSError = 0;  // with Lost: the system's error code
  // A write: how long its bytes still take to leave the line after the call returned, when the
  // port computes that from the line settings instead of waiting for it.
  uint32_t OnLineUs = 0;
};
