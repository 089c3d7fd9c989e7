/*
 * Gives a single numeric tag its value in engineering units, on top of a raw value that derived
 * classes supply. Reading goes from GetValueRaw through the scale processor; SetValue checks the
 * limits first, then scales back and calls SetValueRaw. Text, variant and captured values all
 * build on GetValue, and variant input ends in SetValue, so scaling and limits apply there too.
 * The scale processor is not owned, and its removal is followed through Notification.
 */
#include "tags/PLCNumber.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "core/Exceptions.h"
#include "core/NumberFormat.h"
#include "tags/ScaleProcessor.h"

namespace {

TOpenBitMapperHook& BitMapperHook() {
  static TOpenBitMapperHook hook;
  return hook;
}

// Whether a format is a date-time pattern rather than a number mask.
bool IsDateTimeFormat(const std::string& format) {
  if (format.find("\"xx\"") != std::string::npos || format.find("'xx'") != std::string::npos) return true;
  // Letters inside quotes are text of a number mask ("#0.0 \"rpm\""), not date-time fields.
  char quote = 0;
  // The first unquoted date-time letter or separator decides: "hh:nn" returns true at its first h.
  // The test for a zero character is needed because strchr also finds the terminator of its search
  // string.
  for (char c : format) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (std::strchr("cfdmyhnst/:z", c) != nullptr && c != 0) {
      return true;
    }
  }
  return false;
}

// Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and would
// pass for blanks.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

bool HasContent(const std::string& s) {
  for (char c : s)
    if (!IsBlankOrControl(c)) return true;
  return false;
}

}  // namespace

void SetBitMapperHook(TOpenBitMapperHook hook) { BitMapperHook() = std::move(hook); }

TPLCNumber::TPLCNumber(TComponent* owner) : TPLCTag(owner) {}

TPLCNumber::~TPLCNumber() {
  Destroying();
  // Withdraws the free notification, so the processor does not keep a dead tag on its list.
  SetScaleProcessor(nullptr);
}

void TPLCNumber::SetMinValue(double value) {
  // Skipped while loading, because the limits arrive one by one and the first may not fit the
  // other's old value. Equal limits are refused; NaN compares false and is accepted.
  if (!IsLoading() && std::isgreaterequal(value, maxValue_))
    throw Exception("The minimum value must be less than maximum!");
  minValue_ = value;
}

void TPLCNumber::SetMaxValue(double value) {
  if (!IsLoading() && std::islessequal(value, minValue_))
    throw Exception("The maximum value must be greater than minimum!");
  maxValue_ = value;
}

void TPLCNumber::SetScaleProcessor(TScaleProcessor* processor) {
  if (processor == scaleProcessor_) return;
  if (scaleProcessor_) RemoveFreeNotification(scaleProcessor_);
  if (processor) FreeNotification(processor);
  scaleProcessor_ = processor;
}

void TPLCNumber::Notification(TComponent* component, TOperation operation) {
  // Later conversions test this pointer, so once it is cleared the raw value passes unscaled.
  if (operation == opRemove && component && component == scaleProcessor_) scaleProcessor_ = nullptr;
  TPLCTag::Notification(component, operation);
}

double TPLCNumber::GetValue() const { return RawToValue(GetValueRaw()); }

double TPLCNumber::RawToValue(double Raw) const {
  if (!scaleProcessor_) return Raw;
  return scaleProcessor_->RawToEngineering(const_cast<TPLCNumber*>(this), Raw);
}

// The limits apply to the engineering value, before scaling, and a value equal to a limit is
// allowed. Listeners get the write fault before the exception leaves.
double TPLCNumber::CheckedRawOf(double Value) {
  // NaN fails neither (quiet) comparison, so it passes both limits.
  if (enableMinValue_ && std::isgreater(minValue_, Value)) {
    NotifyWriteFault();
    throw Exception("Out of bounds!");
  }
  if (enableMaxValue_ && std::isgreater(Value, maxValue_)) {
    NotifyWriteFault();
    throw Exception("Out of bounds!");
  }
  if (scaleProcessor_) Value = scaleProcessor_->EngineeringToRaw(this, Value);
  return Value;
}

void TPLCNumber::SetValue(double Value) { SetValueRaw(CheckedRawOf(Value)); }

// False tells the caller that there is no background path here; Done is not called.
bool TPLCNumber::ModifyRawInBackground(std::function<double(double CurrentRaw)>, TModifyDone) {
  return false;
}

// Works on the value the tag holds now, without a fresh device read; TPLCBlockElement overrides it
// to go through its block.
TModifyResult TPLCNumber::ModifyRaw(const std::function<double(double CurrentRaw)>& Change) {
  SetValueRaw(Change(GetValueRaw()));
  return {};
}

std::string TPLCNumber::GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                                       const std::string& Format,
                                       const TFormatSettings& FormatDateTimeOptions) const {
  const double value = GetValue();
  std::string text;
  if (IsDateTimeFormat(Format)) {
    // The value counts milliseconds from 0001-01-01 (day 693 594 before 1899-12-30).
    const double whole = std::trunc(value);
    // Keeps the cast to int64_t defined: its limit is about 9.22e18, and NaN and infinities fail
    // the first test.
    if (std::isfinite(whole) && std::fabs(whole) < 9.2e18) {
      const int64_t v = static_cast<int64_t>(whole);
      // Whole days down, so the time of day is never negative.
      const int64_t days = v / 86400000 - (v % 86400000 < 0 ? 1 : 0);
      const int64_t ms = v - days * 86400000;
      // Example: 59926456800000 ms gives days 693593 and ms 21600000, hence day -1 and time 0.25,
      // which combine to -1.25.
      const double day = static_cast<double>(days - 693594);
      const double time = static_cast<double>(ms) / 86400000.0;
      // A date-time before 1899-12-30 carries its time of day as a fraction away from zero
      // (-1.25 is 1899-12-29 06:00).
      const TDateTime dt = day < 0 ? day - time : day + time;
      text = FormatDateTime(Format, dt, FormatDateTimeOptions);
    } else {
      // Out of the date range the plain number is shown instead.
      text = FloatToStr(value, FormatDateTimeOptions);
    }
  } else if (HasContent(Format)) {
    text = FormatFloat(Format, value, FormatDateTimeOptions);
  } else {
    text = FloatToStr(value, FormatDateTimeOptions);
  }
  return Prefix + text + Sufix;
}

TVariant TPLCNumber::GetGenericValue() const { return TVariant(GetValue()); }

void TPLCNumber::SetGenericValue(const TVariant& Value) {
  if (const double* d = std::get_if<double>(&Value)) {
    SetValue(*d);
  } else if (const bool* b = std::get_if<bool>(&Value)) {
    // A boolean stands for 1 or 0, so that "true" sets a bit.
    SetValue(*b ? 1.0 : 0.0);
  } else if (const std::string* s = std::get_if<std::string>(&Value)) {
    double v = 0;
    // Text that is not a number is refused before SetValue, so the tag stays unchanged.
    if (!TryStrToFloat(*s, v)) throw Exception("Invalid value!");
    SetValue(v);
  } else {
    throw Exception("Invalid value!");
  }
}

bool TPLCNumber::RawValueRange(double& Low, double& High) const {
  // The range is that of the raw value; a tag of the default type is bound by the driver's item
  // type.
  return ItemValueRange(TagType() == pttDefault ? ProtocolTagType() : TagType(), Low, High);
}

// Only the kind of value is tested, not the limits, so SetGenericValue can still raise "Out of
// bounds!" for a value accepted here.
bool TPLCNumber::IsValidValue(const TVariant& Value) const {
  if (VarIsNumber(Value) || VarIsBool(Value)) return true;
  if (const std::string* s = std::get_if<std::string>(&Value)) {
    double v = 0;
    return TryStrToFloat(*s, v);
  }
  return false;
}

std::shared_ptr<TTagValueCapture> TPLCNumber::CaptureValue() {
  auto capture = std::make_shared<TDoubleArrayCapture>();
  // The scaled value is worked out now, so a later change of the raw value or the processor does
  // not alter the capture.
  capture->Values.push_back(GetValue());
  return capture;
}

void TPLCNumberMappable::OpenBitMapper(const TBitMapperCallback& first, const TBitMapperCallback& second) {
  if (!BitMapperHook()) throw Exception("None bit mapper tool has been assigned!");
  BitMapperHook()(this, Owner(), first, second);
}
