#pragma once
// TPLCString: a text stored on the device as characters packed into protocol items, either as
// a length-prefixed string (maximum length, current length, characters) or zero-terminated.

#include <functional>
#include <string>

#include "tags/PLCBlock.h"

enum TPLCStringTypes : uint8_t { stSIEMENS, stC };

// The deferred change event of a string tag.
using TASyncStringValueChange = std::function<void(TComponent* Sender, const std::string& Value)>;

class TPLCString : public TTagBlock, public IScanableTagInterface, public IStringTagInterface {
 public:
  explicit TPLCString(TComponent* owner = nullptr);
  ~TPLCString() override;

  uint32_t StringSize() const { return stringSize_; }
  // Above 255 (8-bit characters) or 127 (7-bit) fails with "String size out of bounds!".
  void SetStringSize(uint32_t value);
  uint8_t ByteSize() const { return byteSize_; }
  // 7 or 8, else "The byte size can be 7 or 8 only!"; StringSize is cut to what fits.
  void SetByteSize(uint8_t value);
  TPLCStringTypes StringType() const { return stringType_; }
  void SetStringType(TPLCStringTypes value);
  // Size is computed from the string settings; writing it does nothing.
  void SetSize(uint32_t) {}
  // Items are never converted by type: TagType stays pttDefault.
  void SetTagType(TTagType) override {}

  TASyncStringValueChange OnAsyncStringChange;

  // IStringTagInterface / ITagValueInterface
  std::string GetValue() const override { return value_; }
  // Encodes the text and writes it (Write with SyncWrites, else ScanWrite). A C string that
  // does not fit the items raises ERangeError and nothing is sent.
  void SetValue(const std::string& Value) override;
  std::string GetValueAsText(
      const std::string& Prefix, const std::string& Sufix, const std::string& Format,
      const TFormatSettings& FormatDateTimeOptions = TFormatSettings::Default()) const override;
  TVariant GetGenericValue() const override { return TVariant(value_); }
  void SetGenericValue(const TVariant& Value) override;
  bool IsValidValue(const TVariant& Value) const override;
  TDateTime GetValueTimestamp() const override { return ValueTimestamp(); }

  // The protocol values a text encodes to, and the text of protocol values (pure, with this
  // tag's layout and the given item width).
  TArrayOfDouble EncodeValue(const std::string& text, uint32_t itemBits) const;
  std::string DecodeValues(const TArrayOfDouble& values, uint32_t itemBits) const;

  // The protocol items of a string are its BlockValues: re-derives Value from them.
  void RefreshFromProtocolValues() override;

  // Address setters: as for every tag, then Size is recomputed (the item width may change).
  void SetMemAddress(uint32_t value) override;
  void SetMemFile_DB(uint32_t value) override;
  void SetMemReadFunction(uint32_t value) override;
  void SetMemWriteFunction(uint32_t value) override;
  void SetMemSubElement(uint32_t value) override;
  void SetLongAddress(const std::string& value) override;
  void SetPLCStation(uint32_t value) override;
  void SetPLCRack(uint32_t value) override;
  void SetPLCSlot(uint32_t value) override;
  void SetProtocolDriver(TProtocolDriver* driver) override;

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

  void Loaded() override;

 protected:
  bool HasDeferredChangeHandler() const override { return static_cast<bool>(OnAsyncStringChange); }
  std::shared_ptr<TTagValueCapture> CaptureValue() override;
  void DeliverCapturedValue(const TTagValueCapture& capture) override;
  // BlockValues from element OffSet on := the result's items; Value := their text.
  TResultValues StoreResult(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp, TTagCommand TagCommand,
                            bool accepted, int32_t OffSet) override;

 private:
  // Bits per protocol item for the read or write direction (8 without a driver, at most 32).
  uint32_t ItemBitsFor(bool write) const;
  uint32_t ItemCountFor(uint32_t itemBits) const;
  void RecomputeSize();

  std::string value_;
  uint8_t byteSize_ = 8;
  TPLCStringTypes stringType_ = stC;
  uint32_t stringSize_ = 10;
};
