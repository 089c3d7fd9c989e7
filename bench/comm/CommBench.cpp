// Serial port figures on a pseudo-terminal pair whose other end answers at once:
//  - the round trip of one iocWriteRead exchange (8 bytes out, 7 back), WriteReadDelay 0,
//    with the median and 99th percentile of single exchanges;
//  - the processor time an open port costs per second while no traffic flows.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "comm/SerialPort.h"

namespace {

using Clock = std::chrono::steady_clock;

// The device: answers every 8-byte request with 7 bytes, at once.
class AnsweringPty {
 public:
  // Without `answer` the other end stays silent and no device thread runs.
  explicit AnsweringPty(bool answer = true) {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path_ = name;
    if (answer) device_ = std::thread([this] { Run(); });
  }
  ~AnsweringPty() {
    stop_ = true;
    if (device_.joinable()) device_.join();
    ::close(master_);
    ::close(slave_);
  }
  const std::string& Path() const { return path_; }

 private:
  void Run() {
    uint8_t buf[64];
    size_t have = 0;
    const uint8_t answer[7] = {0x10, 0x03, 0x02, 0x00, 0x2A, 0x45, 0x91};
    while (!stop_.load()) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(master_, buf + have, sizeof(buf) - have);
      if (n <= 0) continue;
      have += static_cast<size_t>(n);
      while (have >= 8) {
        if (::write(master_, answer, sizeof(answer)) != sizeof(answer)) return;
        std::copy(buf + 8, buf + have, buf);
        have -= 8;
      }
    }
  }

  int master_ = -1, slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread device_;
};

void OpenPanelPort(TSerialPortDriver& port, const std::string& path) {
  port.SetCOMPort(path);
  port.SetParidade(spEven);
  port.SetTimeout(40);
  port.SetReadRetries(1);
  port.SetWriteReadDelay(0);
  port.SetActive(true);
  if (!port.Active()) throw std::runtime_error("open failed: " + port.LastOSErrorMessage());
}

void BM_WriteReadRoundTrip(benchmark::State& state) {
  AnsweringPty device;
  TSerialPortDriver port;
  OpenPanelPort(port, device.Path());
  const BYTES request{0x10, 0x03, 0x00, 0x00, 0x00, 0x01, 0x86, 0x8B};
  TIOPacket packet;
  std::vector<double> us;
  us.reserve(100000);
  int64_t failed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    port.ExecuteIO(iocWriteRead, 8, request, 7, 1, 0, &packet);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    failed += packet.ReadResult != iorOK;
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_WriteReadRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

double CpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The open port with its notification thread, nothing else running: what it costs per second.
void BM_IdleOpenPortCpu(benchmark::State& state) {
  AnsweringPty device(false);
  TSerialPortDriver port;
  OpenPanelPort(port, device.Path());
  const double seconds = 5.0;
  for (auto _ : state) {
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["cpu_ms_per_s"] = (CpuSeconds() - cpu0) * 1000.0 / wall;
  }
}
BENCHMARK(BM_IdleOpenPortCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
