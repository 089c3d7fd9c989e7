#pragma once
// One device memory area of one station (for example the holding registers of a Modbus
// station). Registered addresses are kept sorted and grouped into contiguous register ranges
// that can each be read with one request; each range caches one value per address it spans.
// The manager does no I/O and takes no lock: its owner serialises every call, the const ones
// included (they may apply registrations that are still pending, see RegisterAddresses).

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "core/DateTime.h"
#include "core/Types.h"

// One registered address.
struct TMemoryRec {
  int32_t Address;
  int32_t UseCount;  // registrations covering the address; the record exists while >= 1
  int32_t ScanTime;  // smallest scan time (ms) of any registration since the record was created
};
static_assert(sizeof(TMemoryRec) == 12);

// A contiguous run of addresses read with one request, with its cached values and statistics.
class TRegisterRange {
 public:
  TRegisterRange(int32_t addressStart, int32_t addressEnd);
  virtual ~TRegisterRange() = default;
  TRegisterRange(const TRegisterRange&) = default;
  TRegisterRange& operator=(const TRegisterRange&) = default;
  TRegisterRange(TRegisterRange&&) noexcept = default;
  TRegisterRange& operator=(TRegisterRange&&) noexcept = default;

  int32_t AddressStart() const { return addressStart_; }
  int32_t AddressEnd() const { return addressEnd_; }
  int32_t Size() const { return addressEnd_ - addressStart_ + 1; }

  TDateTime LastUpdate() const { return lastUpdate_; }
  void SetLastUpdate(TDateTime value) { lastUpdate_ = value; }
  // Whole milliseconds between now and LastUpdate.
  int64_t MilisecondsFromLastUpdate() const;

  uint32_t ScanTime() const { return scanTime_; }
  void SetScanTime(uint32_t value) { scanTime_ = value; }

  // Both counters never decrease: their setters keep the larger of the stored and new value.
  uint32_t ReadSuccess() const { return readSuccess_; }
  void SetReadSuccess(uint32_t value);
  uint32_t ReadFaults() const { return readFaults_; }
  void SetReadFaults(uint32_t value);

  TProtocolIOResult LastResult() const { return lastResult_; }
  void SetLastResult(TProtocolIOResult value) { lastResult_ = value; }

  // Cached value per address; index 0 is AddressStart. Raises "Out of bounds!" for a bad index.
  double Value(int32_t index) const;
  void SetValue(int32_t index, double value);
  const TArrayOfDouble& Values() const { return values_; }
  TArrayOfDouble& Values() { return values_; }

  // What the latest read of each address said (ioNone: never read, so its cached value means
  // nothing) and when it was last read well. A value is handed out as good only while every
  // address it covers was read well by its latest read; a read of another part of the range, a
  // regroup or the station answering again does not make it so.
  TProtocolIOResult ItemResult(int32_t index) const;
  TDateTime ItemTime(int32_t index) const;
  // Stores one address as read well at `time`, or as failed with `result` (keeping its value).
  void StoreItem(size_t index, double value, TDateTime time) {
    values_[index] = value;
    itemResults_[index] = ioOk;
    itemTimes_[index] = time;
  }
  void FailItem(size_t index, TProtocolIOResult result) { itemResults_[index] = result; }

  void MarkUpdated();
  // True when the scan time has elapsed since LastUpdate; a scan time of 0 is always due.
  bool IsDue() const;

  // A failed read counts as an attempt: the next try is planned from it, and a range that
  // keeps failing waits twice as long after each failure (up to MaxRetryIntervalMs, or its
  // scan time when that is longer; a lost answer costs about one answer window, so a second
  // between tries keeps a silent device from crowding out the others and finds it back soon) so it cannot
  // crowd out the healthy ranges. A stored value ends the back-off.
  static constexpr uint32_t MaxRetryIntervalMs = 1000;
  TDateTime LastAttempt() const { return lastAttempt_; }
  uint32_t ConsecutiveFaults() const { return consecutiveFaults_; }
  // The moment the next read is planned from (when the read that gave the values was sent, or
  // the last failed attempt) and the interval after it (ScanTime, or the back-off). Planned
  // from the send, a range is read every ScanTime, not every ScanTime plus its exchange.
  TDateTime ScheduleBase() const { return consecutiveFaults_ == 0 ? plannedFrom_ : lastAttempt_; }
  TDateTime PlannedFrom() const { return plannedFrom_; }
  void SetPlannedFrom(TDateTime value) { plannedFrom_ = value; }
  uint32_t ScheduleInterval() const;
  void MarkFailedAttempt(TProtocolIOResult Fault);
  void EndBackOff() {
    consecutiveFaults_ = 0;
    lastAttempt_ = 0;
  }

 private:
  friend class TPLCMemoryManager;
  // Addresses [from, to) are holes again: no value, never read.
  void ForgetItems(size_t from, size_t to) {
    std::fill(values_.begin() + static_cast<std::ptrdiff_t>(from),
              values_.begin() + static_cast<std::ptrdiff_t>(to), 0.0);
    std::fill(itemResults_.begin() + static_cast<std::ptrdiff_t>(from),
              itemResults_.begin() + static_cast<std::ptrdiff_t>(to), ioNone);
    std::fill(itemTimes_.begin() + static_cast<std::ptrdiff_t>(from),
              itemTimes_.begin() + static_cast<std::ptrdiff_t>(to), 0.0);
  }
  // New addresses at the end are never read.
  void Resize(size_t size) {
    values_.resize(size, 0.0);
    itemResults_.resize(size, ioNone);
    itemTimes_.resize(size, 0.0);
  }
  // Takes over what another range knew of one address.
  void CarryItem(size_t index, const TRegisterRange& from, size_t fromIndex) {
    values_[index] = from.values_[fromIndex];
    itemResults_[index] = from.itemResults_[fromIndex];
    itemTimes_[index] = from.itemTimes_[fromIndex];
  }
  // Back to the state of a new range: counters 0, LastResult ioNone.
  void ResetStatistics() {
    readSuccess_ = 0;
    readFaults_ = 0;
    lastResult_ = ioNone;
    consecutiveFaults_ = 0;
    lastAttempt_ = 0;
  }

  int32_t addressStart_;
  int32_t addressEnd_;
  TDateTime lastUpdate_ = 0;
  uint32_t scanTime_ = 0;
  uint32_t readSuccess_ = 0;
  uint32_t readFaults_ = 0;
  TArrayOfDouble values_;
  std::vector<TProtocolIOResult> itemResults_;  // per address, as values_
  std::vector<TDateTime> itemTimes_;            // per address, as values_
  TProtocolIOResult lastResult_ = ioNone;
  TDateTime lastAttempt_ = 0;
  TDateTime plannedFrom_ = 0;
  uint32_t consecutiveFaults_ = 0;
  // Smallest scan time of the range's records now (ScanTime keeps the one of the last regroup).
  int32_t recordScan_ = 0;
};

using TRegisterRangeArray = std::vector<TRegisterRange>;

class TPLCMemoryManager {
 public:
  TPLCMemoryManager() = default;
  virtual ~TPLCMemoryManager();

  TPLCMemoryManager(const TPLCMemoryManager&) = delete;
  TPLCMemoryManager& operator=(const TPLCMemoryManager&) = delete;

  // Registers Address .. Address + Size * ItemSize - 1, each with ScanTime. Raises
  // "The size must be at least 1!" when Size or ItemSize is 0, and "Out of bounds!" when the
  // run does not fit into 0 .. 2^31 - 1; the manager is then unchanged.
  // A run of addresses that are all new is only noted; the next call that looks at the records
  // or ranges (any other call) merges every noted run and regroups once, with the ranges that
  // registering them one by one would give. Registering many tags therefore costs one regroup.
  virtual void RegisterAddresses(uint32_t Address, uint32_t Size, uint32_t ItemSize, uint32_t ScanTime);
  // Undoes one registration of each address of the run; unknown addresses are ignored.
  virtual void ReleaseAddresses(uint32_t Address, uint32_t Size, uint32_t ItemSize);
  // Stores Values at AdrStart onwards into the ranges that cover them: each address stored is
  // read well now. A range that the run covers whole counts a good read (LastUpdate, LastResult,
  // ReadSuccess, its schedule); a range covered in part keeps its schedule, so the rest of it is
  // still read when due. Returns -1 when some values had no range, 0 when all were stored. Len
  // and ItemSize are not used.
  virtual int32_t StoreValues(uint32_t AdrStart, uint32_t Len, uint32_t ItemSize,
                              const TArrayOfDouble& Values, TProtocolIOResult LastResult);
  // Copies cached values of AdrStart .. AdrStart + min(Len, Values.size()) - 1 into Values
  // (sized by the caller). LastResult is the failure of the latest read of an address copied,
  // when one failed; else ioNone when one was never read; else ioOk. LastUpdate is the oldest
  // good read among them. Both are left alone when no range overlaps. Returns -1 when some
  // values had no range, else 0.
  virtual int32_t FetchValues(uint32_t AdrStart, uint32_t Len, uint32_t ItemSize, TArrayOfDouble& Values,
                              TProtocolIOResult& LastResult, TDateTime& LastUpdate);
  // Counts a failed exchange over the run on every range that overlaps it; each of them plans
  // its next read from now, with its back-off. The addresses of the run turn stale with Fault.
  virtual void MarkFault(uint32_t AdrStart, uint32_t Size, uint32_t ItemSize, TProtocolIOResult Fault);

  // The read of the run was sent at Sent: every range it stored plans its next read from
  // then (a range stored before Sent, by another read, keeps its plan).
  virtual void PlanFromSend(uint32_t AdrStart, uint32_t Size, TDateTime Sent);
  // The device stopped answering: every address reports Fault as its latest result, so its tags
  // turn stale (each until its own next good read), without counting a failed read or moving a
  // schedule.
  virtual void MarkAllFailed(TProtocolIOResult Fault);
  // The device answers again: every range ends its back-off and is read as soon as its scan
  // time has passed since its last good read.
  virtual void EndBackOff();

  int32_t MaxHole() const { return maxHole_; }
  void SetMaxHole(int32_t value);
  int32_t MaxBlockItems() const { return maxBlockItems_; }
  void SetMaxBlockItems(int32_t value);

  // Sum of the sizes of all ranges.
  int32_t Size() const;

  const std::vector<TMemoryRec>& Addresses() const {
    ApplyPending();
    return addresses_;
  }
  // The ranges in ascending address order. Valid only until the next call that changes the
  // registered addresses or the grouping limits.
  const TRegisterRangeArray& Blocks() const {
    ApplyPending();
    return blocks_;
  }
  int32_t BlockCount() const { return static_cast<int32_t>(Blocks().size()); }
  TRegisterRange& Block(int32_t index);

 private:
  // Addresses First .. Last whose records were changed (added or removed; or, for a
  // registration over existing records, touched).
  struct TChangedRun {
    int64_t First;
    int64_t Last;
  };
  // A registered run of new addresses not yet merged into the records.
  struct TPendingRun {
    int32_t Last;
    int32_t ScanTime;
  };

  void ApplyPending() const {
    if (!pending_.empty()) MergePending();
  }
  // Merges the pending runs into the records and regroups around them.
  void MergePending() const;
  // Regroups all records into ranges, carrying cached values and ages over.
  void RebuildBlocks();
  // Regroups after the records of the (ascending, disjoint) changed runs were added or removed:
  // only the ranges whose grouping can change are rebuilt (as RebuildBlocks would), the others
  // stay.
  void Regroup(const std::vector<TChangedRun>& changes) const;
  // One regrouping walk (PLCMemoryManager.cpp): the ranges it builds from the records.
  struct TRegroupWalk;
  // Puts the ranges built in place of the old ranges [from, to).
  void SpliceRanges(std::size_t from, std::size_t to, TRegisterRangeArray& fresh) const;
  // Index of the first range whose end is at or after `address`.
  std::size_t FirstRangeEndingAtOrAfter(int64_t address) const;

  // Records and ranges are mutable because the const accessors apply pending registrations.
  mutable std::vector<TMemoryRec> addresses_;
  int32_t maxHole_ = 5;
  int32_t maxBlockItems_ = 0;
  mutable TRegisterRangeArray blocks_;
  mutable TRegisterRangeArray spare_;  // storage reused by the next rebuild
  // Runs of new addresses by first address; disjoint from each other and from the records.
  mutable std::map<int32_t, TPendingRun> pending_;
};
