/*
 * Connects the driver's framing hooks to the codec functions in ModBusRTU. Requests are built from
 * a tag record; a finished packet is trimmed to the bytes transferred, its two port results become
 * one protocol result, and the codec's decision is applied to the station's register areas. The
 * codec only describes that change, and DecodeResponse carries it out.
 */
#include "modbus/ModBusRTUDriver.h"

#include <algorithm>

#include "core/DateTime.h"
#include "modbus/ModBusRTUCodec.h"

namespace {

TProtocolIOResult MapPart(TIOResult r, TProtocolIOResult current) {
  switch (r) {
    case iorOK: return current;
    case iorTimeOut: return ioTimeOut;
    case iorNotReady:
    case iorNone: return ioDriverError;
    case iorPortError:
    default: return ioCommError;
  }
}

}  // namespace

// A failed write decides the result and ReadResult is then ignored: iorTimeOut on the write with
// iorPortError on the read gives ioTimeOut.
TProtocolIOResult ExchangeResultOf(TIOResult WriteResult, TIOResult ReadResult) {
  TProtocolIOResult r = MapPart(WriteResult, ioOk);
  if (r == ioOk) r = MapPart(ReadResult, ioOk);
  return r;
}

TModBusRTUDriver::TModBusRTUDriver(TComponent* Owner) : TModBusDriver(Owner) {
  // Three bytes are the least RemainingResponseLength can work from. For a read of four registers
  // the third byte is 8, which leaves 8 data bytes and 2 CRC bytes to come.
  firstReadLength_ = 3;
  functionIndex_ = 1;
}

TModBusRTUDriver::~TModBusRTUDriver() {
  // The scan thread must not run a cycle through this class's framing while it is torn down.
  Destroying();
}

void TModBusRTUDriver::EncodeRequest(const TTagRec& tagrec, const TArrayOfDouble& Values, BYTES& Request) {
  ModBusRTU::TModBusRequest r;
  r.Station = tagrec.PLCStation;
  r.ReadFunction = tagrec.MemReadFunction;
  r.WriteFunction = tagrec.MemWriteFunction;
  r.Address = tagrec.MemAddress;
  r.ItemCount = tagrec.ItemCount;
  r.ItemOffset = tagrec.ItemOffset;
  Request = ModBusRTU::EncodeRequestFrame(r, Values);
}

uint32_t TModBusRTUDriver::ExpectedAnswerLength(const BYTES& Request) {
  const size_t n = ModBusRTU::ExpectedAnswerLength(Request);
  // Unknown shapes: the longest frame the line can carry.
  return n == 0 ? 256 : static_cast<uint32_t>(n);
}

int32_t TModBusRTUDriver::RemainingResponseLength(const BYTES& Header) {
  return ModBusRTU::RemainingResponseLength(Header);
}

TProtocolIOResult TModBusRTUDriver::DecodeResponse(TIOPacket& Packet, TArrayOfDouble& Values) {
  using namespace ModBusRTU;
  // Taking the smaller length keeps the copies below inside the buffer and leaves out bytes beyond
  // those counted as transferred.
  const size_t requestLength = std::min<size_t>(Packet.WriteBuffer.size(), Packet.BytesToWrite);
  const size_t answerLength = std::min<size_t>(Packet.ReadBuffer.size(), Packet.BytesReceived);
  const BYTES request(Packet.WriteBuffer.begin(),
                      Packet.WriteBuffer.begin() + static_cast<long>(requestLength));
  const BYTES answer(Packet.ReadBuffer.begin(), Packet.ReadBuffer.begin() + static_cast<long>(answerLength));

  TDecodedAnswer d = DecodeAnswer(ExchangeResultOf(Packet.WriteResult, Packet.ReadResult), request, answer);
  // The move empties d.Values, so the store below must use Values.
  Values = std::move(d.Values);
  // With no station record nothing is stored or marked, but the decoded values and result still
  // reach the caller.
  if (TModBusPLC* st = request.empty() ? nullptr : StationRecord(d.Station)) {
    TPLCMemoryManager* area = nullptr;
    switch (d.Area) {
      case maCoils: area = st->Coils.get(); break;
      case maDiscreteInputs: area = st->DiscreteInputs.get(); break;
      case maHoldingRegisters: area = st->HoldingRegisters.get(); break;
      case maInputRegisters: area = st->InputRegisters.get(); break;
      case maNone: break;
    }
    switch (d.Action) {
      case daStore:
        if (area && !Values.empty()) area->StoreValues(d.Start, d.Quantity, 1, Values, d.Result);
        break;
      case daMarkFault:
        if (area && d.Quantity > 0) area->MarkFault(d.Start, d.Quantity, 1, d.Result);
        break;
      case daExceptionStatus:
        // A failed status read keeps the last good byte and its time, while the result below is
        // updated either way, so the byte can be older than the result beside it.
        if (d.Result == ioOk) {
          st->ExceptionStatus = d.ExceptionStatus;
          st->ExceptionStatusTime = Now();
        }
        st->ExceptionStatusResult = d.Result;
        break;
      case daNothing: break;
    }
  }
  return d.Result;
}

TExchangeOutcome TModBusRTUDriver::ClassifyAnswer(const BYTES& Request, const BYTES& Answer,
                                                  TExchangeOutcome Outcome, uint8_t& ExceptionCode) {
  return ModBusRTU::ClassifyAnswer(Request, Answer, Outcome, ExceptionCode);
}
