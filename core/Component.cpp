#include "core/Component.h"

#include <algorithm>
#include <exception>

namespace {
thread_local TLoadingScope* g_currentScope = nullptr;
// Scopes that are open or running their end-of-loading steps; a destroyed component leaves them.
thread_local std::vector<TLoadingScope*> g_liveScopes;
}  // namespace

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
  if (TLoadingScope* scope = TLoadingScope::Current()) scope->Enlist(this);
}

// Watchers hear of the destruction while the owned components and the owner link still exist.
// Derived parts are already gone, so virtual calls on this object reach TComponent's own versions.
TComponent::~TComponent() {
  state_ |= csDestroying;
  for (TLoadingScope* scope : g_liveScopes) scope->Forget(this);
  RemoveFreeNotifications();
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  for (TComponent* c : components_)
    if (c->Name() == name) return c;
  return nullptr;
}

void TComponent::InsertComponent(TComponent* component) {
  if (!component || component->owner_ == this) return;
  if (component->owner_) component->owner_->RemoveComponent(component);
  components_.push_back(component);
  component->owner_ = this;
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  if (!component || component->owner_ != this) return;
  Notification(component, opRemove);
  // Searched from the end: components go last created first.
  const auto it = std::find(components_.rbegin(), components_.rend(), component);
  if (it != components_.rend()) components_.erase(std::next(it).base());
  component->owner_ = nullptr;
}

void TComponent::DestroyComponents() {
  // Every component learns first that it goes, last first as they are deleted, so work that
  // would outlive its parts ends before any part is deleted: a driver stops its scan once, not
  // pausing it for every tag that unregisters.
  const std::vector<TComponent*> going = components_;
  for (auto it = going.rbegin(); it != going.rend(); ++it)
    if ((*it)->owner_ == this && !(*it)->IsDestroying()) (*it)->Destroying();
  const bool outer = !destroyingAll_;
  destroyingAll_ = true;
  struct Reset {
    TComponent* c;
    bool outer;
    ~Reset() {
      if (outer) c->destroyingAll_ = false;
    }
  } reset{this, outer};
  while (!components_.empty()) {
    TComponent* last = components_.back();
    RemoveComponent(last);
    delete last;
  }
}

void TComponent::BeginLoading() { state_ |= csLoading | csReading; }

void TComponent::Loaded() { state_ &= static_cast<uint8_t>(~(csLoading | csReading)); }

void TComponent::Destroying() { state_ |= csDestroying; }

void TComponent::FreeNotification(TComponent* component) {
  if (!component || component == this || !freeNotifies_.Add(component, 0)) return;
  component->FreeNotification(this);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (!freeNotifies_.Remove(component)) return;
  component->RemoveFreeNotification(this);
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation != opRemove || !component) return;
  RemoveFreeNotification(component);
  if (destroyingAll_) return;
  // Copy: a component told of the removal may itself change the list.
  const std::vector<TComponent*> owned = components_;
  for (TComponent* c : owned)
    if (c != component && c->owner_ == this) c->Notification(component, operation);
}

void TComponent::RemoveFreeNotifications() {
  while (const auto* last = freeNotifies_.Last()) {
    TComponent* other = last->key;
    freeNotifies_.Remove(other);
    other->freeNotifies_.Remove(this);
    other->Notification(this, opRemove);
  }
}

TLoadingScope::TLoadingScope(TComponent* root) : root_(root), previous_(g_currentScope) {
  g_currentScope = this;
  g_liveScopes.push_back(this);
  if (root_) {
    root_->BeginLoading();
    for (int i = 0; i < root_->ComponentCount(); ++i) Enlist(root_->Components(i));
  }
}

TLoadingScope::~TLoadingScope() noexcept(false) {
  if (finished_) return;
  // When unwinding from an error, close the scope without running the end-of-loading steps.
  if (std::uncaught_exceptions() > 0) {
    g_currentScope = previous_;
    Unlist();
    return;
  }
  Finish();
}

TLoadingScope* TLoadingScope::Current() { return g_currentScope; }

void TLoadingScope::Enlist(TComponent* component) {
  if (!component || component == root_) return;
  if (std::find(loading_.begin(), loading_.end(), component) != loading_.end()) return;
  component->BeginLoading();
  loading_.push_back(component);
}

void TLoadingScope::Finish() {
  if (finished_) return;
  // Set before any Loaded() runs, so if one throws, the destructor does not start the steps again.
  finished_ = true;
  g_currentScope = previous_;
  // Unlists on every exit, exceptions included. Until then the scope stays in g_liveScopes, so a
  // component deleted by another's Loaded() can still be forgotten.
  struct Unlister {
    TLoadingScope* s;
    ~Unlister() { s->Unlist(); }
  } unlist{this};
  // Entries of components destroyed meanwhile are null (Forget).
  for (size_t i = 0; i < loading_.size(); ++i) {
    TComponent* c = loading_[i];
    if (c && c->IsLoading()) c->Loaded();
  }
  if (root_ && root_->IsLoading()) root_->Loaded();
}

void TLoadingScope::Forget(TComponent* component) {
  // Entries are nulled, not erased, so the index loop in Finish() neither skips nor repeats a
  // component.
  for (auto& c : loading_)
    if (c == component) c = nullptr;
  if (root_ == component) root_ = nullptr;
}

void TLoadingScope::Unlist() {
  auto it = std::find(g_liveScopes.begin(), g_liveScopes.end(), this);
  if (it != g_liveScopes.end()) g_liveScopes.erase(it);
}
