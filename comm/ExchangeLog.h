#pragma once
// What a technician needs to see of every exchange on a port: one record per transaction
// (request and answer bytes, timing, one outcome with its cause), kept in a bounded ring and
// handed to an optional callback, and the link statistics per station built from the same
// records.
//
// The port fills a record while it still holds the line (cheap copies of what it already has)
// and publishes it after the line and the reservation are released, so neither the ring nor
// the callback ever delays the next exchange's bytes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/CommTypes.h"
#include "core/Types.h"

struct TExchangeRecord {
  uint64_t Sequence = 0;  // 1, 2, ... per port, given when published
  int64_t StartUs = 0;    // wall-clock time the transaction began, microseconds since 1970 (UTC)
  uint32_t Peer = 0;      // the station asked (0: broadcast)
  bool Broadcast = false;
  BYTES Request;
  BYTES Answer;  // what arrived for this request (first part and rest)
  // Time the line had been quiet before this transaction (since the previous one ended on this
  // port); -1 for a port's first transaction.
  int64_t SilenceBeforeUs = -1;
  // From the moment the request had left the line until the answer was complete or its failure
  // was known; -1 when nothing was sent.
  int64_t ResponseUs = -1;
  // The whole transaction, including the guard after a failure.
  int64_t DurationUs = 0;
  TExchangeOutcome Outcome = TExchangeOutcome::NotReady;
  uint8_t ExceptionCode = 0;    // with Exception
  int OSError = 0;              // with DeviceLost
  uint64_t BytesOut = 0;        // bytes that left the line
  uint64_t BytesIn = 0;         // bytes received as the answer
  uint64_t DiscardedBytes = 0;  // stray bytes thrown away before the request or drained after it
};

// The words a technician reads for an outcome: "answered", "no answer", "CRC error", ...
inline const char* ExchangeOutcomeText(TExchangeOutcome Outcome) { return WordsFor(Outcome).Trace; }
// A record in one line for the exchange log category: "station 16: answered, 20.3 ms,
// tx 10 03 00 5D 00 04 D6 9A, rx 10 03 08 ..." (an exception with its code).
std::string ExchangeLogLine(const TExchangeRecord& Record);

// Response times are kept for percentiles over the latest this many answers per station.
constexpr size_t kResponseSamples = 8192;

// The link's health towards one station.
struct TStationStatistics {
  uint32_t Station = 0;
  uint64_t Requests = 0;     // transactions that sent a request
  uint64_t Answers = 0;      // good answers (values or an echo)
  uint64_t NoAnswers = 0;    // nothing came in time (a late answer drained counts here too)
  uint64_t LateAnswers = 0;  // of NoAnswers: the answer came after all, and was drained
  uint64_t CrcErrors = 0;
  uint64_t Foreign = 0;   // answers from another station
  uint64_t Short = 0;     // answers cut short
  uint64_t Garbled = 0;   // a first part that is no answer to the request (Rejected)
  uint64_t Doubtful = 0;  // answers that could not be told from an earlier request's
  uint64_t WriteFailed = 0;
  uint64_t DeviceLost = 0;
  uint64_t NotSent = 0;  // the port was closed or reserved by another driver
  // Of Requests: those that got no good answer (every outcome but an answer, whatever the cause).
  uint64_t Failed = 0;
  std::map<uint8_t, uint64_t> Exceptions;  // by exception code
  uint64_t BytesOut = 0;
  uint64_t BytesIn = 0;
  uint64_t Discarded = 0;
  // Response times of answers (good answers, exceptions, CRC errors, foreign answers), in
  // microseconds: percentiles over the latest kResponseSamples, maximum over all.
  int64_t MedianUs = -1, P95Us = -1, P99Us = -1, MaxUs = -1;
  // Histogram over all answers; bucket i counts times up to HistogramEdgesMs()[i] (and above
  // the last edge for the last bucket).
  std::vector<uint64_t> Histogram;

  uint64_t ExceptionCount() const;
};

// Upper edges of the histogram's buckets in milliseconds; one more bucket counts what is above.
const std::vector<int32_t>& HistogramEdgesMs();

// Accumulates records into statistics per station. Not thread-safe by itself (TExchangeLog
// guards it).
class TLinkStatistics {
 public:
  void Add(const TExchangeRecord& Record);
  void Clear() { stations_.clear(); }
  // A snapshot of every station seen, by station number.
  std::vector<TStationStatistics> Stations() const;

 private:
  struct Entry {
    TStationStatistics stats;
    std::vector<int64_t> samples;  // ring of the latest response times
    size_t next = 0;
  };
  std::map<uint32_t, Entry> stations_;
};

// The observer of a port's exchanges: a bounded ring of records, the statistics, and a callback.
class TExchangeLog {
 public:
  using TCallback = std::function<void(const TExchangeRecord& Record)>;

  explicit TExchangeLog(size_t Capacity = 4096) : capacity_(Capacity) {}

  // Adds a record: gives it its sequence number, counts it, keeps it in the ring (the oldest
  // record goes when the ring is full) and hands it to the callback. Called by the port after
  // the exchange, with no lock of the port held.
  void Publish(TExchangeRecord Record);

  // Records after sequence number After (0: from the oldest kept), at most Max of them, oldest
  // first. A reader that fell behind by more than the ring holds sees the gap in the numbers.
  std::vector<TExchangeRecord> Since(uint64_t After, size_t Max = SIZE_MAX) const;
  uint64_t LastSequence() const;
  size_t Capacity() const;
  void SetCapacity(size_t Capacity);
  void ClearRecords();

  std::vector<TStationStatistics> Statistics() const;
  void ResetStatistics();

  // Runs on the exchanging thread after each exchange (the line is free, but the thread's
  // driver waits for it): it must be quick and must not call back into the port or this log.
  // An empty callback clears it; a run of the old callback that has begun ends before this
  // returns.
  void SetCallback(TCallback Callback);

 private:
  mutable std::mutex lock_;  // guards everything below but the callback's run
  size_t capacity_;
  std::deque<TExchangeRecord> ring_;
  uint64_t sequence_ = 0;
  TLinkStatistics statistics_;
  // The callback is held by a shared pointer, so Publish runs it without lock_ held.
  std::shared_ptr<const TCallback> callback_;
  std::mutex callbackRun_;  // held around each publication, so SetCallback can wait for a run
};
