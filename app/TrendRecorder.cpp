/*
 * Samples the panel's tags over time and turns the samples into runs for drawing and into CSV
 * text. The constructor sets the list of series, Sample reads each of them through Read and drops
 * what is past the retention, and Runs and Csv only look at what is held. A series' index is also
 * its place in each sample's Values, so the list must not change once sampling has begun.
 */
#include "app/TrendRecorder.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <limits>

#include "device/DravolinNames.h"
#include "tags/PLCNumber.h"

TTrendRecorder::TTrendRecorder(const TDravolinRegisterMap& map) {
  series_.push_back({"PosMot", map.plcPosRegs_e1, false});
  series_.push_back({"PosMark", map.plcPosRegs_e0, false});
  for (int i = 0; i < 11; ++i) series_.push_back({"X" + std::to_string(i + 1), map.pbIns_word1_bit[i], true});
  for (int i = 0; i < 16; ++i) series_.push_back({"Y" + std::to_string(i + 1), map.pbOuts_word1_e[i], true});
  // A null tag, or one that is not a TPLCNumber, gives NaN without a value, and the tests stop
  // before the tag is used. The lambda holds this recorder's address, so a copied recorder would
  // still ask the first one's PortNotLive.
  Read = [this](const TTrendSeries& s) {
    TTrendValue v;
    const auto* number = dynamic_cast<const TPLCNumber*>(s.Tag);
    v.HasValue = number && s.Tag->HasValue();
    v.Value = v.HasValue ? number->GetValue() : std::numeric_limits<double>::quiet_NaN();
    v.Live = v.HasValue && !s.Tag->IsStale() && (!PortNotLive || PortNotLive().empty());
    return v;
  };
}

int TTrendRecorder::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < series_.size(); ++i)
    if (series_[i].Name == name) return static_cast<int>(i);
  return -1;
}

void TTrendRecorder::Sample(int64_t timeMs) {
  TTrendSample sample;
  sample.TimeMs = timeMs;
  for (const TTrendSeries& s : series_) sample.Values.push_back(Read(s));
  samples_.push_back(std::move(sample));
  // Counted back from the new sample's time, not from the clock. A sample exactly RetentionMs old
  // stays.
  const int64_t oldest = timeMs - RetentionMs;
  while (!samples_.empty() && samples_.front().TimeMs < oldest) samples_.pop_front();
}

// A digital series with 0, 0, 0, 1 at 0, 100, 200, 300 ms gives the points (0,0), (200,0),
// (300,0), (300,1). Otherwise the line goes straight from (200,0) to (300,1).
std::vector<TTrendRun> TTrendRecorder::Runs(int series, int64_t fromMs, int64_t toMs) const {
  std::vector<TTrendRun> runs;
  if (series < 0 || static_cast<size_t>(series) >= series_.size()) return runs;
  const auto index = static_cast<size_t>(series);
  const bool digital = series_[index].Digital;
  bool open = false;
  for (const TTrendSample& s : samples_) {
    if (s.TimeMs < fromMs || s.TimeMs > toMs) continue;
    const TTrendValue& v = s.Values[index];
    if (!v.Live) {
      open = false;
      continue;
    }
    if (!open) {
      runs.emplace_back();
      open = true;
    }
    auto& points = runs.back().Points;
    // A steady value adds no points but the run's last one, which follows the latest sample.
    if (!points.empty() && points.back().second == v.Value) {
      if (points.size() >= 2 && points[points.size() - 2].second == v.Value) points.back().first = s.TimeMs;
      else points.emplace_back(s.TimeMs, v.Value);
      continue;
    }
    // A step holds the last value until this sample and changes here.
    if (digital && !points.empty()) points.emplace_back(s.TimeMs, points.back().second);
    points.emplace_back(s.TimeMs, v.Value);
  }
  return runs;
}

std::string TTrendRecorder::Csv(const std::vector<int>& series, int64_t fromMs, int64_t toMs) const {
  std::string csv = "time";
  for (int i : series) {
    // Skipped here and in the rows alike, so that the columns stay under their names.
    if (i < 0 || static_cast<size_t>(i) >= series_.size()) continue;
    csv +=
        "," + series_[static_cast<size_t>(i)].Name + "," + series_[static_cast<size_t>(i)].Name + " status";
  }
  csv += "\n";
  for (const TTrendSample& s : samples_) {
    if (s.TimeMs < fromMs || s.TimeMs > toMs) continue;
    csv += QDateTime::fromMSecsSinceEpoch(s.TimeMs).toString(Qt::ISODateWithMs).toStdString();
    for (int i : series) {
      if (i < 0 || static_cast<size_t>(i) >= series_.size()) continue;
      const TTrendValue& v = s.Values[static_cast<size_t>(i)];
      csv += ",";
      if (v.HasValue && std::isfinite(v.Value))
        csv += std::to_string(static_cast<long long>(std::llround(v.Value)));
      // Live is tested first; a held value that is no longer live keeps its number and is marked
      // stale.
      csv += v.Live ? ",live" : v.HasValue ? ",stale" : ",no value";
    }
    csv += "\n";
  }
  return csv;
}
