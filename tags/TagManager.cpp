/*
 * Keeps an unordered list of tag pointers it does not own, searched linearly, so a tag must be
 * removed before it is destroyed or later comparisons would read a dead object.
 */
#include "tags/TagManager.h"

#include <algorithm>
#include <exception>

#include "core/Exceptions.h"
#include "tags/Tag.h"

// Refusing to be destroyed while tags are managed is the manager's contract; it never throws
// while another exception unwinds.
// NOLINTNEXTLINE(bugprone-exception-escape)
TTagMananger::~TTagMananger() noexcept(false) {
  if (!tags_.empty() && std::uncaught_exceptions() == 0)
    throw Exception("The tag manager cannot be destroyed while it's in use!");
}

bool TTagMananger::IsManaged(const TTag* tag) const {
  return std::find(tags_.begin(), tags_.end(), tag) != tags_.end();
}

void TTagMananger::AddManagedTag(TTag* tag) {
  if (!tag || IsManaged(tag)) return;
  for (TTag* other : tags_) {
    if (other->TagGUID() != tag->TagGUID()) continue;
    auto* rebuild = dynamic_cast<ITagIdentityRebuild*>(tag);
    if (!rebuild) throw Exception("Cannot rebuild the tag identification (TagID).");
    rebuild->RebuildTagGUID();
  }
  // Reached only when no throw occurred, so a refused tag stays unregistered.
  tags_.push_back(tag);
}

void TTagMananger::RemoveManagedTag(TTag* tag) {
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (tags_[i] == tag) {
      // For the last entry this is a self-assignment, and pop_back still drops it.
      tags_[i] = tags_.back();
      tags_.pop_back();
      return;
    }
  }
}

TTagMananger& TagManager() {
  // Only the pointer is static, so no destructor, and no throw from it, runs at exit.
  static TTagMananger* const manager = new TTagMananger;
  return *manager;
}
