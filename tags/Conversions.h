#pragma once
// Conversion between protocol item values (what a driver reads and writes, one double per
// register, byte or bit) and typed tag values (one double per tag element).
//
// Both directions build a little-endian byte image of the protocol items, encoded by the
// driver's item type, and walk it element by element in the tag's type. The image is sized
// exactly to the items at hand: nothing is read or written beyond it, whatever the sizes,
// offsets and values given.

#include <cstdint>

#include "core/Types.h"

// Element width in bits of a tag type; 0 for pttDefault (the protocol's own item).
uint8_t TagTypeBits(TTagType type);

// What the conversions need to know of a tag.
struct TTagConversion {
  TTagType TagType = pttDefault;          // type of the tag's elements
  TTagType ProtocolTagType = pttDefault;  // type of the driver's items; pttDefault = one bit each
  uint8_t ProtocolItemBits = 1;           // bits per protocol item
  bool SwapBytes = false;
  bool SwapWords = false;
  bool SwapDWords = false;

  // Bits per tag element: the width of TagType, or the item width for pttDefault.
  uint8_t TagElementBits() const;
};

// Protocol item values -> tag values. `offset` is the tag element the first item belongs to
// (only its position inside a shared item matters). All complete elements of the image are
// produced, so the result may hold more values than were asked for; an incomplete trailing
// element (a partial answer) is dropped.
TArrayOfDouble ProtocolToTagValues(const TTagConversion& c, int64_t offset, const TArrayOfDouble& values);

// Covered protocol items of `count` elements starting at element `offset`.
struct TItemSpan {
  uint64_t Start = 0;
  uint64_t Count = 0;
};
TItemSpan CoveredItems(const TTagConversion& c, uint64_t offset, uint64_t count);

// The values an integer item or element of `type` holds (after cutting a fraction toward zero);
// false for types without a fixed range (floating point, one-bit items, unknown).
bool ItemValueRange(TTagType type, double& low, double& high);
// Raises ERangeError("Range check error") for a value (a fraction cut toward zero) that the
// device item it goes to cannot hold: the tag's element type, or the driver's item type for a
// tag of the default type. NaN is refused for every integer type.
void CheckWriteRange(const TTagConversion& c, const TArrayOfDouble& values);
// Tag values -> protocol item values for the items covering elements offset .. offset+n-1.
// Items shared with neighbouring elements keep their other parts from `current` (the tag's
// ProtocolValues, indexed from item 0). Refuses values the items cannot hold (CheckWriteRange)
// before anything is produced.
TArrayOfDouble TagToProtocolValues(const TTagConversion& c, uint64_t offset, const TArrayOfDouble& values,
                                   const TArrayOfDouble& current);

// The low 64 bits of trunc(v) in two's complement; 0 for NaN and infinities.
uint64_t TruncLow64(double v);
