/*
 * Maintains the links between queue items, the queue that owns them and the processors they refer
 * to. A processor lists its items without owning them, and an item and its processor each drop the
 * link when destroyed, so either may go first. Assigning a processor runs from the item's setter
 * through the lists of the old and new processor and ends in the queue's change notice. The base
 * transforms return their input unchanged.
 */
#include "tags/ScaleProcessor.h"

#include <algorithm>

#include "core/Exceptions.h"

// ---- collection ------------------------------------------------------------------------------

TScaleCollectionItem::TScaleCollectionItem(TScaleQueue* collection) {
  // The derived part of the item does not exist yet at this point, so Insert may only store the
  // pointer and must not call the item's virtual methods.
  if (collection) collection->Insert(this);
}

TScaleCollectionItem::~TScaleCollectionItem() {
  if (collection_) collection_->Extract(this);
}

void TScaleCollectionItem::Changed() {
  if (collection_ && collection_->OnItemChanged) collection_->OnItemChanged(this);
}

TScaleQueue::TScaleQueue(TComponent* owner) : owner_(owner) {}

TScaleQueue::~TScaleQueue() {
  destroying_ = true;
  while (!items_.empty()) {
    TScaleCollectionItem* last = items_.back();
    items_.pop_back();
    // With the back pointer cleared, the item's destructor skips Extract and does not search a
    // list it has already left.
    last->collection_ = nullptr;
    delete last;
  }
}

TScaleQueueItem* TScaleQueue::Add() { return new TScaleQueueItem(this); }

TScaleCollectionItem* TScaleQueue::Items(int index) const {
  if (index < 0 || index >= Count()) throw Exception("Out of bounds!");
  return items_[static_cast<size_t>(index)];
}

// The item's destructor takes the entry out of the list, and later items move down: deleting index
// 1 of three puts the former item 2 at index 1. A bad index throws before anything is destroyed.
void TScaleQueue::Delete(int index) { delete Items(index); }

void TScaleQueue::Insert(TScaleCollectionItem* item) {
  items_.push_back(item);
  item->collection_ = this;
}

void TScaleQueue::Extract(TScaleCollectionItem* item) {
  auto it = std::find(items_.begin(), items_.end(), item);
  if (it != items_.end()) items_.erase(it);
  item->collection_ = nullptr;
}

// ---- processor -------------------------------------------------------------------------------

TScaleProcessor::TScaleProcessor(TComponent* owner) : TComponent(owner) {}

TScaleProcessor::~TScaleProcessor() {
  Destroying();
  // Items let go without going through their setter; tags hear of it by the destruction
  // notice of the component.
  for (TScaleQueueItem* item : queueItems_) item->scaleProcessor_ = nullptr;
  queueItems_.clear();
}

double TScaleProcessor::RawToEngineering(TComponent*, double raw) { return raw; }

double TScaleProcessor::EngineeringToRaw(TComponent*, double engineering) { return engineering; }

void TScaleProcessor::AddQueueItem(TScaleCollectionItem* item) {
  // The cast of a null pointer is null as well, so a null item also ends in the exception.
  auto* queueItem = dynamic_cast<TScaleQueueItem*>(item);
  if (!queueItem) throw Exception("Invalid type!");
  if (std::find(queueItems_.begin(), queueItems_.end(), queueItem) == queueItems_.end())
    queueItems_.push_back(queueItem);
}

void TScaleProcessor::RemoveQueueItem(TScaleCollectionItem* item) {
  for (size_t i = 0; i < queueItems_.size(); ++i) {
    if (queueItems_[i] == item) {
      // List order is not kept: removing A from A, B, C leaves C, B.
      queueItems_[i] = queueItems_.back();
      queueItems_.pop_back();
      return;
    }
  }
}

// ---- queue item ------------------------------------------------------------------------------

TScaleQueueItem::TScaleQueueItem(TScaleQueue* collection) : TScaleCollectionItem(collection) {}

TScaleQueueItem::~TScaleQueueItem() {
  if (scaleProcessor_) scaleProcessor_->RemoveQueueItem(this);
}

void TScaleQueueItem::SetScaleProcessor(TScaleProcessor* processor) {
  // Checked before anything is changed, so a refused processor leaves the item with its present
  // one.
  if (processor && Collection() && Collection()->Owner() == processor)
    throw Exception("Impossible add the queue as a queue item!");
  if (processor == scaleProcessor_) return;
  if (scaleProcessor_) scaleProcessor_->RemoveQueueItem(this);
  if (processor) processor->AddQueueItem(this);
  // Stored before the change notice, so that the collection sees the new display name.
  scaleProcessor_ = processor;
  Changed();
}

std::string TScaleQueueItem::DisplayName() const {
  return scaleProcessor_ ? scaleProcessor_->Name() : std::string("Empty");
}
