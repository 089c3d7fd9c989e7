#pragma once
// What the window tells the operator, in the operator's words: results of device operations as
// plain text, the window's names of the command bits, and the clock's time for message stamps.
// The internal names (tag names, result-code names) go into the details only.

#include <string>

#include "comm/CommTypes.h"
#include "comm/ExchangeLog.h"
#include "core/ResultWords.h"
#include "core/Types.h"

class TTagBit;

// A tag result in the operator's words is OperatorWords (core/ResultWords.h). The same for a
// port result: "no answer from the controller" for a time-out.
std::string PortResultInWords(TIOResult result);

// What a failed command did, for the message log: a write that went out but whose answer was
// lost may have been carried out; one that never went out changed nothing.
std::string CommandOutcomeInWords(TProtocolIOResult result);

// What a command did whose word could not be read first (so nothing was sent), for the log.
std::string CommandNotSentInWords(TProtocolIOResult readResult);

// What Save config did, for its dialog and the log: "Configuration saved" only for a save the
// controller confirmed (its echo); a lost, late or garbled echo cannot be checked by reading the
// command register back (the controller clears the save bit itself), so it is "not confirmed";
// anything else is "not saved" with the reason.
std::string SaveOutcomeInWords(TProtocolIOResult result);
// Whether a save with that result is left open (neither confirmed nor refused).
bool SaveUnconfirmed(TProtocolIOResult result);

// What went wrong with an exchange, for the message log: "no answer from the controller",
// "the answer was garbled (CRC error)", "refused by the controller (exception 4: ...)" ...;
// empty for an answered one, and for one the port tells by its own events (a lost device, a
// closed port) or that sent nothing.
std::string ExchangeFaultInWords(const TExchangeRecord& record);
// Modbus functions 5, 6, 15 and 16.
bool IsWriteFunction(uint8_t function);

// The window's name of a command bit: "Step/Dir (Y5)"; the tag's name when it has none.
std::string CommandName(const TTagBit& bit);

// The clock's time of day, "hh:mm:ss".
std::string ClockTime();
