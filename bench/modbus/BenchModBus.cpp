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
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/SerialPort.h"
#include "core/Component.h"
#include "core/Dispatcher.h"
#include "device/DravolinRegisterMap.h"
#include "modbus/ModBusRTUCodec.h"
#include "modbus/ModBusRTUDriver.h"
#include "protocol/PLCMemoryManager.h"
#include "tags/PLCBlock.h"
#include "tests/e2e/E2ESupport.h"

using namespace e2e;

namespace {

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Context switches (voluntary and not) of the process's threads, or of all but the calling one.
uint64_t ContextSwitches(bool othersOnly = false) {
  const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (othersOnly && task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    for (std::string l; std::getline(status, l);) {
      if (l.rfind("voluntary_ctxt_switches:", 0) == 0 || l.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(l.substr(l.find(':') + 1));
    }
  }
  return total;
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
// Second argument: 0 the simulator answers at once, 19200 it holds the line like a real one of
// that speed (the most any master gets is then 1 / 18.33 ms = 54.5 reads/s).
std::vector<std::string> Pacing(int64_t baud) {
  return baud == 0 ? std::vector<std::string>{} : std::vector<std::string>{"--baud", std::to_string(baud)};
}

// The engine's side of a block-read benchmark: the panel's line settings, one driver, the
// position block (three longs at 87), read only on demand. The port is not opened yet.
std::pair<TSerialPortDriver*, TPLCBlock*> EngineClient(TComponent& owner, Line& line,
                                                       int32_t writeReadDelay) {
  auto* port = new TSerialPortDriver(&owner);
  port->SetParidade(spEven);
  port->SetTimeout(40);
  port->SetReadRetries(1);
  port->SetWriteReadDelay(writeReadDelay);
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
  return {port, block};
}

void BM_EngineBlockRead(benchmark::State& state) {
  Line& line = TheLine();
  if (!line.Ensure(Pacing(state.range(1)))) {
    state.SkipWithError("socat or dravolin-sim did not start");
    return;
  }
  TComponent owner;
  auto [port, block] = EngineClient(owner, line, static_cast<int32_t>(state.range(0)));
  port->SetActive(true);
  if (!port->Active()) {
    state.SkipWithError(("cannot open the port: " + port->LastOSErrorMessage()).c_str());
    owner.DestroyComponents();
    return;
  }
  uint64_t failed = 0;
  const uint64_t others0 = ContextSwitches(true);
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    block->Read();
    if (block->LastSyncReadStatus() != ioOk) ++failed;
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  // Wake-ups of the engine's other threads (scan, update, port notification) per exchange.
  state.counters["other_threads_switches_per_exchange"] =
      static_cast<double>(ContextSwitches(true) - others0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["cpu_ms_per_1000"] = cpu * 1e6 / static_cast<double>(state.iterations());
  owner.DestroyComponents();
}
BENCHMARK(BM_EngineBlockRead)
    ->Args({0, 0})
    ->Args({20, 0})
    ->Args({0, 19200})
    ->Args({20, 19200})
    ->ArgNames({"WriteReadDelay", "baud"})
    ->MinTime(3.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_LibModbusBlockRead(benchmark::State& state) {
  Line& line = TheLine();
  if (!line.Ensure(Pacing(state.range(0)))) {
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
BENCHMARK(BM_LibModbusBlockRead)
    ->Arg(0)
    ->Arg(19200)
    ->ArgName("baud")
    ->MinTime(3.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// CPU per exchange, the engine and libmodbus interleaved: rounds of the same number of
// synchronous reads (six registers from 87), the engine (WriteReadDelay 0) and libmodbus
// alternately, the first of each round alternating, against the same simulator with the same
// pacing. Only one client has the line open at a time (the engine's port opens it exclusively).
// Wall and CPU time are summed per client over its rounds, so load changes during the run fall
// on both.

double LineSeconds(size_t requestBytes, size_t answerBytes);

struct ClientTotals {
  uint64_t exchanges = 0;
  uint64_t failed = 0;
  double seconds = 0;
  double cpu = 0;
};

// The request shapes compared: what the panel's map sends most.
struct Shape {
  const char* name;
  uint8_t function;
  uint32_t address;
  uint32_t size;  // elements of the block
  TTagType type;
  size_t requestBytes, answerBytes;  // on the line, for the fraction of the line's limit
};
const Shape kShapes[] = {
    {"fn3x1", 3, 0, 1, pttWord, 8, 7},         // the output word
    {"fn3x6", 3, 87, 3, pttLongInt, 8, 17},    // the three positions
    {"fn2x16", 2, 0, 1, pttWord, 8, 7},        // the sixteen inputs
    {"fn16x2", 16, 91, 1, pttLongInt, 13, 8},  // PosPreset written
};

void BM_BlockReadInterleaved(benchmark::State& state) {
  Line& line = TheLine();
  if (!line.Ensure(Pacing(state.range(0)))) {
    state.SkipWithError("socat or dravolin-sim did not start");
    return;
  }
  const int perRound = static_cast<int>(state.range(1));
  const int rounds = static_cast<int>(state.range(2));
  const Shape& shape = kShapes[state.range(3)];
  const bool write = shape.function == 16;
  state.SetLabel(shape.name);
  TComponent owner;
  auto [port, block] = EngineClient(owner, line, 0);
  block->SetMemReadFunction(write ? 3 : shape.function);
  block->SetMemAddress(shape.address);
  block->SetTagType(shape.type);
  block->SetSize(shape.size);
  block->SetSyncWrites(true);
  int32_t preset = 1000;

  auto engineOnce = [&]() {
    if (write) {
      block->Write(TArrayOfDouble{static_cast<double>(++preset)}, 1, 0);
      return block->LastSyncWriteStatus() == ioOk;
    }
    block->Read();
    return block->LastSyncReadStatus() == ioOk;
  };
  auto engineRound = [&](ClientTotals& t) {
    port->SetActive(true);
    if (!port->Active()) return false;
    engineOnce();  // the first exchange after opening is not counted
    const auto w0 = std::chrono::steady_clock::now();
    const double c0 = ProcessCpuSeconds();
    for (int i = 0; i < perRound; ++i)
      if (!engineOnce()) ++t.failed;
    t.cpu += ProcessCpuSeconds() - c0;
    t.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    t.exchanges += static_cast<uint64_t>(perRound);
    port->SetActive(false);
    return true;
  };
  auto libOnce = [&](modbus_t* ctx) {
    uint16_t regs[6] = {};
    uint8_t bits[16] = {};
    switch (shape.function) {
      case 2: return modbus_read_input_bits(ctx, static_cast<int>(shape.address), 16, bits) == 16;
      case 16: {
        ++preset;
        regs[0] = static_cast<uint16_t>(preset & 0xFFFF);
        regs[1] = static_cast<uint16_t>(static_cast<uint32_t>(preset) >> 16);
        return modbus_write_registers(ctx, static_cast<int>(shape.address), 2, regs) == 2;
      }
      default: {
        const int n = static_cast<int>(shape.type == pttLongInt ? 2 * shape.size : shape.size);
        return modbus_read_registers(ctx, static_cast<int>(shape.address), n, regs) == n;
      }
    }
  };
  auto libRound = [&](ClientTotals& t) {
    // 8N1: a pseudo-terminal has no parity and libmodbus refuses the setting there.
    modbus_t* ctx = modbus_new_rtu(line.pair.A().c_str(), 19200, 'N', 8, 1);
    if (!ctx || modbus_set_slave(ctx, 16) != 0 || modbus_connect(ctx) != 0) {
      if (ctx) modbus_free(ctx);
      return false;
    }
    modbus_set_response_timeout(ctx, 0, 500000);
    libOnce(ctx);  // not counted, as for the engine
    const auto w0 = std::chrono::steady_clock::now();
    const double c0 = ProcessCpuSeconds();
    for (int i = 0; i < perRound; ++i)
      if (!libOnce(ctx)) ++t.failed;
    t.cpu += ProcessCpuSeconds() - c0;
    t.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    t.exchanges += static_cast<uint64_t>(perRound);
    modbus_close(ctx);
    modbus_free(ctx);
    return true;
  };

  for (auto _ : state) {
    ClientTotals engine, lib;
    double load0[3] = {0, 0, 0};
    getloadavg(load0, 3);
    for (int r = 0; r < rounds; ++r) {
      const bool ok =
          r % 2 == 0 ? engineRound(engine) && libRound(lib) : libRound(lib) && engineRound(engine);
      if (!ok) {
        state.SkipWithError("cannot open the port");
        owner.DestroyComponents();
        return;
      }
    }
    double load1[3] = {0, 0, 0};
    getloadavg(load1, 3);
    auto put = [&](const char* name, const ClientTotals& t) {
      const double n = static_cast<double>(t.exchanges);
      state.counters[std::string(name) + "_ms_per_exchange"] = t.seconds * 1e3 / n;
      state.counters[std::string(name) + "_cpu_us_per_exchange"] = t.cpu * 1e6 / n;
      state.counters[std::string(name) + "_failed"] = static_cast<double>(t.failed);
    };
    put("engine", engine);
    put("libmodbus", lib);
    state.counters["ratio_time"] = (engine.seconds / static_cast<double>(engine.exchanges)) /
                                   (lib.seconds / static_cast<double>(lib.exchanges));
    state.counters["ratio_cpu"] =
        (engine.cpu / static_cast<double>(engine.exchanges)) / (lib.cpu / static_cast<double>(lib.exchanges));
    if (state.range(0) != 0) {
      // Fraction of the line's limit for this request shape.
      const double limit = LineSeconds(shape.requestBytes, shape.answerBytes);
      state.counters["engine_fraction_of_line"] =
          limit * static_cast<double>(engine.exchanges) / engine.seconds;
      state.counters["libmodbus_fraction_of_line"] = limit * static_cast<double>(lib.exchanges) / lib.seconds;
    }
    state.counters["loadavg_start"] = load0[0];
    state.counters["loadavg_end"] = load1[0];
  }
  owner.DestroyComponents();
}

// Time one exchange occupies a 19 200-baud line: request and answer at 11 bits a character,
// each frame followed by a silence of 3.5 characters.
double LineSeconds(size_t requestBytes, size_t answerBytes) {
  const double character = 11.0 / 19200.0;
  return (static_cast<double>(requestBytes + answerBytes) + 2 * 3.5) * character;
}

// Args: baud (0 unpaced), exchanges per client and round, rounds, request shape (kShapes).
BENCHMARK(BM_BlockReadInterleaved)
    ->ArgsProduct({{0}, {1000}, {10}, {0, 1, 2, 3}})
    ->ArgsProduct({{19200}, {125}, {8}, {0, 1, 2, 3}})
    ->ArgNames({"baud", "per_round", "rounds", "shape"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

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
BENCHMARK(BM_PanelBackgroundScan)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("ReadSomethingAlways")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// Change-to-callback latency against the line-accurate simulator at 19 200 baud. The register
// (PosMark, holding registers 87/88) is changed through the simulator's control channel at a
// random phase; the time until the new value is seen is one sample. The engine runs the panel's
// map (plcPosRegs every 200 ms, Timeout 40) with WriteReadDelay 20 (the panel's) or 0; the
// yardstick is a libmodbus loop reading the same six registers every 200 ms. The three are
// interleaved in rounds, so they share the machine's load.

struct LatencySamples {
  std::vector<double> ms;
  std::vector<double> periodMs;  // gaps between two reads of the six registers, from the log
  uint64_t exchanges = 0;
  uint64_t readErrors = 0;  // engine: reads of the block that failed
  double seconds = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// The read period of the round being measured (200 or 1000 ms).
uint32_t kPeriodMs = 200;

uint32_t NextRandom(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

size_t CountLogLines(const std::string& path, std::streampos from, const std::string& what) {
  std::ifstream log(path);
  log.seekg(from);
  size_t n = 0;
  for (std::string l; std::getline(log, l);)
    if (l.find(what) != std::string::npos) ++n;
  return n;
}

// The gaps between two consecutive logged requests containing `what` (the log stamps each line
// with the simulator's clock in milliseconds).
void AppendGaps(const std::string& path, std::streampos from, const std::string& what,
                std::vector<double>& out) {
  std::ifstream log(path);
  log.seekg(from);
  double last = -1;
  for (std::string l; std::getline(log, l);) {
    if (l.find(what) == std::string::npos) continue;
    const double t = std::atof(l.c_str()) * 1000.0;
    if (last >= 0) out.push_back(t - last);
    last = t;
  }
}

std::streampos LogEnd(const std::string& path) {
  std::ifstream log(path);
  log.seekg(0, std::ios::end);
  return log.tellg();
}

bool EngineLatency(Line& line, int writeReadDelay, int samples, uint32_t& seed, int& value,
                   LatencySamples& out) {
  TComponent owner;
  TDravolinRegisterMap map = CreateDravolinRegisterMap(&owner);
  // The positions alone, as the poll loop reads them: the panel's other blocks (the inputs
  // every 500 ms, the output word every second) would hold some of their reads up.
  for (TPLCBlock* b : {map.pbOuts, map.pbIns, map.plcSpeeds, map.plcCurrents, map.plcStepMode, map.plcWConf})
    b->SetAutoRead(false);
  map.plcPosRegs->SetUpdateTime(kPeriodMs);
  map.SerialPortDriver1->SetWriteReadDelay(writeReadDelay);
  map.SerialPortDriver1->SetCOMPort(line.pair.A());
  map.SerialPortDriver1->SetActive(true);
  if (!map.SerialPortDriver1->Active()) return false;
  // Settle: the first values are in.
  PumpUntil([&] { return map.plcPosRegs->CommReadsOK() > 0; }, 5000);
  // A client's first read may meet the answer to the previous client's last request (the CLI
  // is stopped wherever it is) and refuse it; that is the line's past, not this client's reads.
  const uint32_t errors0 = map.plcPosRegs->CommReadErrors();
  const std::streampos log0 = LogEnd(line.LogPath());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < samples; ++i) {
    ProcessMessagesUntil([] { return false; }, static_cast<int>(NextRandom(seed) % kPeriodMs));
    ++value;
    const auto t0 = std::chrono::steady_clock::now();
    line.sim.Command("set hr 87 " + std::to_string(value));
    const int want = value;
    if (!PumpUntil([&] { return map.plcPosRegs->ValueAt(0) == want; }, 5000)) continue;
    out.ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  out.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.exchanges += CountLogLines(line.LogPath(), log0, "st=16 fn=");
  AppendGaps(line.LogPath(), log0, "fn=3 addr=87 count=6", out.periodMs);
  out.readErrors += map.plcPosRegs->CommReadErrors() - errors0;
  owner.DestroyComponents();
  return true;
}

// One sample of a client that watches from a thread of its own: after a random pause the
// register gets a new value, and the sample is the time until the watcher has seen it. The
// pause is uniform over one read period, so the change falls at a uniform phase of the
// client's reads whatever the client's own exchange time (a longer pause range would weight
// the phases unevenly, by how long after its read each client sees a value).
void OneSample(Line& line, uint32_t& seed, int& value, std::atomic<int>& target, std::atomic<bool>& seen,
               LatencySamples& out) {
  std::this_thread::sleep_for(std::chrono::milliseconds(NextRandom(seed) % kPeriodMs));
  ++value;
  seen.store(false);
  target.store(value);
  const auto t0 = std::chrono::steady_clock::now();
  line.sim.Command("set hr 87 " + std::to_string(value));
  const auto limit = t0 + std::chrono::seconds(5);
  while (!seen.load() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (seen.load())
    out.ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
}

bool LibModbusLatency(Line& line, int samples, uint32_t& seed, int& value, LatencySamples& out) {
  modbus_t* ctx = modbus_new_rtu(line.pair.A().c_str(), 19200, 'N', 8, 1);
  if (!ctx || modbus_set_slave(ctx, 16) != 0 || modbus_connect(ctx) != 0) {
    if (ctx) modbus_free(ctx);
    return false;
  }
  modbus_set_response_timeout(ctx, 0, 500000);
  std::atomic<int> target{-1};
  std::atomic<bool> seen{false};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> exchanges{0};
  const std::streampos log0 = LogEnd(line.LogPath());
  // The poll loop: six registers every 200 ms, on a fixed schedule.
  std::thread poller([&] {
    auto next = std::chrono::steady_clock::now();
    uint16_t regs[6];
    while (!stop.load()) {
      if (modbus_read_registers(ctx, 87, 6, regs) == 6 && regs[0] == target.load()) seen.store(true);
      exchanges.fetch_add(1);
      next += std::chrono::milliseconds(kPeriodMs);
      std::this_thread::sleep_until(next);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < samples; ++i) OneSample(line, seed, value, target, seen, out);
  stop.store(true);
  poller.join();
  out.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.exchanges += exchanges.load();
  AppendGaps(line.LogPath(), log0, "fn=3 addr=87 count=6", out.periodMs);
  modbus_close(ctx);
  modbus_free(ctx);
  return true;
}

// dravolin-cli watching PosMark: at 200 ms with --interval 200, at 1000 ms as it reads by default
// (the positions every second, printed at each change). A sample ends when the new value is
// printed; each line is stamped when this process reads it from the pipe.
// With kCliAllTags it prints every tag, as it does without --tags, and reads every block.
bool kCliAllTags = false;
bool CliLatency(Line& line, int samples, uint32_t& seed, int& value, LatencySamples& out) {
  TChild cli;
  std::vector<std::string> argv = {CliPath()};
  if (!kCliAllTags) argv.insert(argv.end(), {"--tags", "PosMark"});
  if (kPeriodMs != 1000) argv.insert(argv.end(), {"--interval", std::to_string(kPeriodMs)});
  argv.push_back(line.pair.A());
  if (!cli.Start(argv, true)) return false;
  std::atomic<int> target{-1};
  std::atomic<bool> seen{false};
  std::atomic<bool> first{false};
  std::thread reader([&] {
    for (std::string l; cli.ReadLine(l, 30000);) {
      first.store(true);
      if (l.rfind("PosMark ", 0) == 0 && std::atoi(l.c_str() + 8) == target.load()) seen.store(true);
    }
  });
  const std::streampos log0 = LogEnd(line.LogPath());
  const auto start = std::chrono::steady_clock::now();
  const auto settle = start + std::chrono::seconds(10);
  while (!first.load() && std::chrono::steady_clock::now() < settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < samples && first.load(); ++i) OneSample(line, seed, value, target, seen, out);
  cli.Stop();
  reader.join();
  out.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.exchanges += CountLogLines(line.LogPath(), log0, "st=16 fn=");
  AppendGaps(line.LogPath(), log0, "fn=3 addr=87 count=6", out.periodMs);
  return first.load();
}

void BM_ChangeToCallbackLatency(benchmark::State& state) {
  Line& line = TheLine();
  if (!line.Ensure({"--baud", "19200"})) {
    state.SkipWithError("socat or dravolin-sim did not start");
    return;
  }
  line.sim.Command("set hr 88 0");
  const int rounds = static_cast<int>(state.range(0));
  kPeriodMs = static_cast<uint32_t>(state.range(1));
  kCliAllTags = state.range(2) != 0;
  const int perRound = 10;
  for (auto _ : state) {
    LatencySamples engine20, engine0, lib, cli;
    uint32_t seed = 12345;
    int value = 1000;
    for (int r = 0; r < rounds; ++r) {
      // Every client gets the same pauses in a round: with 200 samples a p50 is good to about
      // 5 ms, and different pauses would give each client a bias of its own of that size.
      const uint32_t roundSeed = seed;
      uint32_t s20 = roundSeed, sLib = roundSeed, sCli = roundSeed, s0 = roundSeed;
      if (!EngineLatency(line, 20, perRound, s20, value, engine20) ||
          !LibModbusLatency(line, perRound, sLib, value, lib) ||
          !CliLatency(line, perRound, sCli, value, cli) ||
          !EngineLatency(line, 0, perRound, s0, value, engine0)) {
        state.SkipWithError("cannot open the port or start the CLI");
        return;
      }
      seed = s0;
    }
    auto put = [&](const char* name, const LatencySamples& s) {
      state.counters[std::string(name) + "_p50_ms"] = Percentile(s.ms, 0.5);
      state.counters[std::string(name) + "_p99_ms"] = Percentile(s.ms, 0.99);
      state.counters[std::string(name) + "_samples"] = static_cast<double>(s.ms.size());
      state.counters[std::string(name) + "_read_period_p50_ms"] = Percentile(s.periodMs, 0.5);
      state.counters[std::string(name) + "_read_period_p99_ms"] = Percentile(s.periodMs, 0.99);
      state.counters[std::string(name) + "_read_errors"] = static_cast<double>(s.readErrors);
      // Samples that took longer than the slowest read period plus one exchange: a read that
      // brought the new value did not reach the tag, a later one did.
      const double bound = Percentile(s.periodMs, 1.0) + LineSeconds(8, 17) * 1e3;
      state.counters[std::string(name) + "_samples_beyond_one_period"] =
          static_cast<double>(std::count_if(s.ms.begin(), s.ms.end(), [&](double v) { return v > bound; }));
    };
    put("engine_wrd20", engine20);
    put("engine_wrd0", engine0);
    put("libmodbus", lib);
    put("cli", cli);
    const double l50 = Percentile(lib.ms, 0.5), l99 = Percentile(lib.ms, 0.99);
    state.counters["ratio_p50_cli"] = l50 > 0 ? Percentile(cli.ms, 0.5) / l50 : 0;
    state.counters["ratio_p99_cli"] = l99 > 0 ? Percentile(cli.ms, 0.99) / l99 : 0;
    state.counters["ratio_p50_wrd20"] = l50 > 0 ? Percentile(engine20.ms, 0.5) / l50 : 0;
    state.counters["ratio_p99_wrd20"] = l99 > 0 ? Percentile(engine20.ms, 0.99) / l99 : 0;
    state.counters["ratio_p50_wrd0"] = l50 > 0 ? Percentile(engine0.ms, 0.5) / l50 : 0;
    state.counters["ratio_p99_wrd0"] = l99 > 0 ? Percentile(engine0.ms, 0.99) / l99 : 0;
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) state.counters["loadavg_1min"] = load[0];
  }
}
// Args: rounds, read period in ms. With 40 samples a p50 is good to about a tenth of the
// period; the 200-sample run at 200 ms resolves a few milliseconds.
BENCHMARK(BM_ChangeToCallbackLatency)
    ->Args({4, 200, 0})
    ->Args({4, 1000, 0})
    ->Args({20, 200, 0})
    ->Args({4, 200, 1})
    ->Args({4, 1000, 1})
    ->ArgNames({"rounds", "period_ms", "cli_all_tags"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// The idle cost of an open port: a driver with its port open and nothing to scan, for 5 s.
// Process CPU and the context switches of all of the process's threads (from /proc).

void BM_IdleOpenPort(benchmark::State& state) {
  Line& line = TheLine();
  if (!line.Ensure({"--baud", "19200"})) {
    state.SkipWithError("socat or dravolin-sim did not start");
    return;
  }
  for (auto _ : state) {
    TComponent owner;
    auto* port = new TSerialPortDriver(&owner);
    port->SetParidade(spEven);
    port->SetTimeout(40);
    port->SetCOMPort(line.pair.A());
    auto* driver = new TModBusRTUDriver(&owner);
    driver->SetReadSomethingAlways(state.range(0) != 0);
    driver->SetCommunicationPort(port);
    port->SetActive(true);
    if (!port->Active()) {
      state.SkipWithError("cannot open the port");
      owner.DestroyComponents();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double seconds = 5.0;
    const uint64_t cs0 = ContextSwitches();
    const double cpu0 = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = ProcessCpuSeconds() - cpu0;
    const uint64_t cs = ContextSwitches() - cs0;
    state.counters["cpu_ms_per_s"] = cpu * 1000 / seconds;
    state.counters["context_switches_per_s"] = static_cast<double>(cs) / seconds;
    owner.DestroyComponents();
  }
}
BENCHMARK(BM_IdleOpenPort)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("ReadSomethingAlways")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// 10 000 single-address registrations into one area with MaxHole 5, with the Modbus driver's
// limit for registers (a range spans at most 125 addresses) or none. First argument: 0
// ascending, 1 descending, 2 random order; addresses 3 apart, so every range has holes.

void BM_Register10000(benchmark::State& state) {
  constexpr uint32_t kCount = 10000;
  std::vector<uint32_t> order(kCount);
  for (uint32_t i = 0; i < kCount; ++i) order[i] = i * 3;
  if (state.range(0) == 1) std::reverse(order.begin(), order.end());
  if (state.range(0) == 2) {
    uint32_t seed = 99;
    for (uint32_t i = kCount - 1; i > 0; --i) std::swap(order[i], order[NextRandom(seed) % (i + 1)]);
  }
  for (auto _ : state) {
    TPLCMemoryManager mm;
    mm.SetMaxBlockItems(state.range(1) != 0 ? 125 : 0);
    mm.SetMaxHole(5);
    for (uint32_t a : order) mm.RegisterAddresses(a, 1, 1, 200);
    benchmark::DoNotOptimize(mm.BlockCount());
  }
}
BENCHMARK(BM_Register10000)
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->ArgNames({"order", "blocklimit"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
