#pragma once
// The Qt bridge of the main-thread dispatcher: while an instance exists, Synchronize calls and
// deferred calls (QueueAsyncCall) posted from any thread run in the Qt event loop of the main
// thread. Wake-ups are coalesced: however many calls are posted, at most one wake-up event
// waits in Qt's queue, and it runs everything pending when it is delivered.
//
// Create one on the GUI thread after the QApplication, before any engine object:
//   QApplication app(argc, argv);
//   TQtDispatcher dispatcher;
// A main thread that blocks waiting for a thread to end keeps serving Synchronize calls through
// core's CheckSynchronize, which does not depend on this bridge.

#include <QObject>

#include <memory>

class TQtDispatcher : public QObject {
  Q_OBJECT
 public:
  // Makes the calling thread the main thread and installs the wake-up hook (in place of any
  // bridge that exists already).
  explicit TQtDispatcher(QObject* parent = nullptr);
  // Gives the hook back to the bridge it replaced, or removes it.
  ~TQtDispatcher() override;

  // Number of wake-up events delivered so far (diagnostics and tests).
  quint64 WakeupsDelivered() const { return delivered_; }

 protected:
  bool event(QEvent* e) override;

 private:
  struct Shared;
  void InstallHook();

  std::shared_ptr<Shared> shared_;
  TQtDispatcher* previous_ = nullptr;
  quint64 delivered_ = 0;
};
