// The link doctor's portable part: the order of the checks, the line itself at the settings in
// use (echo, answer, late answer), the sweep of settings and stations, and the verdict. The
// system's checks come from LinkDoctorPosix.cpp or LinkDoctorWin.cpp.

#include "device/LinkDoctor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comm/SerialPort.h"
#include "device/LinkDoctorSystem.h"
#include "modbus/ModBusRTUCodec.h"

namespace dravolin::doctor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProbeRegister = 0;  // the output word: every Dravolin has it
// The sweep's attempt: room for an echoed request and the answer after it, and the port's
// Timeout (the window is 2 ms per byte asked for plus a quarter of it, from when the request
// has left the line; a started answer may pause up to Timeout between bytes).
constexpr uint32_t kSweepBytes = 16;
// An echoed request of 8 bytes plus an answer of 7 (station, function, count, two data bytes, two
// CRC bytes) makes 15, which fits in the 16 bytes asked for. With this Timeout the window is 2 *
// 16 + 20 / 4 = 37 ms. The sweep can make thousands of attempts, so a larger value in either
// constant lengthens it noticeably.
constexpr int32_t kSweepTimeoutMs = 20;
// At the settings in use: more room, and after a silent window a longer listen for a late answer.
constexpr uint32_t kInUseBytes = 32;
// The listen for a late answer lasts 2 ms per byte: as long as the port waits for a late
// answer at most (LateAnswerCapMs), and ends one Timeout after the last byte that came.
constexpr uint32_t kLateBytes = static_cast<uint32_t>(TCommPortDriver::LateAnswerCapMs / 2);

// A rate without a case of its own falls to br19200, and 19200 itself takes that path too. A rate
// added to SweepSettings needs a case here, or the port would open at 19200 while the texts name
// the new rate.
TSerialBaudRate BaudCode(uint32_t baud) {
  switch (baud) {
    case 110: return br110;
    case 300: return br300;
    case 600: return br600;
    case 1200: return br1200;
    case 2400: return br2400;
    case 4800: return br4800;
    case 9600: return br9600;
    case 38400: return br38400;
    case 57600: return br57600;
    case 115200: return br115200;
    case 230400: return br230400;
    case 460800: return br460800;
    case 921600: return br921600;
    default: return br19200;
  }
}

TSerialParity ParityCode(char p) { return p == 'N' ? spNone : p == 'O' ? spOdd : spEven; }

// The port at one setting, through the engine's own serial port.
class TLine {
 public:
  // Deactivates the port before changing its settings, so one TLine can be opened again and again
  // at different settings, as the sweep does. Failure can show in two ways, an exception or an OS
  // error left on the driver, and both end as false with the reason in `error`.
  bool Open(const std::string& path, const TLineSettings& s, int32_t timeoutMs, std::string& error) {
    try {
      port_.SetActive(false);
      port_.SetCOMPort(path);
      port_.SetTimeout(timeoutMs);
      port_.SetWriteReadDelay(0);
      port_.SetBaudRate(BaudCode(s.Baud));
      port_.SetParidade(ParityCode(s.Parity));
      port_.SetStopBits(s.StopBits == 2 ? sb2 : sb1);
      port_.SetDataBits(db8);
      port_.SetReadRetries(1);
      port_.SetClearBuffersOnCommErrors(false);
      port_.SetActive(true);
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    // The message and number are read before the port is deactivated, so that closing it cannot
    // change what is reported.
    if (!port_.Active() || port_.LastOSErrorNumber() != 0) {
      error = port_.LastOSErrorMessage() + " (OS error " + std::to_string(port_.LastOSErrorNumber()) + ")";
      port_.SetActive(false);
      return false;
    }
    return true;
  }
  void Close() { port_.SetActive(false); }

  // Sends the request and returns every byte that came within the window (at most maxBytes).
  std::vector<uint8_t> Exchange(const std::vector<uint8_t>& request, uint32_t maxBytes) {
    // Bytes still waiting from an earlier request are dropped first. Without this, an answer that
    // arrived after its window could be credited to the station or settings tried next.
    port_.PurgeInput();
    TIOPacket packet;
    port_.ExecuteIO(iocWriteRead, static_cast<uint32_t>(request.size()), request, maxBytes, 0, 0, &packet);
    return Received(packet);
  }
  // Listens for up to 2 ms per byte of maxBytes (plus a quarter of the Timeout).
  std::vector<uint8_t> Listen(uint32_t maxBytes) {
    TIOPacket packet;
    port_.ExecuteIO(iocRead, 0, {}, maxBytes, 0, 0, &packet);
    return Received(packet);
  }

 private:
  static std::vector<uint8_t> Received(const TIOPacket& p) {
    // The count is held to the buffer's real size, so the iterator range below stays inside
    // ReadBuffer whatever the packet reports.
    const size_t n = std::min<size_t>(p.BytesReceived, p.ReadBuffer.size());
    return {p.ReadBuffer.begin(), p.ReadBuffer.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  TSerialPortDriver port_;
};

std::string StationSettingsText(const TLineSettings& s) {
  return SettingsText(s) + " station " + std::to_string(s.Station);
}

// Writes the settings as dravolin-cli options, so the verdict can be acted on directly: 9600, 'N',
// 1, station 16 gives "--baud 9600 --parity none --stop-bits 1 --station 16".
std::string CliOptionsFor(const TLineSettings& s) {
  return "--baud " + std::to_string(s.Baud) + " --parity " +
         (s.Parity == 'N'   ? "none"
          : s.Parity == 'O' ? "odd"
                            : "even") +
         " --stop-bits " + std::to_string(s.StopBits) + " --station " + std::to_string(s.Station);
}

// What came back at one setting over the sweep: evidence for the verdict.
struct TEvidence {
  int Garbage = 0;
  int CrcErrors = 0;
  int Echoes = 0;
  // Keyed by the station that answered, with the number of its answers. The map's order makes
  // EvidenceText list the stations in ascending order.
  std::map<int, int> OtherStations;
};

// The sweep's plan: the station in use at every other setting, every other station at the
// settings in use, then every other station at every other setting (one setting at a time).
std::vector<TLineSettings> SweepPlan(const TLineSettings& inUse, const std::vector<TLineSettings>& settings) {
  std::vector<TLineSettings> plan;
  for (size_t i = 1; i < settings.size(); ++i) {
    TLineSettings s = settings[i];
    s.Station = inUse.Station;
    plan.push_back(s);
  }
  for (int st = 1; st <= 247; ++st)
    if (st != inUse.Station) {
      TLineSettings s = inUse;
      s.Station = st;
      plan.push_back(s);
    }
  for (size_t i = 1; i < settings.size(); ++i)
    for (int st = 1; st <= 247; ++st)
      if (st != inUse.Station) {
        TLineSettings s = settings[i];
        s.Station = st;
        plan.push_back(s);
      }
  return plan;
}

// What came back at the settings tried, " At SETTINGS: 3 CRC errors, 1 echo." per group of
// settings with the same evidence; "" when nothing came back anywhere.
std::string EvidenceText(const std::vector<TLineSettings>& settings,
                         const std::map<std::string, TEvidence>& evidence) {
  // Settings with the same evidence are named together, in the order they were tried.
  std::vector<std::pair<std::string, std::string>> groups;  // evidence, settings
  for (const TLineSettings& s : settings) {
    // The sweep files evidence under the settings text without a station, so one entry sums up all
    // stations tried at those settings. Settings the sweep did not reach have no entry and are
    // passed over.
    const auto found = evidence.find(SettingsText(s));
    if (found == evidence.end()) continue;
    const TEvidence& ev = found->second;
    std::string parts;
    // Adds a count to the list in singular or plural and leaves out zeros: 3 CRC errors and 1 echo
    // become "3 CRC errors, 1 echo".
    auto add = [&parts](int n, const std::string& one, const std::string& many) {
      if (n) parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
    };
    add(ev.Garbage, "reply without a frame", "replies without a frame");
    add(ev.CrcErrors, "CRC error", "CRC errors");
    add(ev.Echoes, "echo", "echoes");
    for (const auto& [st, n] : ev.OtherStations)
      add(n, "answer from station " + std::to_string(st), "answers from station " + std::to_string(st));
    if (parts.empty()) continue;
    // The finished text serves as the grouping key. If 9600 8N1 and 9600 8E1 both gave "2 CRC
    // errors", the result is one sentence, " At 9600 8N1, 9600 8E1: 2 CRC errors." A vector is
    // searched rather than a map filled, because a map would sort the groups and lose the order of
    // trying.
    auto same =
        std::find_if(groups.begin(), groups.end(), [&parts](const auto& g) { return g.first == parts; });
    if (same == groups.end()) groups.emplace_back(parts, found->first);
    else same->second += ", " + found->first;
  }
  std::string text;
  for (const auto& [parts, at] : groups) text += " At " + at + ": " + parts + ".";
  return text;
}

// Carries one diagnosis from start to end. The verdict and findings build up in the members, so an
// object serves a single Run. Options, events and the cancel flag are held by reference and must
// outlive it.
class TDoctor {
 public:
  TDoctor(const TDoctorOptions& o, const TDoctorEvents& e, const std::atomic<bool>& c)
      : options_(o), events_(e), cancel_(c) {}

  // Goes from the system's checks to the line at the settings in use and then to the sweep, each
  // stage running only if the one before left the question open. The verdict starts with the
  // settings in use, so those are what it names when nothing is found.
  TVerdict Run() {
    verdict_.Settings = options_.InUse;
    detail::TCheckSink sink{[this](const std::string& n) { Started(n); },
                            [this](const TCheck& c) { Done(c); }};
    const detail::TSystemOutcome system = detail::RunSystemChecks(options_, sink);
    if (!system.StoppedAt.empty()) {
      verdict_.StoppedAt = system.StoppedAt;
      verdict_.Text = "The line was not tried: " + system.Reason;
      return verdict_;
    }
    path_ = system.DevicePath;
    if (cancel_.load()) return Cancelled("before the line was tried");
    // False means that the verdict is already complete, either because the port did not open or
    // because of a cancel before the first request.
    if (!CheckInUse()) return verdict_;
    if (verdict_.Found || stopAfterInUse_) return verdict_;
    Sweep();
    return verdict_;
  }

 private:
  void Started(const std::string& name) {
    if (events_.CheckStarted) events_.CheckStarted(name);
  }
  void Done(const TCheck& c) {
    if (events_.CheckDone) events_.CheckDone(c);
  }
  void Emit(const std::string& name, TCheckResult r, std::string finding, std::string fix = {}) {
    Done(TCheck{name, r, std::move(finding), std::move(fix)});
  }

  // The findings gathered so far are kept in the text, so a cancelled run still tells what the
  // line showed. They end with a space, and so does the sentence before them when there are none;
  // the loop below trims that.
  TVerdict Cancelled(const std::string& when) {
    verdict_.Cancelled = true;
    verdict_.Text = "The diagnosis was cancelled " + when + ". " + findings_;
    while (!verdict_.Text.empty() && verdict_.Text.back() == ' ') verdict_.Text.pop_back();
    return verdict_;
  }

  // One request, its window, and (at the settings in use) a listen for a late answer.
  struct TAttempt {
    TReply Reply;
    TReply Late;  // what came after the window (only looked for when the window was silent)
    int LateMs = 0;
  };

  // Sends one probe and classifies what came back. The late listen follows only when the reply's
  // kind is Nothing, so it costs no time when something usable arrived. The sweep passes false,
  // since a long listen after each silent attempt would multiply its duration.
  TAttempt Try(TLine& line, const TLineSettings& s, uint32_t maxBytes, bool listenLate) {
    const std::vector<uint8_t> request = ProbeRequest(s.Station);
    ++verdict_.Attempts;
    const auto sent = Clock::now();
    TAttempt a;
    a.Reply = ClassifyReply(request, line.Exchange(request, maxBytes));
    if (listenLate && a.Reply.Kind == TReplyKind::Nothing) {
      const std::vector<uint8_t> late = line.Listen(kLateBytes);
      if (!late.empty()) {
        // The listen ends one Timeout after the last byte: what is left is about when it came.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        // With a Timeout of 100 ms and 450 ms elapsed since just before sending, the last byte
        // came at about 350 ms. The value is held at 0 or above because a listen may end sooner
        // than one Timeout after the start.
        a.LateMs = static_cast<int>(std::max<int64_t>(ms - options_.LineTimeoutMs, 0));
        a.Late = ClassifyReply(request, late);
      }
    }
    return a;
  }

  // An exception counts as much as an answer: a controller that refuses the read has still
  // received the request and replied with a correct CRC, which proves the settings and the
  // station.
  static bool Valid(TReplyKind k) { return k == TReplyKind::Answer || k == TReplyKind::Exception; }

  // The line at the settings in use. False when the port could not be opened (the verdict is
  // set then).
  bool CheckInUse() {
    const TLineSettings& s = options_.InUse;
    Started("echo");
    TLine line;
    std::string error;
    if (!line.Open(path_, s, options_.LineTimeoutMs, error)) {
      Emit("echo", TCheckResult::Fail, "The port did not open at " + SettingsText(s) + ": " + error + ".",
           "Close the program that uses the port, or see the checks above.");
      verdict_.StoppedAt = "open";
      verdict_.Text = "The port " + path_ + " could not be opened: " + error + ".";
      return false;
    }
    // Two tries before the line counts as silent.
    TAttempt a;
    for (int i = 0; i < 2 && !cancel_.load(); ++i) {
      a = Try(line, s, kInUseBytes, true);
      // Any sign of life ends the tries, including a bare echo, whose kind is still Nothing. The
      // second request is meant for a silent line only.
      if (a.Reply.Kind != TReplyKind::Nothing || a.Reply.Echo || a.Late.Kind != TReplyKind::Nothing) break;
    }
    // The port is released here because the sweep opens the same path through a TLine of its own.
    line.Close();
    // A cancel that comes after a request was sent does not discard its result: the reply is
    // reported below as usual, and the sweep, if it is still needed, stops at its first look at
    // the flag.
    if (cancel_.load() && verdict_.Attempts == 0) {
      Cancelled("before the line was tried");
      return false;
    }
    const TReply& r = a.Reply;
    const std::string at = StationSettingsText(s);
    if (r.Echo) {
      const bool answers = Valid(r.Kind);
      Emit("echo", TCheckResult::Fail,
           std::string("Our own request came back first: the adapter hears itself (a two-wire RS-485 "
                       "adapter without echo suppression).") +
               (answers ? " The controller does answer after the echo." : ""),
           "Switch the adapter's echo suppression on, or use a 4-wire or automatic-direction adapter.");
      findings_ += "The line echoes every request back (a two-wire RS-485 adapter without echo suppression)";
      findings_ += answers ? "; the controller does answer after the echo at " + at + ". " : ". ";
      // An answer behind the echo sets Found, which spares the sweep, but leaves
      // AnsweredAtSettingsInUse alone, because the panel cannot work over this line as it is. An
      // echo without an answer goes on to the switch below, where the reply's kind is judged as on
      // a line without echo.
      if (answers) {
        Started("answer");
        verdict_.Found = true;
        verdict_.Settings = s;
        verdict_.Text = findings_ +
                        "Switch the adapter's echo suppression on, or use a 4-wire or automatic-direction "
                        "adapter; the panel cannot tell the echo from the answer.";
        Emit("answer", TCheckResult::Info, "The controller answers at " + at + ", after the echo.");
        return true;
      }
    } else {
      Emit("echo", TCheckResult::Pass, "No echo of our request on the line.");
    }
    Started("answer");
    // Cases that return have set Found and end the diagnosis. Those that break leave it unset, so
    // Run goes on to the sweep, and what they add to findings_ opens the final verdict. Each
    // finding ends with a space because the next text is appended directly.
    switch (r.Kind) {
      case TReplyKind::Answer:
      case TReplyKind::Exception: {
        const std::string how = r.Kind == TReplyKind::Answer
                                    ? "The controller answers at " + at + "."
                                    : "The controller answers at " + at +
                                          " (it refused the test read with exception " +
                                          std::to_string(r.ExceptionCode) + ", which shows it is there).";
        Emit("answer", TCheckResult::Pass, how);
        verdict_.Found = true;
        verdict_.AnsweredAtSettingsInUse = true;
        verdict_.Settings = s;
        verdict_.Text = how + " The link works at the settings in use.";
        return true;
      }
      // A reply from another station does not count as a find. The sweep asks the other stations
      // at these same settings in its second part, and there the station that replied can be found
      // under its own number.
      case TReplyKind::OtherStation:
        Emit("answer", TCheckResult::Fail,
             "Station " + std::to_string(r.Station) + " answered a request for station " +
                 std::to_string(s.Station) + " at " + SettingsText(s) + ".",
             "Check the controller's station number, or whether another device on the line has the "
             "same number.");
        findings_ += "At " + SettingsText(s) + " station " + std::to_string(r.Station) +
                     " answered a request for station " + std::to_string(s.Station) + ". ";
        break;
      case TReplyKind::CrcError:
        Emit("answer", TCheckResult::Fail, "An answer came at " + at + ", but with a CRC error.",
             "Noise on the line: check the cable's screen, the termination resistor at each end of an "
             "RS-485 line and the bias resistors.");
        findings_ +=
            "At the settings in use the answers carry CRC errors: noise on the line, or a missing "
            "termination or bias. ";
        break;
      case TReplyKind::Garbage:
        Emit(
            "answer", TCheckResult::Fail,
            std::to_string(r.Bytes) + " bytes came back at " + SettingsText(s) + ", but no valid frame.",
            "Wrong line settings (baud rate, parity, stop bits) or noise: the sweep below tries the others.");
        findings_ +=
            "At the settings in use bytes came back without a valid frame: the line is alive, but "
            "the settings differ from the controller's, or there is noise. ";
        break;
      case TReplyKind::Nothing:
        // Only a whole answer or exception counts as late. The settings are then known to be right
        // and just the time-out is too short, so a sweep with its much shorter window would be of
        // no use.
        if (Valid(a.Late.Kind)) {
          Emit("answer", TCheckResult::Fail,
               "The controller answers at " + at + ", but late: about " + std::to_string(a.LateMs) +
                   " ms after the request, after the answer window.",
               "Raise the line time-out (the panel's line time-out, or --line-timeout of dravolin-cli), "
               "or find what delays the answers (a slow adapter, a converter that buffers).");
          verdict_.Found = true;
          verdict_.Settings = s;
          verdict_.Text = "The controller answers at " + at + ", but about " + std::to_string(a.LateMs) +
                          " ms late, after the answer window: raise the line time-out.";
          stopAfterInUse_ = true;
          return true;
        }
        Emit("answer", TCheckResult::Fail, "Nothing came back at " + at + " (asked twice).",
             "The sweep below tries the other settings and stations.");
        break;
    }
    return true;
  }

  void Progress(const std::string& what, int done, int total) {
    if (events_.Progress) events_.Progress(what, done, total);
  }

  // The other settings and stations, likely answers first; stops at the first valid answer.
  void Sweep() {
    Started("sweep");
    const TLineSettings inUse = options_.InUse;
    const std::vector<TLineSettings> settings = SweepSettings(inUse);
    const std::vector<TLineSettings> plan = SweepPlan(inUse, settings);
    const int total = static_cast<int>(plan.size());
    // A limit of zero or less ends the sweep before its first attempt. Time and cancel are looked
    // at between attempts, so an attempt that has begun is finished and the sweep may overrun the
    // limit by that much.
    const auto limit = Clock::now() + std::chrono::seconds(std::max(options_.SweepLimitSeconds, 0));
    std::map<std::string, TEvidence> evidence;
    TLine line;
    bool open = false;
    TLineSettings openAt;
    int done = 0;
    std::string stopped;
    for (const TLineSettings& s : plan) {
      if (cancel_.load()) {
        stopped = "cancel";
        break;
      }
      if (Clock::now() >= limit) {
        stopped = "limit";
        break;
      }
      // The station is set to 0 because the comparison includes it. With the real station in
      // place, each step of the plan would look like a new setting and reopen the port; this way
      // the 246 stations tried in a row at one setting share one opening.
      const TLineSettings lineOnly{s.Baud, s.Parity, s.StopBits, 0};
      if (!open || !(openAt == lineOnly)) {
        std::string error;
        // A port that fails to open ends the whole sweep instead of skipping one setting. The
        // verdict text is set here, as the summary after the loop is not reached.
        if (!line.Open(path_, s, kSweepTimeoutMs, error)) {
          Emit("sweep", TCheckResult::Fail,
               "The port did not open at " + SettingsText(s) + ": " + error + ".",
               "Close the program that uses the port.");
          verdict_.Text = findings_ + "The sweep stopped: the port did not open at " + SettingsText(s) + ".";
          return;
        }
        open = true;
        openAt = lineOnly;
      }
      Progress(StationSettingsText(s), done, total);
      const TAttempt a = Try(line, s, kSweepBytes, false);
      ++done;
      TEvidence& ev = evidence[SettingsText(s)];
      // The echo is counted apart from the kind, since both can occur in one reply: our request
      // followed by stray bytes adds one echo and one reply without a frame.
      if (a.Reply.Echo) ++ev.Echoes;
      switch (a.Reply.Kind) {
        case TReplyKind::Garbage: ++ev.Garbage; break;
        case TReplyKind::CrcError: ++ev.CrcErrors; break;
        case TReplyKind::OtherStation: ++ev.OtherStations[a.Reply.Station]; break;
        default: break;
      }
      if (Valid(a.Reply.Kind)) {
        line.Close();
        Progress(StationSettingsText(s), done, total);
        Found(s, a.Reply, done);
        return;
      }
    }
    line.Close();
    Progress("", done, total);
    const std::string evidenceText = EvidenceText(settings, evidence);
    const std::string tried = std::to_string(done) + " of " + std::to_string(total) + " attempts";
    if (stopped == "cancel") {
      Emit("sweep", TCheckResult::Skipped, "Cancelled after " + tried + "." + evidenceText);
      Cancelled("during the sweep, after " + tried);
      // Added after Cancelled has built and trimmed the text. The evidence begins with its own
      // space, so it joins the sentence before it correctly, and when empty it adds nothing.
      verdict_.Text += evidenceText;
      return;
    }
    // An empty `stopped` means that the plan was worked through to its end. Every valid answer has
    // returned from the loop by now, so what remains is the time limit or no answer at all.
    std::string what = stopped == "limit"
                           ? "The sweep reached its time limit of " +
                                 std::to_string(options_.SweepLimitSeconds) + " s after " + tried
                           : "Nothing answered in " + tried;
    Emit("sweep", TCheckResult::Fail,
         what + " (baud 9600 to 115200, parity even, none and odd, stations 1 to 247)." + evidenceText,
         "Check the wiring (A and B swapped?), the controller's power and its line settings, and "
         "that the adapter is the one wired to the controller.");
    // The advice depends on the evidence: no bytes at all during the sweep points to wiring or
    // power, while bytes without a valid answer point to settings or noise.
    verdict_.Text =
        findings_ + "The controller did not answer at " + StationSettingsText(inUse) + ", and " +
        (stopped == "limit" ? "the sweep stopped at its time limit without an answer (" + tried + ")."
                            : "nothing answered at any other setting or station.") +
        evidenceText +
        (evidenceText.empty()
             ? " Not a byte came back: check the wiring (A and B swapped?), the controller's power "
               "and that the adapter is the one wired to the controller."
             : " Bytes did come back, so the line is alive: look at the settings named and at noise "
               "(termination, bias, the cable's screen).");
  }

  void Found(const TLineSettings& s, const TReply& r, int done) {
    verdict_.Found = true;
    verdict_.Settings = s;
    const std::string at = StationSettingsText(s);
    Emit("sweep", TCheckResult::Info,
         "The controller answers at " + at +
             (r.Kind == TReplyKind::Exception ? " (with an exception, which shows it is there)" : "") +
             ", found after " + std::to_string(done) + (done == 1 ? " attempt." : " attempts."));
    verdict_.Text = findings_ + "The controller answers at " + at + ", not at the settings in use (" +
                    StationSettingsText(options_.InUse) + "): set the panel to these (dravolin-cli " +
                    CliOptionsFor(s) + ").";
  }

  const TDoctorOptions& options_;
  const TDoctorEvents& events_;
  const std::atomic<bool>& cancel_;
  TVerdict verdict_;
  std::string path_;
  std::string findings_;  // what the line checks found, for the verdict
  bool stopAfterInUse_ = false;
};

}  // namespace

// Gives "19200 8E1" for 19200, 'E' and one stop bit. The station is left out on purpose: the sweep
// uses this text as the key of its evidence, and a station in it would split the counts.
std::string SettingsText(const TLineSettings& s) {
  return std::to_string(s.Baud) + " 8" + std::string(1, s.Parity) + std::to_string(s.StopBits);
}

// The station takes part in the comparison. Code that means the line settings alone sets it to 0
// on both sides first, as the sweep and SweepSettings do.
bool operator==(const TLineSettings& a, const TLineSettings& b) {
  return a.Baud == b.Baud && a.Parity == b.Parity && a.StopBits == b.StopBits && a.Station == b.Station;
}

// Builds a Modbus read of one holding register: station, function 3, the address and the count
// with their high bytes first, then the CRC, 8 bytes in all. The probe only reads, so trying it on
// unknown devices changes none of their registers. kProbeRegister fills the low address byte alone
// and must stay within 0 to 255.
std::vector<uint8_t> ProbeRequest(int station) {
  BYTES frame = {static_cast<uint8_t>(station), 3, 0, kProbeRegister, 0, 1};
  ModBusRTU::AppendCRC(frame);
  return frame;
}

// Judges received bytes by content alone, without timing, so the same rules serve the answer
// window and the late listen. An echo is stripped first and noted separately; the kind describes
// what follows it.
TReply ClassifyReply(const std::vector<uint8_t>& request, const std::vector<uint8_t>& received) {
  TReply r;
  r.Bytes = received.size();
  size_t from = 0;
  // An echo is recognised only at the very start and only when complete. For 15 bytes that begin
  // with the 8 of the request, the search for the answer starts at offset 8.
  if (!request.empty() && received.size() >= request.size() &&
      std::equal(request.begin(), request.end(), received.begin())) {
    r.Echo = true;
    from = request.size();
  }
  const int asked = request.empty() ? 0 : request[0];
  const uint8_t function = request.size() > 1 ? request[1] : 3;
  // Silence and a bare echo both end here with the kind untouched, which callers treat as Nothing;
  // Echo tells them apart.
  if (from == received.size()) return r;
  // The first valid frame, at any offset (noise may come before it): an answer of the function
  // asked or its exception.
  bool shaped = false;
  // Five bytes are the shortest frame, an exception: station, function, code and CRC. They also
  // keep f[1] and f[2] within the data. The sum stands on the left because size() - 5 would wrap
  // around for fewer than five bytes.
  for (size_t at = from; at + 5 <= received.size(); ++at) {
    const uint8_t* f = received.data() + at;
    const size_t left = received.size() - at;
    size_t length = 0;
    // The third byte of an answer is its count of data bytes, so the one register asked for gives
    // 3 + 2 + 2 = 7. When noise merely resembles a frame, the length can point beyond the data,
    // and the next check then rejects it.
    if (f[1] == function) length = size_t{3} + f[2] + 2;
    else if (f[1] == (function | 0x80)) length = 5;
    else continue;
    if (length > left) continue;
    if (!ModBusRTU::CheckCRC(f, length)) {
      // A failed CRC counts as a damaged answer only where a reply should begin. Further on, a
      // byte equal to the function code may be chance within noise, which would turn plain garbage
      // into a CRC error and suggest the wrong remedy.
      if (at == from) shaped = true;
      continue;
    }
    r.Station = f[0];
    if (f[0] != asked) r.Kind = TReplyKind::OtherStation;
    else if (f[1] & 0x80) {
      r.Kind = TReplyKind::Exception;
      r.ExceptionCode = f[2];
    } else {
      r.Kind = TReplyKind::Answer;
    }
    return r;
  }
  r.Kind = shaped ? TReplyKind::CrcError : TReplyKind::Garbage;
  return r;
}

// The settings in use come first with their station cleared and are left out of the list after
// them, so no setting is tried twice. Listed entries have one stop bit: 19200 8E1 in use gives 15
// settings, while 19200 8E2 matches none of them and gives 16.
std::vector<TLineSettings> SweepSettings(const TLineSettings& inUse) {
  // The settings controllers most often leave the works with come first: Modbus's default 19200
  // even, then 9600 none; odd parity is rare.
  std::vector<TLineSettings> order;
  TLineSettings first = inUse;
  first.Station = 0;
  order.push_back(first);
  const std::array<std::pair<uint32_t, char>, 15> likely = {{{19200, 'E'},
                                                             {9600, 'N'},
                                                             {9600, 'E'},
                                                             {19200, 'N'},
                                                             {38400, 'E'},
                                                             {38400, 'N'},
                                                             {57600, 'E'},
                                                             {57600, 'N'},
                                                             {115200, 'E'},
                                                             {115200, 'N'},
                                                             {9600, 'O'},
                                                             {19200, 'O'},
                                                             {38400, 'O'},
                                                             {57600, 'O'},
                                                             {115200, 'O'}}};
  for (const auto& [baud, parity] : likely) {
    const TLineSettings s{baud, parity, 1, 0};
    if (!(s == first)) order.push_back(s);
  }
  return order;
}

// Turns exceptions from the checks, the port or the callbacks into a verdict, so that the caller
// has one kind of result to handle. Such a verdict is built anew: the findings and attempts
// gathered until then are lost with the TDoctor.
TVerdict RunLinkDoctor(const TDoctorOptions& options, const TDoctorEvents& events,
                       const std::atomic<bool>& cancel) {
  try {
    return TDoctor(options, events, cancel).Run();
  } catch (const std::exception& e) {
    TVerdict v;
    v.Settings = options.InUse;
    v.Text = std::string("The diagnosis failed: ") + e.what();
    return v;
  } catch (...) {
    TVerdict v;
    v.Settings = options.InUse;
    v.Text = "The diagnosis failed.";
    return v;
  }
}

// The words are static, so the returned reference stays valid after the call. A value outside the
// table gets "?" instead of an invalid access, and a new TCheckResult needs a row here to be
// named.
const TCheckResultWords& WordsFor(TCheckResult Result) {
  static const TCheckResultWords words[] = {{TCheckResult::Pass, "pass", "pass"},
                                            {TCheckResult::Fail, "FAIL", "FAIL"},
                                            {TCheckResult::Info, "info", "info"},
                                            {TCheckResult::Skipped, "skip", "skipped"}};
  static const TCheckResultWords unknown = {TCheckResult::Info, "?", ""};
  for (const TCheckResultWords& w : words)
    if (w.Result == Result) return w;
  return unknown;
}

}  // namespace dravolin::doctor
