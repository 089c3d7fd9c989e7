#pragma once
// Components: named objects with an owner that destroys them, state flags, an end-of-loading
// step and notification of destruction to whoever asked for it.

#include <cstdint>
#include <string>
#include <vector>

#include "core/IndexedList.h"

enum TComponentStateFlag : uint8_t { csLoading = 1, csReading = 2, csDesigning = 4, csDestroying = 8 };
enum TOperation : uint8_t { opInsert, opRemove };

class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();

  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& Name() const { return name_; }
  virtual void SetName(const std::string& name) { name_ = name; }

  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(static_cast<size_t>(index)); }
  // The owned component with the given name, or nullptr.
  TComponent* FindComponent(const std::string& name) const;

  // Takes ownership of a component (removing it from its previous owner).
  void InsertComponent(TComponent* component);
  // Gives up ownership without destroying the component.
  void RemoveComponent(TComponent* component);
  // Destroys every owned component, last created first.
  void DestroyComponents();

  uint8_t ComponentState() const { return state_; }
  bool HasState(TComponentStateFlag flag) const { return (state_ & flag) != 0; }
  bool IsLoading() const { return HasState(csLoading); }
  bool IsDestroying() const { return HasState(csDestroying); }

  // Marks the component (and what it owns) as being read from a stored description.
  void BeginLoading();
  // End-of-loading step: clears csLoading and csReading. Overrides call the base first.
  virtual void Loaded();
  // Marks the component as being destroyed; overrides may stop work early.
  virtual void Destroying();

  // Ask to be told (through Notification) when `component` is destroyed, and the reverse.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

 protected:
  // Called on the owner when it gains (opInsert) or loses (opRemove) a component, and on every
  // component that asked for free notification of one that is destroyed (opRemove). The base
  // drops its own free-notification link and tells the other owned components of a removal, so
  // a reference to a sibling is cleared without free notification. It does not tell them of an
  // insertion, nor of the removals while it destroys all it owns (each is told first that it
  // goes): either would make every tag of a large program cost as much as all the others.
  virtual void Notification(TComponent* component, TOperation operation);

 private:
  void RemoveFreeNotifications();

  // The components to tell when this one goes, in the order they asked (a driver has one per
  // tag: adding and removing must not cost more with ten thousand of them).
  TIndexedList<TComponent*, char> freeNotifies_;
  std::string name_;
  TComponent* owner_ = nullptr;
  std::vector<TComponent*> components_;
  bool destroyingAll_ = false;  // inside DestroyComponents
  uint8_t state_ = 0;
};

// Opens a loading scope over a root component: the root and the components it creates while the
// scope is open carry csLoading and csReading, so their setters only store values. Closing the
// scope runs Loaded() on every component owned by the root, in creation order, then on the root.
class TLoadingScope {
 public:
  explicit TLoadingScope(TComponent* root);
  ~TLoadingScope() noexcept(false);
  TLoadingScope(const TLoadingScope&) = delete;
  TLoadingScope& operator=(const TLoadingScope&) = delete;

  // Closes the scope now (runs the Loaded() steps); the destructor then does nothing.
  void Finish();

  // The scope currently open on this thread, if any; components created while it is open join it.
  static TLoadingScope* Current();
  void Enlist(TComponent* component);
  // Drops a component that is being destroyed.
  void Forget(TComponent* component);

 private:
  void Unlist();

  TComponent* root_;
  std::vector<TComponent*> loading_;
  TLoadingScope* previous_;
  bool finished_ = false;
};
