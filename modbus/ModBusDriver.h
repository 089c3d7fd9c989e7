#pragma once
// The Modbus protocol driver: per-station register areas, the scan cycle that reads the most
// urgent register range, cached values for tags, and the request/answer exchange with the port.
// How a protocol data unit is framed on the line is left to a framing subclass (TModBusRTUDriver).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "comm/CommPort.h"
#include "core/DateTime.h"
#include "protocol/PLCMemoryManager.h"
#include "protocol/ProtocolDriver.h"

// One Modbus station and its four register areas.
struct TModBusPLC {
  int32_t StationNumber = 0;
  std::unique_ptr<TPLCMemoryManager> DiscreteInputs;    // function 2
  std::unique_ptr<TPLCMemoryManager> Coils;             // function 1
  std::unique_ptr<TPLCMemoryManager> HoldingRegisters;  // function 3
  std::unique_ptr<TPLCMemoryManager> InputRegisters;    // function 4
  double ExceptionStatus = 0;                           // status byte of the last good function-7 answer
  TDateTime ExceptionStatusTime = 0;
  TProtocolIOResult ExceptionStatusResult = ioNone;  // result of the last function-7 exchange

  // The area read with a function (1 to 4), or nullptr.
  TPLCMemoryManager* Area(int32_t function) const;
};

// One candidate read of a scan cycle.
struct TReqItem {
  TDateTime LastUpdate = 0;
  int32_t StationNumber = 0;
  int32_t FunctionCode = 0;
  int32_t Address = 0;
  int32_t Size = 0;
  uint32_t ScanTime = 0;
  bool IsDue = false;
};

// The order of a scan cycle: due ranges first, then by lateness (whole ms since LastUpdate
// divided by ScanTime; a ScanTime of 0 counts as lateness 0), the later first. Both items are
// judged at the same moment `now`, so the order is consistent within one cycle.
double ReqItemLateness(const TReqItem& item, TDateTime now);
bool ReqItemMoreUrgent(const TReqItem& a, const TReqItem& b, TDateTime now);

class TModBusDriver : public TProtocolDriver {
 public:
  explicit TModBusDriver(TComponent* Owner = nullptr);
  ~TModBusDriver() override;

  // Hole limits of the coil, discrete-input and register areas. A new value regroups the
  // matching areas of every station at once.
  uint32_t OutputMaxHole() const { return outputMaxHole_; }
  void SetOutputMaxHole(uint32_t Value);
  uint32_t InputMaxHole() const { return inputMaxHole_; }
  void SetInputMaxHole(uint32_t Value);
  uint32_t RegisterMaxHole() const { return registerMaxHole_; }
  void SetRegisterMaxHole(uint32_t Value);

  uint32_t CommandDelay() const { return commandDelay_; }
  uint32_t FirstReadLength() const { return firstReadLength_; }
  uint32_t FunctionIndex() const { return functionIndex_; }

  // The stations in order of first registration. Callers hold no driver lock: use only while
  // no other thread can change the driver (tests, diagnostics), or through WithStations.
  int StationCount() const { return static_cast<int>(stations_.size()); }
  const TModBusPLC& Station(int index) const { return *stations_.at(static_cast<size_t>(index)); }
  const TModBusPLC* FindStation(int32_t StationNumber) const;
  // Runs fn under the driver's locks, so the areas can be looked at while the threads run.
  void WithStations(const std::function<void(const TModBusDriver&)>& fn);

  // Has-tag-builder query: true. The builder itself is a process-wide hook; without one the
  // base's "This protocol driver do not have a Tag Builder tool defined." is raised.
  bool HasTagBuilderEditor() override { return true; }
  void OpenTagEditor(TComponent* OwnerOfNewTags) override;

  using TTagBuilderHook = std::function<void(TModBusDriver* Driver, TComponent* OwnerOfNewTags)>;
  static void SetTagBuilderHook(TTagBuilderHook Hook);

  // How often the scan thread looks again while the port is not ready (it reopens by itself).
  static constexpr int32_t MaxIdleSleepMs = 50;

 protected:
  // --- TProtocolDriver ---
  void RegisterTag(TComponent* Tag, bool ScanEnabled) override;
  void UnregisterTag(TComponent* Tag) override;
  void ScanCycle(TCrossThread* Sender, int32_t& NeedSleep) override;
  void GetCachedValues(const TTagRec& Tag, TScanReadRec& values) override;
  TProtocolIOResult PerformWrite(const TTagRec& tagrec, const TArrayOfDouble& Values, bool Sync) override;
  TProtocolIOResult PerformRead(const TTagRec& tagrec, TArrayOfDouble& Values, bool Sync) override;

 public:
  uint8_t ItemBits(TComponent* Tag, bool ForWriting, TTagType& ProtocolTagType) override;

 protected:
  // --- framing ---
  // Whether a write to station 0 goes out as a broadcast without answer.
  virtual bool AllowsBroadcast() { return false; }
  // The request frame for tagrec: a read when Values is empty, a write otherwise.
  virtual void EncodeRequest(const TTagRec& tagrec, const TArrayOfDouble& Values, BYTES& Request);
  // Decodes the answer to Request (all of it when Complete, else what came before the line fell
  // silent), updates the station's areas, and gives the tags' result.
  virtual TProtocolIOResult DecodeAnswer(const BYTES& Request, const BYTES& Answer, bool Complete,
                                         TArrayOfDouble& Values);
  // Given the first FirstReadLength bytes of an answer, how many bytes are still to come.
  virtual int32_t RemainingResponseLength(const BYTES& Header);

  // Length of the whole answer a request frame expects (for the port's guard time); the base
  // assumes the longest frame.
  virtual uint32_t ExpectedAnswerLength(const BYTES& Request);
  // The fate of an exchange for the port's record (TExchangeRequest::Classify): CRC error,
  // foreign station, exception. Without a framing of its own, the port's outcome stands.
  virtual TExchangeOutcome ClassifyAnswer(const BYTES& Request, const BYTES& Answer, TExchangeOutcome Outcome,
                                          uint8_t& ExceptionCode) {
    (void)Request;
    (void)Answer;
    ExceptionCode = 0;
    return Outcome;
  }

  TModBusPLC* StationRecord(int32_t StationNumber);

  uint32_t firstReadLength_ = 0;
  uint32_t functionIndex_ = 0;

 private:
  struct TagAddress {
    bool accepted = false;
    int32_t station = 0;
    uint32_t address = 0;
    int32_t readFunction = 0;
    uint32_t scanTime = 0;
    uint32_t size = 0;
  };
  // What a tag contributes to the areas, from its request record. An address part that does not
  // fit the record raises ERangeError.
  static TagAddress AddressOf(TComponent* Tag);
  // The tag's request record for the whole tag; false for a component that is not a tag the
  // driver can scan.
  static bool RecordOf(TComponent* Tag, TTagRec& rec);
  TModBusPLC* AddStation(int32_t StationNumber);
  struct TExchangeOutcomeResult {
    TExchangeResult exchange;
    TProtocolIOResult result = ioNone;  // what the outcome means before decoding
  };
  // One request and its answer as one port transaction, with the tag lock handed back while
  // the port works. The answer is accepted only from the station asked, with the function asked
  // or an exception to it.
  // A write waits for a late answer as long as any may come, so a late echo is seen.
  TExchangeOutcomeResult Exchange(const BYTES& request, bool broadcast, int32_t station, bool write = false);
  // Follows whether a station answers: silence (no answer, a lost or closed port) makes every
  // value of the station stale at once and tells the listeners; the first answer after it ends
  // the back-off of every range of the station and tells them too. Under the tag lock.
  void NoteStation(int32_t Station, const TExchangeOutcomeResult& x);
  enum class TLiveness : uint8_t { Unknown, Answering, Silent };
  // Sets a station's liveness (and, when silent, the result its values report); returns the one
  // before.
  TLiveness SetLiveness(int32_t Station, TLiveness State, TProtocolIOResult Result = ioOk);
  // Whether an exchange outcome means that the station does not answer, and what its values'
  // result is then.
  static bool SilentOutcome(TExchangeOutcome Outcome);
  // No station answers through a port that is closed: each is told once.
  void PortNotReady();
  // Decodes what arrived (the decoder stores values or marks the ranges' faults).
  TProtocolIOResult DecodeExchange(const BYTES& request, const TExchangeResult& exchange,
                                   TArrayOfDouble& Values);
  // After a write whose answer was lost, late or garbled: reads the items back at once and
  // judges the write by what the device holds (ioOk, the write's own failure when it holds
  // another value, ioNotConfirmed when the read fails too).
  TProtocolIOResult ConfirmByReadingBack(const TTagRec& tagrec, const TArrayOfDouble& Values,
                                         TProtocolIOResult WriteResult);
  // Whether a write's outcome leaves it open whether the device carried it out.
  static bool EchoInDoubt(TExchangeOutcome Outcome, TProtocolIOResult Decoded);
  // Marks the ranges a read request covers as failed with `result`.
  void MarkReadFault(const TTagRec& tagrec, TProtocolIOResult result);
  // The regrouping of the areas of every station after a hole limit changed.
  void ApplyHoles();

  uint32_t outputMaxHole_ = 50;
  uint32_t inputMaxHole_ = 50;
  uint32_t registerMaxHole_ = 10;
  uint32_t commandDelay_ = 5;
  std::vector<std::unique_ptr<TModBusPLC>> stations_;
  bool portWasDown_ = false;  // scan thread only: the last cycle found the port not ready
  // Per station number. Its own lock: a failure is told from inside the exchange, while the
  // tag lock is handed back.
  std::mutex livenessLock_;
  std::map<int32_t, TLiveness> liveness_;
  // Per silent station, the result its values report: set the moment the station is found
  // silent (inside the exchange, before its ranges are marked), so no delivery in between
  // shows a value of it as live.
  std::map<int32_t, TProtocolIOResult> silentResult_;
  // The result a silent station's values report, ioOk while it answers (or is not known).
  TProtocolIOResult SilenceOf(int32_t Station);
};
