/*
 * Runs the link diagnosis and turns its reports into terminal text or JSON lines and an exit
 * status. RunDiagnose hands RunLinkDoctor two callbacks that print finished checks and sweep
 * progress as they arrive, then prints the returned verdict. The callbacks share the state of the
 * progress line, which has to be erased before other text is printed. A stop request only sets a
 * flag, so the verdict still appears after it.
 */
#include "tools/dravolin-cli/DoctorCommand.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "device/LinkDoctor.h"
#include "tools/dravolin-cli/Console.h"

using namespace dravolin::doctor;

namespace {

// Written from a signal handler or a console event thread while the diagnosis runs, hence atomic.
// Nothing sets it back to false.
std::atomic<bool> g_cancel{false};
void OnCancel() { g_cancel = true; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

nlohmann::ordered_json SettingsJson(const TLineSettings& s) {
  return {{"baud", s.Baud},
          {"parity", s.Parity == 'N'   ? "none"
                     : s.Parity == 'O' ? "odd"
                                       : "even"},
          {"stop_bits", s.StopBits},
          {"station", s.Station}};
}

}  // namespace

int RunDiagnose(const std::string& port, const TDravolinLineSettings& line, int lineTimeoutMs, bool json) {
  TDoctorOptions options;
  options.Port = port;
  // A zero field takes its default: all zeros become 19200 baud, parity E, 1 stop bit, station 16.
  options.InUse.Baud = line.Baud ? line.Baud : 19200;
  options.InUse.Parity = line.Parity ? line.Parity : 'E';
  options.InUse.StopBits = line.StopBits ? line.StopBits : 1;
  options.InUse.Station = line.Station ? static_cast<int>(line.Station) : 16;
  options.LineTimeoutMs = lineTimeoutMs;

  const bool tty = !json && OutputIsTerminal();
  bool progressShown = false;  // a progress line stands on the terminal, to be cleared
  int lastTenth = -1;
  auto clearProgress = [&] {
    if (progressShown) std::fputs("\r\033[K", stdout);
    progressShown = false;
  };

  TDoctorEvents events;
  events.CheckDone = [&](const TCheck& c) {
    clearProgress();
    if (json) {
      nlohmann::ordered_json j{
          {"check", c.Name}, {"result", Lower(WordsFor(c.Result).Tag)}, {"finding", c.Finding}};
      if (!c.Fix.empty()) j["fix"] = c.Fix;
      std::printf("%s\n", j.dump().c_str());
    } else {
      std::printf("[%s] %s: %s%s%s\n", WordsFor(c.Result).Tag, c.Name.c_str(), c.Finding.c_str(),
                  c.Fix.empty() ? "" : "  fix: ", c.Fix.c_str());
    }
    std::fflush(stdout);
  };
  events.Progress = [&](const std::string& what, int done, int total) {
    if (json || total <= 0 || what.empty()) return;
    if (tty) {
      std::printf("\r\033[Ksweep: %d/%d %s (Ctrl+C to stop)", done, total, what.c_str());
      progressShown = true;
      std::fflush(stdout);
      return;
    }
    // Not a terminal: a line at every tenth of the plan.
    const int tenth = done * 10 / total;
    // With a total of 40, done 3 gives tenth 0 and done 4 gives 1, so a log is not flooded;
    // starting at -1 lets the first line through.
    if (tenth == lastTenth) return;
    lastTenth = tenth;
    std::printf("sweep: %d/%d, now %s\n", done, total, what.c_str());
    std::fflush(stdout);
  };

  CatchStopRequests(OnCancel);
  const TVerdict v = RunLinkDoctor(options, events, g_cancel);
  clearProgress();
  if (json) {
    nlohmann::ordered_json j{{"verdict", v.Text},
                             {"answered_at_settings_in_use", v.AnsweredAtSettingsInUse},
                             {"found", v.Found},
                             {"cancelled", v.Cancelled},
                             {"attempts", v.Attempts}};
    if (v.Found) j["settings"] = SettingsJson(v.Settings);
    if (!v.StoppedAt.empty()) j["stopped_at"] = v.StoppedAt;
    std::printf("%s\n", j.dump().c_str());
  } else {
    std::printf("verdict: %s\n", v.Text.c_str());
  }
  std::fflush(stdout);
  // The order decides: an answer at the settings in use wins, then a StoppedAt reason, then a find
  // elsewhere. Found with settings equal to those in use ends as kExitNoAnswer.
  if (v.AnsweredAtSettingsInUse) return 0;
  if (v.StoppedAt == "device") return 3;
  if (!v.StoppedAt.empty()) return 4;
  if (v.Found && !(v.Settings == options.InUse)) return kExitFoundElsewhere;
  return kExitNoAnswer;
}
