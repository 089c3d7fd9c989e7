/*
 * Carries a text to and from a device as a run of protocol items. SetValue encodes the text and
 * sends it with the block's Write or ScanWrite; results reach StoreResult, which keeps the items
 * unconverted in blockValues_ and has value_ decoded from them. Characters of seven or eight bits
 * are packed without gaps, lowest bit first, across items of the driver's width, so EncodeValue
 * and DecodeValues must keep the same layout. The item count follows from string size, byte size,
 * type and item width, and their setters recompute it outside loading.
 */
#include "tags/PLCString.h"

#include <algorithm>

#include "core/Exceptions.h"
#include "protocol/ProtocolDriver.h"

namespace {

// The device's single-byte code page is ISO 8859-1; texts are UTF-8. Characters the code page
// cannot hold (and bytes that are not valid UTF-8) become '?'.
std::vector<uint8_t> ToDeviceChars(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1Fu;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0Fu;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07u;
      len = 4;
    } else {
      out.push_back('?');
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text fails here, and the loop then reads none of the
    // bytes beyond.
    bool ok = i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const uint8_t cc = static_cast<uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Only the lead byte is replaced; the bytes after it are examined afresh. C3 41 gives '?'
    // followed by 'A'.
    if (!ok) {
      out.push_back('?');
      ++i;
      continue;
    }
    // C3 A9 yields 0xE9 and fits in one byte; E2 82 AC yields 0x20AC and becomes '?'.
    out.push_back(cp <= 0xFF ? static_cast<uint8_t>(cp) : static_cast<uint8_t>('?'));
    i += len;
  }
  return out;
}

// Two UTF-8 bytes are enough because a device character has at most eight bits: 0xE9 becomes C3
// A9.
void AppendDeviceChar(std::string& text, uint32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

TPLCString::TPLCString(TComponent* owner) : TTagBlock(owner) {
  keepsUpdateStatistics_ = false;
  RecomputeSize();
}

TPLCString::~TPLCString() {
  Destroying();
  ReleaseDriver();
  ReleaseHandlers();
}

// Reads and writes may use items of different width, so the direction is passed on. Without a
// driver, items count as bytes.
uint32_t TPLCString::ItemBitsFor(bool write) const {
  TProtocolDriver* driver = ProtocolDriver();
  if (!driver) return 8;
  TTagType pt = protocolTagType_;
  return driver->ItemBits(const_cast<TPLCString*>(this), write, pt);
}

// A stSIEMENS string needs two extra characters for its lengths, other types one for the end mark,
// and the bits are rounded up to whole items. Ten 8-bit characters in 16-bit items take 96 bits as
// stSIEMENS and 88 otherwise, six items either way. A width of 0 counts as 1 to avoid dividing by
// zero.
uint32_t TPLCString::ItemCountFor(uint32_t itemBits) const {
  const uint64_t b = itemBits == 0 ? 1 : itemBits;
  const uint64_t chars = stringType_ == stSIEMENS ? uint64_t{stringSize_} + 2 : uint64_t{stringSize_} + 1;
  const uint64_t bits = chars * byteSize_;
  return static_cast<uint32_t>((bits + b - 1) / b);
}

void TPLCString::RecomputeSize() {
  const uint32_t n = ItemCountFor(ItemBitsFor(false));
  // Setters call this freely; leaving early when the count is unchanged spares the driver a
  // needless new registration.
  if (n == size_ && blockValues_.size() == n) return;
  Unregister();
  size_ = n;
  blockValues_.resize(n, 0.0);
  ResizeProtocolValues();
  Reregister();
}

void TPLCString::SetStringSize(uint32_t value) {
  // The limit is the largest number one character can hold, as stSIEMENS strings store their
  // lengths in characters.
  const uint32_t limit = byteSize_ == 7 ? 127 : 255;
  if (value > limit) throw Exception("String size out of bounds!");
  stringSize_ = value;
  if (!IsLoading()) RecomputeSize();
}

void TPLCString::SetByteSize(uint8_t value) {
  if (value != 7 && value != 8) throw Exception("The byte size can be 7 or 8 only!");
  const uint32_t limit = value == 7 ? 127 : 255;
  // Going to 7 bits shortens an oversized string size to 127 instead of failing.
  if (stringSize_ > limit) stringSize_ = limit;
  byteSize_ = value;
  if (!IsLoading()) RecomputeSize();
}

void TPLCString::SetStringType(TPLCStringTypes value) {
  if (value == stringType_) return;
  stringType_ = value;
  if (IsLoading()) return;
  RecomputeSize();
  // The same items mean a different text under the new type, even where their count did not
  // change.
  value_ = DecodeValues(blockValues_, ItemBitsFor(false));
}

// The driver is asked for the item width with this tag at hand, so an address or driver change can
// alter the width and with it the item count.
#define TPLCSTRING_ADDRESS_SETTER(Name, Type) \
  void TPLCString::Name(Type value) {         \
    TPLCTag::Name(value);                     \
    if (!IsLoading()) RecomputeSize();        \
  }
TPLCSTRING_ADDRESS_SETTER(SetMemAddress, uint32_t)
TPLCSTRING_ADDRESS_SETTER(SetMemFile_DB, uint32_t)
TPLCSTRING_ADDRESS_SETTER(SetMemReadFunction, uint32_t)
TPLCSTRING_ADDRESS_SETTER(SetMemWriteFunction, uint32_t)
TPLCSTRING_ADDRESS_SETTER(SetMemSubElement, uint32_t)
TPLCSTRING_ADDRESS_SETTER(SetLongAddress, const std::string&)
TPLCSTRING_ADDRESS_SETTER(SetPLCStation, uint32_t)
TPLCSTRING_ADDRESS_SETTER(SetPLCRack, uint32_t)
TPLCSTRING_ADDRESS_SETTER(SetPLCSlot, uint32_t)
TPLCSTRING_ADDRESS_SETTER(SetProtocolDriver, TProtocolDriver*)
#undef TPLCSTRING_ADDRESS_SETTER

void TPLCString::Loaded() {
  TTagBlock::Loaded();
  // The setters skip the computation while loading, so it is done once here with the settings in
  // place.
  RecomputeSize();
}

TArrayOfDouble TPLCString::EncodeValue(const std::string& text, uint32_t itemBits) const {
  const uint32_t b = std::clamp<uint32_t>(itemBits, 1, 32);
  const uint32_t n = ItemCountFor(itemBits);
  const uint32_t m = (1u << byteSize_) - 1;
  std::vector<uint8_t> chars = ToDeviceChars(text);
  if (byteSize_ == 7)
    for (uint8_t& c : chars)
      if (c > 0x7F) c = '?';

  std::vector<uint32_t> out;
  if (stringType_ == stSIEMENS) {
    // Longer texts are cut to the string size: "Hello" with a size of 3 is sent as 3, 3, 'H', 'e',
    // 'l'.
    const uint32_t maximum = std::min(m, stringSize_);
    const uint32_t current =
        std::min<uint32_t>(maximum, static_cast<uint32_t>(std::min<size_t>(chars.size(), UINT32_MAX)));
    out.push_back(maximum);
    out.push_back(current);
    for (uint32_t i = 0; i < current; ++i) out.push_back(chars[i]);
  } else {
    const size_t count = std::min<size_t>(m, chars.size());
    for (size_t i = 0; i < count; ++i) out.push_back(chars[i]);
  }

  // In the other layout the text is not cut to the string size and may outgrow its items. Refusing
  // it here also keeps pos / b below within items.
  if (static_cast<uint64_t>(out.size()) * byteSize_ > static_cast<uint64_t>(n) * b)
    throw ERangeError("Range check error");

  std::vector<uint64_t> items(n, 0);
  uint64_t pos = 0;
  for (uint32_t c : out) {
    // With 8-bit characters in 16-bit items, "AB" (0x41, 0x42) becomes 0x4241. Bits that no
    // character reaches stay 0.
    for (unsigned j = 0; j < byteSize_; ++j, ++pos)
      if ((c >> j) & 1u) items[pos / b] |= uint64_t{1} << (pos % b);
  }
  return TArrayOfDouble(items.begin(), items.end());
}

std::string TPLCString::DecodeValues(const TArrayOfDouble& values, uint32_t itemBits) const {
  if (values.empty()) return "";
  if (stringType_ != stSIEMENS && stringType_ != stC) return "";
  const uint32_t b = std::clamp<uint32_t>(itemBits, 1, 32);
  const uint64_t itemMask = (uint64_t{1} << b) - 1;
  // Rounds down, so an incomplete last character is dropped: three 16-bit items hold six 7-bit
  // characters.
  const uint64_t totalChars = static_cast<uint64_t>(values.size()) * b / byteSize_;
  auto charAt = [&](uint64_t index) {
    uint32_t c = 0;
    uint64_t pos = index * byteSize_;
    for (unsigned j = 0; j < byteSize_; ++j, ++pos) {
      // The mask brings a signed item back to its bit pattern: -1 in a 16-bit item is read as
      // 0xFFFF.
      const uint64_t item = TruncLow64(values[static_cast<size_t>(pos / b)]) & itemMask;
      if ((item >> (pos % b)) & 1u) c |= 1u << j;
    }
    return c;
  };

  std::string text;
  if (stringType_ == stSIEMENS) {
    if (totalChars < 2) return "";
    // Both stored lengths come from the device, so the smaller one counts, and the loop also stops
    // at the end of the items.
    const uint64_t limit = std::min<uint64_t>({255, charAt(0), charAt(1)});
    uint64_t appended = 0;
    for (uint64_t i = 2; i < totalChars && appended < limit; ++i, ++appended)
      AppendDeviceChar(text, charAt(i));
  } else {
    for (uint64_t i = 0; i < totalChars; ++i) {
      const uint32_t c = charAt(i);
      if (c == 0) break;
      AppendDeviceChar(text, c);
    }
  }
  return text;
}

// The full run of items is sent from item 0, so zeros overwrite the rest of a longer earlier text.
// value_ is not touched here; it follows from StoreResult.
void TPLCString::SetValue(const std::string& Value) {
  const TArrayOfDouble pv = EncodeValue(Value, ItemBitsFor(true));
  const uint32_t count = static_cast<uint32_t>(pv.size());
  if (syncWrites_) Write(pv, count, 0);
  else ScanWrite(pv, count, 0);
}

std::string TPLCString::GetValueAsText(const std::string& Prefix, const std::string& Sufix,
                                       const std::string&, const TFormatSettings&) const {
  return Prefix + value_ + Sufix;
}

void TPLCString::SetGenericValue(const TVariant& Value) { SetValue(VarToStr(Value)); }

bool TPLCString::IsValidValue(const TVariant& Value) const { return !VarIsEmpty(Value); }

void TPLCString::RefreshFromProtocolValues() {
  // The callback leads to StoreResult, which writes blockValues_; the copy keeps its source apart
  // from its target.
  const TArrayOfDouble items = blockValues_;
  TagCommandCallBack(items, ValueTimestamp(), tcInternalUpdate, ioOk, 0);
}

bool TPLCString::IsOwnCallback(const TTagCommandCallBack& Callback) { return Callback == OwnCallback(); }

TPLCTag::TResultValues TPLCString::StoreResult(const TArrayOfDouble& Values, TDateTime ValuesTimeStamp,
                                               TTagCommand TagCommand, bool accepted, int32_t OffSet) {
  bool changed = false;
  if (accepted) {
    // The items are kept as they came: a string's text is decoded from them, not converted.
    const uint64_t first = OffSet < 0 ? 0 : static_cast<uint64_t>(OffSet);
    for (size_t i = 0; i < Values.size(); ++i) {
      const uint64_t e = first + i;
      if (e >= blockValues_.size()) break;
      if (!(Values[i] == blockValues_[e])) changed = true;
      blockValues_[e] = Values[i];
    }
    // A write's echo updates the items but not the timestamp, unlike in TPLCBlock.
    if (TagCommand != tcScanWrite && TagCommand != tcWrite) SetValueTimestamp(ValuesTimeStamp);
  }
  // The text follows the items whenever a change (or the first delivery) is about to be told.
  if (changed || firstValuePending_) value_ = DecodeValues(blockValues_, ItemBitsFor(false));
  // Returned only after the decoding, so a refused first result still leaves value_ matching the
  // stored items.
  if (!accepted) return rvRefused;
  return changed ? rvChanged : rvTaken;
}

namespace {
struct TStringCapture : TTagValueCapture {
  std::string Value;
};
}  // namespace

std::shared_ptr<TTagValueCapture> TPLCString::CaptureValue() {
  auto capture = std::make_shared<TStringCapture>();
  capture->Value = value_;
  return capture;
}

void TPLCString::DeliverCapturedValue(const TTagValueCapture& capture) {
  // A capture of another kind gives a null pointer and is ignored, as is a call with no handler
  // assigned.
  const auto* text = dynamic_cast<const TStringCapture*>(&capture);
  if (text && OnAsyncStringChange) OnAsyncStringChange(this, text->Value);
}
