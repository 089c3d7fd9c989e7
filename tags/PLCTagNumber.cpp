#include "tags/PLCTagNumber.h"

#include "protocol/ProtocolDriver.h"

TPLCTagNumber::TPLCTagNumber(TComponent* owner) : TPLCNumberMappable(owner) {}

TPLCTagNumber::~TPLCTagNumber() {
  Destroying();
  ReleaseDriver();
}

void TPLCTagNumber::SetValueRaw(double Value) {
  SetModified(true);
  if (syncWrites_)
    Write(TArrayOfDouble{Value}, 1, 0);
  else
    ScanWrite(TArrayOfDouble{Value}, 1, 0);
}

void TPLCTagNumber::ScanRead() { ScanReadWhole(); }

void TPLCTagNumber::Read() { ReadWhole(); }

void TPLCTagNumber::ScanWrite(const TArrayOfDouble& Values, uint32_t /*Count*/, uint32_t Offset) {
  const TArrayOfDouble pv = TagToProtocolValues(Offset, Values);
  if (!ProtocolDriver()) {
    TagCommandCallBack(pv, Now(), tcScanWrite, ioNullDriver, static_cast<int32_t>(Offset));
    return;
  }
  if (AutoWrite()) {
    TTagRec tr;
    FillTagRec(tr, 0, 0);
    ProtocolDriver()->ScanWrite(tr, pv);
  } else {
    // A local change: the value follows at once, the write counter does not move.
    TagCommandCallBack(pv, Now(), tcScanWrite, ioOk, 0);
    UncountLocalWrite();
  }
}

void TPLCTagNumber::Write(const TArrayOfDouble& Values, uint32_t /*Count*/, uint32_t Offset) {
  const TArrayOfDouble pv = TagToProtocolValues(Offset, Values);
  if (!ProtocolDriver()) {
    TagCommandCallBack(pv, Now(), tcWrite, ioNullDriver, static_cast<int32_t>(Offset));
    return;
  }
  TTagRec tr;
  FillTagRec(tr, 0, 0);
  ProtocolDriver()->Write(tr, pv);
}

bool TPLCTagNumber::IsOwnCallback(const TTagCommandCallBack& Callback) { return Callback == OwnCallback(); }

void TPLCTagNumber::TagCommandCallBack(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                       TTagCommand TagCommand, TProtocolIOResult LastResult, int32_t OffSet) {
  if (IsDestroying()) return;
  const TDateTime before = ValueTimestamp();
  TPLCTag::TagCommandCallBack(Values, ValuesTimeStamp, TagCommand, LastResult, OffSet);
  const TArrayOfDouble values = ProtocolToTagValues(OffSet, Values);
  const bool good = !values.empty() && AcceptsValues(LastResult);
  bool changed = false;

  switch (TagCommand) {
    case tcScanRead:
    case tcRead:
    case tcInternalUpdate:
      if (good) {
        changed = !(values[0] == valueRaw_);
        valueRaw_ = values[0];
        SetValueTimestamp(ValuesTimeStamp);
        if (TagCommand != tcInternalUpdate && LastResult == ioOk) {
          SetModified(false);
          CountReadOk(1);
        }
      } else if (TagCommand != tcInternalUpdate) {
        CountReadFault(1);
      }
      break;
    case tcScanWrite:
    case tcWrite:
      if (good) {
        if (LastResult == ioOk) {
          SetModified(false);
          CountWriteOk(1);
        }
        changed = !(values[0] == valueRaw_);
        valueRaw_ = values[0];
      } else {
        CountWriteFault(1);
      }
      break;
  }

  FinishCallback(TagCommand, LastResult, changed, before);
}
