#include "hmi/QtDispatcher.h"

#include <QCoreApplication>
#include <QEvent>

#include <atomic>
#include <mutex>

#include "core/Dispatcher.h"

namespace {
const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
// The bridge whose hook is installed (main thread only).
TQtDispatcher* g_active = nullptr;
}  // namespace

// Shared with the hook, which may still run on another thread while the bridge goes away.
struct TQtDispatcher::Shared {
  std::mutex mutex;
  TQtDispatcher* target = nullptr;  // guarded by mutex
  std::atomic<bool> posted{false};

  void Wake() {
    if (posted.exchange(true)) return;  // a wake-up is already on its way
    std::lock_guard<std::mutex> lock(mutex);
    if (target != nullptr) QCoreApplication::postEvent(target, new QEvent(kWakeEvent));
    else posted = false;
  }
};

TQtDispatcher::TQtDispatcher(QObject* parent) : QObject(parent), shared_(std::make_shared<Shared>()) {
  SetMainThread();
  shared_->target = this;
  previous_ = g_active;
  g_active = this;
  InstallHook();
}

TQtDispatcher::~TQtDispatcher() {
  if (g_active == this) {
    g_active = previous_;
    if (g_active != nullptr) g_active->InstallHook();
    else SetMainThreadWakeup(nullptr);
  } else {
    // Destroyed out of order: unlink from the chain of replaced bridges.
    for (TQtDispatcher* b = g_active; b != nullptr; b = b->previous_)
      if (b->previous_ == this) b->previous_ = previous_;
  }
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->target = nullptr;
}

void TQtDispatcher::InstallHook() {
  std::weak_ptr<Shared> weak = shared_;
  SetMainThreadWakeup([weak] {
    if (auto s = weak.lock()) s->Wake();
  });
  // Calls posted while no hook of this bridge was installed.
  shared_->posted = false;
  shared_->Wake();
}

bool TQtDispatcher::event(QEvent* e) {
  if (e->type() != kWakeEvent) return QObject::event(e);
  ++delivered_;
  // Cleared before running: a call posted while these run needs a new wake-up.
  shared_->posted = false;
  ProcessMessages();
  return true;
}
