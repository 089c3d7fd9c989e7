#include "comm/CommPort.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/Platform.h"

const char* IOCommandCodeName(TIOCommandCode c) {
  static const char* const names[] = {"iocNone", "iocRead", "iocReadWrite", "iocWrite", "iocWriteRead"};
  return c <= iocWriteRead ? names[c] : "?";
}

const char* IOResultName(TIOResult r) {
  static const char* const names[] = {"iorOK", "iorTimeOut", "iorNotReady", "iorNone", "iorPortError"};
  return r <= iorPortError ? names[r] : "?";
}

// The port's name in the port log category.
static std::string PortLogName(const TComponent& Port) { return Port.Name().empty() ? "port" : Port.Name(); }

// ---------------------------------------------------------------------------------------------
// TEventNotificationThread

TEventNotificationThread::TEventNotificationThread(TCommPortDriver* Port) : port_(Port) {}

TEventNotificationThread::~TEventNotificationThread() {
  Terminate();
  WaitFor();
}

void TEventNotificationThread::PostError(TCommPortErrorEvent Handler, TIOResult Error) {
  spool_.PostMessage(MsgErrorEvent, Payload{std::move(Handler), {}}, static_cast<int32_t>(Error), false);
  wake_.SetEvent();
}

void TEventNotificationThread::PostNotification(TPortNotifyEvent Handler, bool OnMainThread) {
  spool_.PostMessage(MsgNotification, Payload{{}, std::move(Handler)}, OnMainThread ? 1 : 0, false);
  wake_.SetEvent();
}

void TEventNotificationThread::TerminatedSet() { wake_.SetEvent(); }

void TEventNotificationThread::Execute() {
  start_.SetEvent();
  int64_t lastAttempt = MonotonicMs();
  while (!Terminated()) {
    // Blocks until a message is posted or termination is requested; while a lost device is
    // to be reopened, it also wakes once a second for the next attempt.
    const bool reconnecting = port_->AutoReconnect() && port_->DeviceLost();
    uint32_t wait = INFINITE;
    if (reconnecting)
      wait = static_cast<uint32_t>(std::clamp<int64_t>(lastAttempt + 1000 - MonotonicMs(), 0, 1000));
    wake_.WaitFor(wait);
    wake_.ResetEvent();
    // Each handler is destroyed right after it ran.
    for (Message msg; !Terminated() && spool_.TakeMessage(msg, MsgErrorEvent, MsgNotification); msg = {})
      Handle(msg);
    if (Terminated()) break;
    if (port_->AutoReconnect() && port_->DeviceLost()) {
      if (!reconnecting) {
        lastAttempt = MonotonicMs();  // the loss was just reported: the first attempt in a second
      } else if (MonotonicMs() - lastAttempt >= 1000) {
        lastAttempt = MonotonicMs();
        try {
          port_->TryReconnect();
        } catch (const std::exception& e) {
          ReportBackgroundError(std::string("reopening the port: ") + e.what());
        }
      }
    }
  }
}

void TEventNotificationThread::Wake() { wake_.SetEvent(); }

void TEventNotificationThread::Handle(const Message& msg) {
  const Payload& payload = msg.Payload;
  try {
    if (msg.MsgId == MsgErrorEvent) {
      if (!payload.error) return;
      const auto error = static_cast<TIOResult>(msg.Argument);
      Synchronize([&] { payload.error(error); });
    } else {
      if (!payload.notify) return;
      if (msg.Argument != 0) Synchronize([&] { payload.notify(port_); });
      else payload.notify(nullptr);
    }
  } catch (const std::exception& e) {
    // A handler's failure must not stop the delivery of later events, but it is told.
    ReportBackgroundError(std::string("port event handler: ") + e.what());
  } catch (...) {
    ReportBackgroundError("port event handler: unknown error");
  }
}

// ---------------------------------------------------------------------------------------------
// TCommPortDriver

namespace {

// Counts a thread as waiting for the port while it exists.
class Waiting {
 public:
  explicit Waiting(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~Waiting() { count_.fetch_sub(1); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

TCommPortDriver::TCommPortDriver(TComponent* Owner) : TComponent(Owner) {
  notifier_ = std::make_unique<TEventNotificationThread>(this);
  notifier_->Start();
  if (notifier_->StartEvent().WaitFor(INFINITE) != wrSignaled)
    throw Exception("The thread does not respond to the INIT command");
}

TCommPortDriver::~TCommPortDriver() {
  DestroySequence(false);
  notifier_.reset();
}

void TCommPortDriver::DestroyPort() { DestroySequence(true); }

void TCommPortDriver::DestroySequence(bool closeDevice) {
  if (destroyed_) return;
  destroyed_ = true;
  destroying_.store(true);
  // Exchanges waiting for another driver's reservation give up now.
  freePort_.SetEvent();
  {
    std::lock_guard<std::mutex> lock(reserveLock_);
    turnMoved_.notify_all();
  }

  // Drivers drop their reference; they detach themselves, so walk copies of the lists.
  std::vector<TComponent*> plain;
  std::vector<DriverEntry> notify;
  {
    std::lock_guard<std::mutex> lock(driversLock_);
    plain = plainDrivers_;
    notify = notifyDrivers_;
  }
  for (TComponent* c : plain)
    if (auto* user = dynamic_cast<ICommPortUser*>(c)) user->SetCommunicationPort(nullptr);
  for (const DriverEntry& d : notify) d.notify->PortRemoved(this);
  {
    std::lock_guard<std::mutex> lock(driversLock_);
    plainDrivers_.clear();
    notifyDrivers_.clear();
  }

  if (notifier_) {
    notifier_->Terminate();
    notifier_->WaitFor();
  }

  std::lock_guard<std::recursive_mutex> io(ioLock_);
  if (closeDevice) StopPort();  // no events while destroying
  open_.store(false);
  CloseLog();
}

// --- settings ---------------------------------------------------------------------------------

uint32_t TCommPortDriver::LockedBy() const {
  std::lock_guard<std::mutex> lock(reserveLock_);
  return lockedBy_;
}

int32_t TCommPortDriver::LastOSErrorNumber() const {
  std::lock_guard<std::mutex> lock(errorLock_);
  return lastOSErrorNumber_;
}

std::string TCommPortDriver::LastOSErrorMessage() const {
  std::lock_guard<std::mutex> lock(errorLock_);
  return lastOSErrorMessage_;
}

void TCommPortDriver::CaptureOSError() { CaptureOSError(pendingOSError_); }

void TCommPortDriver::CaptureOSError(int ErrorCode) {
  std::string text = OSErrorText(ErrorCode);
  std::lock_guard<std::mutex> lock(errorLock_);
  lastOSErrorNumber_ = ErrorCode;
  lastOSErrorMessage_ = std::move(text);
}

void TCommPortDriver::EnsureInactive() const {
  if (open_.load()) throw Exception("Cannot change the communication port properties while it's active!");
}

void TCommPortDriver::SetActive(bool Value) {
  if (IsLoading()) {
    loadedActive_ = Value;
    return;
  }
  if (Value) StartPort();
  else StopPort();
}

void TCommPortDriver::Loaded() {
  TComponent::Loaded();
  SetActive(loadedActive_);
  SetLogIOActions(loadedLogIOActions_);
}

namespace {
// Per thread: inside an opening or closing, or inside an exchange (which may hold a port's
// ioLock_ and start another). Such a thread never waits for a control turn: it might wait for
// itself.
thread_local int tlsControlDepth = 0;
thread_local int tlsExchangeDepth = 0;
struct TDepth {
  int& d;
  explicit TDepth(int& depth) : d(depth) { ++d; }
  ~TDepth() { --d; }
  TDepth(const TDepth&) = delete;
  TDepth& operator=(const TDepth&) = delete;
};
}  // namespace

class TCommPortDriver::TControlTurn {
 public:
  explicit TControlTurn(TCommPortDriver& p) : p_(p), depth_(tlsControlDepth) {
    p_.controlWaiting_.fetch_add(1);
  }
  ~TControlTurn() {
    if (p_.controlWaiting_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(p_.controlMutex_);
      p_.controlCv_.notify_all();
    }
  }
  TControlTurn(const TControlTurn&) = delete;
  TControlTurn& operator=(const TControlTurn&) = delete;

 private:
  TCommPortDriver& p_;
  TDepth depth_;
};

void TCommPortDriver::AwaitControlTurn() {
  if (tlsControlDepth > 0 || tlsExchangeDepth > 0 || controlWaiting_.load() == 0) return;
  std::unique_lock<std::mutex> lock(controlMutex_);
  controlCv_.wait(lock, [this] { return controlWaiting_.load() == 0 || destroying_.load(); });
}

bool TCommPortDriver::StartPort() {
  const TControlTurn turn(*this);
  std::lock_guard<std::recursive_mutex> io(ioLock_);
  deviceLost_.store(false);
  session_.fetch_add(1);
  pendingOSError_ = 0;
  const bool ok = OpenPort();
  open_.store(ok);
  CaptureOSError();
  LogMessage(TLogCategory::Port, ok ? PortLogName(*this) + " opened"
                                    : PortLogName(*this) + " did not open: " + LastOSErrorMessage());
  if (ok) RaisePortEvent(&TCommPortDriver::FirePortOpened, pneOpened);
  else RaisePortEvent(&TCommPortDriver::FirePortOpenError, 0);
  return ok;
}

bool TCommPortDriver::StopPort() {
  const TControlTurn turn(*this);
  std::lock_guard<std::recursive_mutex> io(ioLock_);
  // Closing ends the attempts to reopen a lost device.
  deviceLost_.store(false);
  session_.fetch_add(1);
  pendingOSError_ = 0;
  const bool ok = ClosePort();
  if (ok) open_.store(false);
  CaptureOSError();
  LogMessage(TLogCategory::Port, ok ? PortLogName(*this) + " closed"
                                    : PortLogName(*this) + " did not close: " + LastOSErrorMessage());
  if (ok) RaisePortEvent(&TCommPortDriver::FirePortClosed, pneClosed);
  else RaisePortEvent(&TCommPortDriver::FirePortCloseError, 0);
  return ok;
}

void TCommPortDriver::PurgeInput() {
  std::lock_guard<std::recursive_mutex> io(ioLock_);
  if (IsReady()) Discard();
}

uint64_t TCommPortDriver::Discard() {
  const uint64_t n = DiscardInput();
  discardedBytes_.fetch_add(n);
  return n;
}

uint32_t TCommPortDriver::Drain(int32_t SilenceMs) {
  const TDeviceTransfer t = DrainUntilSilent(SilenceMs);
  discardedBytes_.fetch_add(t.Bytes);
  if (t.Stop == TDeviceStop::Lost) ReportDeviceLost(t.OSError);
  return t.Bytes;
}

// --- late answers -----------------------------------------------------------------------------

TCommPortDriver::TPeerTiming TCommPortDriver::PeerTiming(uint32_t Peer) const {
  std::lock_guard<std::mutex> lock(peersLock_);
  const auto it = peers_.find(Peer);
  return it == peers_.end() ? TPeerTiming{} : it->second;
}

void TCommPortDriver::SetPeerTiming(uint32_t Peer, const TPeerTiming& Timing) {
  std::lock_guard<std::mutex> lock(peersLock_);
  peers_[Peer] = Timing;
}

TPeerLine NextPeerLine(TPeerLine /*Line*/, TPeerLineEvent Event) {
  switch (Event) {
    case TPeerLineEvent::Answered:
    case TPeerLineEvent::LateAnswerDrained: return TPeerLine::Answering;
    case TPeerLineEvent::NothingCame: return TPeerLine::Unanswered;
    case TPeerLineEvent::FaultyAnswer:
    case TPeerLineEvent::StrayInput: return TPeerLine::InDoubt;
  }
  return TPeerLine::InDoubt;
}

const char* PeerLineName(TPeerLine Line) {
  switch (Line) {
    case TPeerLine::Answering: return "answering";
    case TPeerLine::InDoubt: return "in doubt";
    case TPeerLine::Unanswered: return "unanswered";
  }
  return "?";
}

void TCommPortDriver::Doubt(TPeerTiming& Timing, const BYTES& Request, uint32_t AnswerLength,
                            TPeerLineEvent Event) {
  const bool inDoubt = InDoubt(Timing.line);
  Timing.line = NextPeerLine(Timing.line, Event);
  if (inDoubt && (Timing.doubtedLength != Request.size() || Timing.doubtedAnswerLength != AnswerLength)) {
    // Two requests of different shapes are in doubt: any answer may be a late one.
    Timing.doubtedLength = 0;
    Timing.doubtedAnswerLength = 0;
    Timing.doubted.clear();
    return;
  }
  if (!inDoubt) {
    Timing.doubtedLength = Request.size();
    Timing.doubtedAnswerLength = AnswerLength;
    Timing.doubted = Request;
  } else if (Timing.doubted != Request) {
    Timing.doubted.clear();  // several requests of this shape: none is the only one missing
  }
}

bool TCommPortDriver::MayBeMistaken(const TPeerTiming& Timing, const BYTES& Request, uint32_t AnswerLength) {
  if (Timing.doubtedLength == 0) return true;
  // An answer of another length fails the protocol's own checks; a repeat of the only request
  // missing an answer gets the same answer, whichever of the two comes first.
  if (Timing.doubtedLength != Request.size() || Timing.doubtedAnswerLength != AnswerLength) return false;
  return Timing.doubted.empty() || Timing.doubted != Request;
}

int32_t TCommPortDriver::LearnedAnswerDelayMs(uint32_t Peer) const { return PeerTiming(Peer).delayMs; }

TPeerLine TCommPortDriver::PeerLine(uint32_t Peer) const { return PeerTiming(Peer).line; }

void TCommPortDriver::LearnLateness(uint32_t Peer, int64_t LatenessMs) {
  if (LatenessMs < 0) return;
  // A quarter more than seen, and a little for the answer's own bytes.
  const auto delay =
      static_cast<int32_t>(std::min<int64_t>(LatenessMs + LatenessMs / 4 + 10, LateAnswerCapMs));
  TPeerTiming t = PeerTiming(Peer);
  t.delayMs = std::max(t.delayMs, delay);
  t.onTime = 0;
  SetPeerTiming(Peer, t);
}

// --- the parts of a command -------------------------------------------------------------------

void TCommPortDriver::ReadPacket(TIOPacket& Packet) {
  Packet.BytesReceived = 0;
  // Never past the end of the buffer, whatever BytesToRead says.
  const uint32_t wanted =
      std::min<uint32_t>(Packet.BytesToRead, static_cast<uint32_t>(Packet.ReadBuffer.size()));
  uint32_t attempts = 0;
  // A peer known to answer late gets that much longer for the first byte.
  if (const int32_t extra = std::exchange(firstByteWaitMs_, 0);
      extra > 0 && wanted > 0 && !deviceLost_.load()) {
    const TDeviceTransfer t = AwaitInput(extra);
    if (t.Stop == TDeviceStop::Lost) ReportDeviceLost(t.OSError);
    else if (t.Stop == TDeviceStop::Complete) firstByteAtMs_ = MonotonicMs();
  }
  // Nothing is read from a device found gone (also by the write part of this command).
  while (Packet.BytesReceived < wanted && attempts < Packet.ReadRetries && !deviceLost_.load()) {
    const TDeviceTransfer t =
        ReadUpTo(Packet.ReadBuffer.data() + Packet.BytesReceived, wanted - Packet.BytesReceived);
    Packet.BytesReceived += std::min(t.Bytes, wanted - Packet.BytesReceived);
    ++attempts;
    if (t.Stop == TDeviceStop::Lost) {
      ReportDeviceLost(t.OSError);
      break;
    }
  }
  Packet.ReadRetries = attempts;
  Packet.ReadResult = Packet.BytesReceived < Packet.BytesToRead ? iorTimeOut : iorOK;
  // A part that failed because the device has gone raises no error event: the disconnection
  // event tells the cause once, and its text is not overwritten by a follow-up.
  if (Packet.ReadResult != iorOK && !deviceLost_.load()) {
    // Only what was received is thrown away: the request has left the line, and on a
    // pseudo-terminal clearing the output too would take a request the peer has not read yet.
    if (ClearBuffersOnCommErrors()) Discard();
    ReportCommError(false, Packet.ReadResult);
  }
}

void TCommPortDriver::WritePacket(TIOPacket& Packet) {
  // Never past the end of the buffer, whatever BytesToWrite says.
  const uint32_t n =
      std::min<uint32_t>(Packet.BytesToWrite, static_cast<uint32_t>(Packet.WriteBuffer.size()));
  TDeviceTransfer t;
  if (n > 0) t = WriteAll(Packet.WriteBuffer.data(), n);
  writeEndMs_ = MonotonicMs() + (t.OnLineUs + 999) / 1000;
  if (t.Stop == TDeviceStop::Lost) {
    ReportDeviceLost(t.OSError);
    t.Bytes = 0;
  }
  Packet.BytesWritten = std::min(t.Bytes, n);
  Packet.WriteResult =
      t.Stop == TDeviceStop::Complete && Packet.BytesWritten == Packet.BytesToWrite ? iorOK : iorTimeOut;
  if (Packet.WriteResult != iorOK && !deviceLost_.load()) {
    if (ClearBuffersOnCommErrors()) ClearBuffers();
    ReportCommError(true, Packet.WriteResult);
  }
}

// --- events -----------------------------------------------------------------------------------

void TCommPortDriver::FireReadError(TIOResult Error) {
  if (OnCommErrorReading) OnCommErrorReading(Error);
}
void TCommPortDriver::FireWriteError(TIOResult Error) {
  if (OnCommErrorWriting) OnCommErrorWriting(Error);
}
void TCommPortDriver::FirePortOpened(TComponent* Sender) {
  if (OnCommPortOpened) OnCommPortOpened(Sender);
}
void TCommPortDriver::FirePortOpenError(TComponent* Sender) {
  if (OnCommPortOpenError) OnCommPortOpenError(Sender);
}
void TCommPortDriver::FirePortClosed(TComponent* Sender) {
  if (OnCommPortClosed) OnCommPortClosed(Sender);
}
void TCommPortDriver::FirePortCloseError(TComponent* Sender) {
  if (OnCommPortCloseError) OnCommPortCloseError(Sender);
}
void TCommPortDriver::FirePortDisconnected(TComponent* Sender) {
  if (OnCommPortDisconnected) OnCommPortDisconnected(Sender);
}

void TCommPortDriver::RaisePortEvent(void (TCommPortDriver::*fire)(TComponent*), uint32_t driverBit) {
  if (destroying_.load()) return;
  if (IsMainThread()) {
    (this->*fire)(this);
  } else {
    const uint64_t session = session_.load();
    notifier_->PostNotification(
        [this, fire, session](TComponent* sender) {
          if (!destroying_.load() && session == session_.load()) (this->*fire)(sender);
        },
        true);
  }
  if (driverBit == 0) return;
  std::vector<DriverEntry> drivers;
  {
    std::lock_guard<std::mutex> lock(driversLock_);
    drivers = notifyDrivers_;
  }
  for (const DriverEntry& d : drivers) {
    if ((d.notify->PortEventsToNotify() & driverBit) == 0) continue;
    TPortNotifyMethod handler;
    if (driverBit == pneOpened) d.notify->GetPortOpenedHandler(handler);
    else if (driverBit == pneClosed) d.notify->GetPortClosedHandler(handler);
    else d.notify->GetPortDisconnectedHandler(handler);
    if (handler) notifier_->PostNotification([handler](TComponent* sender) { handler(sender); }, false);
  }
}

void TCommPortDriver::ReportCommError(bool IsWrite, TIOResult Error) {
  if (destroying_.load()) return;
  auto fire = IsWrite ? &TCommPortDriver::FireWriteError : &TCommPortDriver::FireReadError;
  if (IsMainThread()) {
    (this->*fire)(Error);
  } else {
    // An error of a device that has since been closed, lost or reopened is not told any more:
    // it would stand after the news of the new state.
    const uint64_t session = session_.load();
    notifier_->PostError(
        [this, fire, session](TIOResult e) {
          if (!destroying_.load() && session == session_.load()) (this->*fire)(e);
        },
        Error);
  }
}

// --- lost devices -----------------------------------------------------------------------------

void TCommPortDriver::SetAutoReconnect(bool Value) {
  autoReconnect_.store(Value);
  if (notifier_) notifier_->Wake();
}

void TCommPortDriver::ReportDeviceLost(int ErrorCode) {
  std::lock_guard<std::recursive_mutex> io(ioLock_);
  if (deviceLost_.load() || !open_.load() || destroying_.load()) return;
  // The port stays active (exchanges fail and say so); only the device is closed.
  (void)ClosePort();
  session_.fetch_add(1);
  deviceLost_.store(true);
  lostError_.store(ErrorCode);
  CaptureOSError(ErrorCode);
  LogMessage(TLogCategory::Port, PortLogName(*this) + " lost its device: " + LastOSErrorMessage());
  RaisePortEvent(&TCommPortDriver::FirePortDisconnected, pneDisconnected);
  if (notifier_) notifier_->Wake();
}

bool TCommPortDriver::TryReconnect() {
  std::lock_guard<std::recursive_mutex> io(ioLock_);
  if (!deviceLost_.load() || !open_.load() || destroying_.load()) return false;
  pendingOSError_ = 0;
  if (!OpenPort()) {
    // Still gone. The reason may have changed (the path has vanished since the hang-up): the
    // application hears of it once per change, not once a second.
    const int e = pendingOSError_ != 0 ? pendingOSError_ : lostError_.load();
    if (e != lostError_.load()) {
      lostError_.store(e);
      CaptureOSError(e);
      RaisePortEvent(&TCommPortDriver::FirePortDisconnected, pneDisconnected);
    }
    return false;
  }
  deviceLost_.store(false);
  session_.fetch_add(1);
  lostError_.store(0);
  CaptureOSError(0);
  LogMessage(TLogCategory::Port, PortLogName(*this) + " reopened its device");
  RaisePortEvent(&TCommPortDriver::FirePortOpened, pneOpened);
  return true;
}

// --- drivers ----------------------------------------------------------------------------------

void TCommPortDriver::AttachDriver(TComponent* Driver) {
  if (auto* notify = dynamic_cast<IPortDriverEventNotification*>(Driver)) {
    std::lock_guard<std::mutex> lock(driversLock_);
    for (const DriverEntry& d : notifyDrivers_)
      if (d.component == Driver) return;
    notifyDrivers_.push_back(DriverEntry{Driver, notify});
    return;
  }
  if (dynamic_cast<ICommPortUser*>(Driver) != nullptr) {
    std::lock_guard<std::mutex> lock(driversLock_);
    for (TComponent* c : plainDrivers_)
      if (c == Driver) return;
    plainDrivers_.push_back(Driver);
    return;
  }
  throw Exception("The component is not a valid protocol driver");
}

void TCommPortDriver::DetachDriver(TComponent* Driver) {
  std::lock_guard<std::mutex> lock(driversLock_);
  // The last entry takes the place of the removed one (order is not kept).
  for (size_t i = 0; i < notifyDrivers_.size(); ++i) {
    if (notifyDrivers_[i].component != Driver) continue;
    notifyDrivers_[i] = notifyDrivers_.back();
    notifyDrivers_.pop_back();
    return;
  }
  for (size_t i = 0; i < plainDrivers_.size(); ++i) {
    if (plainDrivers_[i] != Driver) continue;
    plainDrivers_[i] = plainDrivers_.back();
    plainDrivers_.pop_back();
    return;
  }
}

int TCommPortDriver::AttachedDriverCount() const {
  std::lock_guard<std::mutex> lock(driversLock_);
  return static_cast<int>(notifyDrivers_.size() + plainDrivers_.size());
}

// --- reservation ------------------------------------------------------------------------------

bool TCommPortDriver::Lock(uint32_t DriverID) {
  // 0 stands for "no driver": it cannot hold a reservation.
  if (DriverID == 0) return false;
  for (;;) {
    {
      std::unique_lock<std::mutex> idle(idleMutex_);
      if (inProgress_.load() != 0) {
        Waiting waiting(waiting_);
        idleCv_.wait(idle, [this] { return inProgress_.load() == 0; });
      }
    }
    std::lock_guard<std::mutex> lock(reserveLock_);
    if (lockedBy_ != 0) return false;
    // Drivers waiting for the port get it in their order, before anyone who has not waited.
    if (!reserveQueue_.empty() && reserveQueue_.front() != DriverID) return false;
    // An exchange slipped in between: wait for it too.
    if (inProgress_.load() != 0) continue;
    lockedBy_ = DriverID;
    freePort_.ResetEvent();
    turnMoved_.notify_all();
    return true;
  }
}

bool TCommPortDriver::LockWait(uint32_t DriverID, uint32_t TimeoutMs) {
  const int64_t deadline = MonotonicMs() + TimeoutMs;
  if (Lock(DriverID)) return true;
  if (destroying_.load() || DriverID == 0) return false;
  // In line behind the drivers already waiting, until the port is ours or the time is up.
  struct InLine {
    TCommPortDriver& port;
    uint32_t id;
    InLine(TCommPortDriver& p, uint32_t i) : port(p), id(i) {
      std::lock_guard<std::mutex> lock(port.reserveLock_);
      port.reserveQueue_.push_back(id);
    }
    ~InLine() {
      std::lock_guard<std::mutex> lock(port.reserveLock_);
      const auto it = std::find(port.reserveQueue_.begin(), port.reserveQueue_.end(), id);
      if (it != port.reserveQueue_.end()) port.reserveQueue_.erase(it);
      // The next in line may take a port that is free now.
      if (port.lockedBy_ == 0) port.freePort_.SetEvent();
      port.turnMoved_.notify_all();
    }
    InLine(const InLine&) = delete;
    InLine& operator=(const InLine&) = delete;
  } inLine(*this, DriverID);
  for (;;) {
    if (Lock(DriverID)) return true;
    if (destroying_.load()) return false;
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    Waiting waiting(waiting_);
    std::unique_lock<std::mutex> lock(reserveLock_);
    if (lockedBy_ == 0) {
      // Free, but another driver's turn (the event stays set until it takes the port, so it
      // would not wait): wait until that driver has taken the port or left the line.
      turnMoved_.wait_for(lock, std::chrono::milliseconds(left), [&] {
        return destroying_.load() || lockedBy_ != 0 || reserveQueue_.empty() ||
               reserveQueue_.front() == DriverID;
      });
      continue;
    }
    lock.unlock();
    freePort_.WaitFor(static_cast<uint32_t>(left));
  }
}

bool TCommPortDriver::Unlock(uint32_t DriverID) {
  std::lock_guard<std::mutex> lock(reserveLock_);
  if (lockedBy_ != 0 && lockedBy_ != DriverID) return false;
  lockedBy_ = 0;
  freePort_.SetEvent();
  return true;
}

void TCommPortDriver::NotifyExchangeEnded() {
  if (inProgress_.fetch_sub(1) == 1) {
    std::lock_guard<std::mutex> idle(idleMutex_);
    idleCv_.notify_all();
  }
}

// --- traffic ----------------------------------------------------------------------------------

uint32_t TCommPortDriver::ExecuteIO(TIOCommandCode Cmd, uint32_t BytesToWrite, const BYTES& WriteBuffer,
                                    uint32_t BytesToRead, uint32_t DriverID, uint32_t DelayBetweenCommands,
                                    TIOPacket* Packet, const TPortNotifyEvent& BeforeIO,
                                    const TPortNotifyEvent& AfterIO) {
  TIOPacket local;
  TIOPacket& packet = Packet ? *Packet : local;
  if (destroying_.load()) return 0;

  {
    std::unique_lock<std::mutex> lock(reserveLock_);
    std::optional<Waiting> waiting;
    while (lockedBy_ != 0 && lockedBy_ != DriverID) {
      if (!waiting) waiting.emplace(waiting_);
      lock.unlock();
      freePort_.WaitFor(INFINITE);
      if (destroying_.load()) return 0;
      lock.lock();
    }
    inProgress_.fetch_add(1);
  }
  struct InProgress {
    TCommPortDriver* port;
    ~InProgress() { port->NotifyExchangeEnded(); }
  } inProgress{this};

  AwaitControlTurn();
  const TDepth exchanging(tlsExchangeDepth);
  std::lock_guard<std::recursive_mutex> io(ioLock_);
  if (!IsReady()) return 0;
  if (BeforeIO) BeforeIO(this);

  // 0 means "nothing executed" to callers, so the counter skips it when it wraps.
  if (++packetCounter_ == 0) packetCounter_ = 1;
  packet.PacketId = packetCounter_;
  packet.WriteResult = iorNone;
  packet.BytesToWrite = BytesToWrite;
  packet.BytesWritten = 0;
  packet.WriteRetries = writeRetries_.load();
  packet.WriteBuffer = WriteBuffer;
  packet.DelayBetweenCommands = DelayBetweenCommands;
  packet.ReadResult = iorNone;
  packet.BytesToRead = BytesToRead;
  packet.BytesReceived = 0;
  packet.ReadRetries = readRetries_.load();
  packet.CompletionEvent = nullptr;
  packet.ResultCopy = nullptr;
  packet.ReadBuffer.assign(BytesToRead, 0);

  ExecuteCommand(packet, Cmd);

  const uint32_t id = packet.PacketId;
  if (&packet == &local) {
    local.WriteBuffer.clear();
    local.ReadBuffer.clear();
  }
  if (AfterIO) AfterIO(this);
  return id;
}

// Fills the record of one transaction from what the port has at hand anyway, under the I/O lock:
// times, byte counters and the outcome (the answer's bytes are taken from the returned result,
// since returning may have moved them out). Settled() marks when the answer was complete or its
// failure known (the guard after a failure is not part of the response time).
class TCommPortDriver::TRecorder {
 public:
  TRecorder(TCommPortDriver& Port, const TExchangeRequest& Request, const TExchangeResult& Result,
            TExchangeRecord& Record)
      : port_(Port), result_(Result), record_(Record), startUs_(SteadyUs()) {
    record_.StartUs = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    record_.Peer = Request.Peer;
    record_.Broadcast = Request.FirstReadLength == 0;
    record_.Request = Request.Request;
    if (port_.lastExchangeEndUs_ >= 0) record_.SilenceBeforeUs = startUs_ - port_.lastExchangeEndUs_;
    tx_ = port_.traffic_.TXBytes();
    rx_ = port_.traffic_.RXBytes();
    discarded_ = port_.discardedBytes_.load();
  }
  ~TRecorder() {
    const int64_t end = SteadyUs();
    if (settledUs_ < 0) Settled();
    record_.DurationUs = end - startUs_;
    record_.Outcome = result_.Outcome;
    // A missing answer that came while the line was guarded after it.
    if (result_.Outcome == TExchangeOutcome::NoAnswer && port_.lateAnswers_.load() > lateAtSettle_)
      record_.Outcome = TExchangeOutcome::LateAnswer;
    record_.OSError = result_.OSError;
    record_.BytesOut = static_cast<uint64_t>(port_.traffic_.TXBytes() - tx_);
    record_.BytesIn = static_cast<uint64_t>(port_.traffic_.RXBytes() - rx_);
    record_.DiscardedBytes = port_.discardedBytes_.load() - discarded_;
    if (record_.BytesOut > 0) record_.ResponseUs = settledUs_ - startUs_;
    port_.lastExchangeEndUs_ = end;
  }
  TRecorder(const TRecorder&) = delete;
  TRecorder& operator=(const TRecorder&) = delete;

  void Settled() {
    if (settledUs_ >= 0) return;
    settledUs_ = SteadyUs();
    lateAtSettle_ = port_.lateAnswers_.load();
  }

 private:
  static int64_t SteadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  TCommPortDriver& port_;
  const TExchangeResult& result_;
  TExchangeRecord& record_;
  int64_t startUs_;
  int64_t settledUs_ = -1;
  uint64_t lateAtSettle_ = 0;
  int64_t tx_ = 0, rx_ = 0;
  uint64_t discarded_ = 0;
};

TExchangeResult TCommPortDriver::Transact(const TExchangeRequest& Request) {
  TExchangeRecord record;
  TExchangeResult result = TransactUnrecorded(Request, record);
  record.Answer = result.Answer;
  PublishExchange(Request, result, record);
  return result;
}

void TCommPortDriver::PublishExchange(const TExchangeRequest& Request, const TExchangeResult& Result,
                                      TExchangeRecord& Record) {
  if (Record.StartUs == 0) {
    // Ended before the line was taken: only a refused reservation is worth a record.
    if (Result.Outcome != TExchangeOutcome::Busy) return;
    Record.StartUs = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Record.Peer = Request.Peer;
    Record.Broadcast = Request.FirstReadLength == 0;
    Record.Request = Request.Request;
    Record.Outcome = Result.Outcome;
  }
  if (Request.Classify && !Record.Answer.empty() &&
      (Record.Outcome == TExchangeOutcome::Ok || Record.Outcome == TExchangeOutcome::Rejected ||
       Record.Outcome == TExchangeOutcome::Short))
    Record.Outcome = Request.Classify(Record.Request, Record.Answer, Record.Outcome, Record.ExceptionCode);
  if (LogCategoryEnabled(TLogCategory::Exchange)) LogMessage(TLogCategory::Exchange, ExchangeLogLine(Record));
  exchanges_.Publish(std::move(Record));
}

TExchangeResult TCommPortDriver::TransactUnrecorded(const TExchangeRequest& Request,
                                                    TExchangeRecord& Record) {
  TExchangeResult result;
  if (destroying_.load() || !IsReady()) return result;
  bool reserved = false;
  if (Request.DriverID != 0) {
    if (LockedBy() != Request.DriverID) {
      if (!LockWait(Request.DriverID, ReservationWaitMs)) {
        result.Outcome = destroying_.load() ? TExchangeOutcome::NotReady : TExchangeOutcome::Busy;
        return result;
      }
      reserved = true;
    }
  }
  struct Release {
    TCommPortDriver* port;
    uint32_t id;
    bool reserved;
    ~Release() {
      if (reserved) port->Unlock(id);
    }
  } release{this, Request.DriverID, reserved};
  return TransactReserved(Request, Record);
}

// One exchange under way: what its steps share.
struct TCommPortDriver::TExchange {
  const TExchangeRequest& request;
  TExchangeResult& result;
  TRecorder& recorder;
  uint32_t peer;
  uint32_t answerLength;
  bool broadcast;
  TPeerTiming timing;  // the peer's as the exchange began (with what was learned since)
};

// Input from outside any exchange (noise, an answer nobody waited for) is thrown away. It is most
// likely a late answer to the last request that expected one: that peer's next answer is in
// doubt, and its answers may come as late as now.
void TCommPortDriver::TakeStrayInput() {
  if (Discard() == 0 || !haveLastPeer_) return;
  lateAnswers_.fetch_add(1);
  LearnLateness(lastPeer_, MonotonicMs() - writeEndMs_);
  TPeerTiming t = PeerTiming(lastPeer_);
  Doubt(t, lastRequest_, lastAnswerLength_, TPeerLineEvent::StrayInput);
  SetPeerTiming(lastPeer_, t);
}

TExchangeResult TCommPortDriver::Lost(TExchange& X) {
  X.result.Outcome = TExchangeOutcome::DeviceLost;
  X.result.OSError = lostError_.load();
  return X.result;
}

// Waits for input until the latest an answer to the last request could still come.
TDeviceStop TCommPortDriver::AwaitLateAnswer(uint32_t AnswerLength) {
  const int64_t left = writeEndMs_ + LateAnswerCapMs + GuardTimeMs(AnswerLength) - MonotonicMs();
  const TDeviceTransfer t =
      left > 0 ? AwaitInput(static_cast<int32_t>(left)) : TDeviceTransfer{0, TDeviceStop::TimeOut, 0};
  if (t.Stop == TDeviceStop::Lost) ReportDeviceLost(t.OSError);
  return t.Stop;
}

// After no answer: an answer that has not begun within the answer window is late; one this peer
// is known to give begins within its learned delay. The margin is half the window for the
// answer's start: waiting for it whole would make every lost answer cost two. A write waits for
// its answer as long as any may come, so that its echo is seen within its own exchange.
TDeviceStop TCommPortDriver::AwaitLateStart(const TExchange& X) {
  if (X.request.AwaitLateAnswer) return AwaitLateAnswer(X.answerLength);
  const int32_t start = std::min(LateAnswerCapMs, X.timing.delayMs + AnswerWindowMs(0) / 2 + 1);
  const TDeviceTransfer in = AwaitInput(start);
  if (in.Stop == TDeviceStop::Lost) ReportDeviceLost(in.OSError);
  return in.Stop;
}

// After a failure nothing is sent until a late answer can no longer pass for another one.
//  - No answer: the line stays quiet for the start of a late answer (AwaitLateStart), not for the
//    longest any answer may take: a lost answer costs about one answer window. What comes
//    meanwhile teaches how late the peer answers, and is drained. If nothing comes, an answer may
//    still be on its way: the peer's line is Unanswered, which costs a wait only before an answer
//    that could be mistaken for the one missing (Answered).
//  - Otherwise (a partial or foreign answer, a failed write) the line is drained for the guard
//    time, which covers the learned delay too, and the peer's line is InDoubt.
TExchangeResult TCommPortDriver::Failed(TExchange& X, TExchangeOutcome Outcome) {
  X.recorder.Settled();
  X.result.Outcome = Outcome;
  if (deviceLost_.load()) return Lost(X);
  if (X.request.OnOutcome) X.request.OnOutcome(Outcome);
  TPeerTiming t = PeerTiming(X.peer);
  t.onTime = 0;
  if (Outcome == TExchangeOutcome::NoAnswer) {
    const TDeviceStop w = AwaitLateStart(X);
    if (w == TDeviceStop::Lost) return Lost(X);
    if (w == TDeviceStop::Complete) {
      lateAnswers_.fetch_add(1);
      LearnLateness(X.peer, MonotonicMs() - writeEndMs_);
      t = PeerTiming(X.peer);
      t.onTime = 0;
      // Whatever else is still on its way comes within the learned delay.
      Drain(std::min(LateAnswerCapMs, GuardTimeMs(X.answerLength) + t.delayMs));
      t.line = NextPeerLine(t.line, TPeerLineEvent::LateAnswerDrained);
    } else {
      Doubt(t, X.request.Request, X.answerLength, TPeerLineEvent::NothingCame);
    }
  } else {
    Drain(std::min(LateAnswerCapMs, GuardTimeMs(X.answerLength) + X.timing.delayMs));
    Doubt(t, X.request.Request, X.answerLength, TPeerLineEvent::FaultyAnswer);
  }
  if (deviceLost_.load()) return Lost(X);
  if (!X.broadcast) SetPeerTiming(X.peer, t);
  return X.result;
}

// A whole answer came. While an earlier answer of this peer may still be on its way and this one
// may be it, it counts only if nothing follows until the latest an answer to this request could
// come. An answer that stood alone clears the doubt, and the learned delay decays when answers
// come within the port's own window again.
TExchangeResult TCommPortDriver::Answered(TExchange& X) {
  X.recorder.Settled();
  TPeerTiming timing = PeerTiming(X.peer);
  if (InDoubt(timing.line) && MayBeMistaken(timing, X.request.Request, X.answerLength)) {
    const TDeviceStop t = AwaitLateAnswer(X.answerLength);
    if (t == TDeviceStop::Lost) return Lost(X);
    if (t == TDeviceStop::Complete) {
      // The bytes that follow are most likely this request's own answer, late.
      lateAnswers_.fetch_add(1);
      doubtfulAnswers_.fetch_add(1);
      LearnLateness(X.peer, MonotonicMs() - writeEndMs_);
      X.timing = PeerTiming(X.peer);
      return Failed(X, TExchangeOutcome::Doubtful);
    }
  }
  timing.line = NextPeerLine(timing.line, TPeerLineEvent::Answered);
  timing.doubted.clear();
  if (timing.delayMs > 0 && firstByteAtMs_ >= 0) {
    const int64_t lateness = firstByteAtMs_ - writeEndMs_;
    if (lateness <= AnswerWindowMs(X.answerLength)) {
      if (++timing.onTime >= 16) {
        timing.delayMs = timing.delayMs / 2 < 10 ? 0 : timing.delayMs / 2;
        timing.onTime = 0;
      }
    } else {
      timing.onTime = 0;
    }
  }
  SetPeerTiming(X.peer, timing);
  X.result.Outcome = TExchangeOutcome::Ok;
  return X.result;
}

TExchangeResult TCommPortDriver::TransactReserved(const TExchangeRequest& Request, TExchangeRecord& Record) {
  TExchangeResult result;
  AwaitControlTurn();
  const TDepth exchanging(tlsExchangeDepth);
  // Held to the end: no purge, exchange or drain of anyone else can fall between the steps.
  std::lock_guard<std::recursive_mutex> io(ioLock_);
  if (destroying_.load() || !IsReady()) return result;
  TRecorder recorder(*this, Request, result, Record);
  const uint32_t answerLength = std::max(Request.AnswerLength, Request.FirstReadLength);
  if (deviceLost_.load()) {
    // Nothing to send to: take the time a silent line would, so a polling driver keeps its pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(AnswerWindowMs(answerLength), 1)));
    result.Outcome = TExchangeOutcome::DeviceLost;
    result.OSError = lostError_.load();
    return result;
  }
  TakeStrayInput();
  TExchange x{Request,
              result,
              recorder,
              Request.Peer,
              answerLength,
              Request.FirstReadLength == 0,
              PeerTiming(Request.Peer)};
  if (!x.broadcast) {
    haveLastPeer_ = true;
    lastPeer_ = x.peer;
    lastRequest_ = Request.Request;
    lastAnswerLength_ = answerLength;
  }
  struct ExchangeEnd {
    TCommPortDriver* port;
    ~ExchangeEnd() { port->firstByteWaitMs_ = 0; }
  } exchangeEnd{this};

  // The request, and the answer's first part after the peer's learned delay.
  firstByteWaitMs_ = x.broadcast ? 0 : x.timing.delayMs;
  firstByteAtMs_ = -1;
  TIOPacket packet;
  const uint32_t id = ExecuteIO(
      x.broadcast ? iocWrite : iocWriteRead, static_cast<uint32_t>(Request.Request.size()), Request.Request,
      Request.FirstReadLength, Request.DriverID, Request.DelayBetweenCommands, &packet);
  if (id == 0) return result;
  if (deviceLost_.load()) return Lost(x);
  if (packet.WriteResult != iorOK) return Failed(x, TExchangeOutcome::WriteFailed);
  if (x.broadcast) {
    // Nobody answers: the next frame must not follow before the line's frame gap.
    WaitFrameGap();
    result.Outcome = TExchangeOutcome::Ok;
    return result;
  }
  const size_t got = std::min<size_t>(packet.ReadBuffer.size(), packet.BytesReceived);
  result.Answer.assign(packet.ReadBuffer.begin(), packet.ReadBuffer.begin() + static_cast<long>(got));
  if (packet.ReadResult != iorOK) return Failed(x, TExchangeOutcome::NoAnswer);

  // The first part judged (station and function), the rest of the answer.
  const int32_t rest = Request.RestLength ? Request.RestLength(result.Answer) : 0;
  if (rest < 0) return Failed(x, TExchangeOutcome::Rejected);
  if (rest > 0) {
    TIOPacket more;
    if (ExecuteIO(iocRead, 0, BYTES{}, static_cast<uint32_t>(rest), Request.DriverID, 0, &more) == 0)
      return result;
    const size_t n = std::min<size_t>(more.ReadBuffer.size(), more.BytesReceived);
    result.Answer.insert(result.Answer.end(), more.ReadBuffer.begin(),
                         more.ReadBuffer.begin() + static_cast<long>(n));
    if (deviceLost_.load()) return Lost(x);
    if (more.ReadResult != iorOK) return Failed(x, TExchangeOutcome::Short);
  }
  return Answered(x);
}

void TCommPortDriver::ExecuteCommand(TIOPacket& packet, TIOCommandCode cmd) {
  if (!destroying_.load()) {
    switch (cmd) {
      case iocRead: ReadPacket(packet); break;
      case iocReadWrite:
        ReadPacket(packet);
        WaitBetweenWriteAndRead();
        WritePacket(packet);
        break;
      case iocWrite: WritePacket(packet); break;
      case iocWriteRead:
        WritePacket(packet);
        WaitBetweenWriteAndRead();
        ReadPacket(packet);
        break;
      case iocNone: break;
    }
  }
  traffic_.Count(packet.BytesWritten, packet.BytesReceived);
  if (logIOActions_.load()) log_.Write(packet, cmd);
}

// --- I/O log ----------------------------------------------------------------------------------

bool TCommPortDriver::LogIOActions() const { return logIOActions_.load(); }

std::string TCommPortDriver::LogFile() const {
  std::lock_guard<std::mutex> lock(logSettingsLock_);
  return logFile_;
}

void TCommPortDriver::SetLogIOActions(bool Value) {
  if (IsLoading()) {
    loadedLogIOActions_ = Value;
    return;
  }
  ApplyLogIOActions(Value);
}

void TCommPortDriver::ApplyLogIOActions(bool Value) {
  std::lock_guard<std::recursive_mutex> io(ioLock_);
  if (Value == logIOActions_.load()) return;
  if (Value) log_.Open(LogFile());
  else CloseLog();
  logIOActions_.store(Value);
}

void TCommPortDriver::SetLogFile(const std::string& Value) {
  std::lock_guard<std::recursive_mutex> io(ioLock_);
  if (Value == LogFile()) return;
  if (IsLoading()) {
    std::lock_guard<std::mutex> lock(logSettingsLock_);
    logFile_ = Value;
    return;
  }
  const bool was = logIOActions_.load();
  ApplyLogIOActions(false);
  {
    std::lock_guard<std::mutex> lock(logSettingsLock_);
    logFile_ = Value;
  }
  ApplyLogIOActions(was);
}

void TCommPortDriver::CloseLog() {
  log_.Close();
  logIOActions_.store(false);
}
