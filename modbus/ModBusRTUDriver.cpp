/*
 * Connects the driver's request and answer hooks to the RTU codec, which does the framing, CRC and
 * checks on plain byte arrays. A tag record becomes a request frame, and the answer's bytes come
 * back as values plus a decode action. DecodeAnswer carries that action out on the station's
 * register areas, so it is the hook here that changes station data.
 */
#include "modbus/ModBusRTUDriver.h"

#include <algorithm>

#include "core/DateTime.h"
#include "modbus/ModBusRTUCodec.h"

TModBusRTUDriver::TModBusRTUDriver(TComponent* Owner) : TModBusDriver(Owner) {
  // Three bytes (station, function, one more) are the least from which the codec can tell the
  // remaining length; with fewer it returns 255.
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

TProtocolIOResult TModBusRTUDriver::DecodeAnswer(const BYTES& request, const BYTES& answer, bool complete,
                                                 TArrayOfDouble& Values) {
  using namespace ModBusRTU;
  TDecodedAnswer d = ModBusRTU::DecodeAnswer(complete ? ioOk : ioTimeOut, request, answer);
  // Moved out before the switch, so the store below must use Values; d.Values no longer holds the
  // data.
  Values = std::move(d.Values);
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
        // A zero quantity must not get through: start 10 would give the run 10 to 9, which still
        // overlaps a range 5 to 20 and would count a failed attempt there.
        if (area && d.Quantity > 0) area->MarkFault(d.Start, d.Quantity, 1, d.Result);
        break;
      case daExceptionStatus:
        // On failure the last good status byte and its time stay, and only the result changes.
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
