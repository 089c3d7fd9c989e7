#pragma once
// TTagBit: a field of consecutive bits of another numeric tag (its parent) as a value of its
// own. Reading cuts the field out of the parent's current value; writing merges the field into
// the parent's current value and writes the whole parent value (read-modify-write against the
// last known parent value).

#include <cstdint>

#include "tags/PLCNumber.h"

using TBitRange = uint8_t;  // 0 .. 63

class TTagBit : public TPLCNumber {
 public:
  explicit TTagBit(TComponent* owner = nullptr);
  ~TTagBit() override;

  TPLCTag* PLCTag() const { return parent_; }
  // A field of n bits holds 0 .. 2^n - 1.
  bool RawValueRange(double& Low, double& High) const override;
  // A bit field's value is as fresh as its parent's.
  bool HasValue() const override { return parent_ && parent_->HasValue(); }
  bool IsStale() const override { return !parent_ || parent_->IsStale(); }
  TProtocolIOResult LastReadResult() const override { return parent_ ? parent_->LastReadResult() : ioNone; }
  TDateTime LastGoodRead() const override { return parent_ ? parent_->LastGoodRead() : 0; }
  // The parent must offer ITagValueInterface and INumericTagInterface, else "Invalid Tag!".
  // While loading, only remembered; it takes effect in Loaded().
  void SetPLCTag(TPLCTag* tag);
  bool UseRawValue() const { return useRawValue_; }
  void SetUseRawValue(bool value);
  TBitRange StartBit() const { return startBit_; }
  // 0 .. 63; other values raise ERangeError.
  void SetStartBit(TBitRange value);
  TBitRange EndBit() const { return endBit_; }
  void SetEndBit(TBitRange value);

  uint64_t FieldMask() const { return fieldMask_; }
  uint64_t KeepMask() const { return keepMask_; }
  double LastParentValue() const { return lastParentValue_; }

  // The field of a parent value, and a field value merged into a parent value.
  double Extract(double parentValue) const;
  double Merge(double fieldValue, double parentValue) const;

  double GetValueRaw() const override;
  void SetValueRaw(double Value) override;
  // The field is merged into the parent's value as the device holds it now (see
  // TPLCNumber::ModifyRaw), so the bits around it stay as the device has them.
  TModifyResult ModifyRaw(const std::function<double(double CurrentRaw)>& Change) override;
  // In the background when the parent's raw value is its value (no scaling, no limits).
  bool ModifyRawInBackground(std::function<double(double CurrentRaw)> Change, TModifyDone Done) override;

  // A bit tag has no requests of its own: ScanRead does nothing, Read reads the parent, and
  // ScanWrite/Write merge their first value into the parent like SetValueRaw.
  void ScanRead() override {}
  void Read() override;
  void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;
  void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;

  void Loaded() override;

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  virtual void ParentChanged(TComponent* Sender);
  virtual void ParentWriteFault(TComponent* Sender);
  virtual void ParentRemoved(TComponent* Sender);

 private:
  void RecomputeMasks();
  void Bind(TPLCTag* tag);

  TPLCTag* parent_ = nullptr;
  TPLCTag* deferredParent_ = nullptr;
  INumericTagInterface* parentNumeric_ = nullptr;
  // The field's place in its parent, for merging off the tag (on the scan thread).
  struct TFieldBits {
    TBitRange startBit;
    uint64_t fieldMask, keepMask;
  };
  static double ExtractField(const TFieldBits& Field, double ParentValue);
  static double MergeField(const TFieldBits& Field, double FieldValue, double ParentValue);

  bool useRawValue_ = false;
  TBitRange startBit_ = 0, endBit_ = 0;
  double lastParentValue_ = 0;
  uint64_t fieldMask_ = 1, keepMask_ = ~uint64_t{1};
};
