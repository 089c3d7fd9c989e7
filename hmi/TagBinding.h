#pragma once
// TTagBinding: the tag a display control is bound to, and the control's handlers in it. Binding
// a tag takes the control's handlers off the tag it had and adds them to the new one; a tag that
// is being destroyed is forgotten (its removal handler); Release, which the control's destructor
// calls, takes the handlers off and forgets the tag.
//
//   TTagBinding binding_{this, &TMyControl::TagChanged};   // a member of the control
//   binding_.Bind(tag);                                    // in SetPLCTag

#include <functional>

#include "tags/Tag.h"

class TPLCTag;

class TTagBinding {
 public:
  // The handlers are methods of `owner`: `changed` hears of the tag's changes and write faults,
  // `readOk` (when given) of its good reads. Handlers are told apart by owner, so a control has
  // one binding.
  template <class C>
  TTagBinding(C* owner, void (C::*changed)(TComponent*), void (C::*readOk)(TComponent*) = nullptr)
      : owner_(owner),
        changed_(owner, changed),
        readOk_(readOk != nullptr ? TTagNotifyHandler(owner, readOk) : TTagNotifyHandler()) {}
  ~TTagBinding() { Release(); }
  TTagBinding(const TTagBinding&) = delete;
  TTagBinding& operator=(const TTagBinding&) = delete;

  TPLCTag* Tag() const { return tag_; }
  // Takes the owner's handlers off the tag bound so far and binds `tag` (nullptr: none). Binding
  // the same tag again puts the owner's handlers at the end of the tag's lists.
  void Bind(TPLCTag* tag);
  // Takes the owner's handlers off the bound tag and forgets it.
  void Release();

  // Runs after the bound tag, being destroyed, has been forgotten.
  std::function<void()> OnForgotten;

 private:
  void TagRemoved(TComponent* sender);

  const void* owner_;
  TTagNotifyHandler changed_, readOk_;
  TPLCTag* tag_ = nullptr;
};
