#pragma once
// Numeric tags: one floating-point value with optional limits, an optional scale processor
// and text formatting for display controls.

#include <functional>
#include <string>

#include "tags/PLCTag.h"

class TScaleProcessor;

class TPLCNumber : public TPLCTag, public INumericTagInterface {
 public:
  explicit TPLCNumber(TComponent* owner = nullptr);
  ~TPLCNumber() override;

  bool EnableMinValue() const { return enableMinValue_; }
  void SetEnableMinValue(bool value) { enableMinValue_ = value; }
  bool EnableMaxValue() const { return enableMaxValue_; }
  void SetEnableMaxValue(bool value) { enableMaxValue_ = value; }
  double MinValue() const { return minValue_; }
  // Outside loading, a value not below MaxValue fails with
  // "The minimum value must be less than maximum!".
  void SetMinValue(double value);
  double MaxValue() const { return maxValue_; }
  // Outside loading, a value not above MinValue fails with
  // "The maximum value must be greater than minimum!".
  void SetMaxValue(double value);

  // The stored raw value (for block elements and bit tags with a parent, GetValueRaw reads the
  // parent instead).
  double ValueRaw() const { return valueRaw_; }

  TScaleProcessor* ScaleProcessor() const { return scaleProcessor_; }
  // The device range of the raw value; a scaled value has none that the tag can tell.
  bool WritableRange(double& Low, double& High) const override {
    return scaleProcessor_ == nullptr && RawValueRange(Low, High);
  }
  // The range of the raw value as the device item it is written to holds it.
  virtual bool RawValueRange(double& Low, double& High) const;
  void SetScaleProcessor(TScaleProcessor* processor);

  // ITagValueInterface
  std::string GetValueAsText(
      const std::string& Prefix, const std::string& Sufix, const std::string& Format,
      const TFormatSettings& FormatDateTimeOptions = TFormatSettings::Default()) const override;
  TVariant GetGenericValue() const override;
  void SetGenericValue(const TVariant& Value) override;
  bool IsValidValue(const TVariant& Value) const override;
  TDateTime GetValueTimestamp() const override { return ValueTimestamp(); }

  // INumericTagInterface. GetValue is the engineering value (through the scale processor);
  // SetValue checks the limits against it ("Out of bounds!", after the write-fault handlers),
  // scales back and hands the raw value to SetValueRaw.
  double GetValue() const override;
  void SetValue(double Value) override;
  double GetValueRaw() const override = 0;
  void SetValueRaw(double Value) override = 0;

  // Writes a raw value derived from the one the device holds now: Change gets the current raw
  // value and returns the one to write. A tag bound to a driver reads the value fresh and
  // writes it in one step (TProtocolDriver::ReadModifyWrite), so the bits Change keeps stay as
  // the device has them; otherwise the tag's own value is the current one. Returns what the
  // read and the write did (ioNone for a local change).
  virtual TModifyResult ModifyRaw(const std::function<double(double CurrentRaw)>& Change);
  // The same in the background (TProtocolDriver::ScanReadModifyWrite): Change runs on the scan
  // thread and must use only what it holds itself; Done runs on the main thread with the read's
  // and the write's results. False when the tag cannot (no driver, not written automatically):
  // nothing was done, the caller may use ModifyRaw.
  using TModifyDone = std::function<void(TProtocolIOResult Read, TProtocolIOResult Write)>;
  virtual bool ModifyRawInBackground(std::function<double(double CurrentRaw)> Change, TModifyDone Done);
  // The engineering value of a raw one (through the scale processor).
  double RawToValue(double Raw) const;
  // The raw value to write for an engineering value: the limits are checked as by SetValue
  // ("Out of bounds!", after the write-fault handlers), then it is scaled back.
  double CheckedRawOf(double Value);

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  std::shared_ptr<TTagValueCapture> CaptureValue() override;

  double valueRaw_ = 0;

 private:
  bool enableMinValue_ = false, enableMaxValue_ = false;
  double minValue_ = 0, maxValue_ = 0;
  TScaleProcessor* scaleProcessor_ = nullptr;
};

// The design-time bit-mapper tool is reached through a process-wide hook: it receives the tag,
// the tag's owner and the two caller callbacks.
using TBitMapperCallback = std::function<void()>;
using TOpenBitMapperHook =
    std::function<void(class TPLCNumberMappable* tag, TComponent* owner, const TBitMapperCallback& first,
                       const TBitMapperCallback& second)>;
void SetBitMapperHook(TOpenBitMapperHook hook);

class TPLCNumberMappable : public TPLCNumber {
 public:
  using TPLCNumber::TPLCNumber;
  // Fails with "None bit mapper tool has been assigned!" without a hook.
  virtual void OpenBitMapper(const TBitMapperCallback& first, const TBitMapperCallback& second);
};
