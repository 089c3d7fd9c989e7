// The traffic monitor must not slow the line: the panel connected to dravolin-sim (on its own
// pseudo-terminal, no line pacing: the fastest line there is, so the monitor's share is as large
// as it gets), its background blocks read back to back, and the exchanges per second and the
// process's CPU measured with the monitor closed, then open on its traffic tab, then closed again.
//   bench-monitor-load [SECONDS]        (default 10 per phase; QT_QPA_PLATFORM=offscreen)
#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/Form1.h"
#include "app/TrafficMonitor.h"
#include "comm/SerialPort.h"
#include "tags/PLCBlock.h"
#include "tests/e2e/E2ESupport.h"

namespace {

double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// The event loop for ms, sleeping while there is nothing to do (as the panel's own loop does).
void Run(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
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
  form.SelectPort(link);
  // The background blocks as fast as the line carries them.
  for (TPLCBlock* b : {form.RegisterMap().pbIns, form.RegisterMap().pbOuts, form.RegisterMap().plcPosRegs})
    b->SetUpdateTime(1);
  Run(2000);
  TExchangeLog& log = form.RegisterMap().SerialPortDriver1->Exchanges();
  std::printf("phase              exchanges/s   CPU ms/s   table rows\n");
  auto phase = [&](const char* name) {
    const uint64_t n0 = log.LastSequence();
    const double c0 = CpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    Run(seconds * 1000);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int rows =
        form.TrafficMonitor && form.TrafficMonitor->isVisible() ? form.TrafficMonitor->Table->rowCount() : 0;
    std::printf("%-18s %11.1f %10.1f %12d\n", name, static_cast<double>(log.LastSequence() - n0) / s,
                (CpuMs() - c0) / s, rows);
    std::fflush(stdout);
  };
  phase("monitor closed");
  form.ShowTrafficMonitor();
  phase("monitor open");
  form.TrafficMonitor->Tabs->setCurrentIndex(1);
  phase("statistics tab");
  form.TrafficMonitor->close();
  phase("closed again");
  sim.Stop();
  return 0;
}
