#include "core/Types.h"

const char* ProtocolIOResultName(TProtocolIOResult r) {
  static const char* const names[] = {"ioNone",
                                      "ioDriverError",
                                      "ioCommError",
                                      "ioOk",
                                      "ioTimeOut",
                                      "ioIllegalFunction",
                                      "ioIllegalRegAddress",
                                      "ioIllegalValue",
                                      "ioPLCError",
                                      "ioTagError",
                                      "ioNullDriver",
                                      "ioIllegalRequest",
                                      "ioIllegalStationAddress",
                                      "ioObjectNotExists",
                                      "ioObjectAccessNotAllowed",
                                      "ioIllegalMemoryAddress",
                                      "ioUnknownError",
                                      "ioEmptyPacket",
                                      "ioPartialOk",
                                      "ioAcknowledge",
                                      "ioBusy",
                                      "ioNACK",
                                      "ioMemoryParityError",
                                      "ioGatewayUnavailable",
                                      "ioDeviceGatewayFailedToRespond",
                                      "ioReadOnlyProtocol",
                                      "ioNotConfirmed"};
  return r <= ioNotConfirmed ? names[r] : "?";
}

const char* TagTypeName(TTagType t) {
  static const char* const names[] = {"pttDefault", "pttShortInt", "pttByte",  "pttSmallInt",
                                      "pttWord",    "pttLongInt",  "pttDWord", "pttFloat",
                                      "pttInt64",   "pttQWord",    "pttDouble"};
  return t <= pttDouble ? names[t] : "?";
}
