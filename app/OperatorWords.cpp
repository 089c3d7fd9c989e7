#include "app/OperatorWords.h"

#include "core/DateTime.h"
#include "core/DateTimeFormat.h"
#include "device/DravolinNames.h"
#include "tags/TagBit.h"

std::string ResultInWords(TProtocolIOResult result) {
  switch (result) {
    case ioOk: return "done";
    case ioNone: return "not tried yet";
    case ioNullDriver: return "the port is closed";
    case ioEmptyPacket:
    case ioTimeOut: return "no answer from the controller";
    case ioCommError: return "the answer was garbled or the device was lost";
    case ioDriverError: return "the line was busy";
    case ioIllegalFunction: return "refused by the controller (function not supported)";
    case ioIllegalRegAddress: return "refused by the controller (no such register)";
    case ioIllegalValue: return "refused by the controller (value not accepted)";
    case ioPLCError: return "the controller reported a failure";
    case ioAcknowledge: return "the controller is still working on an earlier command";
    case ioBusy: return "the controller is busy";
    case ioNACK: return "the controller could not carry it out";
    case ioMemoryParityError: return "the controller reported a memory fault";
    case ioGatewayUnavailable:
    case ioDeviceGatewayFailedToRespond: return "the gateway did not reach the controller";
    case ioReadOnlyProtocol: return "this connection cannot write";
    case ioNotConfirmed: return "not confirmed: no answer, and reading it back failed too";
    case ioTagError:
    case ioIllegalRequest:
    case ioIllegalStationAddress:
    case ioObjectNotExists:
    case ioObjectAccessNotAllowed:
    case ioIllegalMemoryAddress: return "the request could not be made";
    case ioPartialOk: return "only partly done";
    case ioUnknownError: break;
  }
  return "failed for an unknown reason";
}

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

std::string CommandOutcomeInWords(TProtocolIOResult result) {
  switch (result) {
    case ioNullDriver: return "not sent: the port is closed";
    case ioDriverError: return "not sent: the line was busy";
    case ioEmptyPacket:
    case ioTimeOut:
    case ioCommError:
    case ioNotConfirmed:
      return ResultInWords(result) +
             ": the command may have been carried out; the icon shows what the controller reports";
    default: return ResultInWords(result) + "; the icon shows what the controller reports";
  }
}

std::string CommandNotSentInWords(TProtocolIOResult readResult) {
  // Without a port there was nothing to read from either: that is all there is to say.
  if (readResult == ioNullDriver) return CommandOutcomeInWords(readResult);
  return "not sent: the controller's word could not be read first (" + ResultInWords(readResult) +
         "); nothing was changed";
}

bool SaveUnconfirmed(TProtocolIOResult result) {
  return result == ioNotConfirmed || result == ioEmptyPacket || result == ioTimeOut || result == ioCommError;
}

std::string SaveOutcomeInWords(TProtocolIOResult result) {
  if (result == ioOk) return "Configuration saved";
  if (SaveUnconfirmed(result))
    return "Configuration save not confirmed (" + ResultInWords(result) +
           "): the settings may not be stored; save again before switching off";
  return "Configuration not saved: " + ResultInWords(result);
}

bool IsWriteFunction(uint8_t function) {
  return function == 5 || function == 6 || function == 15 || function == 16;
}

std::string ExchangeFaultInWords(const TExchangeRecord& record) {
  switch (record.Outcome) {
    case TExchangeOutcome::Ok:
    case TExchangeOutcome::NotReady:
    case TExchangeOutcome::Busy:
    case TExchangeOutcome::DeviceLost: return {};
    case TExchangeOutcome::WriteFailed: return "the request did not leave the port";
    case TExchangeOutcome::NoAnswer: return "no answer from the controller";
    case TExchangeOutcome::LateAnswer: return "the answer came too late";
    case TExchangeOutcome::Short: return "the answer was cut short";
    case TExchangeOutcome::Rejected: return "the answer was garbled";
    case TExchangeOutcome::Doubtful: return "an answer that may belong to an earlier request";
    case TExchangeOutcome::CrcError: return "the answer was garbled (CRC error)";
    case TExchangeOutcome::ForeignStation: return "an answer from another station";
    case TExchangeOutcome::Exception: {
      const std::string code = std::to_string(record.ExceptionCode);
      TProtocolIOResult r = ioUnknownError;
      switch (record.ExceptionCode) {
        case 1: r = ioIllegalFunction; break;
        case 2: r = ioIllegalRegAddress; break;
        case 3: r = ioIllegalValue; break;
        case 4: r = ioPLCError; break;
        case 5: r = ioAcknowledge; break;
        case 6: r = ioBusy; break;
        case 7: r = ioNACK; break;
        case 8: r = ioMemoryParityError; break;
        case 10: r = ioGatewayUnavailable; break;
        case 11: r = ioDeviceGatewayFailedToRespond; break;
        default: break;
      }
      if (r == ioUnknownError) return "refused by the controller (exception " + code + ")";
      return ResultInWords(r) + " (exception " + code + ")";
    }
  }
  return "failed for an unknown reason";
}

std::string CommandName(const TTagBit& bit) {
  const std::string alias = DravolinAliasOf(bit.Name());
  const std::string caption = DravolinCaptionOf(bit.Name());
  if (alias.empty()) return bit.Name();
  return caption.empty() ? alias : caption + " (" + alias + ")";
}

std::string ClockTime() { return FormatDateTime("hh:nn:ss", Now()); }
