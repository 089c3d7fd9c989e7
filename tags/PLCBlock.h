#pragma once
// Blocks read and write a run of consecutive device values as one request; block elements
// expose single values of a block as ordinary numeric tags.

#include <functional>

#include "tags/PLCNumber.h"

// An array tag: the block values and the four device requests. The values its writes take are
// protocol item values, already converted.
class TTagBlock : public TPLCTag {
 public:
  explicit TTagBlock(TComponent* owner = nullptr);
  ~TTagBlock() override;

  const TArrayOfDouble& BlockValues() const { return blockValues_; }

  void ScanRead() override;
  void Read() override;
  void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;
  void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;

 protected:
  TArrayOfDouble blockValues_{0.0};
};

// The design-time element-mapper tool is reached through a process-wide hook.
using TElementMapperCallback = std::function<void()>;
using TOpenElementMapperHook =
    std::function<void(class TPLCBlock* block, TComponent* owner, const TElementMapperCallback& first,
                       const TElementMapperCallback& second)>;
void SetElementMapperHook(TOpenElementMapperHook hook);

class TPLCBlock : public TTagBlock, public IScanableTagInterface {
 public:
  explicit TPLCBlock(TComponent* owner = nullptr);
  ~TPLCBlock() override;

  // 0 or the current size is ignored; otherwise the block leaves its driver's scan, BlockValues
  // is resized (kept entries keep their values, new ones are 0) and the block registers again.
  void SetSize(uint32_t value);

  // BlockValues[index]; an index at or beyond Size fails with "Out of bounds!".
  double ValueAt(uint32_t index) const;
  // Writes one element (Write with SyncWrites, else ScanWrite); BlockValues changes when the
  // result arrives. An index at or beyond Size fails with "Out of bounds!".
  void SetValueAt(uint32_t index, double value);

  // Tag values: converted to protocol values, then the TTagBlock request.
  void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;
  void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;

  // Writes element `index` as Change makes it from what the device holds now (its raw value),
  // read fresh and written in one step; without a driver, or without AutoWrite, from the
  // block's own value. Raises "Out of bounds!" for an index outside the block.
  TModifyResult ModifyElement(uint32_t index, const std::function<double(double CurrentRaw)>& Change);
  // ModifyElement in the background (TPLCNumber::ModifyRawInBackground).
  bool ModifyElementInBackground(uint32_t index, std::function<double(double CurrentRaw)> Change,
                                 TPLCNumber::TModifyDone Done);

  // Fails with "None element mapper tool has been assigned!" without a hook.
  virtual void OpenElementMapper(const TElementMapperCallback& first, const TElementMapperCallback& second);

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
  std::shared_ptr<TTagValueCapture> CaptureValue() override;
  // BlockValues from element OffSet on := the result's tag values.
  TResultValues StoreResult(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp, TTagCommand TagCommand,
                            bool accepted, int32_t OffSet) override;
};

// One element of a TPLCBlock, chosen by Index. It never talks to a driver itself: it follows
// its block through the block's handler lists. Without a block it holds a local value.
class TPLCBlockElement : public TPLCNumberMappable {
 public:
  explicit TPLCBlockElement(TComponent* owner = nullptr);
  ~TPLCBlockElement() override;

  TPLCBlock* PLCBlock() const { return block_; }
  // An element is written as one element of its block.
  bool RawValueRange(double& Low, double& High) const override;
  // An element's value is as fresh as its block's.
  bool HasValue() const override;
  bool IsStale() const override;
  TProtocolIOResult LastReadResult() const override;
  TDateTime LastGoodRead() const override;
  // While loading, only remembered; it takes effect in Loaded(). An Index beyond the new
  // block's Size becomes Size - 1.
  void SetPLCBlock(TPLCBlock* block);
  uint32_t Index() const { return index_; }
  // With a block, a value at or beyond its Size fails with "Out of bounds!".
  virtual void SetIndex(uint32_t value);

  double GetValueRaw() const override;
  void SetValueRaw(double Value) override;
  // Through the block, on the element as the device holds it now.
  TModifyResult ModifyRaw(const std::function<double(double CurrentRaw)>& Change) override;
  bool ModifyRawInBackground(std::function<double(double CurrentRaw)> Change, TModifyDone Done) override;

  void ScanRead() override;
  void Read() override;
  void ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;
  void Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) override;

  void Loaded() override;

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  // Handlers registered on the block.
  virtual void BlockWriteFault(TComponent* Sender);
  virtual void BlockChanged(TComponent* Sender);
  virtual void BlockRemoved(TComponent* Sender);

 private:
  // Takes the block's value; true when it changed or was the first delivery.
  bool RefreshFromBlock();
  void Hook(TPLCBlock* block);

  TPLCBlock* block_ = nullptr;
  TPLCBlock* deferredBlock_ = nullptr;
  uint32_t index_ = 0;
};
