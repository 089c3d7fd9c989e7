#pragma once
// TTagMananger: the registry that keeps the TagGUID of loaded tags unique. Every TPLCTag joins
// it at the end of its loading and leaves it when destroyed.

#include <vector>

class TTag;

class TTagMananger {
 public:
  TTagMananger() = default;
  // Raises "The tag manager cannot be destroyed while it's in use!" while tags are registered.
  ~TTagMananger() noexcept(false);  // NOLINT(bugprone-exception-escape): refusing is its contract
  TTagMananger(const TTagMananger&) = delete;
  TTagMananger& operator=(const TTagMananger&) = delete;

  // Registers a tag once. A tag whose TagGUID equals that of a registered tag gets a new one
  // through ITagIdentityRebuild; a tag without it raises
  // "Cannot rebuild the tag identification (TagID).".
  void AddManagedTag(TTag* tag);
  // Removes the tag if present (the last entry takes its place).
  void RemoveManagedTag(TTag* tag);

  int Count() const { return static_cast<int>(tags_.size()); }
  bool IsManaged(const TTag* tag) const;

 private:
  std::vector<TTag*> tags_;
};

// The process-wide manager. It lives until the process ends, so that tags destroyed during
// static destruction still find it.
TTagMananger& TagManager();
