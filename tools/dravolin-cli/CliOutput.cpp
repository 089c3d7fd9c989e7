/*
 * Turns tag states, write results and port events into the text the program prints: plain lines,
 * one-line JSON objects and CSV rows. CaptureTagState first copies what a tag holds into a
 * TTagState, and the line functions work from such copies or from values passed in, never from the
 * tag itself. Numbers in plain and CSV text go through FormatNumber, while JSON has its own number
 * rule. Nothing here prints or keeps state between calls; each function returns its string to the
 * caller.
 */
#include "tools/dravolin-cli/CliOutput.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/Platform.h"
#include "tags/PLCBlock.h"
#include "tags/PLCNumber.h"

namespace {

using Json = nlohmann::ordered_json;

// Whole numbers as JSON integers (2500, not 2500.0), other finite numbers as they are, the rest
// as null: JSON has no NaN or infinity.
Json JsonNumber(double v) {
  if (!std::isfinite(v)) return nullptr;
  // Below 9e15 a double holds whole numbers exactly (the limit is 2^53, about 9.007e15), so the
  // cast changes nothing. Larger ones stay doubles.
  if (v == std::trunc(v) && std::fabs(v) < 9e15) return static_cast<long long>(v);
  return v;
}

// A block is an array even with one value or none, so a reader can rely on the shape. A single tag
// without a value gives null.
Json JsonValue(const std::vector<double>& values, bool block) {
  if (block) {
    Json a = Json::array();
    for (double v : values) a.push_back(JsonNumber(v));
    return a;
  }
  return values.empty() ? Json(nullptr) : JsonNumber(values[0]);
}

std::string Joined(const std::vector<double>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + FormatNumber(values[i]);
  return text;
}

// Replacement of invalid UTF-8 instead of an exception: a name is printed whatever it holds.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Two NaNs count as equal here, although a != b holds for them; otherwise a tag that stays NaN
// would differ from itself at every comparison. The sizes are compared first because the loop
// indexes both lists.
bool TTagState::operator==(const TTagState& other) const {
  if (Block != other.Block || HasValue != other.HasValue || Stale != other.Stale || Status != other.Status ||
      PortLost != other.PortLost || Values.size() != other.Values.size())
    return false;
  for (size_t i = 0; i < Values.size(); ++i) {
    const double a = Values[i], b = other.Values[i];
    if (a != b && !(std::isnan(a) && std::isnan(b))) return false;
  }
  return true;
}

// PortLost is not filled in here; it keeps its default unless the caller sets it. A null tag gives
// a default state, and a tag that is neither a block nor numeric leaves Values empty.
TTagState CaptureTagState(TPLCTag* tag) {
  TTagState s;
  if (!tag) return s;
  s.HasValue = tag->HasValue();
  s.Stale = tag->IsStale();
  s.Status = tag->LastReadResult();
  if (auto* b = dynamic_cast<TTagBlock*>(tag)) {
    s.Block = true;
    s.Values.assign(b->BlockValues().begin(), b->BlockValues().end());
  } else if (auto* n = dynamic_cast<INumericTagInterface*>(tag)) {
    s.Values.push_back(n->GetValue());
  }
  return s;
}

// Whole numbers below 1e15 print in full, others with up to 15 significant digits, which hides
// binary rounding: 0.1 + 0.2 prints as 0.3. From 1e15 on the exponent form appears, as in 1e+15.
std::string FormatNumber(double v) {
  char buf[64];
  if (std::isnan(v)) return "NaN";
  else if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  else if (v == std::trunc(v) && std::fabs(v) < 1e15) std::snprintf(buf, sizeof buf, "%.0f", v);
  else std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string StatusWords(const TTagState& state) {
  // While the device is gone every read fails for that one reason, whatever code it carries.
  if (!state.PortLost.empty() && state.Status != ioOk && state.Status != ioNone)
    return "port lost: " + state.PortLost;
  return TechnicianWords(state.Status);
}

std::string PlainTagLine(const std::string& name, const TTagState& state) {
  // ioNone adds no reason: such a tag prints as "NAME - [no value]".
  if (!state.HasValue)
    return name + " - [no value" + (state.Status == ioNone ? std::string() : ": " + StatusWords(state)) + "]";
  std::string line = name + " " + Joined(state.Values);
  if (state.Stale) line += " [stale: " + StatusWords(state) + "]";
  return line;
}

std::string JsonTagLine(const std::string& name, const std::string& component, const TTagState& state) {
  Json j;
  j["tag"] = name;
  j["component"] = component;
  j["value"] = state.HasValue ? JsonValue(state.Values, state.Block) : Json(nullptr);
  j["status"] = ProtocolIOResultName(state.Status);
  j["stale"] = state.Stale;
  if (state.Status != ioOk && state.Status != ioNone) j["reason"] = StatusWords(state);
  return Dump(j);
}

std::string JsonSetLine(const std::string& name, const std::string& component,
                        const std::vector<double>& values, bool block, TProtocolIOResult result) {
  Json j;
  j["set"] = name;
  j["component"] = component;
  j["value"] = JsonValue(values, block);
  j["result"] = ProtocolIOResultName(result);
  if (result != ioOk) j["reason"] = TechnicianWords(result);
  return Dump(j);
}

std::string PlainSetLine(const std::string& name, const std::vector<double>& values,
                         TProtocolIOResult result) {
  // A write that went out without a word on its fate is not called failed: it may have run.
  const char* verdict = result == ioOk ? " ok" : result == ioNotConfirmed ? " not confirmed: " : " failed: ";
  return "set " + name + "=" + Joined(values) + verdict +
         (result == ioOk ? std::string() : TechnicianWords(result));
}

std::string PlainPortEvent(bool lost, int osError, const std::string& message) {
  if (!lost) return "port reopened";
  return "port lost: " + message + " (OS error " + std::to_string(osError) + ")";
}

std::string JsonPortEvent(bool lost, int osError, const std::string& message) {
  Json j;
  j["event"] = lost ? "port lost" : "port reopened";
  if (lost) {
    j["os_error"] = osError;
    j["message"] = message;
  }
  return Dump(j);
}

std::string CsvField(const std::string& text) {
  // Text without a comma, quote or line break goes out unchanged. Otherwise it is wrapped in
  // quotes and inner quotes are doubled: a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string CsvHeader(const std::vector<std::string>& names) {
  std::string line = "time";
  for (const std::string& n : names) line += "," + CsvField(n);
  return line;
}

std::string CsvRow(const std::string& timestamp, const std::vector<TTagState>& states) {
  std::string line = CsvField(timestamp);
  // A missing or stale value leaves its cell empty, but the comma stays, so later columns do not
  // shift. A block's values are joined by commas and thus quoted into one cell: "1,2".
  for (const TTagState& s : states) line += "," + (s.HasValue && !s.Stale ? CsvField(Joined(s.Values)) : "");
  return line;
}

std::string Iso8601(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  long long secs = ms / 1000, frac = ms % 1000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1500 ms
  // gives -1 and -500, corrected to -2 s and 500 ms.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  long offset = 0;
  const std::tm local = LocalTimeOf(tt, &offset);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // The sign is printed separately, so hours and minutes come from the absolute offset: -12600 s
  // gives -03:30.
  const long absOffset = offset < 0 ? -offset : offset;
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03lld%c%02ld:%02ld", date, frac, offset < 0 ? '-' : '+',
                absOffset / 3600, (absOffset % 3600) / 60);
  return out;
}
