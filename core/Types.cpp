/*
 * Looks up a tag type's name by ordinal, so the array must follow the enumeration's order.
 */
#include "core/Types.h"

const char* TagTypeName(TTagType t) {
  static const char* const names[] = {"pttDefault", "pttShortInt", "pttByte",  "pttSmallInt",
                                      "pttWord",    "pttLongInt",  "pttDWord", "pttFloat",
                                      "pttInt64",   "pttQWord",    "pttDouble"};
  return t <= pttDouble ? names[t] : "?";
}
