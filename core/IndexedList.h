#pragma once
// An insertion-ordered list with unique keys: adding, finding and removing by key cost the same
// with ten thousand entries as with ten. A removed entry leaves a gap that walks skip; gaps at
// the end go at once (entries often go last first), the others when they outnumber the entries
// (never during a walk). Short lists are searched without an index.

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

template <class Key, class Value>
class TIndexedList {
 public:
  struct TEntry {
    Key key{};
    Value value{};
    bool live = false;
  };

  size_t Size() const { return live_; }
  bool Empty() const { return live_ == 0; }
  bool Contains(const Key& key) const { return Position(key) < items_.size(); }

  Value* Find(const Key& key) {
    const size_t at = Position(key);
    return at < items_.size() ? &items_[at].value : nullptr;
  }

  // False (and nothing changes) when the key is there already.
  bool Add(const Key& key, Value value) {
    if (Contains(key)) return false;
    items_.push_back(TEntry{key, std::move(value), true});
    ++live_;
    if (!index_.empty()) index_.emplace(key, items_.size() - 1);
    else if (items_.size() >= kIndexFrom) Reindex();
    return true;
  }

  bool Remove(const Key& key) {
    const size_t at = Position(key);
    if (at >= items_.size()) return false;
    items_[at].live = false;
    items_[at].value = Value{};
    index_.erase(key);
    --live_;
    Tidy();
    return true;
  }

  // The last live entry, or nullptr.
  TEntry* Last() {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it)
      if (it->live) return &*it;
    return nullptr;
  }

  // The i-th live entry in insertion order (closes the gaps first; not during a walk).
  TEntry& At(size_t i) {
    Compact();
    return items_.at(i);
  }

  // Every entry in order, the removed ones too (live false), for a walk that changes nothing.
  const std::vector<TEntry>& Entries() const { return items_; }

  // Calls f(key, value) for each live entry in order. Entries removed meanwhile are skipped;
  // entries added meanwhile are walked too.
  template <class F>
  void ForEach(F&& f) {
    ++walking_;
    struct Done {
      TIndexedList* l;
      ~Done() {
        if (--l->walking_ == 0) l->Tidy();
      }
    } done{this};
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i].live) f(items_[i].key, items_[i].value);
  }

 private:
  static constexpr size_t kIndexFrom = 16;

  size_t Position(const Key& key) const {
    if (!index_.empty()) {
      const auto it = index_.find(key);
      return it == index_.end() ? items_.size() : it->second;
    }
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i].live && items_[i].key == key) return i;
    return items_.size();
  }

  void Reindex() {
    index_.clear();
    if (items_.size() < kIndexFrom) return;
    index_.reserve(items_.size());
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i].live) index_.emplace(items_[i].key, i);
  }

  void Tidy() {
    if (walking_ > 0) return;
    while (!items_.empty() && !items_.back().live) items_.pop_back();
    if (items_.size() > 2 * live_ + kIndexFrom) Compact();
  }

  void Compact() {
    if (walking_ > 0 || items_.size() == live_) return;
    items_.erase(std::remove_if(items_.begin(), items_.end(), [](const TEntry& e) { return !e.live; }),
                 items_.end());
    Reindex();
  }

  std::vector<TEntry> items_;
  std::unordered_map<Key, size_t> index_;  // kept while the list is long
  size_t live_ = 0;
  int walking_ = 0;
};
