// Exchanges across a socat pseudo-terminal pair against dravolin-sim:
//  - synchronous block reads through the whole engine (tag -> driver -> RTU -> serial port),
//    with WriteReadDelay 0 and the panel's 20 ms;
//  - the same reads by a plain libmodbus master against the same simulator in the same run;
//  - the background scan of the panel's register map against a simulator paced at 19 200 baud,
//    compared with what the line can carry.
// Process CPU time is measured (the engine's threads included; the simulator and socat are
// other processes and not counted).

#include <benchmark/benchmark.h>
#include <modbus.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

#include "comm/SerialPort.h"
#include "core/Component.h"
#include "core/Dispatcher.h"
#include "modbus/ModBusRTUCodec.h"
#include "modbus/ModBusRTUDriver.h"
#include "regmap/DravolinRegisterMap.h"
#include "tags/PLCBlock.h"
#include "tests/e2e/E2ESupport.h"

using namespace e2e;

namespace {

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One simulator on one line pair for the whole run; pacing is set per benchmark by restarting.
struct Line {
  TTempDir dir;
  TLinePair pair;
  TSimulator sim;
  std::vector<std::string> options;
  std::string LogPath() const { return dir.Path() + "/requests.log"; }

  bool Ensure(const std::vector<std::string>& opts) {
    if (sim.Pid() > 0 && opts == options) return true;
    sim.Stop();
    pair.Stop();
    options = opts;
    return pair.Start(dir.Path()) && sim.Start(pair.B(), opts, LogPath());
  }
  ~Line() {
    sim.Stop();
    pair.Stop();
  }
};

Line& TheLine() {
  static Line line;
  return line;
}

// Six holding registers from 87 (the three positions), as the panel's plcPosRegs block.
void BM_EngineBlockRead(benchmark::State& state) {
  Line& line = TheLine();
  if (!line.Ensure({})) {
    state.SkipWithError("socat or dravolin-sim did not start");
    return;
  }
  TComponent owner;
  auto* port = new TSerialPortDriver(&owner);
  port->SetParidade(spEven);
  port->SetTimeout(40);
  port->SetReadRetries(1);
  port->SetWriteReadDelay(static_cast<int32_t>(state.range(0)));
  port->SetCOMPort(line.pair.A());
  auto* driver = new TModBusRTUDriver(&owner);
  driver->SetReadSomethingAlways(false);
  driver->SetCommunicationPort(port);
  auto* block = new TPLCBlock(&owner);
  block->SetAutoRead(false);
  block->SetPLCStation(16);
  block->SetMemReadFunction(3);
  block->SetMemWriteFunction(16);
  block->SetMemAddress(87);
  block->SetTagType(pttLongInt);
  block->SetSize(3);
  block->SetProtocolDriver(driver);
  port->SetActive(true);
  if (!port->Active()) {
    state.SkipWithError(("cannot open the port: " + port->LastOSErrorMessage()).c_str());
    owner.DestroyComponents();
    return;
  }
  uint64_t failed = 0;
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    block->Read();
    if (block->LastSyncReadStatus() != ioOk) ++failed;
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["cpu_ms_per_1000"] = cpu * 1e6 / static_cast<double>(state.iterations());
  owner.DestroyComponents();
}
BENCHMARK(BM_EngineBlockRead)->Arg(0)->Arg(20)->ArgName("WriteReadDelay")->MinTime(3.0)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_LibModbusBlockRead(benchmark::State& state) {
  Line& line = TheLine();
  if (!line.Ensure({})) {
    state.SkipWithError("socat or dravolin-sim did not start");
    return;
  }
  // A pseudo-terminal has no parity; libmodbus refuses the setting there, so the yardstick
  // runs 8N1 (the bytes on the line are the same).
  modbus_t* ctx = modbus_new_rtu(line.pair.A().c_str(), 19200, 'N', 8, 1);
  if (!ctx || modbus_set_slave(ctx, 16) != 0 || modbus_connect(ctx) != 0) {
    state.SkipWithError("libmodbus could not open the port");
    if (ctx) modbus_free(ctx);
    return;
  }
  modbus_set_response_timeout(ctx, 0, 500000);
  uint16_t regs[6];
  uint64_t failed = 0;
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    if (modbus_read_registers(ctx, 87, 6, regs) != 6) ++failed;
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["cpu_ms_per_1000"] = cpu * 1e6 / static_cast<double>(state.iterations());
  modbus_close(ctx);
  modbus_free(ctx);
}
BENCHMARK(BM_LibModbusBlockRead)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// Time one exchange occupies a 19 200-baud line: request and answer at 11 bits a character,
// each frame followed by a silence of 3.5 characters.
double LineSeconds(size_t requestBytes, size_t answerBytes) {
  const double character = 11.0 / 19200.0;
  return (static_cast<double>(requestBytes + answerBytes) + 2 * 3.5) * character;
}

// The panel's map scanned in the background for a fixed time against a paced simulator.
// Arg 0: the map as the panel has it (ReadSomethingAlways false: ranges are read when due);
// Arg 1: ReadSomethingAlways true (the port never idles), the most the engine gets out of it.
void BM_PanelBackgroundScan(benchmark::State& state) {
  Line& line = TheLine();
  if (!line.Ensure({"--baud", "19200"})) {
    state.SkipWithError("socat or dravolin-sim did not start");
    return;
  }
  const double seconds = 10.0;
  for (auto _ : state) {
    TComponent owner;
    TDravolinRegisterMap map = CreateDravolinRegisterMap(&owner);
    map.ModBusRTUDriver1->SetReadSomethingAlways(state.range(0) != 0);
    map.SerialPortDriver1->SetCOMPort(line.pair.A());
    map.SerialPortDriver1->SetActive(true);
    if (!map.SerialPortDriver1->Active()) {
      state.SkipWithError("cannot open the port");
      owner.DestroyComponents();
      return;
    }
    std::ifstream log(line.LogPath());
    log.seekg(0, std::ios::end);
    const std::streampos logStart = log.tellg();
    const uint32_t ins0 = map.pbIns->CommReadsOK(), outs0 = map.pbOuts->CommReadsOK(),
                   pos0 = map.plcPosRegs->CommReadsOK();
    const double cpu0 = ProcessCpuSeconds();
    ProcessMessagesUntil([] { return false; }, static_cast<int>(seconds * 1000));
    const double cpu = ProcessCpuSeconds() - cpu0;
    // Exchanges per range from the simulator's request log of the measured window.
    log.clear();
    log.seekg(logStart);
    double ins = 0, outs = 0, pos = 0;
    for (std::string l; std::getline(log, l);) {
      if (l.find("st=16 fn=2 addr=0 count=16") != std::string::npos) ++ins;
      if (l.find("st=16 fn=3 addr=0 count=1 ") != std::string::npos) ++outs;
      if (l.find("st=16 fn=3 addr=87 count=6") != std::string::npos) ++pos;
    }
    const double exchanges = ins + outs + pos;
    state.counters["exchanges_per_s"] = exchanges / seconds;
    state.counters["pbIns_reads_per_s"] = ins / seconds;
    state.counters["pbOuts_reads_per_s"] = outs / seconds;
    state.counters["plcPosRegs_reads_per_s"] = pos / seconds;
    state.counters["pbIns_updates_per_s"] = (map.pbIns->CommReadsOK() - ins0) / seconds;
    state.counters["pbOuts_updates_per_s"] = (map.pbOuts->CommReadsOK() - outs0) / seconds;
    state.counters["plcPosRegs_updates_per_s"] = (map.plcPosRegs->CommReadsOK() - pos0) / seconds;
    state.counters["cpu_ms_per_s"] = cpu * 1000 / seconds;
    // The line's limit for the mix of ranges actually read (pbIns: 7-byte answer, pbOuts: 7,
    // plcPosRegs: 17; every request 8 bytes): the line time those exchanges need, against the
    // time they took. The panel's 20 ms WriteReadDelay overlaps the line time (the answer
    // arrives while the master still waits), so with it an exchange needs the longer of the two.
    const double busy = ins * LineSeconds(8, 7) + outs * LineSeconds(8, 7) + pos * LineSeconds(8, 17);
    const double mean = exchanges > 0 ? busy / exchanges : LineSeconds(8, 10);
    double delayed = 0;
    for (auto [n, answer] : {std::pair{ins, 7}, std::pair{outs, 7}, std::pair{pos, 17}})
      delayed += n * std::max(LineSeconds(8, static_cast<size_t>(answer)), 0.020);
    const double meanDelayed = exchanges > 0 ? delayed / exchanges : 0.020;
    state.counters["line_limit_per_s"] = 1.0 / mean;
    state.counters["line_limit_with_delay_per_s"] = 1.0 / meanDelayed;
    state.counters["fraction_of_line_limit"] = busy / seconds;
    state.counters["fraction_of_limit_with_delay"] = delayed / seconds;
    owner.DestroyComponents();
  }
}
BENCHMARK(BM_PanelBackgroundScan)->Arg(0)->Arg(1)->ArgName("ReadSomethingAlways")->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
