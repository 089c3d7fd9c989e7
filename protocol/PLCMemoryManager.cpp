#include "protocol/PLCMemoryManager.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <limits>

#include "core/Exceptions.h"

namespace {

constexpr int64_t kMaxAddress = std::numeric_limits<int32_t>::max();

// A range overlaps a run when its start or end lies inside the run, or when it contains the
// run's start or end. Written out in full so that an empty run (end = start - 1) behaves the
// same way as a run of one address at either border.
bool Overlaps(const TRegisterRange& r, int64_t runStart, int64_t runEnd) {
  const int64_t s = r.AddressStart();
  const int64_t e = r.AddressEnd();
  return (s >= runStart && s <= runEnd) || (e >= runStart && e <= runEnd) ||
         (s <= runStart && runStart <= e) || (s <= runEnd && runEnd <= e);
}

int32_t CompareMoved(size_t moved, size_t length) {
  if (moved < length) return -1;
  if (moved > length) return 1;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TRegisterRange

TRegisterRange::TRegisterRange(int32_t addressStart, int32_t addressEnd)
    : addressStart_(addressStart),
      addressEnd_(addressEnd),
      values_(static_cast<size_t>(static_cast<int64_t>(addressEnd) - addressStart + 1), 0.0),
      itemResults_(values_.size(), ioNone),
      itemTimes_(values_.size(), 0.0) {}

int64_t TRegisterRange::MilisecondsFromLastUpdate() const { return MilliSecondsBetween(Now(), lastUpdate_); }

void TRegisterRange::SetReadSuccess(uint32_t value) { readSuccess_ = std::max(readSuccess_, value); }

void TRegisterRange::SetReadFaults(uint32_t value) { readFaults_ = std::max(readFaults_, value); }

double TRegisterRange::Value(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= values_.size()) throw ERangeError("Out of bounds!");
  return values_[static_cast<size_t>(index)];
}

void TRegisterRange::SetValue(int32_t index, double value) {
  if (index < 0 || static_cast<size_t>(index) >= values_.size()) throw ERangeError("Out of bounds!");
  values_[static_cast<size_t>(index)] = value;
}

TProtocolIOResult TRegisterRange::ItemResult(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= itemResults_.size()) throw ERangeError("Out of bounds!");
  return itemResults_[static_cast<size_t>(index)];
}

TDateTime TRegisterRange::ItemTime(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= itemTimes_.size()) throw ERangeError("Out of bounds!");
  return itemTimes_[static_cast<size_t>(index)];
}

void TRegisterRange::MarkUpdated() {
  lastUpdate_ = Now();
  plannedFrom_ = lastUpdate_;
  consecutiveFaults_ = 0;
}

uint32_t TRegisterRange::ScheduleInterval() const {
  if (consecutiveFaults_ == 0) return scanTime_;
  const uint64_t cap = std::max<uint64_t>(scanTime_, MaxRetryIntervalMs);
  const uint64_t base = std::max<uint64_t>(scanTime_, 1);
  const unsigned shift = std::min<uint32_t>(consecutiveFaults_, 20);
  return static_cast<uint32_t>(std::min<uint64_t>(base << shift, cap));
}

void TRegisterRange::MarkFailedAttempt(TProtocolIOResult Fault) {
  SetReadFaults(readFaults_ + 1);
  lastResult_ = Fault;
  lastAttempt_ = Now();
  if (consecutiveFaults_ < UINT32_MAX) ++consecutiveFaults_;
}

bool TRegisterRange::IsDue() const {
  if (scanTime_ == 0) return true;
  return MilisecondsFromLastUpdate() >= static_cast<int64_t>(scanTime_);
}

// ---------------------------------------------------------------------------------------------
// TPLCMemoryManager

TPLCMemoryManager::~TPLCMemoryManager() {
  blocks_.clear();
  spare_.clear();
  addresses_.clear();
}

TRegisterRange& TPLCMemoryManager::Block(int32_t index) {
  if (index < 0 || index >= BlockCount()) throw ERangeError("Out of bounds!");
  return blocks_[static_cast<size_t>(index)];
}

int32_t TPLCMemoryManager::Size() const {
  int64_t total = 0;
  for (const TRegisterRange& r : Blocks()) total += r.Size();
  return static_cast<int32_t>(std::min<int64_t>(total, kMaxAddress));
}

void TPLCMemoryManager::SetMaxHole(int32_t value) {
  if (value == maxHole_) return;
  ApplyPending();
  maxHole_ = value;
  RebuildBlocks();
}

void TPLCMemoryManager::SetMaxBlockItems(int32_t value) {
  if (value == maxBlockItems_) return;
  ApplyPending();
  maxBlockItems_ = value;
  RebuildBlocks();
}

void TPLCMemoryManager::RegisterAddresses(uint32_t Address, uint32_t Size, uint32_t ItemSize,
                                          uint32_t ScanTime) {
  if (Size == 0 || ItemSize == 0) throw Exception("The size must be at least 1!");
  const int64_t first = Address;
  const int64_t count = static_cast<int64_t>(Size) * static_cast<int64_t>(ItemSize);
  const int64_t last = first + count - 1;
  if (last > kMaxAddress) throw ERangeError("Out of bounds!");
  const int32_t scan = static_cast<int32_t>(ScanTime);
  auto cmp = [](const TMemoryRec& r, int64_t a) { return r.Address < a; };

  // A run of new addresses only is noted. Its grouping does not depend on when it is applied,
  // so applying all noted runs in one walk gives the ranges of registering them one by one.
  // A run that meets a record or a noted run adds to use counts or scan times, which a regroup
  // treats differently from new records: the noted runs are applied first, then this one.
  const auto rec = std::lower_bound(addresses_.begin(), addresses_.end(), first, cmp);
  const bool meetsRecord = rec != addresses_.end() && rec->Address <= last;
  auto after = pending_.upper_bound(static_cast<int32_t>(last));
  const bool meetsPending = after != pending_.begin() && std::prev(after)->second.Last >= first;
  if (!meetsRecord && !meetsPending) {
    pending_.emplace_hint(after, static_cast<int32_t>(first), TPendingRun{static_cast<int32_t>(last), scan});
    return;
  }
  ApplyPending();
  const size_t before = addresses_.size();

  // The run is ascending and so are the records: merge the run into the records it meets
  // instead of inserting (and shifting the tail) once per address.
  const auto lo = std::lower_bound(addresses_.begin(), addresses_.end(), first, cmp);
  const auto hi = std::lower_bound(lo, addresses_.end(), last + 1, cmp);
  std::vector<TMemoryRec> merged;
  merged.reserve(static_cast<size_t>(count));
  auto existing = lo;
  for (int64_t a = first; a <= last; ++a) {
    if (existing != hi && existing->Address == a) {
      TMemoryRec r = *existing++;
      r.UseCount += 1;
      r.ScanTime = std::min(r.ScanTime, scan);
      merged.push_back(r);
    } else {
      merged.push_back(TMemoryRec{static_cast<int32_t>(a), 1, scan});
    }
  }
  const size_t pos = static_cast<size_t>(lo - addresses_.begin());
  const size_t replaced = static_cast<size_t>(hi - lo);
  if (merged.size() == replaced) {
    std::copy(merged.begin(), merged.end(), addresses_.begin() + static_cast<ptrdiff_t>(pos));
  } else {
    addresses_.erase(addresses_.begin() + static_cast<ptrdiff_t>(pos),
                     addresses_.begin() + static_cast<ptrdiff_t>(pos + replaced));
    addresses_.insert(addresses_.begin() + static_cast<ptrdiff_t>(pos), merged.begin(), merged.end());
  }

  if (addresses_.size() != before) {
    Regroup({{first, last}});
  } else {
    // Only use counts and scan times changed: the ranges keep their ScanTime until the next
    // regroup, which starts from the records' smallest.
    for (size_t i = FirstRangeEndingAtOrAfter(first); i < blocks_.size() && blocks_[i].AddressStart() <= last;
         ++i)
      blocks_[i].recordScan_ = std::min(blocks_[i].recordScan_, scan);
  }
}

void TPLCMemoryManager::ReleaseAddresses(uint32_t Address, uint32_t Size, uint32_t ItemSize) {
  if (Size == 0 || ItemSize == 0) throw Exception("The size must be at least 1!");
  ApplyPending();
  const int64_t first = Address;
  const int64_t last = first + static_cast<int64_t>(Size) * static_cast<int64_t>(ItemSize) - 1;
  const size_t before = addresses_.size();

  // Only the records inside the run are touched; addresses without a record are ignored.
  auto cmp = [](const TMemoryRec& r, int64_t a) { return r.Address < a; };
  const auto lo = std::lower_bound(addresses_.begin(), addresses_.end(), first, cmp);
  const auto hi = std::lower_bound(lo, addresses_.end(), last + 1, cmp);
  for (auto it = lo; it != hi; ++it) it->UseCount -= 1;
  const auto keptEnd = std::remove_if(lo, hi, [](const TMemoryRec& r) { return r.UseCount <= 0; });
  addresses_.erase(keptEnd, hi);

  if (addresses_.size() != before) Regroup({{first, last}});
}

void TPLCMemoryManager::MergePending() const {
  // Every pending address is new. The records are merged from the back, in place, so only the
  // records after the first pending address move (none when the new ones come last).
  size_t added = 0;
  std::vector<TChangedRun> changes;
  changes.reserve(pending_.size());
  for (const auto& [first, run] : pending_) {
    added += static_cast<size_t>(run.Last - first) + 1;
    changes.push_back(TChangedRun{first, run.Last});
  }
  size_t src = addresses_.size();
  addresses_.resize(src + added);
  size_t dst = addresses_.size();
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    const TPendingRun& run = it->second;
    while (src > 0 && addresses_[src - 1].Address > run.Last) addresses_[--dst] = addresses_[--src];
    for (int64_t a = run.Last; a >= it->first; --a)
      addresses_[--dst] = TMemoryRec{static_cast<int32_t>(a), 1, run.ScanTime};
  }
  pending_.clear();
  Regroup(changes);
}

void TPLCMemoryManager::RebuildBlocks() {
  Regroup({{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}});
}

// The state of one regrouping walk. Records, old ranges and new ranges are all ascending and the
// ranges of each set are disjoint, so one forward walk finds the old range of every record.
struct TPLCMemoryManager::TRegroupWalk {
  const TPLCMemoryManager& m;
  const TDateTime now;
  // The new ranges, built in the spare array, which keeps its capacity between rebuilds: a large
  // area is then regrouped without allocating (and page-faulting) a new array each time.
  TRegisterRangeArray fresh;
  size_t o = 0;  // the old range the forward walk has reached
  // When a stretch of the walk starts after the records of its first old range (nothing changed
  // in it), the first group begins with those records: [extendsFrom, extendsTo).
  size_t extendsFrom = SIZE_MAX;
  size_t extendsTo = 0;

  // Index of the last range that starts at or before `address` (0 when none does).
  size_t LastStartingAtOrBefore(int64_t address) const {
    const auto it = std::upper_bound(m.blocks_.begin(), m.blocks_.end(), address,
                                     [](int64_t a, const TRegisterRange& r) { return a < r.AddressStart(); });
    return it == m.blocks_.begin() ? 0 : static_cast<size_t>(it - m.blocks_.begin()) - 1;
  }
  size_t FirstRecordFrom(int64_t address) const {
    const auto cmp = [](const TMemoryRec& r, int64_t a) { return r.Address < a; };
    return static_cast<size_t>(std::lower_bound(m.addresses_.begin(), m.addresses_.end(), address, cmp) -
                               m.addresses_.begin());
  }
  TRegisterRange* OldRangeOf(int32_t address) {
    while (o < m.blocks_.size() && m.blocks_[o].AddressEnd() < address) ++o;
    if (o == m.blocks_.size() || m.blocks_[o].AddressStart() > address) return nullptr;
    return &m.blocks_[o];
  }
  // Carries the cached value of every record of [first, last) beyond `after` that lay in an old
  // range into r; r becomes as old as the oldest range it takes values from.
  void CarryRecords(TRegisterRange& r, size_t first, size_t last, int64_t after) {
    for (size_t i = first; i < last; ++i) {
      const int32_t a = m.addresses_[i].Address;
      if (a <= after) continue;
      if (const TRegisterRange* old = OldRangeOf(a)) {
        r.CarryItem(static_cast<size_t>(a - r.AddressStart()), *old,
                    static_cast<size_t>(a - old->AddressStart()));
        if (old->LastUpdate() < r.LastUpdate()) r.SetLastUpdate(old->LastUpdate());
      }
    }
  }
  // A range taken over for the group, with the group's scan time and no statistics.
  void Renew(TRegisterRange& r, int32_t scan) const {
    r.ResetStatistics();
    r.SetScanTime(static_cast<uint32_t>(scan));
    r.recordScan_ = scan;
    if (now < r.LastUpdate()) r.SetLastUpdate(now);
  }
  // Closes the group of records [first, last): a range from the first to the last address with
  // the smallest scan time, carrying the cached value of every record that lay in an old range.
  void Close(size_t first, size_t last, int32_t scan);
};

void TPLCMemoryManager::TRegroupWalk::Close(size_t first, size_t last, int32_t scan) {
  const int32_t start = m.addresses_[first].Address;
  const int32_t end = m.addresses_[last - 1].Address;
  TRegisterRange* same = OldRangeOf(start);
  if (same && same->AddressStart() == start && same->AddressEnd() == end) {
    // Same bounds as an old range: every record of the group lies in it. Reset it in place to
    // what a fresh range with carried values would be, without reallocating its values.
    TRegisterRange r = std::move(*same);
    int32_t next = start;  // first address not yet known to be a record
    for (size_t i = first; i < last; ++i) {
      const int32_t a = m.addresses_[i].Address;
      r.ForgetItems(static_cast<size_t>(next - start), static_cast<size_t>(a - start));
      next = a + 1;
    }
    Renew(r, scan);
    fresh.push_back(std::move(r));
    ++o;
    return;
  }
  if (same && same->AddressStart() == start && same->AddressEnd() < end && extendsFrom == first) {
    // The group is an old range followed by further records (typically new ones appended): the
    // range grows in place, so its values are not copied. Its holes keep what was stored in
    // them; the records beyond it take their values from their old ranges.
    TRegisterRange r = std::move(*same);
    ++o;
    const int32_t oldEnd = r.AddressEnd();
    r.addressEnd_ = end;
    r.Resize(static_cast<size_t>(static_cast<int64_t>(end) - start + 1));
    Renew(r, scan);
    CarryRecords(r, extendsTo, last, oldEnd);
    fresh.push_back(std::move(r));
    return;
  }
  TRegisterRange r(start, end);
  r.SetLastUpdate(now);
  r.SetScanTime(static_cast<uint32_t>(scan));
  r.recordScan_ = scan;
  CarryRecords(r, first, last, std::numeric_limits<int64_t>::min());
  fresh.push_back(std::move(r));
}

void TPLCMemoryManager::Regroup(const std::vector<TChangedRun>& changes) const {
  TRegroupWalk walk{*this, Now(), std::move(spare_)};
  walk.fresh.clear();
  // Ranges that end before the last range starting at or before a change keep their records and
  // the record after them, so their grouping cannot change: regrouping starts at that range.
  const size_t k = walk.LastStartingAtOrBefore(changes.front().First);
  walk.o = k;

  // Group: a record joins the open group unless it lies beyond the hole limit or the group
  // would then span more than MaxBlockItems addresses. Grouping is greedy from the left, so
  // once a group opens at the first record of an old range, outside every changed run, every
  // later group equals an old range up to the next change: those stay as they are, and the walk
  // goes on at the last old range starting at or before that change.
  size_t keepFrom = blocks_.size();  // first old range after the regrouped ones that stays
  size_t c = 0;                      // first changed run not yet passed by the walk
  size_t kc = k;                     // old range the current stretch of the walk starts at
  bool walking = true;
  while (walking) {
    walking = false;
    // A stretch starts at the first record of old range kc; from the very first record when kc
    // is 0, since new records may lie before every range.
    const size_t from = kc > 0 && kc < blocks_.size() ? walk.FirstRecordFrom(blocks_[kc].AddressStart()) : 0;
    if (from >= addresses_.size()) break;
    size_t first = from;
    int32_t scan = addresses_[from].ScanTime;
    size_t i = from + 1;
    walk.extendsFrom = SIZE_MAX;
    walk.extendsTo = 0;
    if (kc < blocks_.size() && changes[c].First > blocks_[kc].AddressEnd()) {
      // Range kc's records are unchanged and belong together: the walk resumes after them.
      i = walk.FirstRecordFrom(static_cast<int64_t>(blocks_[kc].AddressEnd()) + 1);
      scan = blocks_[kc].recordScan_;
      walk.extendsFrom = first;
      walk.extendsTo = i;
    }
    size_t m = kc;  // old ranges starting before the open group
    for (; i < addresses_.size(); ++i) {
      const TMemoryRec& rec = addresses_[i];
      const int64_t end = addresses_[i - 1].Address;
      const bool beyondHole = static_cast<int64_t>(rec.Address) > end + maxHole_ + 1;
      // The limit bounds the span, holes included: a range must fit into one request.
      const bool full = maxBlockItems_ != 0 &&
                        static_cast<int64_t>(rec.Address) - addresses_[first].Address + 1 > maxBlockItems_;
      if (!beyondHole && !full) {
        scan = std::min(scan, rec.ScanTime);
        continue;
      }
      walk.Close(first, i, scan);
      first = i;
      scan = rec.ScanTime;
      while (c < changes.size() && changes[c].Last < rec.Address) ++c;
      if (c < changes.size() && changes[c].First <= rec.Address) continue;
      while (m < blocks_.size() && blocks_[m].AddressStart() < rec.Address) ++m;
      if (m == blocks_.size() || blocks_[m].AddressStart() != rec.Address) continue;
      // The group opens where old range m starts and no change lies before the next changed
      // run: the old ranges up to that run stay.
      if (c == changes.size()) {
        keepFrom = m;
        break;
      }
      kc = std::max(m, walk.LastStartingAtOrBefore(changes[c].First));
      std::move(blocks_.begin() + static_cast<ptrdiff_t>(m), blocks_.begin() + static_cast<ptrdiff_t>(kc),
                std::back_inserter(walk.fresh));
      walk.o = kc;
      walking = true;
      break;
    }
    if (i == addresses_.size()) walk.Close(first, addresses_.size(), scan);
  }
  SpliceRanges(k, keepFrom, walk.fresh);
  walk.fresh.clear();
  spare_ = std::move(walk.fresh);
}

void TPLCMemoryManager::SpliceRanges(size_t from, size_t to, TRegisterRangeArray& fresh) const {
  const auto eraseFrom = blocks_.begin() + static_cast<ptrdiff_t>(std::min(from, blocks_.size()));
  const auto eraseTo = blocks_.begin() + static_cast<ptrdiff_t>(to);
  if (eraseFrom == blocks_.begin() && eraseTo == blocks_.end()) {
    std::swap(blocks_, fresh);
    return;
  }
  const size_t common = std::min<size_t>(static_cast<size_t>(eraseTo - eraseFrom), fresh.size());
  std::move(fresh.begin(), fresh.begin() + static_cast<ptrdiff_t>(common), eraseFrom);
  const auto tail = eraseFrom + static_cast<ptrdiff_t>(common);
  if (common < fresh.size())
    blocks_.insert(tail, std::make_move_iterator(fresh.begin() + static_cast<ptrdiff_t>(common)),
                   std::make_move_iterator(fresh.end()));
  else blocks_.erase(tail, eraseTo);
}

size_t TPLCMemoryManager::FirstRangeEndingAtOrAfter(int64_t address) const {
  const auto it = std::lower_bound(blocks_.begin(), blocks_.end(), address,
                                   [](const TRegisterRange& r, int64_t a) { return r.AddressEnd() < a; });
  return static_cast<size_t>(it - blocks_.begin());
}

int32_t TPLCMemoryManager::StoreValues(uint32_t AdrStart, uint32_t /*Len*/, uint32_t /*ItemSize*/,
                                       const TArrayOfDouble& Values, TProtocolIOResult LastResult) {
  ApplyPending();
  const TDateTime now = Now();
  const size_t n = Values.size();
  const int64_t runStart = AdrStart;
  const int64_t runEnd = runStart + static_cast<int64_t>(n) - 1;
  size_t moved = 0;
  const int64_t lowest = std::min(runStart, runEnd);
  const int64_t highest = std::max(runStart, runEnd);
  for (size_t i = FirstRangeEndingAtOrAfter(lowest); i < blocks_.size() && moved < n; ++i) {
    TRegisterRange& r = blocks_[i];
    if (r.AddressStart() > highest) break;
    if (!Overlaps(r, runStart, runEnd)) continue;
    const int64_t k =
        std::min<int64_t>(runEnd, r.AddressEnd()) - std::max<int64_t>(runStart, r.AddressStart()) + 1;
    if (k <= 0) continue;
    // Only the addresses the answer carried are read; a range regrouped while its read was on
    // the line, or read in part by a request of its own, still waits for the rest.
    if (runStart <= r.AddressStart() && runEnd >= r.AddressEnd()) {
      r.MarkUpdated();
      r.SetLastResult(LastResult);
      r.SetReadSuccess(r.ReadSuccess() + 1);
    }
    const size_t dst = static_cast<size_t>(std::max<int64_t>(runStart, r.AddressStart()) - r.AddressStart());
    const size_t src = static_cast<size_t>(std::max<int64_t>(runStart, r.AddressStart()) - runStart);
    for (size_t j = 0; j < static_cast<size_t>(k); ++j) {
      if (LastResult == ioOk) r.StoreItem(dst + j, Values[src + j], now);
      else r.FailItem(dst + j, LastResult);
    }
    moved += static_cast<size_t>(k);
  }
  return CompareMoved(moved, n);
}

int32_t TPLCMemoryManager::FetchValues(uint32_t AdrStart, uint32_t Len, uint32_t /*ItemSize*/,
                                       TArrayOfDouble& Values, TProtocolIOResult& LastResult,
                                       TDateTime& LastUpdate) {
  ApplyPending();
  const size_t length = Values.size();
  const int64_t runStart = AdrStart;
  const int64_t runEnd = runStart + static_cast<int64_t>(std::min<size_t>(Len, length)) - 1;
  size_t moved = 0;
  bool any = false;
  bool failed = false;
  TProtocolIOResult result = ioOk;
  TDateTime oldest = 0;
  const int64_t lowest = std::min(runStart, runEnd);
  const int64_t highest = std::max(runStart, runEnd);
  for (size_t i = FirstRangeEndingAtOrAfter(lowest); i < blocks_.size() && moved < length; ++i) {
    const TRegisterRange& r = blocks_[i];
    if (r.AddressStart() > highest) break;
    if (!Overlaps(r, runStart, runEnd)) continue;
    const int64_t k =
        std::min<int64_t>(runEnd, r.AddressEnd()) - std::max<int64_t>(runStart, r.AddressStart()) + 1;
    if (k <= 0) continue;
    const size_t from = static_cast<size_t>(std::max<int64_t>(runStart, r.AddressStart()) - r.AddressStart());
    const size_t to = static_cast<size_t>(std::max<int64_t>(runStart, r.AddressStart()) - runStart);
    for (size_t j = 0; j < static_cast<size_t>(k); ++j) {
      const TProtocolIOResult item = r.itemResults_[from + j];
      Values[to + j] = r.values_[from + j];
      // The first failure found names the fault; a never-read address outweighs good ones.
      if (item != ioOk && item != ioNone) {
        if (!failed) result = item;
        failed = true;
      } else if (item == ioNone && !failed) {
        result = ioNone;
      } else if (item == ioOk && (oldest == 0 || r.itemTimes_[from + j] < oldest)) {
        oldest = r.itemTimes_[from + j];
      }
    }
    any = true;
    moved += static_cast<size_t>(k);
  }
  if (any) {
    LastResult = result;
    if (result == ioOk || oldest != 0) LastUpdate = oldest;
  }
  return CompareMoved(moved, length);
}

void TPLCMemoryManager::MarkFault(uint32_t AdrStart, uint32_t Size, uint32_t ItemSize,
                                  TProtocolIOResult Fault) {
  ApplyPending();
  const int64_t runStart = AdrStart;
  const int64_t runEnd = runStart + static_cast<int64_t>(Size) * static_cast<int64_t>(ItemSize) - 1;
  const int64_t lowest = std::min(runStart, runEnd);
  const int64_t highest = std::max(runStart, runEnd);
  for (size_t i = FirstRangeEndingAtOrAfter(lowest); i < blocks_.size(); ++i) {
    TRegisterRange& r = blocks_[i];
    if (r.AddressStart() > highest) break;
    if (!Overlaps(r, runStart, runEnd)) continue;
    r.MarkFailedAttempt(Fault);
    const int64_t from = std::max<int64_t>(runStart, r.AddressStart());
    const int64_t to = std::min<int64_t>(runEnd, r.AddressEnd());
    for (int64_t a = from; a <= to; ++a) r.FailItem(static_cast<size_t>(a - r.AddressStart()), Fault);
  }
}

void TPLCMemoryManager::MarkAllFailed(TProtocolIOResult Fault) {
  ApplyPending();
  for (TRegisterRange& r : blocks_) {
    r.SetLastResult(Fault);
    std::fill(r.itemResults_.begin(), r.itemResults_.end(), Fault);
  }
}

void TPLCMemoryManager::EndBackOff() {
  ApplyPending();
  for (TRegisterRange& r : blocks_) r.EndBackOff();
}

void TPLCMemoryManager::PlanFromSend(uint32_t AdrStart, uint32_t Size, TDateTime Sent) {
  ApplyPending();
  const int64_t runStart = AdrStart;
  const int64_t runEnd = runStart + static_cast<int64_t>(Size) - 1;
  for (size_t i = FirstRangeEndingAtOrAfter(runStart); i < blocks_.size(); ++i) {
    TRegisterRange& r = blocks_[i];
    if (r.AddressStart() > runEnd) break;
    if (Overlaps(r, runStart, runEnd) && r.LastUpdate() >= Sent && r.ConsecutiveFaults() == 0)
      r.SetPlannedFrom(Sent);
  }
}
