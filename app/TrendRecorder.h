#pragma once
// What the trend window draws: samples of the values the engine already reads (PosMot, PosMark,
// the inputs X1..X11, the outputs Y1..Y16), taken from the tags' cached values, each with
// whether it was live. Nothing here sends a request. Samples older than the retention are
// dropped.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "device/DravolinRegisterMap.h"

struct TTrendSeries {
  std::string Name;  // "PosMot", "X3", "Y8"
  TPLCTag* Tag = nullptr;
  bool Digital = false;  // drawn as a step trace
};

struct TTrendValue {
  double Value = 0;  // the tag's value at that moment (NaN while it never had one)
  bool HasValue = false;
  bool Live = false;  // read fresh and the port's device there
};

struct TTrendSample {
  int64_t TimeMs = 0;               // milliseconds since the epoch
  std::vector<TTrendValue> Values;  // one per series
};

// A run of live samples of one series: drawn as one line; between two runs is a gap.
struct TTrendRun {
  std::vector<std::pair<int64_t, double>> Points;  // time, value
};

class TTrendRecorder {
 public:
  explicit TTrendRecorder(const TDravolinRegisterMap& map);

  const std::vector<TTrendSeries>& Series() const { return series_; }
  int IndexOf(const std::string& name) const;

  // Why no value is live whatever the tags hold (the port is closed or its device is gone);
  // empty while values can be live. Asked at each sample.
  std::function<std::string()> PortNotLive;

  // A series' value now: by default the tag's cached value and whether it is live (the port's
  // state is asked through PortNotLive). Replaceable, so that a test can give the values.
  std::function<TTrendValue(const TTrendSeries&)> Read;

  // Takes one sample of every series now.
  void Sample(int64_t timeMs);
  const std::deque<TTrendSample>& Samples() const { return samples_; }

  // How long samples are kept (default one hour).
  int64_t RetentionMs = 60LL * 60 * 1000;

  // The live runs of one series within [fromMs, toMs]: consecutive live samples form a run; a
  // sample that is not live ends it. A step trace holds its value until the next sample of the
  // run and changes there (vertical edge); a line joins only samples of the same run.
  std::vector<TTrendRun> Runs(int series, int64_t fromMs, int64_t toMs) const;

  // The samples within [fromMs, toMs] as CSV: "time,NAME,NAME status,..." for the given series,
  // a row per sample with an ISO 8601 local time, the value (empty while the tag never had one)
  // and its status: "live", "stale" or "no value".
  std::string Csv(const std::vector<int>& series, int64_t fromMs, int64_t toMs) const;

 private:
  std::vector<TTrendSeries> series_;
  // Oldest first; old samples leave at the front.
  std::deque<TTrendSample> samples_;
};
