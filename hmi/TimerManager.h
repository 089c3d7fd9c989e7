#pragma once
// Shared blink timers: one Qt timer per distinct blink interval, calling every handler
// subscribed to that interval on each tick, so that everything blinking at the same interval
// changes in step and a window full of blinking icons costs one timer.

#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/Method.h"

class QTimer;

// A blink handler: an object's method taking the sender (the entry's QTimer).
using TBlinkHandler = TMethod<void(QObject* sender)>;

struct TTimerEntry {
  uint32_t Interval = 0;
  QTimer* Timer = nullptr;  // owned; fires on the main thread, enabled from creation on
  std::vector<TBlinkHandler> Handlers;
};

class TTimerManager {
 public:
  TTimerManager();
  ~TTimerManager();
  TTimerManager(const TTimerManager&) = delete;
  TTimerManager& operator=(const TTimerManager&) = delete;

  // Calls the handler on every tick of the timer for `interval` (created on first demand). A
  // handler already subscribed to that interval is not added twice.
  void Subscribe(uint32_t interval, const TBlinkHandler& handler);
  // Removes the handler from every interval.
  void Unsubscribe(const TBlinkHandler& handler);
  // Removes every handler of an object from every interval.
  void UnsubscribeObject(const void* object);

  // For tests and diagnostics.
  int EntryCount() const { return static_cast<int>(entries_.size()); }
  const TTimerEntry* Entry(uint32_t interval) const;
  // Runs one tick of an interval's entry as its timer would.
  void Tick(uint32_t interval);

 private:
  void TickEntry(TTimerEntry& entry);
  // The Qt application is going away: its timers go with it.
  static void ReleaseTimers();

  std::map<uint32_t, std::unique_ptr<TTimerEntry>> entries_;
};

// The program's timer manager. Entries (and their timers) are created on first demand and live
// until the Qt application ends.
TTimerManager* BlinkTimers();
