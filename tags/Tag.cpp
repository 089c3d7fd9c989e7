/*
 * Implements handler lists that can be changed while they are being called, and the tag base that
 * calls them. Good reads and write faults are counted and then passed to their handlers. A value
 * change runs the direct events and handlers first, then queues a captured value for the deferred
 * event. Destruction calls the removal handlers, empties the lists and finally withdraws queued
 * calls.
 */
#include "tags/Tag.h"

#include <cstdio>

#include "core/Dispatcher.h"
#include "core/Platform.h"

// ---- TTagNotificationList --------------------------------------------------------------------

void TTagNotificationList::Add(const TTagNotifyHandler& handler) {
  // Contains sees live entries only, so a handler removed and added again during a walk gets a new
  // entry at the end, which that walk still reaches.
  if (Contains(handler)) return;
  entries_.push_back(Entry{handler, true});
}

bool TTagNotificationList::Contains(const TTagNotifyHandler& handler) const {
  for (const Entry& e : entries_)
    if (e.live && e.handler == handler) return true;
  return false;
}

void TTagNotificationList::RemoveObject(const void* object) {
  // Taking an entry out during a walk could move the last one into a place already passed, and
  // that handler would be missed.
  if (walking_ > 0) {
    for (Entry& e : entries_)
      if (e.live && e.handler.Object() == object) {
        e.live = false;
        dirty_ = true;
      }
    return;
  }
  for (size_t i = 0; i < entries_.size();) {
    // The index stays put after a removal because the entry moved in must be tested too. With X,
    // Y, X and X being removed, place 0 receives the second X, which goes in the next round.
    if (entries_[i].handler.Object() == object) {
      if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
      entries_.pop_back();
    } else {
      ++i;
    }
  }
}

void TTagNotificationList::Compact() {
  for (size_t i = 0; i < entries_.size();) {
    if (!entries_[i].live) {
      if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
      entries_.pop_back();
    } else {
      ++i;
    }
  }
  dirty_ = false;
}

void TTagNotificationList::Call(TComponent* sender) {
  // The destructor lowers the count even if a handler throws. When a handler starts a nested walk,
  // the count goes from 2 to 1 at its end, so compaction waits for the outer one.
  struct Walk {
    TTagNotificationList& list;
    explicit Walk(TTagNotificationList& l) : list(l) { ++list.walking_; }
    ~Walk() {
      if (--list.walking_ == 0 && list.dirty_) list.Compact();
    }
  } walk(*this);
  // The size is read again at every step: handlers may append while the walk runs.
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.live) e.handler(sender);
  }
}

void TTagNotificationList::Clear() {
  if (walking_ > 0) {
    for (Entry& e : entries_) e.live = false;
    dirty_ = !entries_.empty();
    return;
  }
  entries_.clear();
}

int TTagNotificationList::Count() const {
  int n = 0;
  for (const Entry& e : entries_)
    if (e.live) ++n;
  return n;
}

// ---- TTag ------------------------------------------------------------------------------------

TTag::TTag(TComponent* owner) : TComponent(owner) {
  // A tag restored from a stored description keeps the GUID stored with it.
  if (!IsLoading()) tagGUID_ = NewTagGUID();
}

TTag::~TTag() {
  Destroying();
  ReleaseHandlers();
  // Queued deliveries hold a plain pointer to this tag and must not outlive it. Coming after
  // ReleaseHandlers, this also covers calls queued by a removal handler.
  RemoveAsyncCalls(this);
}

void TTag::ReleaseHandlers() {
  if (handlersReleased_) return;
  // Set before the handlers run, so that a removal handler leading back here does not start a
  // second round.
  handlersReleased_ = true;
  removalHandlers_.Call(this);
  readOkHandlers_.Clear();
  writeFaultHandlers_.Clear();
  changeHandlers_.Clear();
  removalHandlers_.Clear();
}

void TTag::AddReadOkHandler(const TTagNotifyHandler& handler) { readOkHandlers_.Add(handler); }
void TTag::AddWriteFaultHandler(const TTagNotifyHandler& handler) { writeFaultHandlers_.Add(handler); }
void TTag::AddChangeHandler(const TTagNotifyHandler& handler) { changeHandlers_.Add(handler); }
void TTag::AddRemovalHandler(const TTagNotifyHandler& handler) { removalHandlers_.Add(handler); }

void TTag::RemoveHandlersOf(const void* object) {
  readOkHandlers_.RemoveObject(object);
  writeFaultHandlers_.RemoveObject(object);
  changeHandlers_.RemoveObject(object);
  removalHandlers_.RemoveObject(object);
}

void TTag::ResetCommCounters() {
  commReadErrors_ = 0;
  commReadsOK_ = 0;
  commWriteErrors_ = 0;
  commWritesOk_ = 0;
}

void TTag::SetTagGUID(const std::string& guid) {
  if (HasState(csReading) || IsLoading()) tagGUID_ = guid;
}

// The handlers run once per call, whatever the amount: 3 adds three to the counter but notifies
// once, and 0 does neither.
void TTag::CountReadOk(uint32_t n) {
  commReadsOK_ += n;
  if (n != 0) readOkHandlers_.Call(this);
}

void TTag::CountReadFault(uint32_t n) { commReadErrors_ += n; }

void TTag::CountWriteOk(uint32_t n) { commWritesOk_ += n; }

void TTag::CountWriteFault(uint32_t n) {
  commWriteErrors_ += n;
  if (n != 0) NotifyWriteFault();
}

void TTag::NotifyWriteFault() { writeFaultHandlers_.Call(this); }

void TTag::NotifyUpdate() {
  if (OnUpdate) OnUpdate(this);
}

void TTag::NotifyChange() {
  if (OnValueChangeFirst) OnValueChangeFirst(this);
  changeHandlers_.Call(this);
  if (OnValueChangeLast) OnValueChangeLast(this);
  if (HasDeferredChangeHandler()) {
    // Captured now, so the deferred event gets the value of this change even if the tag has moved
    // on by then. The base CaptureValue returns null, which queues nothing.
    std::shared_ptr<TTagValueCapture> capture = CaptureValue();
    if (capture) QueueAsyncCall(this, [this, capture]() { DeferredChangeDelivery(capture); });
  }
}

bool TTag::HasDeferredChangeHandler() const { return static_cast<bool>(OnAsyncValueChange); }

std::shared_ptr<TTagValueCapture> TTag::CaptureValue() { return nullptr; }

void TTag::DeliverCapturedValue(const TTagValueCapture& capture) {
  const auto* values = dynamic_cast<const TDoubleArrayCapture*>(&capture);
  // The event is tested again because it may have been unassigned since the call was queued. A
  // capture of another type is ignored.
  if (values && OnAsyncValueChange) OnAsyncValueChange(this, values->Values);
}

void TTag::DeferredChangeDelivery(std::shared_ptr<TTagValueCapture> capture) {
  if (capture) DeliverCapturedValue(*capture);
  capture.reset();
}

// ---- GUIDs -----------------------------------------------------------------------------------

std::string NewTagGUID() {
  unsigned char b[16];
  FillRandomBytes(b, sizeof b);
  // The low four bits stay random: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4: random
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The text takes 38 characters (32 digits, 4 hyphens, 2 braces) plus the terminating zero.
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}
