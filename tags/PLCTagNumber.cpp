/*
 * Carries one number between its callers and a protocol driver. Writes convert tag values to
 * protocol values before handing them over; results come back in protocol form, and StoreResult
 * converts them and keeps the first in valueRaw_. SetValueRaw leaves valueRaw_ alone, so a new
 * number shows once a result is accepted. Without a driver, both write paths report ioNullDriver
 * through TagCommandCallBack.
 */
#include "tags/PLCTagNumber.h"

#include "protocol/ProtocolDriver.h"
#include "tags/Conversions.h"

TPLCTagNumber::TPLCTagNumber(TComponent* owner) : TPLCNumberMappable(owner) {}

TPLCTagNumber::~TPLCTagNumber() {
  // Done in this destructor body because virtual calls still reach this class's overrides here,
  // but no longer do in the base destructor.
  Destroying();
  ReleaseDriver();
}

void TPLCTagNumber::SetValueRaw(double Value) {
  SetModified(true);
  if (syncWrites_) Write(TArrayOfDouble{Value}, 1, 0);
  else ScanWrite(TArrayOfDouble{Value}, 1, 0);
}

TModifyResult TPLCTagNumber::ModifyRaw(const std::function<double(double CurrentRaw)>& Change) {
  if (!ProtocolDriver() || !AutoWrite()) return TPLCNumberMappable::ModifyRaw(Change);
  SetModified(true);
  TTagRec tr;
  FillTagRec(tr, 0, 0);
  const TTagConversion conversion = Conversion();
  // The lambda holds Change and conversion by reference, so it must not be run after this call
  // returns. When no tag value can be formed, Change is not called and items stays as it was.
  return ProtocolDriver()->ReadModifyWrite(tr, [&](TArrayOfDouble& items) {
    const TArrayOfDouble values = ::ProtocolToTagValues(conversion, 0, items);
    if (values.empty()) return false;
    items = ::TagToProtocolValues(conversion, 0, TArrayOfDouble{Change(values[0])}, items);
    return true;
  });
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

// Unlike ScanWrite, this goes to the driver even when AutoWrite is off.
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

TPLCTag::TResultValues TPLCTagNumber::StoreResult(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                                  TTagCommand TagCommand, bool accepted, int32_t OffSet) {
  if (!accepted) return rvRefused;
  // Only the first tag value is used; a result without one counts as failed.
  const TArrayOfDouble values = ProtocolToTagValues(OffSet, Values);
  if (values.empty()) return rvRefused;
  // Storing 5 over 5 gives rvTaken, 7 over 5 gives rvChanged. NaN equals nothing, itself included,
  // so it counts as changed every time.
  const bool changed = !(values[0] == valueRaw_);
  valueRaw_ = values[0];
  // The time stamp tells when the device last reported the value; a write's echo does not.
  if (TagCommand != tcScanWrite && TagCommand != tcWrite) SetValueTimestamp(ValuesTimeStamp);
  return changed ? rvChanged : rvTaken;
}
