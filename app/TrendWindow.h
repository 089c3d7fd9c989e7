#pragma once
// The Trend window (View menu): PosMot and PosMark as lines, the chosen inputs X1..X11 and
// outputs Y1..Y16 as step traces, over the last 10 minutes by default. It draws what the
// recorder took from the engine's cached values (no request of its own); time where a value was
// not live is a gap. Pause, zoom and pan; the visible span exports as CSV (with each sample's
// live/stale status) and as PNG.

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/TrendRecorder.h"

class QChart;
class QDateTimeAxis;
class QValueAxis;
class QChartView;
class QLineSeries;
class QListWidget;
class QPushButton;
class QTimer;
class QLabel;

class TTrendWindow : public QWidget {
  Q_OBJECT
 public:
  // A top-level window of its own, deleted with `parent`. Sampling starts at once and goes on
  // while the window is hidden, so that it shows the last minutes when it is opened.
  TTrendWindow(const TDravolinRegisterMap& map, QWidget* parent);
  ~TTrendWindow() override;

  TTrendRecorder& Recorder() { return *recorder_; }

  static constexpr int64_t kDefaultSpanMs = 10LL * 60 * 1000;
  static constexpr int kSampleIntervalMs = 200;

  // The visible span: [EndMs() - SpanMs(), EndMs()]. While following, the end is now.
  int64_t SpanMs() const { return spanMs_; }
  int64_t EndMs() const;
  bool Following() const { return following_; }

  void SetPaused(bool paused);
  void ZoomIn();
  void ZoomOut();
  // Moves the span by a quarter of its width (negative: back in time); stops following.
  void Pan(int direction);
  // Back to following the latest 10 minutes.
  void ShowLatest();
  // Draws the chosen series over the visible span anew.
  void Redraw();

  // The chosen series (indices into Recorder().Series()).
  std::vector<int> Chosen() const;
  void Choose(const std::string& name, bool chosen);

  bool ExportCsv(const std::string& path, std::string& error) const;
  bool ExportPng(const std::string& path, std::string& error) const;

  // The line series drawn for one series name: one per live run.
  std::vector<QLineSeries*> Drawn(const std::string& name) const;

  // Replaceable, so that a test can answer it: the file to save to ("" when cancelled).
  std::function<std::string(const QString& title, const QString& filter, const QString& suggested)>
      ChooseSaveFile;
  // The clock of the samples, in milliseconds since the epoch.
  std::function<int64_t()> NowMs;

  QListWidget* lstSeries = nullptr;
  QPushButton* btPause = nullptr;
  QPushButton* btZoomIn = nullptr;
  QPushButton* btZoomOut = nullptr;
  QPushButton* btPanLeft = nullptr;
  QPushButton* btPanRight = nullptr;
  QPushButton* btLatest = nullptr;
  QPushButton* btCsv = nullptr;
  QPushButton* btPng = nullptr;
  QLabel* lSpan = nullptr;
  QChartView* PositionsView = nullptr;
  QChartView* SignalsView = nullptr;
  QWidget* Charts = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void TakeSample();
  void AxisRangeChanged(QDateTimeAxis* x);
  void ExportCsvAsked();
  void ExportPngAsked();

  std::unique_ptr<TTrendRecorder> recorder_;
  // The charts' axes, kept for their life; Redraw sets their ranges.
  QDateTimeAxis* positionsX_ = nullptr;
  QDateTimeAxis* signalsX_ = nullptr;
  QValueAxis* positionsY_ = nullptr;
  QValueAxis* signalsY_ = nullptr;
  QTimer* sampler_ = nullptr;
  QTimer* redrawer_ = nullptr;
  int64_t spanMs_ = kDefaultSpanMs;
  int64_t endMs_ = 0;  // while not following
  bool following_ = true;
  bool drawing_ = false;
  std::vector<std::pair<std::string, QLineSeries*>> drawn_;
};
