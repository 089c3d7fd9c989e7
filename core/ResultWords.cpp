/*
 * Turns a result code into its fixed texts by indexing straight into a constant table. Two
 * compile-time checks tie the table to the enumeration, one for the number of rows and one for
 * their order, so the lookup needs no search. WordsFor is the one way into the table:
 * ProtocolIOResultName here and the two inline helpers of the header each take one column of the
 * row it returns. The rows and the fallback row are constants that last for the whole run, so the
 * references and pointers handed out never dangle.
 */
#include "core/ResultWords.h"

#include <array>
#include <iterator>

namespace {

// One row per result, in the enumeration's order.
// clang-format off
constexpr TResultWords kWords[] = {
  {ioNone,                         "ioNone",                         "not tried yet",                                             "not read yet"},
  {ioDriverError,                  "ioDriverError",                  "the line was busy",                                         "line busy"},
  {ioCommError,                    "ioCommError",                    "the answer was garbled or the device was lost",             "bad answer (CRC error, garbled, or the device was lost)"},
  {ioOk,                           "ioOk",                           "done",                                                      "ok"},
  {ioTimeOut,                      "ioTimeOut",                      "no answer from the controller",                             "no answer"},
  {ioIllegalFunction,              "ioIllegalFunction",              "refused by the controller (function not supported)",        "exception 1: illegal function"},
  {ioIllegalRegAddress,            "ioIllegalRegAddress",            "refused by the controller (no such register)",              "exception 2: illegal data address"},
  {ioIllegalValue,                 "ioIllegalValue",                 "refused by the controller (value not accepted)",            "exception 3: illegal data value"},
  {ioPLCError,                     "ioPLCError",                     "the controller reported a failure",                         "exception 4: server device failure"},
  {ioTagError,                     "ioTagError",                     "the request could not be made",                             "request not possible"},
  {ioNullDriver,                   "ioNullDriver",                   "the port is closed",                                        "port closed"},
  {ioIllegalRequest,               "ioIllegalRequest",               "the request could not be made",                             "request not possible"},
  {ioIllegalStationAddress,        "ioIllegalStationAddress",        "the request could not be made",                             "request not possible"},
  {ioObjectNotExists,              "ioObjectNotExists",              "the request could not be made",                             "request not possible"},
  {ioObjectAccessNotAllowed,       "ioObjectAccessNotAllowed",       "the request could not be made",                             "request not possible"},
  {ioIllegalMemoryAddress,         "ioIllegalMemoryAddress",         "the request could not be made",                             "request not possible"},
  {ioUnknownError,                 "ioUnknownError",                 "failed for an unknown reason",                              "unknown error"},
  {ioEmptyPacket,                  "ioEmptyPacket",                  "no answer from the controller",                             "no answer"},
  {ioPartialOk,                    "ioPartialOk",                    "only partly done",                                          "only partly done"},
  {ioAcknowledge,                  "ioAcknowledge",                  "the controller is still working on an earlier command",     "exception 5: acknowledge (still working)"},
  {ioBusy,                         "ioBusy",                         "the controller is busy",                                    "exception 6: server device busy"},
  {ioNACK,                         "ioNACK",                         "the controller could not carry it out",                     "exception 7: negative acknowledge"},
  {ioMemoryParityError,            "ioMemoryParityError",            "the controller reported a memory fault",                    "exception 8: memory parity error"},
  {ioGatewayUnavailable,           "ioGatewayUnavailable",           "the gateway did not reach the controller",                  "exception 10: gateway path unavailable"},
  {ioDeviceGatewayFailedToRespond, "ioDeviceGatewayFailedToRespond", "the gateway did not reach the controller",                  "exception 11: gateway target device failed to respond"},
  {ioReadOnlyProtocol,             "ioReadOnlyProtocol",             "this connection cannot write",                              "the connection is read-only"},
  {ioNotConfirmed,                 "ioNotConfirmed",                 "not confirmed: no answer, and reading it back failed too",  "no answer, and reading it back failed too"},
};
// clang-format on

constexpr bool InOrder() {
  // Compares the code stored in each row with the row's index. With ioOk moved from index 3 to
  // index 2, for example, the loop returns false there and the build stops.
  for (size_t i = 0; i < std::size(kWords); ++i)
    if (kWords[i].Result != i) return false;
  return true;
}
// ioNotConfirmed has ordinal 26, so the table must hold 27 rows. The check relies on
// ioNotConfirmed being the last enumerator: one added after it needs a row of its own and its name
// in this line.
static_assert(std::size(kWords) == ioNotConfirmed + 1, "a result without words");
// The count alone would accept two swapped rows, and each of those results would then be reported
// with the other's words.
static_assert(InOrder(), "the rows follow the enumeration");

// Result holds ioUnknownError here, not the ordinal that was asked for. Only the name "?" tells
// this row from the table's own row for ioUnknownError.
constexpr TResultWords kOutside = {ioUnknownError, "?", "failed for an unknown reason", "unknown error"};

}  // namespace

const TResultWords& WordsFor(TProtocolIOResult Result) {
  // The enumeration's underlying type is unsigned, so the upper bound is the only one to test: 26
  // gives the last row, 27 gives kOutside. Both branches are objects of static lifetime, so the
  // reference returned never refers to a temporary.
  return Result < std::size(kWords) ? kWords[Result] : kOutside;
}

// The pointer is to a string literal: it is never null, and the caller must not free it.
const char* ProtocolIOResultName(TProtocolIOResult r) { return WordsFor(r).Name; }
