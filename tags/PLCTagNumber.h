#pragma once
// TPLCTagNumber: a single device value with its own address, registered with its driver and
// scanned on its own.

#include "tags/PLCNumber.h"

class TPLCTagNumber : public TPLCNumberMappable, public IScanableTagInterface {
 public:
  explicit TPLCTagNumber(TComponent* owner = nullptr);
  ~TPLCTagNumber() override;

  double GetValueRaw() const override { return valueRaw_; }
  // Modified := true, then Write (SyncWrites) or ScanWrite of the value. ValueRaw changes when
  // the write's result arrives.
  void SetValueRaw(double Value) override;

  void ScanRead() override;
  void Read() override;
  // Read fresh and written in one step through the driver (with AutoWrite).
  TModifyResult ModifyRaw(const std::function<double(double CurrentRaw)>& Change) override;
  void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;
  void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;

  // IScanableTagInterface
  int64_t MsToNextUpdate() override { return TPLCTag::MsToNextUpdate(); }
  int64_t MsToNextScan() override { return TPLCTag::MsToNextScan(); }
  bool IsScanEnabled() override { return TPLCTag::IsScanEnabled(); }
  bool LastScanFailed() override { return ScanFailedLast(); }
  bool IsOwnCallback(const TTagCommandCallBack& Callback) override;
  void SetScanEnabled(bool Enabled) override { TPLCTag::SetScanEnabled(Enabled); }
  void FillTagRec(TTagRec& tr, uint32_t Count, uint32_t OffSet) override {
    TPLCTag::FillTagRec(tr, Count, OffSet);
  }

 protected:
  // ValueRaw := the first tag value of the result.
  TResultValues StoreResult(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp, TTagCommand TagCommand,
                            bool accepted, int32_t OffSet) override;
};
