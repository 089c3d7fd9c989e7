/*
 * Turns finished exchange records into a log line, counters per station and a bounded history.
 * Publish is the way in: under lock_ it numbers a record, counts it and stores it in the ring,
 * then runs the callback with only callbackRun_ held. Readers get copies made under lock_, so
 * later publications don't change what they hold. Where both mutexes are held, callbackRun_ is
 * taken first.
 */
#include "comm/ExchangeLog.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace {

std::string Hex(const BYTES& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out.empty() ? "-" : out;
}

}  // namespace

// A negative ResponseUs leaves the time out; 20300 becomes ", 20.3 ms".
std::string ExchangeLogLine(const TExchangeRecord& r) {
  std::string line = "station " + std::to_string(r.Peer) + ": " + ExchangeOutcomeText(r.Outcome);
  if (r.Outcome == TExchangeOutcome::Exception) line += " " + std::to_string(r.ExceptionCode);
  if (r.ResponseUs >= 0) {
    char ms[32];
    std::snprintf(ms, sizeof ms, ", %.1f ms", static_cast<double>(r.ResponseUs) / 1000.0);
    line += ms;
  }
  return line + ", tx " + Hex(r.Request) + ", rx " + Hex(r.Answer);
}

uint64_t TStationStatistics::ExceptionCount() const {
  uint64_t n = 0;
  for (const auto& [code, count] : Exceptions) n += count;
  return n;
}

const std::vector<int32_t>& HistogramEdgesMs() {
  // Must stay ascending, because Add stops at the first edge that is not below the time.
  static const std::vector<int32_t> edges{2, 5, 10, 20, 50, 100, 200, 500, 1000};
  return edges;
}

// --- TLinkStatistics --------------------------------------------------------------------------

void TLinkStatistics::Add(const TExchangeRecord& Record) {
  // Creates the entry at a station's first record, even one that sent nothing, so Stations() lists
  // it too.
  Entry& e = stations_[Record.Peer];
  TStationStatistics& s = e.stats;
  s.Station = Record.Peer;
  if (s.Histogram.empty()) s.Histogram.assign(HistogramEdgesMs().size() + 1, 0);
  // Added ahead of the switch, so the byte counts also include records that return early below.
  s.BytesOut += Record.BytesOut;
  s.BytesIn += Record.BytesIn;
  s.Discarded += Record.DiscardedBytes;
  bool answered = false;  // something of the station's came back whole, so its time counts
  switch (Record.Outcome) {
    case TExchangeOutcome::NotReady:
    // Returning here keeps unsent transactions out of Requests and Failed.
    case TExchangeOutcome::Busy: ++s.NotSent; return;
    case TExchangeOutcome::DeviceLost:
      // A device found gone before the request left sent nothing.
      if (Record.BytesOut == 0) {
        ++s.DeviceLost;
        return;
      }
      ++s.DeviceLost;
      break;
    case TExchangeOutcome::Ok:
      // Nobody answers a broadcast: it counts in Requests, but not as an answer, a failure or a
      // response time.
      if (!Record.Broadcast) ++s.Answers;
      answered = !Record.Broadcast;
      break;
    case TExchangeOutcome::WriteFailed: ++s.WriteFailed; break;
    case TExchangeOutcome::NoAnswer: ++s.NoAnswers; break;
    case TExchangeOutcome::LateAnswer:
      ++s.NoAnswers;
      ++s.LateAnswers;
      break;
    case TExchangeOutcome::Rejected: ++s.Garbled; break;
    case TExchangeOutcome::Short: ++s.Short; break;
    case TExchangeOutcome::Doubtful: ++s.Doubtful; break;
    case TExchangeOutcome::CrcError:
      ++s.CrcErrors;
      answered = true;
      break;
    case TExchangeOutcome::ForeignStation:
      ++s.Foreign;
      answered = true;
      break;
    case TExchangeOutcome::Exception:
      ++s.Exceptions[Record.ExceptionCode];
      answered = true;
      break;
  }
  ++s.Requests;
  if (Record.Outcome != TExchangeOutcome::Ok) ++s.Failed;
  if (!answered || Record.ResponseUs < 0) return;

  const int64_t t = Record.ResponseUs;
  s.MaxUs = std::max(s.MaxUs, t);
  const auto& edges = HistogramEdgesMs();
  // Edges are inclusive: 20000 us falls in bucket 3 (up to 20 ms), 20300 us in bucket 4. Above
  // 1000 ms the loop runs out of edges and leaves 9, the extra last bucket.
  size_t bucket = 0;
  while (bucket < edges.size() && t > static_cast<int64_t>(edges[bucket]) * 1000) ++bucket;
  ++s.Histogram[bucket];
  // While the ring fills, next stays 0, which is the oldest sample once it is full; from then on
  // each new time replaces the oldest.
  if (e.samples.size() < kResponseSamples) {
    e.samples.push_back(t);
  } else {
    e.samples[e.next] = t;
    e.next = (e.next + 1) % kResponseSamples;
  }
}

std::vector<TStationStatistics> TLinkStatistics::Stations() const {
  std::vector<TStationStatistics> out;
  out.reserve(stations_.size());
  for (const auto& [station, e] : stations_) {
    // Percentiles go into this copy only; without samples they remain -1.
    TStationStatistics s = e.stats;
    if (!e.samples.empty()) {
      std::vector<int64_t> sorted = e.samples;
      std::sort(sorted.begin(), sorted.end());
      // Nearest rank: the smallest time that at least p of the answers did not exceed.
      auto rank = [&](int permille) {
        const size_t n = sorted.size();
        // Rounds n * permille / 1000 up: with 10 samples, 500 gives k = 5 and 950 gives k = 10.
        size_t k = (n * static_cast<size_t>(permille) + 999) / 1000;
        k = std::clamp<size_t>(k, 1, n);
        return sorted[k - 1];
      };
      s.MedianUs = rank(500);
      s.P95Us = rank(950);
      s.P99Us = rank(990);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// --- TExchangeLog -----------------------------------------------------------------------------

void TExchangeLog::Publish(TExchangeRecord Record) {
  // Taken before the callback is looked up, so SetCallback can wait for a run of the old one.
  std::lock_guard<std::mutex> run(callbackRun_);
  std::shared_ptr<const TCallback> callback;
  TExchangeRecord copy;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Numbering and storing under one lock keeps the ring consecutive, which Since relies on. With
    // capacity 0 records are still numbered and counted.
    Record.Sequence = ++sequence_;
    statistics_.Add(Record);
    callback = callback_;
    if (callback) copy = Record;  // the ring's record may go while the callback runs
    if (capacity_ > 0) {
      // Removing one is enough, since SetCapacity has already trimmed the ring.
      if (ring_.size() >= capacity_) ring_.pop_front();
      ring_.push_back(std::move(Record));
    }
  }
  if (callback) (*callback)(copy);
}

std::vector<TExchangeRecord> TExchangeLog::Since(uint64_t After, size_t Max) const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<TExchangeRecord> out;
  if (ring_.empty() || After >= sequence_) return out;
  // Sequence numbers in the ring are consecutive, the newest being sequence_.
  const uint64_t oldest = ring_.front().Sequence;
  // With 5 to 8 in the ring, After = 6 gives index 2, record 7; After = 2 starts at record 5. The
  // check above keeps the index inside the ring.
  size_t from = After < oldest ? 0 : static_cast<size_t>(After - oldest + 1);
  const size_t n = std::min(Max, ring_.size() - from);
  out.reserve(n);
  for (size_t i = from; i < from + n; ++i) out.push_back(ring_[i]);
  return out;
}

uint64_t TExchangeLog::LastSequence() const {
  std::lock_guard<std::mutex> lock(lock_);
  return sequence_;
}

size_t TExchangeLog::Capacity() const {
  std::lock_guard<std::mutex> lock(lock_);
  return capacity_;
}

void TExchangeLog::SetCapacity(size_t Capacity) {
  std::lock_guard<std::mutex> lock(lock_);
  capacity_ = Capacity;
  while (ring_.size() > capacity_) ring_.pop_front();
}

void TExchangeLog::ClearRecords() {
  std::lock_guard<std::mutex> lock(lock_);
  // sequence_ runs on, so a reader's last number stays valid.
  ring_.clear();
}

std::vector<TStationStatistics> TExchangeLog::Statistics() const {
  std::lock_guard<std::mutex> lock(lock_);
  // The sorting for the percentiles runs under lock_, so a Publish waits for it.
  return statistics_.Stations();
}

void TExchangeLog::ResetStatistics() {
  std::lock_guard<std::mutex> lock(lock_);
  statistics_.Clear();
}

void TExchangeLog::SetCallback(TCallback Callback) {
  // An empty function becomes a null pointer, which is what Publish tests.
  auto next = Callback ? std::make_shared<const TCallback>(std::move(Callback)) : nullptr;
  {
    // lock_ must be released before callbackRun_ is taken: Publish locks them the other way round,
    // and holding both here could deadlock.
    std::lock_guard<std::mutex> lock(lock_);
    callback_ = std::move(next);
  }
  // A run of the old callback that has begun ends before the caller may free what it uses.
  std::lock_guard<std::mutex> run(callbackRun_);
}
