/*
 * Turns result codes of the port, of tag reads and writes and of single exchanges into sentences
 * for the operator. The functions keep no state and handle only the cases that need wording of
 * their own; the rest goes to OperatorWords or WordsFor. For commands and saves the wording hinges
 * on whether the request may have reached the controller.
 */
#include "app/OperatorWords.h"

#include "core/DateTime.h"
#include "core/DateTimeFormat.h"
#include "device/DravolinNames.h"
#include "modbus/ModBusRTUCodec.h"
#include "tags/TagBit.h"

std::string PortResultInWords(TIOResult result) {
  switch (result) {
    case iorOK: return "done";
    case iorTimeOut: return "no answer from the controller";
    case iorNotReady: return "the port was not ready";
    case iorNone: return "not carried out";
    case iorPortError: return "the port reported an error";
  }
  return "failed for an unknown reason";
}

// The four codes listed together leave open whether the controller acted, so the text must not
// claim that nothing happened. The default also takes ioOk, so callers sort out success first.
std::string CommandOutcomeInWords(TProtocolIOResult result) {
  switch (result) {
    case ioNullDriver: return "not sent: the port is closed";
    case ioDriverError: return "not sent: the line was busy";
    case ioEmptyPacket:
    case ioTimeOut:
    case ioCommError:
    case ioNotConfirmed:
      return OperatorWords(result) +
             ": the command may have been carried out; the icon shows what the controller reports";
    default: return OperatorWords(result) + "; the icon shows what the controller reports";
  }
}

std::string CommandNotSentInWords(TProtocolIOResult readResult) {
  // Without a port there was nothing to read from either: that is all there is to say.
  if (readResult == ioNullDriver) return CommandOutcomeInWords(readResult);
  return "not sent: the controller's word could not be read first (" + OperatorWords(readResult) +
         "); nothing was changed";
}

// The same four codes as the doubtful group in CommandOutcomeInWords; a new code of that kind
// belongs in both.
bool SaveUnconfirmed(TProtocolIOResult result) {
  return result == ioNotConfirmed || result == ioEmptyPacket || result == ioTimeOut || result == ioCommError;
}

std::string SaveOutcomeInWords(TProtocolIOResult result) {
  if (result == ioOk) return "Configuration saved";
  if (SaveUnconfirmed(result))
    return "Configuration save not confirmed (" + OperatorWords(result) +
           "): the settings may not be stored; save again before switching off";
  return "Configuration not saved: " + OperatorWords(result);
}

bool IsWriteFunction(uint8_t function) {
  return function == 5 || function == 6 || function == 15 || function == 16;
}

std::string ExchangeFaultInWords(const TExchangeRecord& record) {
  if (record.Outcome != TExchangeOutcome::Exception) return WordsFor(record.Outcome).Operator;
  // The exception's own words where its code is a standard one, with the code.
  const std::string code = std::to_string(record.ExceptionCode);
  // ioCommError here means that the code has no words of its own, so the outcome's general words
  // stand in and the number still tells which exception it was.
  const TProtocolIOResult r = ModBusRTU::ExceptionCodeToResult(record.ExceptionCode);
  if (r == ioCommError) return std::string(WordsFor(record.Outcome).Operator) + " (exception " + code + ")";
  return OperatorWords(r) + " (exception " + code + ")";
}

// The alias decides: without one the tag's name is returned even if a caption exists.
std::string CommandName(const TTagBit& bit) {
  const std::string alias = DravolinAliasOf(bit.Name());
  const std::string caption = DravolinCaptionOf(bit.Name());
  if (alias.empty()) return bit.Name();
  return caption.empty() ? alias : caption + " (" + alias + ")";
}

// In this format "nn" stands for the minutes.
std::string ClockTime() { return FormatDateTime("hh:nn:ss", Now()); }
