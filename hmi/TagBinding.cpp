/*
 * Moves one owner's handlers from tag to tag and drops the pointer when the bound tag is
 * destroyed, so that tag_ never outlives the tag it names.
 */
#include "hmi/TagBinding.h"

#include <cstdint>

#include "tags/PLCTag.h"

namespace {
// Tells the binding's removal handler apart from the owner's own methods.
const char kRemovalHandler = 0;
}  // namespace

void TTagBinding::Bind(TPLCTag* tag) {
  if (tag_ != nullptr) tag_->RemoveHandlersOf(owner_);
  tag_ = tag;
  if (tag_ == nullptr) return;
  if (readOk_) tag_->AddReadOkHandler(readOk_);
  tag_->AddChangeHandler(changed_);
  tag_->AddWriteFaultHandler(changed_);
  tag_->AddRemovalHandler(TTagNotifyHandler(
      owner_, [this](TComponent* sender) { TagRemoved(sender); },
      reinterpret_cast<std::uintptr_t>(&kRemovalHandler)));
}

void TTagBinding::Release() {
  if (tag_ != nullptr) tag_->RemoveHandlersOf(owner_);
  tag_ = nullptr;
}

void TTagBinding::TagRemoved(TComponent* sender) {
  if (tag_ == nullptr || sender != static_cast<TComponent*>(tag_)) return;
  // Cleared before the callback, so OnForgotten already sees Tag() as null and may bind another
  // tag.
  tag_ = nullptr;
  if (OnForgotten) OnForgotten();
}
