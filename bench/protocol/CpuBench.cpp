// CPU time per second of wall time spent by a protocol driver with ten registered tags
// (UpdateTime 100), for three set-ups:
//   no-port:        no communication port (the scan cycle's read fails at once, as with the
//                   Modbus driver, so its range stays due and every loop tries again);
//   instant-port:   a port that answers every exchange at once (one read per 100 ms);
//   idle-cycle:     no port and a scan cycle that asks for 1 s of sleep (what the two threads
//                   cost on their own).
// A baseline with no driver (the main thread pumping its message loop alone) is measured first.
// The figure is process CPU time (user + system, all threads) divided by the wall time.
//
// Usage: bench-protocol-cpu [seconds per set-up]   (default 5)

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "BenchDriver.h"

using namespace protobench;

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Pumps the main thread for the given time and returns CPU ms per wall second.
double Measure(int seconds) {
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  ProcessMessagesUntil([] { return false; }, seconds * 1000);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return (CpuSeconds() - cpu0) * 1000.0 / wall;
}

class IdleDriver : public BenchDriver {
 public:
  IdleDriver() : BenchDriver(100) {}
  ~IdleDriver() override { Destroying(); }

 protected:
  void ScanCycle(TCrossThread*, int32_t& NeedSleep) override {
    cycles.fetch_add(1, std::memory_order_relaxed);
    NeedSleep = 1000;
  }
};

void Run(const char* name, int seconds, bool withPort, bool idle) {
  BenchPort port;
  port.SetActive(true);
  std::unique_ptr<BenchDriver> driver =
      idle ? std::make_unique<IdleDriver>() : std::make_unique<BenchDriver>(100);
  int64_t deliveries = 0;
  std::vector<std::unique_ptr<BenchTag>> tags;
  for (int i = 0; i < 10; ++i) {
    tags.push_back(std::make_unique<BenchTag>(i, 100));
    tags.back()->onValues = [&](const TArrayOfDouble&) { ++deliveries; };
  }
  if (withPort) driver->SetCommunicationPort(&port);
  for (auto& t : tags) driver->AddTag(t.get());
  ProcessMessagesUntil([] { return false; }, 200);  // settle
  const int64_t cycles0 = driver->cycles.load();
  const int64_t deliveries0 = deliveries;
  const double perSecond = Measure(seconds);
  const double cyclesPerSecond = static_cast<double>(driver->cycles.load() - cycles0) / seconds;
  std::printf(
      "%-13s CPU %6.2f ms/s (%5.2f %% of one core)  scan cycles %7.0f/s  tag deliveries %5.0f/s  "
      "exchanges %lld\n",
      name, perSecond, perSecond / 10.0, cyclesPerSecond,
      static_cast<double>(deliveries - deliveries0) / seconds,
      static_cast<long long>(driver->exchanges.load()));
  for (auto& t : tags) driver->RemoveTag(t.get());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double base = Measure(seconds);
  std::printf("%-13s CPU %6.2f ms/s (%5.2f %% of one core)\n", "baseline", base, base / 10.0);
  Run("no-port", seconds, false, false);
  Run("instant-port", seconds, true, false);
  Run("idle-cycle", seconds, false, true);
  return 0;
}
