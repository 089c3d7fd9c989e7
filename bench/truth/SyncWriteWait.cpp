// How long a synchronous write of the output word takes from the main thread's call to its
// result, with the line otherwise idle and with the background scan and the update thread busy
// (three blocks due every 20 ms), against dravolin-sim with the panel's line settings. The
// difference of the two is the wait for the protocol: at most the scan cycle that is running.
//   bench-sync-write-wait [WRITES]      (default 300 of each kind)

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

struct Figures {
  double median, p99, max;
  int failed;
};

Figures Measure(TDravolinRegisterMap& map, int writes) {
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < writes; ++i) {
    const double v = map.pbOuts_word1->GetValue();
    const auto t0 = Clock::now();
    map.pbOuts_word1->SetValue(v);  // a function-6 write of the word it holds
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (map.pbOuts->LastSyncWriteStatus() != ioOk) ++failed;
    ProcessMessagesUntil([] { return false; }, 3);  // the update thread delivers meanwhile
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back(), failed};
}

}  // namespace

int main(int argc, char** argv) {
  SetMainThread();
  const int writes = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  e2e::TTempDir dir;
  e2e::TSimulator sim;
  const std::string link = dir.Path() + "/m3";
  if (!sim.StartOwn(link)) {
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
  map.pbOuts->Read();

  // Idle line: no background reads.
  for (TPLCBlock* b : {map.pbOuts, map.pbIns, map.plcPosRegs}) b->SetAutoRead(false);
  const Figures idle = Measure(map, writes);
  // Busy: the three background blocks due every 20 ms.
  for (TPLCBlock* b : {map.pbOuts, map.pbIns, map.plcPosRegs}) {
    b->SetUpdateTime(20);
    b->SetAutoRead(true);
  }
  ProcessMessagesUntil([] { return false; }, 500);
  const Figures busy = Measure(map, writes);

  double load[3] = {0, 0, 0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("synchronous write of the output word, %d each, Timeout 40, WriteReadDelay 20\n", writes);
  std::printf("%-28s %8s %8s %8s %7s\n", "", "median", "p99", "max", "failed");
  std::printf("%-28s %6.1fms %6.1fms %6.1fms %7d\n", "line otherwise idle", idle.median, idle.p99, idle.max,
              idle.failed);
  std::printf("%-28s %6.1fms %6.1fms %6.1fms %7d\n", "scan and update threads busy", busy.median, busy.p99,
              busy.max, busy.failed);
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  owner.DestroyComponents();
  return 0;
}
