#pragma once
// The communication port core: packets, results, the serialisation of exchanges between threads
// and drivers, the reservation of a port by one driver, byte counters, the port events and the
// thread that delivers them, and the optional I/O log. A concrete port (TSerialPortDriver)
// supplies the device operations.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/CommTypes.h"
#include "comm/CrossThread.h"
#include "comm/ExchangeLog.h"
#include "comm/IOLog.h"
#include "comm/TrafficRates.h"
#include "core/Component.h"
#include "core/Method.h"
#include "core/Types.h"

// The application's read and write error events: the error, no sender.
using TCommPortErrorEvent = std::function<void(TIOResult Error)>;
// A notification taking the sender (null when there is none): the port events, BeforeIO/AfterIO.
using TPortNotifyEvent = std::function<void(TComponent* Sender)>;
// A driver's port notification handler: an object-and-method value (comparable, removable).
using TPortNotifyMethod = TMethod<void(TComponent* Sender)>;

// One request and what is expected back.
struct TExchangeRequest {
  uint32_t DriverID = 0;  // the reservation is taken for this driver (0: none taken)
  // The device the request is for (a Modbus station). How late its answers come is learned per
  // peer, and a failed exchange puts the next answer of the same peer in doubt.
  uint32_t Peer = 0;
  BYTES Request;
  uint32_t FirstReadLength = 0;  // bytes of the answer read first; 0 for a broadcast (no answer)
  uint32_t AnswerLength = 0;     // length of the longest answer expected (sets the guard time)
  uint32_t DelayBetweenCommands = 0;
  // After no answer, keep the line quiet until LateAnswerCapMs after the request left instead
  // of the guard alone, so that an answer up to that late is seen within this exchange: for
  // requests whose fate matters more than the line's time (a write that may have run).
  bool AwaitLateAnswer = false;
  // Given the first part, how many bytes are still to come; negative when the first part is
  // not an answer to this request.
  std::function<int32_t(const BYTES& FirstPart)> RestLength;
  // Told of a failure as soon as it is known, before the line is guarded after it (on the
  // exchanging thread, under the port's I/O lock: it must take no lock of the port's users).
  std::function<void(TExchangeOutcome Outcome)> OnOutcome;
  // The protocol's judgement of a transaction for its record (comm/ExchangeLog.h), given the
  // request, the bytes that arrived and the port's outcome (Ok, Rejected or Short): CrcError,
  // ForeignStation, Exception (with ExceptionCode), or the port's outcome. Runs after the
  // transaction, with no lock of the port held; it does not change what Transact returns.
  std::function<TExchangeOutcome(const BYTES& Request, const BYTES& Answer, TExchangeOutcome Outcome,
                                 uint8_t& ExceptionCode)>
      Classify;
};

struct TExchangeResult {
  TExchangeOutcome Outcome = TExchangeOutcome::NotReady;
  BYTES Answer;     // the bytes that arrived for this request, first part and rest
  int OSError = 0;  // with DeviceLost: the system's error code
};

// The state of a peer's line between two of its exchanges, as the port judges it from the last
// ones (see Transact). It decides whether the peer's next answer can be taken at once.
enum class TPeerLine : uint8_t {
  Answering,   // its last answer stood alone: nothing of an earlier request is on its way
  InDoubt,     // a failure (a garbled, partial, foreign or doubtful answer, stray bytes, a failed
               // write) may have left an answer on its way
  Unanswered,  // its last request got nothing, also not late: an answer may still come, so it
               // is in doubt as well
};
// What one exchange, or input between exchanges, tells of a peer's line.
enum class TPeerLineEvent : uint8_t {
  Answered,           // an answer that stood alone
  LateAnswerDrained,  // no answer in time; it came later, while the line was guarded, and was drained
  NothingCame,        // no answer, and nothing until the latest one could come
  FaultyAnswer,       // a garbled, partial, foreign or doubtful answer, or a failed write; drained
  StrayInput,         // bytes outside any exchange, taken for a late answer of this peer
};
// The one transition: what the line is in after Event. What came last decides; nothing older does.
TPeerLine NextPeerLine(TPeerLine Line, TPeerLineEvent Event);
// Whether an answer of the peer may be a late one to an earlier request.
inline bool InDoubt(TPeerLine Line) { return Line != TPeerLine::Answering; }
const char* PeerLineName(TPeerLine Line);  // "answering", "in doubt", "unanswered"

// Bits of IPortDriverEventNotification::PortEventsToNotify.
enum : uint32_t { pneOpened = 1u << 0, pneClosed = 1u << 1, pneDisconnected = 1u << 2 };

class TCommPortDriver;

// How a port tells its attached drivers about port events. TProtocolDriver implements it.
class IPortDriverEventNotification {
 public:
  virtual ~IPortDriverEventNotification() = default;
  // Each fills the handler, or leaves it empty.
  virtual void GetPortOpenedHandler(TPortNotifyMethod& Handler) = 0;
  virtual void GetPortClosedHandler(TPortNotifyMethod& Handler) = 0;
  virtual void GetPortDisconnectedHandler(TPortNotifyMethod& Handler) = 0;
  // A set of pneOpened, pneClosed, pneDisconnected.
  virtual uint32_t PortEventsToNotify() = 0;
  virtual void PortOpened(TComponent* Sender) = 0;
  virtual void PortClosed(TComponent* Sender) = 0;
  virtual void PortDisconnected(TComponent* Sender) = 0;
  // The port is being destroyed: drop every reference to it.
  virtual void PortRemoved(TCommPortDriver* Port) = 0;
};

// A protocol driver that takes no port notifications but must lose its port reference when the
// port is destroyed (the port sets its communication port to null).
class ICommPortUser {
 public:
  virtual ~ICommPortUser() = default;
  virtual void SetCommunicationPort(TCommPortDriver* Port) = 0;
};

// Delivers the port's events: application handlers on the main thread (synchronised call, this
// thread waits), driver notifications on this thread. It blocks on its wake-up event between
// messages; posting and termination set that event.
class TEventNotificationThread : public TCrossThread {
 public:
  static constexpr uint32_t MsgErrorEvent = 4;    // a read or write error: handler and TIOResult
  static constexpr uint32_t MsgNotification = 5;  // a notification: handler and main-thread flag

  explicit TEventNotificationThread(TCommPortDriver* Port);
  ~TEventNotificationThread() override;

  // Queue an error event; the handler runs on the main thread with the error.
  void PostError(TCommPortErrorEvent Handler, TIOResult Error);
  // Queue a notification: with OnMainThread it runs on the main thread with the port as sender,
  // otherwise on this thread with an empty sender. An empty handler is skipped.
  void PostNotification(TPortNotifyEvent Handler, bool OnMainThread);

  // Signalled once the thread runs.
  TCrossEvent& StartEvent() { return start_; }
  // Messages waiting (for diagnostics and tests).
  int Pending() const { return spool_.Count(); }
  // Wakes the thread to look at the port's reconnection state.
  void Wake();

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  // The handler to run: an error event's (with the TIOResult as the argument) or a
  // notification's (with the main-thread flag as the argument).
  struct Payload {
    TCommPortErrorEvent error;
    TPortNotifyEvent notify;
  };
  using Message = TMessageSpool<Payload>::Message;
  void Handle(const Message& msg);

  TCommPortDriver* port_;
  TMessageSpool<Payload> spool_;
  TCrossEvent wake_{true, false};
  TCrossEvent start_{true, false};
};

// The abstract base of every communication port.
class TCommPortDriver : public TComponent {
 public:
  explicit TCommPortDriver(TComponent* Owner = nullptr);
  ~TCommPortDriver() override;

  // --- published ---
  // Port open. Every assignment runs the open or close sequence and raises its events again.
  bool Active() const { return open_.load(); }
  virtual void SetActive(bool Value);
  bool ClearBuffersOnCommErrors() const { return clearBuffersOnCommErrors_.load(); }
  void SetClearBuffersOnCommErrors(bool Value) { clearBuffersOnCommErrors_.store(Value); }
  uint32_t LockedBy() const;
  bool Locked() const { return LockedBy() != 0; }
  int32_t LastOSErrorNumber() const;
  std::string LastOSErrorMessage() const;
  // Rates of the last whole second, taken from the counters (no thread wakes for them).
  int32_t CommandsPerSecond() const { return traffic_.CommandsPerSecond(); }
  int64_t TXBytes() const { return traffic_.TXBytes(); }
  int64_t TXBytesSecond() const { return traffic_.TXBytesSecond(); }
  int64_t RXBytes() const { return traffic_.RXBytes(); }
  int64_t RXBytesSecond() const { return traffic_.RXBytesSecond(); }
  bool LogIOActions() const;
  void SetLogIOActions(bool Value);
  std::string LogFile() const;
  void SetLogFile(const std::string& Value);

  // Published by the concrete port; take effect with the next exchange.
  uint32_t ReadRetries() const { return readRetries_.load(); }
  void SetReadRetries(uint32_t Value) { readRetries_.store(Value); }
  uint32_t WriteRetries() const { return writeRetries_.load(); }
  void SetWriteRetries(uint32_t Value) { writeRetries_.store(Value); }

  // Application handlers; they always run on the main thread.
  TCommPortErrorEvent OnCommErrorReading;
  TCommPortErrorEvent OnCommErrorWriting;
  TPortNotifyEvent OnCommPortOpened;
  TPortNotifyEvent OnCommPortOpenError;
  TPortNotifyEvent OnCommPortClosed;
  TPortNotifyEvent OnCommPortCloseError;
  TPortNotifyEvent OnCommPortDisconnected;  // the device was lost (ReportDeviceLost)

  // --- traffic ---
  // Runs one exchange and returns its PacketId, or 0 when nothing was executed (port closed or
  // being destroyed). Blocks until the exchange has ended; may be called from any thread. With a
  // null Packet a local one is used. Waits while another driver holds the reservation.
  uint32_t ExecuteIO(TIOCommandCode Cmd, uint32_t BytesToWrite, const BYTES& WriteBuffer,
                     uint32_t BytesToRead, uint32_t DriverID, uint32_t DelayBetweenCommands,
                     TIOPacket* Packet, const TPortNotifyEvent& BeforeIO = {},
                     const TPortNotifyEvent& AfterIO = {});

  // Reserve the port for one driver around a request and its answer. Lock first waits until no
  // exchange is in progress; it fails when any driver (also the caller) holds the reservation.
  bool Lock(uint32_t DriverID);
  // Fails only when another driver holds the reservation; unlocking a free port succeeds.
  bool Unlock(uint32_t DriverID);

  // Discards what the device has received but nobody has read (a late answer to an earlier
  // request), so that it cannot pass for the answer to the next request. Bytes still to be
  // sent are kept. Runs under the I/O lock; does nothing on a closed port.
  void PurgeInput();

  // One request and its answer as one transaction. The contract, step by step:
  //  1. Reserve the port for Request.DriverID, waiting at most ReservationWaitMs for another
  //     driver's reservation to end (Busy otherwise). While reserved, no other driver's
  //     exchange, purge or read runs: the I/O lock is held to the end.
  //  2. Discard input that arrived outside any exchange (counted in DiscardedBytes).
  //  3. Write the request; the answer window (WriteReadDelay, then the read limits) starts when
  //     its bytes have left the line (waited for, or computed from the line settings). A broadcast
  //     (FirstReadLength 0) then keeps the line silent for 3.5 characters and ends Ok.
  //  4. Read FirstReadLength bytes within the port's read limits; RestLength judges them and
  //     the rest is read the same way.
  //  5. After any failure the line is drained until it has been silent for the guard time
  //     (GuardTimeMs of the longest answer, plus the peer's learned delay), so a late answer
  //     arrives now and is thrown away instead of passing for the answer to the next request.
  // Late answers, per peer (Request.Peer):
  //  - No answer: the line stays quiet for the guard time, which covers the delay this peer has
  //    been seen to answer late with (below), so a lost answer costs about one answer window,
  //    not LateAnswerCapMs. What comes meanwhile is a late answer and is thrown away. If nothing
  //    comes, the peer is in doubt about that request.
  //  - A late answer seen (after a failure, before a request, or following an answer in doubt)
  //    teaches the peer's answer delay: later requests wait that much longer for the first byte
  //    and their failures are guarded that much longer (at most LateAnswerCapMs). After 16
  //    answers in a row that came within the port's own answer window, the learned delay is
  //    halved, so it decays back.
  //  - Any other failure without a complete answer, and stray bytes found before a request,
  //    put the peer in doubt about the request they may answer. While in doubt, a complete
  //    answer that could be the missing one (to another request of the same length, whose
  //    longest answer has the same length) counts only if the line then stays silent until
  //    LateAnswerCapMs (plus the guard) after its request left; if more bytes come, the exchange
  //    ends Doubtful (nothing of it is to be used) and the doubt stays. An answer of another
  //    shape fails the protocol's own checks if it is the late one, and a repeat of the very
  //    request in doubt gets the same answer either way: both are used at once.
  // So no answer up to LateAnswerCapMs late is taken for another request's. Request.OnOutcome
  // hears of a failure before the guard, so a caller can tell its users at once.
  // A device found gone (hang-up, EIO, ENXIO, removed) closes the device, raises the
  // disconnection event with the system's reason in LastOSErrorNumber/LastOSErrorMessage and,
  // with AutoReconnect, the port reopens the same path once a second until it succeeds.
  // Meanwhile every transaction ends DeviceLost after the request's answer window, as on a
  // silent line, so a polling driver keeps its pace. Events and counters are those of ExecuteIO.
  // Every transaction that reached the port, also a refused one (Busy), is recorded in
  // Exchanges() once it has ended.
  TExchangeResult Transact(const TExchangeRequest& Request);
  // The observer of this port's transactions: the latest records, link statistics per peer and
  // an optional callback. Commands run through ExecuteIO alone are not recorded.
  TExchangeLog& Exchanges() { return exchanges_; }

  // Reserve like Lock, but wait at most TimeoutMs for another driver's reservation to end.
  bool LockWait(uint32_t DriverID, uint32_t TimeoutMs);
  static constexpr uint32_t ReservationWaitMs = 2000;

  // How long the line must stay silent after a failed exchange before anything else is sent:
  // at least the whole window in which an answer of AnswerLength bytes could still arrive.
  virtual int32_t GuardTimeMs(uint32_t AnswerLength) const {
    (void)AnswerLength;
    return 0;
  }
  // The time the port waits for an answer of AnswerLength bytes; a transaction on a lost
  // device takes this long, as it would on a silent line.
  virtual int32_t AnswerWindowMs(uint32_t AnswerLength) const {
    (void)AnswerLength;
    return 0;
  }

  // Bytes thrown away because they arrived outside any exchange or after a failed one.
  uint64_t DiscardedBytes() const { return discardedBytes_.load(); }
  // The latest a request's answer is looked for, after it has left the line.
  static constexpr int32_t LateAnswerCapMs = 1000;
  // Late answers seen (drained after a failure, found before a request, or following an answer
  // in doubt), and exchanges ended Doubtful.
  uint64_t LateAnswers() const { return lateAnswers_.load(); }
  uint64_t DoubtfulAnswers() const { return doubtfulAnswers_.load(); }
  // The extra time a peer's requests wait for the first byte of their answer (0: none learned),
  // the state of its line, and whether its next answer is in doubt.
  int32_t LearnedAnswerDelayMs(uint32_t Peer) const;
  TPeerLine PeerLine(uint32_t Peer) const;
  bool PeerInDoubt(uint32_t Peer) const { return InDoubt(PeerLine(Peer)); }

  // Reopen a lost device once a second until it is back (the disconnection and opened events
  // tell the application). Any time.
  bool AutoReconnect() const { return autoReconnect_.load(); }
  void SetAutoReconnect(bool Value);
  // The port is active but its device has gone; exchanges fail until it is back.
  bool DeviceLost() const { return deviceLost_.load(); }

  // Used by a protocol driver when its CommunicationPort is set or cleared. A component must
  // implement IPortDriverEventNotification or ICommPortUser, otherwise "The component is not a
  // valid protocol driver".
  void AttachDriver(TComponent* Driver);
  void DetachDriver(TComponent* Driver);

  // The port can carry traffic.
  virtual bool IsReady() { return open_.load(); }

  // Exchanges currently between the reservation check and their end.
  int ExchangesInProgress() const { return inProgress_.load(); }
  // Threads waiting for the port: an exchange for another driver's reservation to end, Lock for
  // the exchanges in progress, LockWait for a reservation.
  int WaitingThreads() const { return waiting_.load(); }
  // Openers and closers waiting for the port or holding it (for diagnostics and tests).
  int ControlWaiting() const { return controlWaiting_.load(); }
  int AttachedDriverCount() const;

  void Loaded() override;

 protected:
  virtual void FireReadError(TIOResult Error);
  virtual void FireWriteError(TIOResult Error);
  virtual void FirePortOpened(TComponent* Sender);
  virtual void FirePortOpenError(TComponent* Sender);
  virtual void FirePortClosed(TComponent* Sender);
  virtual void FirePortCloseError(TComponent* Sender);
  virtual void FirePortDisconnected(TComponent* Sender);
  // --- The device operations: what a concrete port does, and nothing else. ---
  // Retries, results, error events, buffer clearing on errors, the I/O log, the counters and
  // the handling of a lost device are the base's. Every operation runs under the I/O lock.
  //
  // Open the device with the port's settings, or close it; report success and note the OS
  // error code with SetOSError.
  virtual bool OpenPort() = 0;
  virtual bool ClosePort() = 0;
  // Whether the current settings could open a device.
  virtual bool SettingsValid() { return false; }
  // Write all N bytes: Complete, TimeOut at the port's write limit, or Lost. The answer window
  // starts when the bytes have left the line: either the call returns then, or it returns once
  // they are queued and says in OnLineUs how long they still take, and the port's read limits,
  // pause and frame gap count from that moment.
  virtual TDeviceTransfer WriteAll(const uint8_t* Data, uint32_t N) = 0;
  // One read attempt for up to N bytes within the port's read limits: Complete when N bytes
  // are in, TimeOut at the limit, Lost when the device has gone.
  virtual TDeviceTransfer ReadUpTo(uint8_t* Data, uint32_t N) = 0;
  // The pause between the parts of a combined command.
  virtual void WaitBetweenWriteAndRead() = 0;
  // Discard everything pending in the device, both ways.
  virtual void ClearBuffers() = 0;
  // Discard what was received and not read, and say how many bytes that was (0 if the device
  // cannot tell); the output is left alone.
  virtual uint64_t DiscardInput() { return 0; }
  // Read and throw away whatever arrives until the line has been silent for SilenceMs (bounded
  // by a few silences in all, so a device that never stops talking cannot hold the port).
  virtual TDeviceTransfer DrainUntilSilent(int32_t SilenceMs) {
    (void)SilenceMs;
    return {static_cast<uint32_t>(DiscardInput()), TDeviceStop::Complete, 0};
  }
  // The silence that ends a frame on the line (3.5 characters), after a broadcast.
  virtual void WaitFrameGap() {}
  // Wait until input is pending, at most Ms: Complete when there is some (nothing is read),
  // TimeOut when none came, Lost when the device has gone. A port that cannot wait says TimeOut
  // at once.
  virtual TDeviceTransfer AwaitInput(int32_t Ms) {
    (void)Ms;
    return {0, TDeviceStop::TimeOut, 0};
  }
  // The device is gone (a device operation said Lost): the device is closed, the loss reported,
  // and reopening scheduled. Under the I/O lock.
  void ReportDeviceLost(int ErrorCode);
  // Reopen a lost device now (the notification thread calls it once a second).
  bool TryReconnect();

  // Open or close under the I/O lock, capture the OS error and raise the outcome events.
  bool StartPort();
  bool StopPort();
  // Raise the read (IsWrite false) or write error event.
  void ReportCommError(bool IsWrite, TIOResult Error);
  // Store the OS error code last set by the device operations (SetOSError) and its text.
  void CaptureOSError();
  void CaptureOSError(int ErrorCode);
  // The device operations note the OS error code of their last failure here (0 = success).
  void SetOSError(int ErrorCode) { pendingOSError_ = ErrorCode; }
  int OSError() const { return pendingOSError_; }
  // Raises "Cannot change the communication port properties while it's active!" when open.
  void EnsureInactive() const;

  // The destruction sequence: drivers told, notification thread stopped, device closed (no
  // events). A concrete port calls it first in its destructor, while its device operations
  // still exist; the base destructor runs whatever is left, except closing the device.
  void DestroyPort();
  bool PortDestroying() const { return destroying_.load(); }

  // The re-entrant lock that serialises exchanges, opening, closing, clearing and logging.
  std::recursive_mutex& IOLock() { return ioLock_; }

 private:
  friend class TEventNotificationThread;
  struct DriverEntry {
    TComponent* component;
    IPortDriverEventNotification* notify;
  };

  void RaisePortEvent(void (TCommPortDriver::*fire)(TComponent*), uint32_t driverBit);
  void ExecuteCommand(TIOPacket& packet, TIOCommandCode cmd);
  // The parts of a command, on the device operations: the read retries its attempts up to
  // ReadRetries times; with ClearBuffersOnCommErrors a failed read discards the input and a
  // failed write clears both ways; a failed part raises its error event; a lost device is
  // reported by the disconnection event alone.
  void ReadPacket(TIOPacket& Packet);
  void WritePacket(TIOPacket& Packet);
  // Drain after a failure or discard stray input, counting what was thrown away; both say how
  // many bytes that was.
  uint32_t Drain(int32_t SilenceMs);
  uint64_t Discard();
  void CloseLog();
  void ApplyLogIOActions(bool Value);
  void NotifyExchangeEnded();
  void DestroySequence(bool closeDevice);

  TExchangeResult TransactUnrecorded(const TExchangeRequest& Request, TExchangeRecord& Record);
  TExchangeResult TransactReserved(const TExchangeRequest& Request, TExchangeRecord& Record);
  // Fills a transaction's record under the I/O lock (CommPort.cpp).
  class TRecorder;
  // The steps of one exchange under way (CommPort.cpp), under the I/O lock.
  struct TExchange;
  void TakeStrayInput();
  TExchangeResult Lost(TExchange& X);
  TDeviceStop AwaitLateAnswer(uint32_t AnswerLength);
  TDeviceStop AwaitLateStart(const TExchange& X);
  TExchangeResult Failed(TExchange& X, TExchangeOutcome Outcome);
  TExchangeResult Answered(TExchange& X);
  // The record after the transaction: the protocol's judgement added, then published.
  void PublishExchange(const TExchangeRequest& Request, const TExchangeResult& Result,
                       TExchangeRecord& Record);
  TExchangeLog exchanges_;
  int64_t lastExchangeEndUs_ = -1;  // under ioLock_: when the last transaction ended (steady clock)

  // What the port has learned of a peer's answers (see Transact).
  struct TPeerTiming {
    int32_t delayMs = 0;                    // extra wait for the first byte of an answer
    TPeerLine line = TPeerLine::Answering;  // whether an answer may still be on its way
    uint32_t onTime = 0;                    // answers in a row that came within the port's own window
    // While in doubt: the shape of the request whose answer may still come (its length and the
    // length of its longest answer) and the request itself. Only an answer of the same shape
    // to another request can be mistaken for it; a repeat of the same request gets the same
    // answer, late or not.
    size_t doubtedLength = 0;
    uint32_t doubtedAnswerLength = 0;
    BYTES doubted;
  };
  TPeerTiming PeerTiming(uint32_t Peer) const;
  void SetPeerTiming(uint32_t Peer, const TPeerTiming& Timing);
  // A late answer of Peer came LatenessMs after its request had left the line.
  void LearnLateness(uint32_t Peer, int64_t LatenessMs);
  // Puts the peer in doubt about the answer to Request (of AnswerLength bytes at most): its line
  // goes to what Event leaves it in (InDoubt or Unanswered).
  static void Doubt(TPeerTiming& Timing, const BYTES& Request, uint32_t AnswerLength, TPeerLineEvent Event);
  // Whether a late answer the peer is in doubt about could pass for the answer to Request.
  static bool MayBeMistaken(const TPeerTiming& Timing, const BYTES& Request, uint32_t AnswerLength);

  std::atomic<uint64_t> discardedBytes_{0};
  std::atomic<uint64_t> lateAnswers_{0};
  std::atomic<uint64_t> doubtfulAnswers_{0};
  // Guards peers_ (read by diagnostics on any thread; changed under ioLock_).
  mutable std::mutex peersLock_;
  std::map<uint32_t, TPeerTiming> peers_;
  // Under ioLock_: the peer of the last exchange that expected an answer (stray bytes found
  // before the next request are its late answer), when the last write left the line, and the
  // extra wait the next read part gives its first byte (with the moment that byte came).
  bool haveLastPeer_ = false;
  uint32_t lastPeer_ = 0;
  BYTES lastRequest_;              // the last request that expected an answer
  uint32_t lastAnswerLength_ = 0;  // and the length of its longest answer
  int64_t writeEndMs_ = 0;
  int32_t firstByteWaitMs_ = 0;
  int64_t firstByteAtMs_ = -1;
  std::atomic<bool> autoReconnect_{false};
  std::atomic<bool> deviceLost_{false};
  std::atomic<int> lostError_{0};
  // Grows whenever the device is opened, closed, lost or reopened; events queued for an
  // earlier session are dropped.
  std::atomic<uint64_t> session_{0};

  // reservation: lockedBy_ under reserveLock_; freePort_ is reset while a driver holds it;
  // inProgress_ counts exchanges past the reservation check, idleCv_ wakes Lock when it drops to 0.
  mutable std::mutex reserveLock_;
  uint32_t lockedBy_ = 0;
  // The drivers waiting in LockWait, in the order they came: a free port goes to the first, so a
  // driver that reserves again at once cannot keep another waiting (under reserveLock_).
  std::deque<uint32_t> reserveQueue_;
  // Told when the port is taken or the line of waiting drivers moves (with reserveLock_).
  std::condition_variable turnMoved_;
  TCrossEvent freePort_{true, true};
  std::atomic<int> inProgress_{0};
  std::atomic<int> waiting_{0};
  std::mutex idleMutex_;
  std::condition_variable idleCv_;

  // Serialises the device: every exchange (a whole transaction), opening, closing, clearing,
  // reopening a lost device and writing the I/O log; also guards packetCounter_ and
  // pendingOSError_. Re-entrant: a transaction runs its parts through ExecuteIO.
  std::recursive_mutex ioLock_;
  // Opening and closing go before the exchanges that wait for ioLock_: a mutex is not fair, and
  // a thread exchanging without pause (a silent line, retries) would keep the caller, usually
  // the window, waiting for seconds. controlWaiting_ counts the openers and closers waiting
  // for or holding ioLock_; an exchange about to take it waits until there is none.
  class TControlTurn;
  void AwaitControlTurn();
  std::atomic<int> controlWaiting_{0};
  std::mutex controlMutex_;
  std::condition_variable controlCv_;
  std::atomic<bool> open_{false};
  std::atomic<bool> destroying_{false};
  bool destroyed_ = false;
  std::atomic<bool> clearBuffersOnCommErrors_{true};
  std::atomic<uint32_t> readRetries_{3};
  std::atomic<uint32_t> writeRetries_{3};
  uint32_t packetCounter_ = 0;

  // Guards the captured OS error (number and text) for readers on any thread.
  mutable std::mutex errorLock_;
  int32_t lastOSErrorNumber_ = 0;
  std::string lastOSErrorMessage_;
  int pendingOSError_ = 0;

  // Bytes and commands, and their rates (guarded inside).
  TTrafficCounters traffic_;

  // stored while loading
  bool loadedActive_ = false;
  bool loadedLogIOActions_ = false;

  // I/O log
  mutable std::mutex logSettingsLock_;  // guards logFile_ for readers on other threads
  std::atomic<bool> logIOActions_{false};
  std::string logFile_;
  TIOLog log_;  // opened and written under ioLock_

  // Guards the two lists of attached drivers (events walk copies, so no driver code runs under it).
  mutable std::mutex driversLock_;
  std::vector<DriverEntry> notifyDrivers_;
  std::vector<TComponent*> plainDrivers_;

  std::unique_ptr<TEventNotificationThread> notifier_;
};

// A driver's reservation of a port over several exchanges (a read and the write it leads to, a
// write and its read-back), so no other driver's request falls between them. Taken, waiting at
// most ReservationWaitMs, unless the driver holds it already; released at the end of the scope
// only when taken here. No port: nothing to hold, and Held() is true.
class TScopedReservation {
 public:
  TScopedReservation(TCommPortDriver* Port, uint32_t DriverID) : port_(Port), id_(DriverID) {
    if (port_ && port_->LockedBy() != id_) {
      held_ = port_->LockWait(id_, TCommPortDriver::ReservationWaitMs);
      taken_ = held_;
    }
  }
  ~TScopedReservation() {
    if (taken_) port_->Unlock(id_);
  }
  TScopedReservation(const TScopedReservation&) = delete;
  TScopedReservation& operator=(const TScopedReservation&) = delete;
  // False when another driver kept the port reserved for the whole wait.
  bool Held() const { return held_; }

 private:
  TCommPortDriver* port_;
  uint32_t id_;
  bool held_ = true;
  bool taken_ = false;
};
