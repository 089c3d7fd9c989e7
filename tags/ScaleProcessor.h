#pragma once
// Scale processors turn a numeric tag's raw (device-side) value into its engineering value
// and back. The base processor is the identity; concrete scalings override both transforms so
// that they are inverse to each other. Several tags may share one processor: the sender tells
// which tag asks.
//
// TScaleQueueItem is a collection item that references a processor, so that processors can
// be listed in a collection (a chain of processors, the collection owned by a component).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Component.h"

class TScaleProcessor;
class TScaleQueue;

// Base of the items of a TScaleQueue.
class TScaleCollectionItem {
 public:
  explicit TScaleCollectionItem(TScaleQueue* collection = nullptr);
  virtual ~TScaleCollectionItem();
  TScaleCollectionItem(const TScaleCollectionItem&) = delete;
  TScaleCollectionItem& operator=(const TScaleCollectionItem&) = delete;

  TScaleQueue* Collection() const { return collection_; }
  // The text a collection editor shows for the item.
  virtual std::string DisplayName() const { return ""; }

 protected:
  // Tells the collection that this item changed.
  void Changed();

 private:
  friend class TScaleQueue;
  TScaleQueue* collection_ = nullptr;
};

// A collection of items owned by a component. It owns its items and destroys them with itself.
class TScaleQueue {
 public:
  explicit TScaleQueue(TComponent* owner = nullptr);
  ~TScaleQueue();
  TScaleQueue(const TScaleQueue&) = delete;
  TScaleQueue& operator=(const TScaleQueue&) = delete;

  TComponent* Owner() const { return owner_; }
  // Creates a TScaleQueueItem at the end of the collection.
  class TScaleQueueItem* Add();
  int Count() const { return static_cast<int>(items_.size()); }
  TScaleCollectionItem* Items(int index) const;
  // Destroys the item at `index`.
  void Delete(int index);

  // The change notice: called with the item that changed.
  std::function<void(TScaleCollectionItem* item)> OnItemChanged;

 private:
  friend class TScaleCollectionItem;
  void Insert(TScaleCollectionItem* item);
  void Extract(TScaleCollectionItem* item);

  TComponent* owner_;
  std::vector<TScaleCollectionItem*> items_;
  bool destroying_ = false;
};

class TScaleProcessor : public TComponent {
 public:
  explicit TScaleProcessor(TComponent* owner = nullptr);
  ~TScaleProcessor() override;

  double Input() const { return input_; }
  void SetInput(double value) { input_ = value; }
  // The engineering value of Input (the processor itself as sender); writing it sets Input to
  // the raw value of the given engineering value.
  double Output() { return RawToEngineering(this, input_); }
  void SetOutput(double value) { input_ = EngineeringToRaw(this, value); }

  // Raw -> engineering value; the identity here.
  virtual double RawToEngineering(TComponent* sender, double raw);
  // Engineering -> raw value; the identity here.
  virtual double EngineeringToRaw(TComponent* sender, double engineering);

  // Queue items that reference this processor. Adding anything but a TScaleQueueItem fails
  // with "Invalid type!"; an item is listed at most once. Removing moves the last entry into
  // the freed place.
  void AddQueueItem(TScaleCollectionItem* item);
  void RemoveQueueItem(TScaleCollectionItem* item);
  int QueueItemCount() const { return static_cast<int>(queueItems_.size()); }
  class TScaleQueueItem* QueueItems(int index) const {
    return queueItems_.at(static_cast<size_t>(index));
  }

 private:
  double input_ = 0;
  std::vector<class TScaleQueueItem*> queueItems_;
};

// A collection item that references a scale processor.
class TScaleQueueItem : public TScaleCollectionItem {
 public:
  explicit TScaleQueueItem(TScaleQueue* collection = nullptr);
  ~TScaleQueueItem() override;

  TScaleProcessor* ScaleProcessor() const { return scaleProcessor_; }
  // Fails with "Impossible add the queue as a queue item!" when the processor owns the item's
  // collection.
  void SetScaleProcessor(TScaleProcessor* processor);

  // The processor's name, or "Empty" without one.
  std::string DisplayName() const override;

 private:
  friend class TScaleProcessor;
  TScaleProcessor* scaleProcessor_ = nullptr;
};
