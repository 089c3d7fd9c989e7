// Registering and releasing numeric tags on one Modbus driver through the public tag API, as a
// program built on the engine does: N tags owned by one component, spread over S stations, each
// given the driver; then the owner destroys them and the driver. Prints the time of each phase and of
// the first and the last tenth of the registrations (a flat cost per tag keeps them close).
//
//   bench-tags-registration [N...]     (default 10 100 1000 10000), over 1, 10 and 247 stations
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/Component.h"
#include "modbus/ModBusRTUDriver.h"
#include "tags/PLCTagNumber.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figures {
  double registerMs = 0, firstTenthMs = 0, lastTenthMs = 0, releaseMs = 0;
};

Figures Run(int n, int stations) {
  Figures f;
  TComponent owner;
  auto* driver = new TModBusRTUDriver(&owner);
  const int tenth = std::max(1, n / 10);
  const auto start = Clock::now();
  auto tenthStart = start;
  for (int i = 0; i < n; ++i) {
    if (i == n - tenth) tenthStart = Clock::now();
    auto* t = new TPLCTagNumber(&owner);
    t->SetPLCStation(static_cast<uint32_t>(1 + i % stations));
    t->SetMemReadFunction(3);
    t->SetMemAddress(static_cast<uint32_t>(i / stations));
    t->SetUpdateTime(1000);
    t->SetProtocolDriver(driver);
    if (i == tenth - 1) f.firstTenthMs = MsSince(start);
  }
  f.lastTenthMs = MsSince(tenthStart);
  f.registerMs = MsSince(start);
  // The owner destroys what it owns, last first: the tags, then the driver.
  const auto release = Clock::now();
  owner.DestroyComponents();
  f.releaseMs = MsSince(release);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10, 100, 1000, 10000};
  std::printf("%8s %8s %12s %12s %12s %12s %10s\n", "tags", "stations", "register ms", "us per tag",
              "first 10% ms", "last 10% ms", "release ms");
  for (int stations : {1, 10, 247})
    for (int n : sizes) {
      const Figures f = Run(n, stations);
      std::printf("%8d %8d %12.2f %12.2f %12.3f %12.3f %10.2f\n", n, stations, f.registerMs,
                  f.registerMs * 1000.0 / n, f.firstTenthMs, f.lastTenthMs, f.releaseMs);
      std::fflush(stdout);
    }
  return 0;
}
