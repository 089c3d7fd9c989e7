// Drives both conversions with arbitrary tag and item types, item widths, swaps, offsets, sizes
// and values (including NaN, infinities and values far outside every integer range). Besides the
// sanitizers' checks it verifies the shape of the results: a write covers exactly the items of
// its elements, and a read never yields more elements than its items hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Exceptions.h"
#include "tags/Conversions.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t Byte() { return pos < size ? data[pos++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }
  // A value: mostly small integers and edge cases, sometimes raw double bits.
  double Value() {
    const uint8_t kind = Byte();
    switch (kind % 4) {
      case 0: return static_cast<double>(static_cast<int16_t>(U32()));
      case 1:
        return static_cast<double>(static_cast<int32_t>(U32())) * 65536.0 * (Byte() & 1 ? 65536.0 : 1.0);
      case 2: return Byte();
      default: {
        uint64_t bits = static_cast<uint64_t>(U32()) | (static_cast<uint64_t>(U32()) << 32);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
    }
  }
  bool Done() const { return pos >= size; }
};

[[noreturn]] void Fail() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  TTagConversion c;
  c.TagType = static_cast<TTagType>(in.Byte() % 12);  // 11: an unknown type
  c.ProtocolTagType = static_cast<TTagType>(in.Byte() % 12);
  const uint8_t bits = in.Byte();
  c.ProtocolItemBits =
      bits & 0x80 ? bits : (c.ProtocolTagType == pttDefault ? 1 : TagTypeBits(c.ProtocolTagType));
  const uint8_t swaps = in.Byte();
  c.SwapBytes = swaps & 1;
  c.SwapWords = swaps & 2;
  c.SwapDWords = swaps & 4;
  const uint32_t offset = swaps & 8 ? in.U32() : in.Byte();
  const size_t nValues = in.Byte() % 64;
  const size_t nItems = static_cast<size_t>(in.Byte()) * 4;

  TArrayOfDouble values, items;
  for (size_t i = 0; i < nValues && !in.Done(); ++i) values.push_back(in.Value());
  while (items.size() < nItems && !in.Done()) items.push_back(in.Value());

  // Read direction.
  const TArrayOfDouble tagValues = ProtocolToTagValues(c, static_cast<int32_t>(offset), items);
  const bool passThrough = c.TagType == pttDefault || c.TagType == c.ProtocolTagType ||
                           c.TagType > pttDouble || c.ProtocolTagType > pttDouble;
  if (!passThrough) {
    const uint64_t imageBits = c.ProtocolTagType == pttDefault
                                   ? items.size() / 8 * 8
                                   : items.size() * uint64_t{TagTypeBits(c.ProtocolTagType)};
    if (tagValues.size() * uint64_t{TagTypeBits(c.TagType)} > imageBits) Fail();
  }

  // Write direction, against the items as the tag's current protocol values.
  try {
    const TArrayOfDouble out = TagToProtocolValues(c, offset, values, items);
    const bool writePass = c.TagType == pttDefault || c.TagType > pttDouble ||
                           c.ProtocolTagType > pttDouble ||
                           (c.TagType == c.ProtocolTagType && c.TagType != pttInt64 && c.TagType != pttQWord);
    if (!writePass && !values.empty() && out.size() != CoveredItems(c, offset, values.size()).Count) Fail();
  } catch (const ERangeError&) {
    // Values outside the element's range are refused.
  }
  return 0;
}
