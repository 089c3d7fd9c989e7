/*
 * Serves a run of device values as one array tag and lets single-element tags follow it. A write
 * on TPLCBlock turns tag values into protocol items, and TTagBlock hands those to the driver or,
 * when there is none, reports ioNullDriver. StoreResult makes the way back, turning the items of a
 * result into elements of blockValues_. TPLCBlockElement writes through its block and learns of
 * new values, write faults and removal from handlers it registers there. It holds a plain pointer
 * to the block, so that pointer must be cleared when the block goes.
 */
#include "tags/PLCBlock.h"

#include "core/Exceptions.h"
#include "protocol/ProtocolDriver.h"
#include "tags/Conversions.h"

namespace {

// A function-local static is built on first use, so a hook may be set even from another file's
// static initialisation.
TOpenElementMapperHook& ElementMapperHook() {
  static TOpenElementMapperHook hook;
  return hook;
}

}  // namespace

void SetElementMapperHook(TOpenElementMapperHook hook) { ElementMapperHook() = std::move(hook); }

// ---- TTagBlock -------------------------------------------------------------------------------

TTagBlock::TTagBlock(TComponent* owner) : TPLCTag(owner) {}

TTagBlock::~TTagBlock() { Destroying(); }

void TTagBlock::ScanRead() { ScanReadWhole(); }

void TTagBlock::Read() { ReadWhole(); }

void TTagBlock::ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
  if (Count == 0) return;
  if (!ProtocolDriver()) {
    TagCommandCallBack(Values, Now(), tcScanWrite, ioNullDriver, static_cast<int32_t>(Offset));
    return;
  }
  // With AutoWrite the driver gets the request and blockValues_ stays as it is here.
  if (AutoWrite()) {
    TTagRec tr;
    FillTagRec(tr, Count, Offset);
    ProtocolDriver()->ScanWrite(tr, Values);
  } else {
    // A local change: the values follow at once, the write counter does not move.
    TagCommandCallBack(Values, Now(), tcScanWrite, ioOk, static_cast<int32_t>(Offset));
    UncountLocalWrite();
  }
}

// Unlike ScanWrite, this does not look at AutoWrite: with a driver present the request goes out.
void TTagBlock::Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
  if (Count == 0) return;
  if (!ProtocolDriver()) {
    TagCommandCallBack(Values, Now(), tcWrite, ioNullDriver, static_cast<int32_t>(Offset));
    return;
  }
  TTagRec tr;
  FillTagRec(tr, Count, Offset);
  ProtocolDriver()->Write(tr, Values);
}

// ---- TPLCBlock -------------------------------------------------------------------------------

TPLCBlock::TPLCBlock(TComponent* owner) : TTagBlock(owner) {}

TPLCBlock::~TPLCBlock() {
  Destroying();
  ReleaseDriver();
  // Elements and bit tags let go of the block through its removal handlers.
  ReleaseHandlers();
}

void TPLCBlock::SetSize(uint32_t value) {
  if (value == 0 || value == size_) return;
  // The block leaves the scan before size_ and blockValues_ change and returns only after the
  // protocol sizes match the new size, so it is not registered with half-changed sizes.
  Unregister();
  size_ = value;
  blockValues_.resize(value, 0.0);
  if (!IsLoading()) RecomputeProtocolSizes();
  Reregister();
}

double TPLCBlock::ValueAt(uint32_t index) const {
  if (index >= size_ || index >= blockValues_.size()) throw Exception("Out of bounds!");
  return blockValues_[index];
}

// The new value is not stored here. The one-element array goes through the virtual Write or
// ScanWrite, which converts it with index as the element offset.
void TPLCBlock::SetValueAt(uint32_t index, double value) {
  if (index >= size_) throw Exception("Out of bounds!");
  SetModified(true);
  if (syncWrites_) Write(TArrayOfDouble{value}, 1, index);
  else ScanWrite(TArrayOfDouble{value}, 1, index);
}

TModifyResult TPLCBlock::ModifyElement(uint32_t index,
                                       const std::function<double(double CurrentRaw)>& Change) {
  if (index >= size_) throw Exception("Out of bounds!");
  // There is no fresh device value to start from on this path, so Change works on the stored
  // element and the result takes the ordinary SetValueAt route.
  if (!ProtocolDriver() || !AutoWrite()) {
    SetValueAt(index, Change(ValueAt(index)));
    return {};
  }
  SetModified(true);
  TTagRec tr;
  FillTagRec(tr, 1, index);
  const TTagConversion conversion = Conversion();
  const auto itemOffset = static_cast<size_t>(tr.ItemOffset);
  // The driver passes in the items just read and takes back the ones to write. Example without
  // swaps: 8-bit element 3 on 16-bit items is the high byte of item 1. If that item reads 0x1234,
  // Change gets 0x12; returning 0x13 makes the item 0x1334 and leaves the low byte alone.
  return ProtocolDriver()->ReadModifyWrite(tr, [&](TArrayOfDouble& items) {
    // An element narrower than a device item shares it with its neighbours: they are written
    // back as the device has them now.
    TArrayOfDouble current = protocolValues_;
    // items starts at the first covered item, while current starts at item 0 of the tag. With
    // itemOffset 1, items[0] replaces current[1]. Items past the end of current are skipped.
    for (size_t i = 0; i < items.size() && itemOffset + i < current.size(); ++i)
      current[itemOffset + i] = items[i];
    const TArrayOfDouble values = ::ProtocolToTagValues(conversion, index, items);
    // Too few items for one whole element give an empty result; values[0] must not be touched
    // then, and false ends the modification.
    if (values.empty()) return false;
    // A value the items cannot hold raises ERangeError inside the conversion, before items is
    // assigned.
    items = ::TagToProtocolValues(conversion, index, TArrayOfDouble{Change(values[0])}, current);
    return true;
  });
}

// False means nothing was queued and Done has not been called, so the caller still has to deal
// with the change. After true, Done belongs to the driver's request.
bool TPLCBlock::ModifyElementInBackground(uint32_t index, std::function<double(double CurrentRaw)> Change,
                                          TPLCNumber::TModifyDone Done) {
  if (index >= size_) throw Exception("Out of bounds!");
  if (!ProtocolDriver() || !AutoWrite() || !Change) return false;
  TTagRec tr;
  FillTagRec(tr, 1, index);
  // What the scan thread needs, copied: it does not touch the block.
  const TTagConversion conversion = Conversion();
  const auto itemOffset = static_cast<size_t>(tr.ItemOffset);
  // This copy is as old as the request. The items read when the request runs are laid over it, so
  // the shared parts written back are current ones.
  TArrayOfDouble current = protocolValues_;
  // The lambda is mutable because it updates its own copy of current; it captures no reference and
  // no this, so the block may change or go while it waits.
  auto modify = [conversion, itemOffset, index, current = std::move(current),
                 change = std::move(Change)](TArrayOfDouble& items) mutable {
    for (size_t i = 0; i < items.size() && itemOffset + i < current.size(); ++i)
      current[itemOffset + i] = items[i];
    const TArrayOfDouble values = ::ProtocolToTagValues(conversion, index, items);
    if (values.empty()) return false;
    items = ::TagToProtocolValues(conversion, index, TArrayOfDouble{change(values[0])}, current);
    return true;
  };
  SetModified(true);
  // Queued, or refused and told (a read-only driver).
  ProtocolDriver()->ScanReadModifyWrite(tr, std::move(modify), std::move(Done));
  return true;
}

// Count and Offset still count tag elements although the array now holds items: four 8-bit
// elements at offset 0 on 16-bit items travel as two values with Count 4.
void TPLCBlock::ScanWrite(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
  TTagBlock::ScanWrite(TagToProtocolValues(Offset, Values), Count, Offset);
}

void TPLCBlock::Write(const TArrayOfDouble& Values, uint32_t Count, uint32_t Offset) {
  TTagBlock::Write(TagToProtocolValues(Offset, Values), Count, Offset);
}

bool TPLCBlock::IsOwnCallback(const TTagCommandCallBack& Callback) { return Callback == OwnCallback(); }

TPLCTag::TResultValues TPLCBlock::StoreResult(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                              TTagCommand, bool accepted, int32_t OffSet) {
  // Unlike a single number, a block takes a good result even when it carries no values.
  if (!accepted) return rvRefused;
  // Values holds protocol items, so the number of elements produced can differ from the number of
  // values received.
  const TArrayOfDouble values = ProtocolToTagValues(OffSet, Values);
  bool changed = false;
  // A negative offset is stored from element 0. With size 8, offset 6 and four elements, elements
  // 6 and 7 are stored and the other two dropped.
  const uint64_t first = OffSet < 0 ? 0 : static_cast<uint64_t>(OffSet);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint64_t e = first + i;
    if (e >= size_ || e >= blockValues_.size()) break;  // beyond the block: ignored
    // Written as a negated equality so that NaN, which equals nothing, counts as a change.
    if (!(values[i] == blockValues_[e])) changed = true;
    blockValues_[e] = values[i];
  }
  // A write's echo stamps the block's values too.
  SetValueTimestamp(ValuesTimeStamp);
  return changed ? rvChanged : rvTaken;
}

void TPLCBlock::OpenElementMapper(const TElementMapperCallback& first, const TElementMapperCallback& second) {
  if (!ElementMapperHook()) throw Exception("None element mapper tool has been assigned!");
  ElementMapperHook()(this, Owner(), first, second);
}

std::shared_ptr<TTagValueCapture> TPLCBlock::CaptureValue() {
  // Copied now: the deferred event sees the values of this notification, even when the block
  // changes again before the call runs.
  auto capture = std::make_shared<TDoubleArrayCapture>();
  capture->Values = blockValues_;
  return capture;
}

// ---- TPLCBlockElement ------------------------------------------------------------------------

TPLCBlockElement::TPLCBlockElement(TComponent* owner) : TPLCNumberMappable(owner) {
  // An element has no driver traffic of its own; reading and writing are left to the block.
  autoRead_ = false;
  autoWrite_ = false;
}

TPLCBlockElement::~TPLCBlockElement() {
  Destroying();
  if (block_) {
    // The block's handler lists hold this element, so they must let go of it before it is
    // destroyed.
    block_->RemoveHandlersOf(this);
    RemoveFreeNotification(block_);
    block_ = nullptr;
  }
}

void TPLCBlockElement::SetPLCBlock(TPLCBlock* block) {
  if (IsLoading()) {
    // The notification is kept when the earlier deferred block is also the current block_, which
    // still depends on it.
    if (deferredBlock_ && deferredBlock_ != block && deferredBlock_ != block_)
      RemoveFreeNotification(deferredBlock_);
    deferredBlock_ = block;
    if (block) FreeNotification(block);
    return;
  }
  if (block == block_) return;
  if (block_) {
    block_->RemoveHandlersOf(this);
    RemoveFreeNotification(block_);
  }
  // Hook runs against the new block and fits index_ to it. Passing null only detaches, and the
  // element then keeps the last valueRaw_ as its local value.
  if (block) Hook(block);
  block_ = block;
}

void TPLCBlockElement::Hook(TPLCBlock* block) {
  block->AddRemovalHandler(TTagNotifyHandler(this, &TPLCBlockElement::BlockRemoved));
  block->AddChangeHandler(TTagNotifyHandler(this, &TPLCBlockElement::BlockChanged));
  block->AddWriteFaultHandler(TTagNotifyHandler(this, &TPLCBlockElement::BlockWriteFault));
  FreeNotification(block);
  // Index 9 on a block of size 4 becomes 3. The subtraction relies on Size being at least 1, which
  // is why SetSize ignores 0.
  if (index_ >= block->Size()) index_ = block->Size() - 1;
}

// Without a block any index is accepted; it is checked against a size when Hook runs.
void TPLCBlockElement::SetIndex(uint32_t value) {
  if (block_ && value >= block_->Size()) throw Exception("Out of bounds!");
  index_ = value;
}

// With a block the value is read live; valueRaw_ is then only the last value taken over, kept to
// detect changes.
double TPLCBlockElement::GetValueRaw() const { return block_ ? block_->ValueAt(index_) : valueRaw_; }

void TPLCBlockElement::SetValueRaw(double Value) {
  if (block_) {
    // valueRaw_ is left alone here and follows when the block notifies its change.
    block_->SetValueAt(index_, Value);
  } else if (!(Value == valueRaw_)) {
    valueRaw_ = Value;
    NotifyChange();
  }
}

TModifyResult TPLCBlockElement::ModifyRaw(const std::function<double(double CurrentRaw)>& Change) {
  return block_ ? block_->ModifyElement(index_, Change) : TPLCNumberMappable::ModifyRaw(Change);
}

bool TPLCBlockElement::ModifyRawInBackground(std::function<double(double CurrentRaw)> Change,
                                             TModifyDone Done) {
  return block_ != nullptr && block_->ModifyElementInBackground(index_, std::move(Change), std::move(Done));
}

void TPLCBlockElement::ScanRead() {
  if (block_) block_->ScanRead();
}

void TPLCBlockElement::Read() {
  if (block_) block_->Read();
}

// The caller's count and offset are ignored: the element is one value at index_ of its block.
void TPLCBlockElement::ScanWrite(const TArrayOfDouble& Values, uint32_t, uint32_t) {
  if (block_) block_->ScanWrite(Values, 1, index_);
  else if (!Values.empty()) SetValueRaw(Values[0]);
}

void TPLCBlockElement::Write(const TArrayOfDouble& Values, uint32_t, uint32_t) {
  if (block_) block_->Write(Values, 1, index_);
  else if (!Values.empty()) SetValueRaw(Values[0]);
}

bool TPLCBlockElement::RefreshFromBlock() {
  // An element left beyond the end of a block that was made smaller has no value to take; it
  // stays silent here rather than failing inside the block's notification.
  if (!block_ || index_ >= block_->Size()) return false;
  const double v = block_->ValueAt(index_);
  const bool changed = !(v == valueRaw_);
  // The value and time stamp are taken over even when nothing changed; the return value only
  // decides whether listeners hear of it. While firstValuePending_ is set, a value equal to the
  // old one is announced too.
  valueRaw_ = v;
  SetValueTimestamp(block_->ValueTimestamp());
  if (!changed && !firstValuePending_) return false;
  firstValuePending_ = false;
  return true;
}

// The block notifies as a whole, so elements whose own value stayed the same stop the notification
// here.
void TPLCBlockElement::BlockChanged(TComponent*) {
  if (RefreshFromBlock()) NotifyChange();
}

void TPLCBlockElement::BlockWriteFault(TComponent*) {
  // The value is refreshed quietly; the fault itself is what the element reports.
  RefreshFromBlock();
  NotifyWriteFault();
}

void TPLCBlockElement::BlockRemoved(TComponent* Sender) {
  // The cast compares both sides as TComponent pointers, since TPLCBlock has a second base class.
  if (block_ && Sender == static_cast<TComponent*>(block_)) {
    RemoveFreeNotification(block_);
    block_ = nullptr;
  }
}

// The pointers are only compared, never followed, because the component is on its way out. Both
// can name the same block.
void TPLCBlockElement::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component) {
    if (component == block_) block_ = nullptr;
    if (component == deferredBlock_) deferredBlock_ = nullptr;
  }
  TPLCNumberMappable::Notification(component, operation);
}

// The base call comes first because SetPLCBlock only remembers the block again for as long as
// IsLoading() holds.
void TPLCBlockElement::Loaded() {
  TPLCNumberMappable::Loaded();
  TPLCBlock* block = deferredBlock_;
  deferredBlock_ = nullptr;
  if (block) SetPLCBlock(block);
}

// Picks the type CheckWriteRange goes by. Without a block it returns false, as a local value has
// no item to fit into.
bool TPLCBlockElement::RawValueRange(double& Low, double& High) const {
  return block_ &&
         ItemValueRange(block_->TagType() == pttDefault ? block_->ProtocolTagType() : block_->TagType(), Low,
                        High);
}

bool TPLCBlockElement::HasValue() const { return block_ && block_->HasValue(); }
// An element without a block counts as stale and as having no value, even though it holds a local
// one.
bool TPLCBlockElement::IsStale() const { return !block_ || block_->IsStale(); }
TProtocolIOResult TPLCBlockElement::LastReadResult() const {
  return block_ ? block_->LastReadResult() : ioNone;
}
TDateTime TPLCBlockElement::LastGoodRead() const { return block_ ? block_->LastGoodRead() : 0; }
