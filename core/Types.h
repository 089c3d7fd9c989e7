#pragma once
// Shared types that cross the boundaries between ports, drivers, register ranges and tags.

#include <cstdint>
#include <vector>

// Result of every device operation at driver and tag level. Ordinals are fixed.
enum TProtocolIOResult : uint8_t {
  ioNone,
  ioDriverError,
  ioCommError,
  ioOk,
  ioTimeOut,
  ioIllegalFunction,
  ioIllegalRegAddress,
  ioIllegalValue,
  ioPLCError,
  ioTagError,
  ioNullDriver,
  ioIllegalRequest,
  ioIllegalStationAddress,
  ioObjectNotExists,
  ioObjectAccessNotAllowed,
  ioIllegalMemoryAddress,
  ioUnknownError,
  ioEmptyPacket,
  ioPartialOk,
  ioAcknowledge,
  ioBusy,
  ioNACK,
  ioMemoryParityError,
  ioGatewayUnavailable,
  ioDeviceGatewayFailedToRespond,
  ioReadOnlyProtocol,
  // A write went out, but neither its answer nor a read of the item afterwards says whether the
  // device carried it out.
  ioNotConfirmed
};

// What a read-modify-write did: the read's result (ioNone when it was not tried), and the
// write's (ioNone when nothing was to be written, or the value was only changed locally; the
// read's failure when the read failed, for nothing went out).
struct TModifyResult {
  TProtocolIOResult Read = ioNone;
  TProtocolIOResult Write = ioNone;
};

// Data type of a tag's elements on the device. Ordinals are fixed.
enum TTagType : uint8_t {
  pttDefault,
  pttShortInt,
  pttByte,
  pttSmallInt,
  pttWord,
  pttLongInt,
  pttDWord,
  pttFloat,
  pttInt64,
  pttQWord,
  pttDouble
};

// Kind of request a tag result answers. Ordinals are fixed.
enum TTagCommand : uint8_t { tcScanRead, tcScanWrite, tcRead, tcWrite, tcInternalUpdate };

// Every value between tags, drivers and register ranges travels as a double.
using TArrayOfDouble = std::vector<double>;

// Byte buffers of port packets.
using BYTES = std::vector<uint8_t>;

const char* ProtocolIOResultName(TProtocolIOResult r);
const char* TagTypeName(TTagType t);
