/*
 * Draws the recorder's samples as two charts over one time span, positions above and stacked
 * digital traces below, and exports that span as CSV or PNG. One timer takes samples whether or
 * not the window is shown; another redraws each second while it is visible and follows the
 * present. The span is spanMs_ long and ends at EndMs(), which is now while following_ holds and
 * the frozen endMs_ otherwise. Buttons and drags across a chart change these fields, and Redraw
 * builds both charts anew from them.
 */
#include "app/TrendWindow.h"

#include <QChart>
#include <QChartView>
#include <QCoreApplication>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace {

constexpr int64_t kMinSpanMs = 5000;
// One hour, the same as the recorder's default RetentionMs: with that default a wider span would
// only add empty time.
constexpr int64_t kMaxSpanMs = 60LL * 60 * 1000;
// Digital traces are stacked: trace k runs between k * kStep and k * kStep + 1.
constexpr double kStep = 1.5;

// The nine colours repeat, so series 2 (X1) and series 11 (X10) look the same on the signals
// chart. The index is the recorder's, not the row drawn, so a trace keeps its colour when others
// are ticked or unticked.
QColor SeriesColour(int index) {
  static const QColor colours[] = {
      QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28), QColor(0x2c, 0xa0, 0x2c),
      QColor(0xff, 0x7f, 0x0e), QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b),
      QColor(0xe3, 0x77, 0xc2), QColor(0x7f, 0x7f, 0x7f), QColor(0x17, 0xbe, 0xcf)};
  return colours[static_cast<size_t>(index) % std::size(colours)];
}

// 300000 gives "5 min", 90000 gives "90 s" and 2500 gives "2.5 s": minutes only when they come out
// whole, a decimal only when the seconds do not.
QString SpanText(int64_t ms) {
  if (ms >= 60000 && ms % 60000 == 0) return QStringLiteral("%1 min").arg(ms / 60000);
  return QStringLiteral("%1 s").arg(static_cast<double>(ms) / 1000.0, 0, 'f', ms % 1000 ? 1 : 0);
}

// The view owns the chart. The rubber band is horizontal, so a drag changes the time axis alone,
// and that change reaches the window through rangeChanged.
QChartView* MakeView(QWidget* parent, const QString& title, const QString& name) {
  auto* chart = new QChart;
  chart->setTitle(title);
  chart->legend()->setAlignment(Qt::AlignRight);
  auto* view = new QChartView(chart, parent);
  view->setObjectName(name);
  view->setRenderHint(QPainter::Antialiasing);
  view->setRubberBand(QChartView::HorizontalRubberBand);
  view->setMinimumSize(400, 200);
  return view;
}

}  // namespace

TTrendWindow::TTrendWindow(const TDravolinRegisterMap& map, QWidget* parent)
    : QWidget(parent, Qt::Window), recorder_(std::make_unique<TTrendRecorder>(map)) {
  setObjectName(QStringLiteral("TrendWindow"));
  setWindowTitle(QStringLiteral("Trend - Dravolin control panel"));
  NowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  // Returns an empty path when the dialog is cancelled. The path is in the local 8-bit encoding,
  // which ExportCsv and ExportPng decode again; a replacement must return the same encoding.
  ChooseSaveFile = [this](const QString& title, const QString& filter, const QString& suggested) {
    return std::string(
        QFileDialog::getSaveFileName(this, title, suggested, filter).toLocal8Bit().constData());
  };

  auto* layout = new QHBoxLayout(this);
  auto* side = new QVBoxLayout;
  side->addWidget(new QLabel(QStringLiteral("Show:"), this));
  lstSeries = new QListWidget(this);
  lstSeries->setObjectName(QStringLiteral("lstSeries"));
  // Rows are added in the recorder's order, so a row number is a series index; Chosen and Choose
  // depend on that, and the list must not be sorted.
  for (const TTrendSeries& s : recorder_->Series()) {
    auto* item = new QListWidgetItem(QString::fromStdString(s.Name), lstSeries);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    // The positions and the inputs at first; the outputs on demand.
    item->setCheckState(s.Name[0] == 'Y' ? Qt::Unchecked : Qt::Checked);
  }
  lstSeries->setMaximumWidth(110);
  side->addWidget(lstSeries);
  layout->addLayout(side);

  auto* main = new QVBoxLayout;
  auto* bar = new QHBoxLayout;
  // Adds each button to the bar as it is made, so the order of these calls, with the stretches and
  // lSpan between them, is the order on screen.
  auto button = [&](QPushButton*& b, const char* text, const char* name) {
    b = new QPushButton(QString::fromUtf8(text), this);
    b->setObjectName(QString::fromUtf8(name));
    bar->addWidget(b);
  };
  button(btPause, "Pause", "btPause");
  btPause->setCheckable(true);
  button(btZoomIn, "Zoom in", "btZoomIn");
  button(btZoomOut, "Zoom out", "btZoomOut");
  button(btPanLeft, "\u25c0 Earlier", "btPanLeft");
  button(btPanRight, "Later \u25b6", "btPanRight");
  button(btLatest, "Latest", "btLatest");
  bar->addStretch();
  lSpan = new QLabel(this);
  lSpan->setObjectName(QStringLiteral("lSpan"));
  bar->addWidget(lSpan);
  bar->addStretch();
  button(btCsv, "Export CSV\u2026", "btCsv");
  button(btPng, "Export PNG\u2026", "btPng");
  main->addLayout(bar);

  Charts = new QWidget(this);
  Charts->setObjectName(QStringLiteral("Charts"));
  auto* charts = new QVBoxLayout(Charts);
  charts->setContentsMargins(0, 0, 0, 0);
  PositionsView = MakeView(Charts, QStringLiteral("Positions (steps)"), QStringLiteral("PositionsView"));
  SignalsView = MakeView(Charts, QStringLiteral("Inputs and outputs"), QStringLiteral("SignalsView"));
  positionsX_ = new QDateTimeAxis;
  signalsX_ = new QDateTimeAxis;
  positionsY_ = new QValueAxis;
  signalsY_ = new QValueAxis;
  positionsY_->setLabelFormat(QStringLiteral("%.0f"));
  // Each trace is 0 or 1 on its own row; the legend names them.
  signalsY_->setLabelsVisible(false);
  signalsY_->setGridLineVisible(false);
  for (QDateTimeAxis* x : {positionsX_, signalsX_}) x->setTickCount(7);
  // 27 traces at most: their legend entries are set small.
  QFont small = SignalsView->chart()->legend()->font();
  small.setPointSizeF(6.5);
  SignalsView->chart()->legend()->setFont(small);
  PositionsView->chart()->addAxis(positionsX_, Qt::AlignBottom);
  PositionsView->chart()->addAxis(positionsY_, Qt::AlignLeft);
  SignalsView->chart()->addAxis(signalsX_, Qt::AlignBottom);
  SignalsView->chart()->addAxis(signalsY_, Qt::AlignLeft);
  // Redraw's own setRange also arrives here; drawing_ is what tells it from a drag by the user.
  for (QDateTimeAxis* x : {positionsX_, signalsX_})
    connect(x, &QDateTimeAxis::rangeChanged, this, [this, x] { AxisRangeChanged(x); });
  charts->addWidget(PositionsView, 3);
  charts->addWidget(SignalsView, 5);
  main->addWidget(Charts, 1);
  auto* hint =
      new QLabel(QStringLiteral("Gaps are times without a live value. Drag across a chart to zoom into "
                                "that time."),
                 this);
  main->addWidget(hint);
  layout->addLayout(main, 1);
  resize(900, 720);

  connect(btPause, &QPushButton::toggled, this, [this](bool on) { SetPaused(on); });
  connect(btZoomIn, &QPushButton::clicked, this, [this] { ZoomIn(); });
  connect(btZoomOut, &QPushButton::clicked, this, [this] { ZoomOut(); });
  connect(btPanLeft, &QPushButton::clicked, this, [this] { Pan(-1); });
  connect(btPanRight, &QPushButton::clicked, this, [this] { Pan(1); });
  connect(btLatest, &QPushButton::clicked, this, [this] { ShowLatest(); });
  connect(btCsv, &QPushButton::clicked, this, [this] { ExportCsvAsked(); });
  connect(btPng, &QPushButton::clicked, this, [this] { ExportPngAsked(); });
  // Connected after the list is filled: setting the first ticks would otherwise call Redraw before
  // the charts exist.
  connect(lstSeries, &QListWidget::itemChanged, this, [this] { Redraw(); });

  // Runs from construction on, also while the window is hidden or paused, so the time spent that
  // way is there to look at afterwards.
  sampler_ = new QTimer(this);
  sampler_->setInterval(kSampleIntervalMs);
  connect(sampler_, &QTimer::timeout, this, [this] { TakeSample(); });
  sampler_->start();
  redrawer_ = new QTimer(this);
  redrawer_->setInterval(1000);
  // Skipped while hidden, which is why showEvent redraws at once, and while paused, when the span
  // stands still.
  connect(redrawer_, &QTimer::timeout, this, [this] {
    if (isVisible() && following_) Redraw();
  });
  redrawer_->start();
}

TTrendWindow::~TTrendWindow() = default;

void TTrendWindow::TakeSample() { recorder_->Sample(NowMs()); }

// While following, each call can give a later time, so a caller that needs both ends of the span
// takes this once and subtracts.
int64_t TTrendWindow::EndMs() const { return following_ ? NowMs() : endMs_; }

void TTrendWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Redraw();
}

// Does nothing, not even a redraw, when the state is already as asked; callers that changed
// something else must call Redraw themselves. Pausing freezes the end at the present moment. The
// blocker keeps the button in step without its toggled signal coming back here.
void TTrendWindow::SetPaused(bool paused) {
  if (paused == !following_) return;
  if (paused) endMs_ = NowMs();
  following_ = !paused;
  const QSignalBlocker block(btPause);
  btPause->setChecked(paused);
  Redraw();
}

// The right edge stays and the left one moves in. A span of 8 s becomes 5 s, not 4, because of the
// lower limit.
void TTrendWindow::ZoomIn() {
  const int64_t end = EndMs();
  spanMs_ = std::max(kMinSpanMs, spanMs_ / 2);
  if (!following_) endMs_ = end;
  Redraw();
}

// The right edge stays here too; 40 minutes become 60, not 80.
void TTrendWindow::ZoomOut() {
  spanMs_ = std::min(kMaxSpanMs, spanMs_ * 2);
  Redraw();
}

// Moves by a quarter of the span: with 60 s shown, Pan(-1) ends the view 15 s earlier. Panning
// also pauses, and panning later stops at the present without following again; ShowLatest does
// that.
void TTrendWindow::Pan(int direction) {
  const int64_t end = EndMs() + direction * spanMs_ / 4;
  SetPaused(true);
  // Set after SetPaused, which may itself have put endMs_ at the present and would overwrite the
  // panned end.
  endMs_ = std::min(end, NowMs());
  Redraw();
}

void TTrendWindow::ShowLatest() {
  spanMs_ = kDefaultSpanMs;
  SetPaused(false);
  Redraw();
}

std::vector<int> TTrendWindow::Chosen() const {
  std::vector<int> chosen;
  for (int i = 0; i < lstSeries->count(); ++i)
    if (lstSeries->item(i)->checkState() == Qt::Checked) chosen.push_back(i);
  return chosen;
}

// An unknown name is ignored. A tick that changes sends itemChanged, and so redraws.
void TTrendWindow::Choose(const std::string& name, bool chosen) {
  const int i = recorder_->IndexOf(name);
  if (i >= 0) lstSeries->item(i)->setCheckState(chosen ? Qt::Checked : Qt::Unchecked);
}

// One line per run, in time order. The pointers hold only until the next Redraw, which deletes the
// lines.
std::vector<QLineSeries*> TTrendWindow::Drawn(const std::string& name) const {
  std::vector<QLineSeries*> series;
  for (const auto& [n, s] : drawn_)
    if (n == name) series.push_back(s);
  return series;
}

// Rebuilds everything from the samples held. drawing_ stays set until the end, because setting the
// axis ranges sends rangeChanged, and AxisRangeChanged would take that for a drag and pause the
// window.
void TTrendWindow::Redraw() {
  if (drawing_) return;
  drawing_ = true;
  const int64_t end = EndMs();
  const int64_t from = end - spanMs_;
  // Emptied together with the charts, since removeAllSeries deletes the lines it points to.
  drawn_.clear();
  for (QChartView* view : {PositionsView, SignalsView}) view->chart()->removeAllSeries();
  for (QDateTimeAxis* x : {positionsX_, signalsX_}) {
    // Seven ticks over two minutes lie 20 s apart, so up to that span the labels need seconds.
    x->setFormat(spanMs_ <= 120000 ? QStringLiteral("hh:mm:ss") : QStringLiteral("hh:mm"));
    x->setRange(QDateTime::fromMSecsSinceEpoch(from), QDateTime::fromMSecsSinceEpoch(end));
  }
  std::vector<int> chosen = Chosen();
  int digitalRows = 0;
  // Counted beforehand because the rows are filled from the top down: with three digital traces
  // the bases are 3, 1.5 and 0.
  for (int index : chosen) digitalRows += recorder_->Series()[static_cast<size_t>(index)].Digital ? 1 : 0;

  double low = 0, high = 0;
  bool any = false;
  int digitalRow = 0;
  for (int index : chosen) {
    const TTrendSeries& s = recorder_->Series()[static_cast<size_t>(index)];
    QChart* chart = s.Digital ? SignalsView->chart() : PositionsView->chart();
    // The first chosen trace on top, as the legend lists them.
    const double base = s.Digital ? (digitalRows - 1 - digitalRow++) * kStep : 0;
    bool first = true;
    for (const TTrendRun& run : recorder_->Runs(index, from, end)) {
      auto* line = new QLineSeries;
      line->setName(QString::fromStdString(s.Name));
      QPen pen(SeriesColour(index));
      pen.setWidth(2);
      line->setPen(pen);
      for (const auto& [t, v] : run.Points) {
        line->append(static_cast<double>(t), base + v);
        if (!s.Digital) {
          // The first point replaces the starting 0, so positions from 5000 to 5200 are not drawn
          // on a scale reaching down to zero.
          low = any ? std::min(low, v) : v;
          high = any ? std::max(high, v) : v;
          any = true;
        }
      }
      // The chart now owns the line. This comes before attachAxis and the legend markers, as both
      // need the line to belong to the chart.
      chart->addSeries(line);
      line->attachAxis(s.Digital ? signalsX_ : positionsX_);
      line->attachAxis(s.Digital ? signalsY_ : positionsY_);
      // One legend entry per name, however many runs it has.
      if (!first)
        for (QLegendMarker* m : chart->legend()->markers(line)) m->setVisible(false);
      first = false;
      drawn_.emplace_back(s.Name, line);
    }
  }
  if (!any) {
    low = 0;
    high = 1;
  }
  // Five per cent on either side, at least one step: 5000 to 5200 is shown as 4990 to 5210, and a
  // steady 5000 as 4999 to 5001, never as an empty range.
  const double margin = std::max(1.0, (high - low) * 0.05);
  positionsY_->setRange(low - margin, high + margin);
  // Leaves 0.25 below the lowest trace and above the highest: three rows take up 0 to 4 and the
  // axis runs from -0.25 to 4.25. With no digital trace chosen the height of one row is kept.
  signalsY_->setRange(-0.25, std::max(1, digitalRows) * kStep - 0.25);
  lSpan->setText(QStringLiteral("%1 %2, until %3")
                     .arg(following_ ? QStringLiteral("Last") : QStringLiteral("Paused:"))
                     .arg(SpanText(spanMs_))
                     .arg(QDateTime::fromMSecsSinceEpoch(end).toString(QStringLiteral("hh:mm:ss"))));
  drawing_ = false;
}

// A zoom by the rubber band: the dragged span of either chart becomes the visible span of both.
void TTrendWindow::AxisRangeChanged(QDateTimeAxis* x) {
  if (drawing_) return;
  const int64_t from = x->min().toMSecsSinceEpoch();
  const int64_t to = x->max().toMSecsSinceEpoch();
  if (to <= from) return;
  // Set directly, not through SetPaused, which would put endMs_ at the present and redraw while
  // the chart is still changing its range.
  following_ = false;
  {
    const QSignalBlocker block(btPause);
    btPause->setChecked(true);
  }
  // A drag over 400 ms still shows 1000 ms. The right edge stays where the drag ended and the left
  // one moves earlier.
  spanMs_ = std::clamp<int64_t>(to - from, 1000, kMaxSpanMs);
  endMs_ = to;
  // Redrawn once the chart has finished its own change.
  QTimer::singleShot(0, this, [this] { Redraw(); });
}

bool TTrendWindow::ExportCsv(const std::string& path, std::string& error) const {
  const int64_t end = EndMs();
  // Opened without the Text flag, so the line ends are written as the recorder made them. The
  // flush belongs to the test because QFile buffers, and a full disk may show only then.
  QFile out(QString::fromLocal8Bit(path.c_str()));
  const std::string csv = recorder_->Csv(Chosen(), end - spanMs_, end);
  // The system's reason (permission denied, no such directory, disk full) goes with the path.
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      out.write(csv.data(), static_cast<qint64>(csv.size())) != static_cast<qint64>(csv.size()) ||
      !out.flush()) {
    error = "cannot write " + path + ": " + out.errorString().toStdString();
    return false;
  }
  return true;
}

bool TTrendWindow::ExportPng(const std::string& path, std::string& error) const {
  // The charts lay out their scenes (axes, legend) in posted events.
  QCoreApplication::sendPostedEvents();
  // Timers can fire in here too, so a sample or a redraw may still come in before the picture is
  // taken.
  QCoreApplication::processEvents();
  QFile out(QString::fromLocal8Bit(path.c_str()));
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    error = "cannot write " + path + ": " + out.errorString().toStdString();
    return false;
  }
  // Charts holds just the two views, so the list, the buttons and the hint stay out of the
  // picture. A failed save can come from the file or from the encoder, and the file's error state
  // decides which reason is given.
  if (!Charts->grab().save(&out, "PNG")) {
    error = "cannot write " + path + ": " +
            (out.error() != QFileDevice::NoError ? out.errorString().toStdString()
                                                 : std::string("the picture could not be encoded"));
    return false;
  }
  return true;
}

// A cancelled dialog gives an empty path and ends quietly; only a failed write brings up a
// message.
void TTrendWindow::ExportCsvAsked() {
  const std::string path = ChooseSaveFile(QStringLiteral("Export trend as CSV"),
                                          QStringLiteral("CSV (*.csv)"), QStringLiteral("trend.csv"));
  std::string error;
  if (!path.empty() && !ExportCsv(path, error))
    QMessageBox::warning(this, QStringLiteral("Dravolin M3"), QString::fromStdString(error));
}

void TTrendWindow::ExportPngAsked() {
  const std::string path = ChooseSaveFile(QStringLiteral("Export trend as PNG"),
                                          QStringLiteral("PNG (*.png)"), QStringLiteral("trend.png"));
  std::string error;
  if (!path.empty() && !ExportPng(path, error))
    QMessageBox::warning(this, QStringLiteral("Dravolin M3"), QString::fromStdString(error));
}
