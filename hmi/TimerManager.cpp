#include "hmi/TimerManager.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>

namespace {
bool g_postRoutineAdded = false;
}

TTimerManager* BlinkTimers() {
  static TTimerManager manager;
  return &manager;
}

TTimerManager::TTimerManager() = default;

TTimerManager::~TTimerManager() {
  for (auto& [interval, entry] : entries_) delete entry->Timer;
}

void TTimerManager::ReleaseTimers() {
  g_postRoutineAdded = false;
  TTimerManager* m = BlinkTimers();
  for (auto& [interval, entry] : m->entries_) delete entry->Timer;
  m->entries_.clear();
}

const TTimerEntry* TTimerManager::Entry(uint32_t interval) const {
  auto it = entries_.find(interval);
  return it == entries_.end() ? nullptr : it->second.get();
}

void TTimerManager::Subscribe(uint32_t interval, const TBlinkHandler& handler) {
  auto it = entries_.find(interval);
  if (it != entries_.end()) {
    auto& list = it->second->Handlers;
    if (std::find(list.begin(), list.end(), handler) == list.end()) list.push_back(handler);
    return;
  }
  auto entry = std::make_unique<TTimerEntry>();
  entry->Interval = interval;
  entry->Timer = new QTimer();
  entry->Timer->setInterval(static_cast<int>(std::min<uint32_t>(interval, 0x7FFFFFFF)));
  entry->Timer->setTimerType(Qt::PreciseTimer);
  TTimerEntry* raw = entry.get();
  QObject::connect(entry->Timer, &QTimer::timeout, entry->Timer, [this, raw] { TickEntry(*raw); });
  entry->Timer->start();
  entry->Handlers.push_back(handler);
  entries_.emplace(interval, std::move(entry));
  if (this == BlinkTimers() && !g_postRoutineAdded && QCoreApplication::instance() != nullptr) {
    qAddPostRoutine(&TTimerManager::ReleaseTimers);
    g_postRoutineAdded = true;
  }
}

namespace {
template <class Pred>
void RemoveFromList(std::vector<TBlinkHandler>& list, Pred matches) {
  // From the last position down; the last handler fills the freed place.
  for (size_t i = list.size(); i-- > 0;) {
    if (i >= list.size() || !matches(list[i])) continue;
    list[i] = std::move(list.back());
    list.pop_back();
  }
}
}  // namespace

void TTimerManager::Unsubscribe(const TBlinkHandler& handler) {
  for (auto& [interval, entry] : entries_)
    RemoveFromList(entry->Handlers, [&](const TBlinkHandler& h) { return h == handler; });
}

void TTimerManager::UnsubscribeObject(const void* object) {
  for (auto& [interval, entry] : entries_)
    RemoveFromList(entry->Handlers, [&](const TBlinkHandler& h) { return h.Object() == object; });
}

void TTimerManager::Tick(uint32_t interval) {
  auto it = entries_.find(interval);
  if (it != entries_.end()) TickEntry(*it->second);
}

void TTimerManager::TickEntry(TTimerEntry& entry) {
  // Positions 0 .. the last one at the start of the tick; a handler moved by a removal into a
  // visited position waits for the next tick. The handler is copied: it may unsubscribe itself.
  const size_t last = entry.Handlers.size();
  for (size_t i = 0; i < last && i < entry.Handlers.size(); ++i) {
    const TBlinkHandler handler = entry.Handlers[i];
    try {
      handler(entry.Timer);
    } catch (...) {
      // A failing handler must not stop the others, nor escape into the event loop.
    }
  }
}
