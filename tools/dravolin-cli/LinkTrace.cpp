/*
 * Formats exchange records and per-station statistics as text or JSON, and connects that output to
 * a port. The options have to be set before Attach, which reads them once to install the trace
 * callback and the listener for statistics requests. From then on trace lines are written on the
 * exchanging thread, and statistics on the listener's thread or in the destructor. The destructor
 * undoes this in a fixed order: listener, callback, final statistics, file.
 */
#include "tools/dravolin-cli/LinkTrace.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "comm/CommPort.h"
#include "modbus/ModBusFrameSummary.h"
#include "modbus/ModBusRTUCodec.h"
#include "tools/dravolin-cli/CliOutput.h"
#include "tools/dravolin-cli/Console.h"

namespace {

// A negative time means there is none to show and gives "-"; 4900 us gives "4.9ms".
std::string Milliseconds(int64_t us) {
  if (us < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1fms", static_cast<double>(us) / 1000.0);
  return text;
}

// The outcome as the trace and the statistics say it; an exception with its code and name.
std::string OutcomeWords(const TExchangeRecord& r) {
  // rfind with position 0 is a prefix test. A code whose words do not start with "exception" falls
  // back to its bare number, so the code is never lost from the trace.
  if (r.Outcome == TExchangeOutcome::Exception)
    return TechnicianWords(ModBusRTU::ExceptionCodeToResult(r.ExceptionCode)).rfind("exception", 0) == 0
               ? TechnicianWords(ModBusRTU::ExceptionCodeToResult(r.ExceptionCode))
               : "exception " + std::to_string(r.ExceptionCode);
  // Without a system error number the general outcome text at the end is used instead.
  if (r.Outcome == TExchangeOutcome::DeviceLost && r.OSError != 0)
    return std::string("device lost: ") + std::strerror(r.OSError);
  // Nothing answers a broadcast, so a successful one is not reported as answered.
  if (r.Outcome == TExchangeOutcome::Ok && r.Broadcast) return "broadcast";
  return ExchangeOutcomeText(r.Outcome);
}

}  // namespace

std::string TraceLine(const TExchangeRecord& r) {
  const ModBusRTU::TFrameSummary s = ModBusRTU::SummarizeExchange(r.Request, r.Answer);
  std::string line = Iso8601(std::chrono::system_clock::time_point(std::chrono::microseconds(r.StartUs)));
  line += " st=" + std::to_string(s.Station);
  line += " fn=" + std::to_string(s.Function);
  // A negative address or count leaves the field out altogether, whereas CRC, response time and
  // answer keep their place with "-". Scripts should therefore look for "addr=" and not count
  // columns.
  if (s.Address >= 0) line += " addr=" + std::to_string(s.Address);
  if (s.Count >= 0) line += " count=" + std::to_string(s.Count);
  if (!s.Values.empty()) line += " values=" + s.Values;
  line += " crc=" + (s.Crc.empty() ? std::string("-") : s.Crc);
  line += " " + Milliseconds(r.ResponseUs);
  line += " " + OutcomeWords(r);
  line += " tx=" + ModBusRTU::HexBytes(r.Request);
  line += " rx=" + (r.Answer.empty() ? std::string("-") : ModBusRTU::HexBytes(r.Answer));
  return line;
}

std::string StatisticsText(const std::vector<TStationStatistics>& stations) {
  std::string out;
  if (stations.empty()) return "link statistics: no exchanges\n";
  for (const TStationStatistics& s : stations) {
    out += "link statistics, station " + std::to_string(s.Station) + ":\n";
    out += "  requests " + std::to_string(s.Requests) + ", answers " + std::to_string(s.Answers) +
           ", no answer " + std::to_string(s.NoAnswers) + " (late answers drained " +
           std::to_string(s.LateAnswers) + "), CRC errors " + std::to_string(s.CrcErrors) +
           ", foreign station " + std::to_string(s.Foreign) + ", short " + std::to_string(s.Short) +
           ", garbled " + std::to_string(s.Garbled) + ", doubtful " + std::to_string(s.Doubtful) + "\n";
    out += "  exceptions " + std::to_string(s.ExceptionCount());
    // The first code opens the bracket and the later ones follow a comma: code 2 seen 3 times and
    // code 4 once give " (code 2: 3, code 4: 1)". With no exceptions neither bracket is written.
    for (const auto& [code, count] : s.Exceptions)
      out += (code == s.Exceptions.begin()->first ? " (" : ", ") + std::string("code ") +
             std::to_string(code) + ": " + std::to_string(count);
    if (!s.Exceptions.empty()) out += ")";
    out += ", write failed " + std::to_string(s.WriteFailed) + ", device lost " +
           std::to_string(s.DeviceLost) + ", not sent " + std::to_string(s.NotSent) + "\n";
    out += "  bytes sent " + std::to_string(s.BytesOut) + ", received " + std::to_string(s.BytesIn) +
           ", discarded " + std::to_string(s.Discarded) + "\n";
    out += "  response time median " + Milliseconds(s.MedianUs) + ", 95% " + Milliseconds(s.P95Us) +
           ", 99% " + Milliseconds(s.P99Us) + ", max " + Milliseconds(s.MaxUs) + "\n";
    out += "  histogram";
    const auto& edges = HistogramEdgesMs();
    // Buckets pair with the edges by index; one past the last edge is open-ended and is labelled
    // with ">" and that last edge.
    for (size_t i = 0; i < s.Histogram.size(); ++i)
      out += (i < edges.size() ? " <=" + std::to_string(edges[i]) + "ms:"
                               : " >" + std::to_string(edges.back()) + "ms:") +
             std::to_string(s.Histogram[i]);
    out += "\n";
  }
  return out;
}

std::string StatisticsJson(const std::vector<TStationStatistics>& stations) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  // A missing time becomes null, so a reader cannot take it for a response of 0 ms; 4900 us
  // becomes 4.9.
  auto ms = [](int64_t us) -> nlohmann::ordered_json {
    if (us < 0) return nullptr;
    return static_cast<double>(us) / 1000.0;
  };
  for (const TStationStatistics& s : stations) {
    nlohmann::ordered_json j;
    j["station"] = s.Station;
    j["requests"] = s.Requests;
    j["answers"] = s.Answers;
    j["no_answer"] = s.NoAnswers;
    j["late_answers_drained"] = s.LateAnswers;
    j["crc_errors"] = s.CrcErrors;
    j["foreign_station"] = s.Foreign;
    j["short"] = s.Short;
    j["garbled"] = s.Garbled;
    j["doubtful"] = s.Doubtful;
    nlohmann::ordered_json ex = nlohmann::ordered_json::object();
    // JSON object keys are strings, so exception code 2 is stored under "2".
    for (const auto& [code, count] : s.Exceptions) ex[std::to_string(code)] = count;
    j["exceptions"] = ex;
    j["write_failed"] = s.WriteFailed;
    j["device_lost"] = s.DeviceLost;
    j["not_sent"] = s.NotSent;
    j["bytes_sent"] = s.BytesOut;
    j["bytes_received"] = s.BytesIn;
    j["bytes_discarded"] = s.Discarded;
    j["response_ms"] = {
        {"median", ms(s.MedianUs)}, {"p95", ms(s.P95Us)}, {"p99", ms(s.P99Us)}, {"max", ms(s.MaxUs)}};
    nlohmann::ordered_json h = nlohmann::ordered_json::array();
    const auto& edges = HistogramEdgesMs();
    for (size_t i = 0; i < s.Histogram.size(); ++i) {
      nlohmann::ordered_json bucket;
      // The open-ended bucket past the last edge has null as its upper limit.
      bucket["up_to_ms"] =
          i < edges.size() ? nlohmann::ordered_json(edges[i]) : nlohmann::ordered_json(nullptr);
      bucket["count"] = s.Histogram[i];
      h.push_back(bucket);
    }
    j["histogram"] = h;
    all.push_back(j);
  }
  nlohmann::ordered_json top;
  top["link_statistics"] = all;
  // An indent of -1 keeps the object on one line. The replace handler substitutes invalid UTF-8,
  // where the default handler would throw.
  return top.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The port is touched only if Attach was called; a trace file opened without it is still closed.
TCliLinkTrace::~TCliLinkTrace() {
  // Printing may fail (a full disk, an encoding): the program ends anyway.
  try {
    if (port_) {
      // Goes first because it joins the listener's thread: afterwards no PrintStatistics started
      // by a signal can overlap the one below or use this object once it is gone.
      StopStatisticsRequests();
      // A run of the callback that has begun ends before the file goes.
      port_->Exchanges().SetCallback({});
      if (stats_) PrintStatistics();
    }
  } catch (...) {}
  // stderr belongs to the whole program and stays open; only a file opened by TraceTo is closed.
  if (traceFile_ && traceFile_ != stderr) std::fclose(traceFile_);
}

// Has to come before Attach, which copies the file pointer into its callback. An existing file is
// emptied. After false traceFile_ is null while trace_ is already set, so Attach must not follow a
// failure.
bool TCliLinkTrace::TraceTo(const std::string& File, std::string& Error) {
  trace_ = true;
  if (File.empty()) {
    traceFile_ = stderr;
    return true;
  }
  traceFile_ = std::fopen(File.c_str(), "w");
  if (!traceFile_) {
    Error = "cannot write the trace to " + File + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Has to come before Attach, or no listener is started; the destructor would still print the
// statistics.
void TCliLinkTrace::PrintStatisticsAtEnd(bool Json) {
  stats_ = true;
  json_ = Json;
}

// The port is kept as a plain pointer and is used again in the destructor, so it has to outlive
// this object.
void TCliLinkTrace::Attach(TCommPortDriver* Port) {
  port_ = Port;
  if (trace_) {
    // The callback holds its own copy of the pointer and does not see later changes to traceFile_;
    // it must be removed before the file is closed.
    std::FILE* out = traceFile_;
    // Runs on the exchanging thread once the line is free: one formatted line, one write.
    port_->Exchanges().SetCallback([out](const TExchangeRecord& r) {
      const std::string line = TraceLine(r) + "\n";
      std::fputs(line.c_str(), out);
      // Flushed after each exchange, so the trace is complete up to the last one even if the
      // program dies.
      std::fflush(out);
    });
  }
  // The listener's thread uses this object through the captured pointer, which holds only because
  // the destructor joins that thread.
  if (stats_) ListenForStatisticsRequests([this] { PrintStatistics(); });
}

// Works on the result of one Statistics call, so all stations in a printout come from the same
// query. Writing to stderr keeps it out of the data on stdout. Before Attach it does nothing.
void TCliLinkTrace::PrintStatistics() {
  if (!port_) return;
  const auto stations = port_->Exchanges().Statistics();
  const std::string text = json_ ? StatisticsJson(stations) : StatisticsText(stations);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}
