#include "tags/Conversions.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/Exceptions.h"

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Bytes per protocol item in the image; 0 means one bit per item.
int ItemBytes(TTagType type) {
  switch (type) {
    case pttShortInt:
    case pttByte: return 1;
    case pttSmallInt:
    case pttWord: return 2;
    case pttLongInt:
    case pttDWord:
    case pttFloat: return 4;
    case pttInt64:
    case pttQWord:
    case pttDouble: return 8;
    default: return 0;
  }
}

bool IsKnownType(TTagType type) { return type <= pttDouble; }

// The IEEE single nearest to v, without relying on an out-of-range narrowing conversion.
float NearestSingle(double v) {
  if (std::isnan(v)) {
    // Built from the bits: a hardware conversion of a signalling NaN would raise "invalid".
    uint64_t d;
    std::memcpy(&d, &v, 8);
    const uint32_t bits =
        static_cast<uint32_t>((d >> 63) << 31) | 0x7FC00000u | static_cast<uint32_t>((d >> 29) & 0x3FFFFFu);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  const double a = std::fabs(v);
  if (a > static_cast<double>(FLT_MAX)) {
    // Half an ulp above FLT_MAX rounds (to even) up to infinity.
    const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    const float r = a >= limit ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return v < 0 ? -r : r;
  }
  return static_cast<float>(v);
}

void PutLE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Encodes one protocol item of type `type` (not pttDefault) at p.
void EncodeItem(uint8_t* p, TTagType type, double value) {
  switch (type) {
    case pttFloat: {
      const float f = NearestSingle(value);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      PutLE(p, bits, 4);
      break;
    }
    case pttDouble: {
      uint64_t bits;
      std::memcpy(&bits, &value, 8);
      PutLE(p, bits, 8);
      break;
    }
    default: PutLE(p, TruncLow64(value), ItemBytes(type)); break;
  }
}

double DecodeItem(const uint8_t* p, TTagType type) {
  switch (type) {
    case pttShortInt: return static_cast<int8_t>(p[0]);
    case pttByte: return p[0];
    case pttSmallInt: return static_cast<int16_t>(GetLE(p, 2));
    case pttWord: return static_cast<uint16_t>(GetLE(p, 2));
    case pttLongInt: return static_cast<int32_t>(GetLE(p, 4));
    case pttDWord: return static_cast<uint32_t>(GetLE(p, 4));
    case pttFloat: {
      const uint32_t bits = static_cast<uint32_t>(GetLE(p, 4));
      if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) {
        // A NaN stays a NaN (sign and payload kept, made quiet) without a hardware conversion,
        // which would raise "invalid" for a signalling one.
        const uint64_t d = (static_cast<uint64_t>(bits >> 31) << 63) | 0x7FF8000000000000ull |
                           (static_cast<uint64_t>(bits & 0x003FFFFFu) << 29);
        double v;
        std::memcpy(&v, &d, 8);
        return v;
      }
      float f;
      std::memcpy(&f, &bits, 4);
      return static_cast<double>(f);
    }
    case pttInt64: return static_cast<double>(static_cast<int64_t>(GetLE(p, 8)));
    case pttQWord: return static_cast<double>(GetLE(p, 8));
    case pttDouble: {
      const uint64_t bits = GetLE(p, 8);
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    default: return 0;
  }
}

// The byte image of `count` items starting at items[first], missing items (beyond `size`) as 0.
std::vector<uint8_t> BuildImage(TTagType pt, const double* items, uint64_t size, uint64_t first,
                                uint64_t count) {
  auto item = [&](uint64_t i) { return first + i < size ? items[first + i] : 0.0; };
  const auto ib = static_cast<uint64_t>(ItemBytes(pt));
  std::vector<uint8_t> image;
  if (ib == 0) {
    image.assign(static_cast<size_t>(count / 8), 0);
    for (uint64_t i = 0; i < (count / 8) * 8; ++i)
      if (item(i) != 0.0) image[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  } else {
    image.assign(static_cast<size_t>(count * ib), 0);
    for (uint64_t i = 0; i < count; ++i) EncodeItem(image.data() + i * ib, pt, item(i));
  }
  return image;
}

// The element's byte order as stored <-> little-endian. Each swap exchanges bytes whose
// index differs in one bit (4: dwords, 2: words, 1: bytes), so every swap is its own inverse
// and they commute.
void ApplySwaps(uint8_t* p, int bytes, const TTagConversion& c) {
  auto swapBit = [&](int bit) {
    for (int i = 0; i < bytes; ++i) {
      const int j = i ^ bit;
      if (j > i && j < bytes) std::swap(p[i], p[j]);
    }
  };
  if (bytes == 8 && c.SwapDWords) swapBit(4);
  if (bytes >= 4 && c.SwapWords) swapBit(2);
  if (bytes >= 2 && c.SwapBytes) swapBit(1);
}

// Number of whole tag elements that precede element `offset` inside its first protocol item.
uint64_t LeadingElements(uint64_t offset, uint64_t t, uint64_t p) {
  if (t >= p) return 0;
  return ((offset % p) * t % p) / t;
}

uint64_t ItemBitsOf(const TTagConversion& c) { return c.ProtocolItemBits == 0 ? 1 : c.ProtocolItemBits; }

}  // namespace

uint8_t TagTypeBits(TTagType type) {
  switch (type) {
    case pttShortInt:
    case pttByte: return 8;
    case pttSmallInt:
    case pttWord: return 16;
    case pttLongInt:
    case pttDWord:
    case pttFloat: return 32;
    case pttInt64:
    case pttQWord:
    case pttDouble: return 64;
    default: return 0;
  }
}

uint8_t TTagConversion::TagElementBits() const {
  const uint8_t bits = TagTypeBits(TagType);
  return bits != 0 ? bits : ProtocolItemBits;
}

uint64_t TruncLow64(double v) {
  if (!std::isfinite(v)) return 0;
  const double t = std::trunc(v);
  if (t >= -kTwo63 && t < kTwo63) return static_cast<uint64_t>(static_cast<int64_t>(t));
  // |t| >= 2^63: t is a multiple of 2^11, fmod is exact and the sum below is exact.
  double m = std::fmod(t, kTwo64);
  if (m < 0) m += kTwo64;
  return static_cast<uint64_t>(m);
}

TArrayOfDouble ProtocolToTagValues(const TTagConversion& c, int64_t offset, const TArrayOfDouble& values) {
  const TTagType tt = c.TagType, pt = c.ProtocolTagType;
  if (tt == pttDefault || tt == pt || !IsKnownType(tt) || !IsKnownType(pt)) return values;

  const std::vector<uint8_t> image = BuildImage(pt, values.data(), values.size(), 0, values.size());
  const uint64_t t = TagTypeBits(tt);
  const size_t step = static_cast<size_t>(t / 8);
  const uint64_t o = offset < 0 ? 0 : static_cast<uint64_t>(offset);
  size_t pos = static_cast<size_t>(LeadingElements(o, t, ItemBitsOf(c)) * step);

  TArrayOfDouble result;
  if (pos < image.size()) result.reserve((image.size() - pos) / step);
  uint8_t element[8];
  for (; pos + step <= image.size(); pos += step) {
    std::memcpy(element, image.data() + pos, step);
    ApplySwaps(element, static_cast<int>(step), c);
    result.push_back(DecodeItem(element, tt));
  }
  return result;
}

TItemSpan CoveredItems(const TTagConversion& c, uint64_t offset, uint64_t count) {
  const uint64_t t = c.TagElementBits() == 0 ? 1 : c.TagElementBits();
  const uint64_t p = ItemBitsOf(c);
  TItemSpan span;
  if (t >= p) {
    span.Start = offset * (t / p);
    span.Count = count * (t / p);
  } else {
    span.Start = offset * t / p;
    const uint64_t end = ((offset + count) * t + p - 1) / p;
    span.Count = end - span.Start;
  }
  return span;
}

bool ItemValueRange(TTagType type, double& low, double& high) {
  switch (type) {
    case pttShortInt:
      low = -128;
      high = 127;
      return true;
    case pttByte:
      low = 0;
      high = 255;
      return true;
    case pttSmallInt:
      low = -32768;
      high = 32767;
      return true;
    case pttWord:
      low = 0;
      high = 65535;
      return true;
    case pttLongInt:
      low = -2147483648.0;
      high = 2147483647.0;
      return true;
    case pttDWord:
      low = 0;
      high = 4294967295.0;
      return true;
    // 2^63 and 2^64 are the doubles that stand for the tops of the 64-bit ranges.
    case pttInt64:
      low = -kTwo63;
      high = kTwo63;
      return true;
    case pttQWord:
      low = 0;
      high = kTwo64;
      return true;
    default: return false;
  }
}

void CheckWriteRange(const TTagConversion& c, const TArrayOfDouble& values) {
  // The type a value goes to the device as: the tag's element type, or the driver's own item
  // for a tag of the default type. A fraction is cut toward zero; what is left must fit.
  const TTagType type = c.TagType == pttDefault ? c.ProtocolTagType : c.TagType;
  double low = 0, high = 0;
  if (!IsKnownType(c.ProtocolTagType) || !ItemValueRange(type, low, high)) return;
  for (double v : values) {
    const double x = std::trunc(v);
    // Quiet comparisons: NaN is refused without raising "invalid".
    if (!(std::isgreaterequal(x, low) && std::islessequal(x, high))) throw ERangeError("Range check error");
  }
}

TArrayOfDouble TagToProtocolValues(const TTagConversion& c, uint64_t offset, const TArrayOfDouble& values,
                                   const TArrayOfDouble& current) {
  const TTagType tt = c.TagType, pt = c.ProtocolTagType;
  // Refuse before anything is produced, so a value the device item cannot hold never reaches
  // a driver (which would send its low bits); also when the tag's type is the item's own.
  CheckWriteRange(c, values);
  if (tt == pttDefault || !IsKnownType(tt) || !IsKnownType(pt)) return values;
  if (tt == pt && tt != pttInt64 && tt != pttQWord) return values;
  if (values.empty()) return {};

  const uint64_t t = TagTypeBits(tt);
  const size_t step = static_cast<size_t>(t / 8);
  const TItemSpan span = CoveredItems(c, offset, values.size());
  std::vector<uint8_t> image = BuildImage(pt, current.data(), current.size(), span.Start, span.Count);

  size_t pos = static_cast<size_t>(LeadingElements(offset, t, ItemBitsOf(c)) * step);
  uint8_t element[8];
  for (double v : values) {
    if (pos + step > image.size()) break;
    switch (tt) {
      case pttInt64: {
        const double x = std::trunc(v);
        // 2^63 is the double that stands for the top of the range.
        PutLE(element, x >= kTwo63 ? static_cast<uint64_t>(INT64_MAX) : TruncLow64(x), 8);
        break;
      }
      case pttQWord: {
        const double x = std::trunc(v);
        PutLE(element, x >= kTwo64 ? UINT64_MAX : TruncLow64(x), 8);
        break;
      }
      default: EncodeItem(element, tt, v); break;
    }
    ApplySwaps(element, static_cast<int>(step), c);
    std::memcpy(image.data() + pos, element, step);
    pos += step;
  }

  TArrayOfDouble result(static_cast<size_t>(span.Count));
  const auto ib = static_cast<uint64_t>(ItemBytes(pt));
  for (uint64_t i = 0; i < span.Count; ++i) {
    const bool inImage = ib == 0 ? i / 8 < image.size() : (i + 1) * ib <= image.size();
    if (!inImage) {
      // Not part of the image (an incomplete byte of one-bit items): keep what the tag holds.
      const uint64_t k = span.Start + i;
      result[i] = k < current.size() ? current[k] : 0.0;
    } else if (ib == 0) {
      result[i] = static_cast<double>((static_cast<unsigned>(image[i / 8]) >> (i % 8)) & 1u);
    } else {
      result[i] = DecodeItem(image.data() + i * ib, pt);
    }
  }
  return result;
}
