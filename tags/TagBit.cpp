#include "tags/TagBit.h"

#include <bit>
#include <cmath>

#include "core/Exceptions.h"

TTagBit::TTagBit(TComponent* owner) : TPLCNumber(owner) {
  autoRead_ = false;
  autoWrite_ = false;
  RecomputeMasks();
}

TTagBit::~TTagBit() {
  Destroying();
  if (parent_) {
    parent_->RemoveHandlersOf(this);
    RemoveFreeNotification(parent_);
    parent_ = nullptr;
    parentNumeric_ = nullptr;
  }
}

void TTagBit::RecomputeMasks() {
  uint64_t mask = 0;
  for (unsigned b = startBit_; b <= endBit_ && b < 64; ++b) mask |= uint64_t{1} << b;
  fieldMask_ = mask;
  keepMask_ = ~mask;
}

namespace {

// The 64 bits a parent value stands for. A double at or beyond the ends of the 64-bit ranges
// stands for the end itself (an all-ones word of 64 bits reads as 2^64, the nearest double), so
// it is not wrapped to the other end.
uint64_t ParentBits(double v) {
  if (std::isgreaterequal(v, 18446744073709551616.0)) return ~uint64_t{0};
  if (std::isless(v, -9223372036854775808.0)) return uint64_t{1} << 63;
  return TruncLow64(v);
}

// Whether a 64-bit pattern is exactly a double (at most 53 significant bits).
bool ExactInDouble(uint64_t bits) {
  if (bits == 0) return true;
  return 64 - std::countl_zero(bits) - std::countr_zero(bits) <= 53;
}

}  // namespace

double TTagBit::Extract(double parentValue) const {
  return ExtractField({startBit_, fieldMask_, keepMask_}, parentValue);
}

double TTagBit::Merge(double fieldValue, double parentValue) const {
  return MergeField({startBit_, fieldMask_, keepMask_}, fieldValue, parentValue);
}

double TTagBit::ExtractField(const TFieldBits& f, double parentValue) {
  const uint64_t bits = ParentBits(parentValue);
  // The whole 64-bit field of a negative parent is the parent's own (signed) value; narrower
  // fields are unsigned and always fit.
  if (f.fieldMask == ~uint64_t{0} && parentValue < 0) return static_cast<double>(static_cast<int64_t>(bits));
  return static_cast<double>((bits & f.fieldMask) >> f.startBit);
}

double TTagBit::MergeField(const TFieldBits& f, double fieldValue, double parentValue) {
  const uint64_t x = f.startBit < 64 ? TruncLow64(fieldValue) << f.startBit : 0;
  const uint64_t merged = (x & f.fieldMask) | (ParentBits(parentValue) & f.keepMask);
  // The parent travels as a double: a word it cannot hold exactly would be written rounded,
  // other bits than this field's changing with it. Refused instead.
  if (parentValue < 0) {
    // A negative parent keeps its sign: its upper bits are a two's-complement pattern.
    const int64_t s = static_cast<int64_t>(merged);
    const uint64_t magnitude = s < 0 ? uint64_t{0} - merged : merged;
    if (!ExactInDouble(magnitude)) throw ERangeError("Range check error");
    return static_cast<double>(s);
  }
  // All ones is carried as 2^64, the double that stands for the top of the 64-bit range.
  if (merged == ~uint64_t{0}) return 18446744073709551616.0;
  if (!ExactInDouble(merged)) throw ERangeError("Range check error");
  return static_cast<double>(merged);
}

void TTagBit::SetPLCTag(TPLCTag* tag) {
  if (IsLoading()) {
    if (deferredParent_ && deferredParent_ != tag && deferredParent_ != parent_)
      RemoveFreeNotification(deferredParent_);
    deferredParent_ = tag;
    if (tag) FreeNotification(tag);
    return;
  }
  Bind(tag);
}

void TTagBit::Bind(TPLCTag* tag) {
  if (tag == parent_) return;
  INumericTagInterface* numeric = nullptr;
  if (tag) {
    numeric = dynamic_cast<INumericTagInterface*>(tag);
    if (!numeric || !dynamic_cast<ITagValueInterface*>(tag)) throw Exception("Invalid Tag!");
    // A chain that leads back to this tag would read and write itself for ever.
    for (TPLCTag* t = tag; t; t = dynamic_cast<TTagBit*>(t) ? static_cast<TTagBit*>(t)->PLCTag() : nullptr)
      if (t == this) throw Exception("Invalid Tag!");
  }
  if (parent_) {
    parent_->RemoveHandlersOf(this);
    RemoveFreeNotification(parent_);
  }
  if (tag) {
    tag->AddWriteFaultHandler(TTagNotifyHandler(this, &TTagBit::ParentWriteFault));
    tag->AddChangeHandler(TTagNotifyHandler(this, &TTagBit::ParentChanged));
    tag->AddRemovalHandler(TTagNotifyHandler(this, &TTagBit::ParentRemoved));
    FreeNotification(tag);
  }
  parent_ = tag;
  parentNumeric_ = numeric;
  ParentChanged(tag);
}

void TTagBit::SetUseRawValue(bool value) {
  if (value == useRawValue_) return;
  useRawValue_ = value;
  if (!IsLoading()) NotifyChange();
}

void TTagBit::SetStartBit(TBitRange value) {
  if (value > 63) throw ERangeError("Range check error");
  if (value == startBit_) return;
  startBit_ = value;
  RecomputeMasks();
  if (!IsLoading()) NotifyChange();
}

void TTagBit::SetEndBit(TBitRange value) {
  if (value > 63) throw ERangeError("Range check error");
  if (value == endBit_) return;
  endBit_ = value;
  RecomputeMasks();
  if (!IsLoading()) NotifyChange();
}

double TTagBit::GetValueRaw() const {
  if (!parentNumeric_) return valueRaw_;
  return Extract(useRawValue_ ? parentNumeric_->GetValueRaw() : parentNumeric_->GetValue());
}

void TTagBit::SetValueRaw(double Value) {
  if (!parentNumeric_) {
    // Without a parent the bit tag holds its value locally.
    const bool changed = !(Value == valueRaw_);
    valueRaw_ = Value;
    if (changed) NotifyChange();
    return;
  }
  ModifyRaw([Value](double) { return Value; });
}

TModifyResult TTagBit::ModifyRaw(const std::function<double(double CurrentRaw)>& Change) {
  if (!parentNumeric_) {
    SetValueRaw(Change(valueRaw_));
    return {};
  }
  auto* number = dynamic_cast<TPLCNumber*>(parent_);
  if (!number) {
    // A parent that is no number of ours: merged into the value it shows.
    if (useRawValue_) {
      const double current = parentNumeric_->GetValueRaw();
      parentNumeric_->SetValueRaw(Merge(Change(Extract(current)), current));
    } else {
      const double current = parentNumeric_->GetValue();
      parentNumeric_->SetValue(Merge(Change(Extract(current)), current));
    }
    return {};
  }
  const bool raw = useRawValue_;
  return number->ModifyRaw([this, number, raw, &Change](double parentRaw) {
    const double current = raw ? parentRaw : number->RawToValue(parentRaw);
    const double merged = Merge(Change(Extract(current)), current);
    return raw ? merged : number->CheckedRawOf(merged);
  });
}

bool TTagBit::ModifyRawInBackground(std::function<double(double CurrentRaw)> Change, TModifyDone Done) {
  auto* number = dynamic_cast<TPLCNumber*>(parent_);
  // The scan thread merges the field into the word it reads; a parent that scales its value or
  // checks limits needs the tag itself for that, so it is modified in the foreground.
  if (!parentNumeric_ || number == nullptr || !Change) return false;
  if (!useRawValue_ &&
      (number->ScaleProcessor() != nullptr || number->EnableMinValue() || number->EnableMaxValue()))
    return false;
  const TFieldBits field{startBit_, fieldMask_, keepMask_};
  return number->ModifyRawInBackground(
      [field, change = std::move(Change)](double parentRaw) {
        return MergeField(field, change(ExtractField(field, parentRaw)), parentRaw);
      },
      std::move(Done));
}

void TTagBit::Read() {
  if (parent_) parent_->Read();
}

void TTagBit::ScanWrite(const TArrayOfDouble& Values, uint32_t, uint32_t) {
  if (!Values.empty()) SetValueRaw(Values[0]);
}

void TTagBit::Write(const TArrayOfDouble& Values, uint32_t, uint32_t) {
  if (!Values.empty()) SetValueRaw(Values[0]);
}

void TTagBit::ParentChanged(TComponent*) {
  if (!parentNumeric_) return;
  double a;
  if (useRawValue_) {
    const auto* number = dynamic_cast<const TPLCNumber*>(parent_);
    a = number ? number->ValueRaw() : parentNumeric_->GetValueRaw();
  } else {
    a = parentNumeric_->GetValue();
  }
  const double before = Extract(lastParentValue_);
  const double now = Extract(a);
  // Remembered before notifying, so that a write made by a handler is not undone afterwards.
  lastParentValue_ = a;
  if (!(now == before) || firstValuePending_) {
    firstValuePending_ = false;
    valueRaw_ = now;
    SetValueTimestamp(Now());
    NotifyChange();
  }
}

void TTagBit::ParentWriteFault(TComponent* Sender) {
  ParentChanged(Sender);
  NotifyWriteFault();
}

void TTagBit::ParentRemoved(TComponent* Sender) {
  if (parent_ && Sender == static_cast<TComponent*>(parent_)) {
    RemoveFreeNotification(parent_);
    parent_ = nullptr;
    parentNumeric_ = nullptr;
  }
}

void TTagBit::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component) {
    if (component == parent_) {
      parent_ = nullptr;
      parentNumeric_ = nullptr;
    }
    if (component == deferredParent_) deferredParent_ = nullptr;
  }
  TPLCNumber::Notification(component, operation);
}

void TTagBit::Loaded() {
  TPLCNumber::Loaded();
  TPLCTag* tag = deferredParent_;
  deferredParent_ = nullptr;
  if (tag) Bind(tag);
}

bool TTagBit::RawValueRange(double& Low, double& High) const {
  if (endBit_ < startBit_) return false;
  Low = 0;
  High = std::ldexp(1.0, endBit_ - startBit_ + 1) - 1;
  return true;
}
