// How long the window's GUI thread is held per operator act, against dravolin-sim: a probe posts
// a call to the main thread every 10 ms and records how late each one runs; the longest wait is
// what an operator sees as a frozen window. Phases: a click on a healthy line, the same click
// at the onset of silence, the silent line without clicks (configuration retries), a click while
// the answers come 200 ms late, and picking the port again on a silent line (the first reads).
//   bench-gui-round-trip [REPEATS]        (default 5 per phase; QT_QPA_PLATFORM=offscreen)
// A timing program: it prints its figures, it asserts nothing.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Form1.h"
#include "hmi/HMIAnimation.h"
#include "tests/e2e/E2ESupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// A thread of its own posts a call to the main thread every 10 ms; each call notes how long after
// its posting it ran. (A timer of the main thread would not fire while that thread is held.)
class TRoundTripProbe {
 public:
  TRoundTripProbe()
      : thread_([this] {
          while (!stop_.load()) {
            const Clock::time_point posted = Clock::now();
            QMetaObject::invokeMethod(
                &receiver_,
                [this, posted] {
                  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
                  std::lock_guard lock(lock_);
                  worst_ = std::max(worst_, ms);
                },
                Qt::QueuedConnection);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~TRoundTripProbe() {
    stop_.store(true);
    thread_.join();
  }
  // The longest wait since the last call, in ms (the calls still queued are run first).
  double TakeWorst() {
    QCoreApplication::processEvents();
    std::lock_guard lock(lock_);
    const double w = worst_;
    worst_ = 0;
    return w;
  }

 private:
  QObject receiver_;
  std::mutex lock_;
  double worst_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Run(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void Print(const char* phase, const std::vector<double>& worst) {
  std::vector<double> sorted = worst;
  std::sort(sorted.begin(), sorted.end());
  std::printf("%-34s", phase);
  for (double w : worst) std::printf(" %7.1f", w);
  std::printf("   max %7.1f ms\n", sorted.empty() ? 0.0 : sorted.back());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  e2e::TTempDir dir;
  e2e::TSimulator sim;
  const std::string link = dir.Path() + "/m3";
  if (!sim.StartOwn(link)) {
    std::fprintf(stderr, "the simulator did not start\n");
    return 1;
  }
  TForm1Options o;
  o.ExtraPorts = {link};
  TForm1 form(o);
  form.show();
  TRoundTripProbe probe;
  form.SelectPort(link);
  Run(1500);
  std::printf("longest GUI-thread wait per act (ms), %d acts per phase\n", repeats);
  std::printf("%-34s %.1f\n", "opening the port", probe.TakeWorst());

  // A click (Step/Dir, Y5: it does not move the motor), then the time for its read-back.
  auto clicks = [&](const char* phase, const char* fault, int settleMs) {
    std::vector<double> worst;
    for (int i = 0; i < repeats; ++i) {
      sim.Command("fault off");
      Run(settleMs);
      probe.TakeWorst();
      if (*fault) sim.Command(fault);
      form.YstopClick(form.Ystpdir);
      const double click = probe.TakeWorst();
      Run(400);
      worst.push_back(std::max(click, probe.TakeWorst()));
    }
    Print(phase, worst);
  };
  clicks("click, healthy line", "", 600);
  clicks("click at the onset of silence", "fault drop 1", 1500);
  clicks("click, answers 200 ms late", "fault delay 200", 1500);

  // Silence without clicks: configuration retries and polling only.
  sim.Command("fault off");
  Run(1500);
  sim.Command("fault drop 1");
  probe.TakeWorst();
  std::vector<double> idle;
  for (int i = 0; i < repeats; ++i) {
    Run(1250);
    idle.push_back(probe.TakeWorst());
  }
  Print("silent line, no click (per 1.25 s)", idle);

  // Picking the port again while it is silent: the opening's reads.
  std::vector<double> pick;
  for (int i = 0; i < repeats; ++i) {
    probe.TakeWorst();
    form.SelectPort(link);
    const double during = probe.TakeWorst();
    Run(1000);
    pick.push_back(std::max(during, probe.TakeWorst()));
  }
  Print("picking the port on a silent line", pick);
  sim.Command("fault off");
  sim.Stop();
  return 0;
}
