// Delay from a value stored in the driver's cache to the tag's callback on the main thread.
//
// Ten tags with UpdateTime 100 are registered with a driver whose scan cycle changes the cached
// value at random moments (exponential gaps, mean 35 ms). For every value stored, each tag notes
// how long after the store its callback first reflected it (that value or a newer one). Since a tag is only
// served once its update time has run out, this delay is spread over 0..100 ms by design; the part the engine
// adds is the lateness of each delivery: the interval between two deliveries to a tag minus 100 ms.
//
// Usage: bench-protocol-latency [seconds]   (default 20)

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>

#include "BenchDriver.h"

using namespace protobench;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  constexpr int kTags = 10;
  constexpr int kUpdateTime = 100;

  std::mutex m;
  std::map<int64_t, Clock::time_point> storedAt;  // value -> when the scan thread stored it
  std::vector<double> delays, lateness;

  BenchPort port;
  port.SetActive(true);
  BenchDriver driver(kUpdateTime);

  std::mt19937 rng(7);
  std::exponential_distribution<double> gap(1.0 / 35.0);
  int64_t seq = 0;
  Clock::time_point nextChange = Clock::now();
  driver.onCycle = [&] {
    const auto now = Clock::now();
    if (now < nextChange) return;
    ++seq;
    {
      std::lock_guard<std::mutex> lock(m);
      storedAt[seq] = now;
    }
    driver.StoreValue(static_cast<double>(seq));
    nextChange = now + std::chrono::microseconds(static_cast<int64_t>(gap(rng) * 1000.0));
  };

  std::vector<std::unique_ptr<BenchTag>> tags;
  for (int i = 0; i < kTags; ++i) {
    auto tag = std::make_unique<BenchTag>(i, kUpdateTime);
    auto lastSeen = std::make_shared<int64_t>(0);
    auto lastCall = std::make_shared<Clock::time_point>();
    tag->onValues = [&, lastSeen, lastCall](const TArrayOfDouble& values) {
      const auto now = Clock::now();
      if (*lastCall != Clock::time_point()) {
        lateness.push_back(std::chrono::duration<double, std::milli>(now - *lastCall).count() - kUpdateTime);
      }
      *lastCall = now;
      // Every value stored since the previous delivery is now reflected (the newest one
      // supersedes the others): each counts with its own age.
      const auto v = static_cast<int64_t>(values.empty() ? 0 : values[0]);
      if (v > *lastSeen) {
        std::lock_guard<std::mutex> lock(m);
        for (int64_t k = *lastSeen + 1; k <= v; ++k)
          delays.push_back(std::chrono::duration<double, std::milli>(now - storedAt[k]).count());
        *lastSeen = v;
      }
    };
    tags.push_back(std::move(tag));
  }

  driver.SetCommunicationPort(&port);
  for (auto& t : tags) driver.AddTag(t.get());
  ProcessMessagesUntil([] { return false; }, seconds * 1000);
  for (auto& t : tags) driver.RemoveTag(t.get());

  std::printf("tags %d, UpdateTime %d ms, %d s, value changes %lld\n", kTags, kUpdateTime, seconds,
              static_cast<long long>(seq));
  std::printf("cache -> callback delay: samples %zu  median %.2f ms  p99 %.2f ms  max %.2f ms\n",
              delays.size(), Percentile(delays, 0.5), Percentile(delays, 0.99), Percentile(delays, 1.0));
  std::printf("delivery lateness (interval - %d ms): samples %zu  median %.2f ms  p99 %.2f ms  max %.2f ms\n",
              kUpdateTime, lateness.size(), Percentile(lateness, 0.5), Percentile(lateness, 0.99),
              Percentile(lateness, 1.0));
  std::printf("average batch delivery time (AvgTagUpdateTime): %.0f ms\n", driver.AvgTagUpdateTime());
  return 0;
}
