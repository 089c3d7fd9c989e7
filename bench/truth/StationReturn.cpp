// How soon every value is live again after the controller returns from an outage, and how the
// line is used while it is silent, with the panel's register map and line settings against
// dravolin-sim pacing its answers like a 19 200-baud line.
//   bench-station-return [RUNS]      (default 20)
// Each run: all values live (the blocks read in the background and those read once), the
// simulator stops answering ("fault drop 1") until every value is stale, then answers again;
// the time from that moment until every value is live again and newer than the outage.
// While silent: the requests the station gets per second and the time one failed exchange
// holds the line (the first one after answers includes the quiet for a late answer).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/Component.h"
#include "core/Dispatcher.h"
#include "device/DravolinRegisterMap.h"
#include "tests/e2e/E2ESupport.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  SetMainThread();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  e2e::TTempDir dir;
  e2e::TSimulator sim;
  const std::string link = dir.Path() + "/m3";
  if (!sim.StartOwn(link, {"--baud", "19200"})) {
    std::fprintf(stderr, "dravolin-sim did not start\n");
    return 1;
  }
  TComponent owner;
  TDravolinRegisterMap map = CreateDravolinRegisterMap(&owner);
  map.SerialPortDriver1->SetCOMPort(link);
  map.SerialPortDriver1->SetActive(true);
  if (!map.SerialPortDriver1->Active()) {
    std::fprintf(stderr, "cannot open %s\n", link.c_str());
    return 1;
  }
  const std::vector<TPLCBlock*> background = {map.pbOuts, map.pbIns, map.plcPosRegs};
  const std::vector<TPLCBlock*> once = {map.plcSpeeds, map.plcCurrents, map.plcStepMode, map.plcWConf};
  std::vector<TPLCBlock*> all = background;
  all.insert(all.end(), once.begin(), once.end());
  auto allLive = [&](TDateTime after) {
    for (TPLCBlock* b : all)
      if (b->IsStale() || b->LastGoodRead() <= after) return false;
    return true;
  };
  auto allStale = [&] {
    for (TPLCBlock* b : all)
      if (!b->IsStale()) return false;
    return true;
  };
  for (TPLCBlock* b : once) b->Read();
  if (!e2e::PumpUntil([&] { return allLive(0); }, 10000)) {
    std::fprintf(stderr, "the values did not become live\n");
    return 1;
  }

  std::vector<double> back;
  double silentRequestsPerSecond = 0;
  double firstStaleMs = 0;
  for (int run = 0; run < runs; ++run) {
    const auto silentFrom = Clock::now();
    sim.Command("fault drop 1");
    const long long requestsBefore = sim.Stat("requests");
    if (!e2e::PumpUntil(allStale, 20000)) {
      std::fprintf(stderr, "run %d: the values did not turn stale\n", run);
      return 1;
    }
    firstStaleMs += Ms(Clock::now() - silentFrom);
    // Silent a while longer, so the ranges are well into their back-off.
    e2e::PumpUntil([] { return false; }, 3000 + 97 * (run % 11));
    silentRequestsPerSecond +=
        static_cast<double>(sim.Stat("requests") - requestsBefore) / (Ms(Clock::now() - silentFrom) / 1000.0);
    const TDateTime outage = Now();
    const auto t0 = Clock::now();
    sim.Command("fault off");
    if (!e2e::PumpUntil([&] { return allLive(outage); }, 20000)) {
      std::fprintf(stderr, "run %d: not every value was live again within 20 s\n", run);
      return 1;
    }
    back.push_back(Ms(Clock::now() - t0));
  }
  std::sort(back.begin(), back.end());
  const auto within2s = std::count_if(back.begin(), back.end(), [](double ms) { return ms <= 2000; });
  std::printf(
      "station return, %d runs: every value live again after median %.0f ms, max %.0f ms; "
      "within 2 s in %ld of %d\n",
      runs, back[back.size() / 2], back.back(), static_cast<long>(within2s), runs);
  std::printf(
      "while silent: every value stale %.0f ms after the outage began (mean); %.1f requests/s "
      "to the silent station\n",
      firstStaleMs / runs, silentRequestsPerSecond / runs);
  std::printf("port: %llu late answers seen, %llu answers in doubt refused\n",
              static_cast<unsigned long long>(map.SerialPortDriver1->LateAnswers()),
              static_cast<unsigned long long>(map.SerialPortDriver1->DoubtfulAnswers()));
  owner.DestroyComponents();
  sim.Stop();
  return 0;
}
