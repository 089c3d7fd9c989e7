#pragma once
// Counts a tag's change and write-fault notifications.

#include "core/Component.h"
#include "tags/Tag.h"

namespace testsupport {

struct TagCounter {
  int changes = 0, faults = 0;
  void Change(TComponent*) { ++changes; }
  void Fault(TComponent*) { ++faults; }
  void On(TTag& tag) {
    tag.AddChangeHandler(TTagNotifyHandler(this, &TagCounter::Change));
    tag.AddWriteFaultHandler(TTagNotifyHandler(this, &TagCounter::Fault));
  }
};

}  // namespace testsupport
