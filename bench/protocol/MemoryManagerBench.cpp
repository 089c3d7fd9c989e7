// Register-range manager: registering addresses one call each (in order and shuffled, with
// several hole limits), then the store and fetch sweep of a scan: one StoreValues per range (as
// the decoder does after a read) and one FetchValues per registered address (as a one-register
// tag asks for its cached value).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "protocol/PLCMemoryManager.h"

namespace {

// Registered addresses are spaced 3 apart (two unregistered addresses between neighbours), so
// the hole limit decides the grouping: 0 gives one range per address, 2 or more joins them.
constexpr uint32_t kSpacing = 3;

// Order of the registrations: 0 ascending, 1 shuffled, 2 descending.
std::vector<uint32_t> Addresses(int64_t n, int64_t order) {
  std::vector<uint32_t> a(static_cast<size_t>(n));
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint32_t>(i) * kSpacing;
  if (order == 1) std::shuffle(a.begin(), a.end(), std::mt19937(12345));
  if (order == 2) std::reverse(a.begin(), a.end());
  return a;
}

// Args: address count, MaxHole, order, looked (0/1). MaxBlockItems 125 as for Modbus registers.
// With looked 1 the ranges are looked at after every registration, as a scan thread that gets
// the driver's lock between two registrations does; registrations then cannot be applied
// together.
void BM_Register(benchmark::State& state) {
  const auto addrs = Addresses(state.range(0), state.range(2));
  const bool looked = state.range(3) != 0;
  for (auto _ : state) {
    TPLCMemoryManager mm;
    mm.SetMaxBlockItems(125);
    mm.SetMaxHole(static_cast<int32_t>(state.range(1)));
    for (uint32_t a : addrs) {
      mm.RegisterAddresses(a, 1, 1, 100);
      if (looked) benchmark::DoNotOptimize(mm.BlockCount());
    }
    benchmark::DoNotOptimize(mm.BlockCount());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ns/address"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: address count, MaxHole. One sweep = a store per range and a fetch per address.
void BM_StoreFetchSweep(benchmark::State& state) {
  const auto addrs = Addresses(state.range(0), 0);
  TPLCMemoryManager mm;
  mm.SetMaxBlockItems(125);
  mm.SetMaxHole(static_cast<int32_t>(state.range(1)));
  for (uint32_t a : addrs) mm.RegisterAddresses(a, 1, 1, 100);
  std::vector<std::pair<uint32_t, TArrayOfDouble>> stores;
  for (const TRegisterRange& r : mm.Blocks())
    stores.emplace_back(static_cast<uint32_t>(r.AddressStart()),
                        TArrayOfDouble(static_cast<size_t>(r.Size()), 1.0));
  TArrayOfDouble one(1);
  TProtocolIOResult last = ioNone;
  TDateTime when = 0;
  for (auto _ : state) {
    for (const auto& [start, values] : stores)
      benchmark::DoNotOptimize(mm.StoreValues(start, 0, 1, values, ioOk));
    for (uint32_t a : addrs) benchmark::DoNotOptimize(mm.FetchValues(a, 1, 1, one, last, when));
  }
  const int64_t ops = static_cast<int64_t>(stores.size() + addrs.size());
  state.SetItemsProcessed(state.iterations() * ops);
  state.counters["ranges"] = static_cast<double>(stores.size());
  state.counters["ns/op"] = benchmark::Counter(static_cast<double>(state.iterations() * ops),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void RegisterArgs(benchmark::internal::Benchmark* b) {
  for (int64_t n : {100, 1000, 10000})
    for (int64_t hole : {0, 2, 10})
      for (int64_t order : {0, 1, 2})
        for (int64_t looked : {0, 1}) b->Args({n, hole, order, looked});
}

void SweepArgs(benchmark::internal::Benchmark* b) {
  for (int64_t n : {100, 1000, 10000})
    for (int64_t hole : {0, 10}) b->Args({n, hole});
}

}  // namespace

BENCHMARK(BM_Register)
    ->Apply(RegisterArgs)
    ->ArgNames({"n", "hole", "order", "looked"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreFetchSweep)->Apply(SweepArgs)->ArgNames({"n", "hole"})->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
