/*
 * Shows the exchanges recorded by a port as a table, and the port's statistics per station. While
 * the window is visible a timer calls Refresh(), which fetches the records after last_, keeps a
 * bounded copy in kept_ and appends the rows that pass the two filters. Changing a filter rebuilds
 * the table from kept_ without asking the port. Copy and export read the table itself, so they
 * give what the filters let through. The table must at all times hold exactly the rows of the kept
 * exchanges that pass, because old rows are removed by counting.
 */
#include "app/TrafficMonitor.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHideEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <set>

#include "comm/CommPort.h"
#include "comm/SerialPort.h"
#include "modbus/ModBusFrameSummary.h"

namespace {

// The widths in the constructor and the cells of both rows in AppendRows() follow this order by
// position. Those arrays are sized by kColumnCount, so a column added only here compiles and gets
// a zero width factor and empty cells.
const char* const kColumns[] = {"Time",   "Direction", "Station",  "Function", "Address", "Count",
                                "Values", "CRC",       "Duration", "Outcome",  "Hex"};
constexpr int kColumnCount = static_cast<int>(std::size(kColumns));

// RefreshStatistics() fills its cells in this order, by position; both lists must have the same
// length.
const char* const kStatisticsColumns[] = {
    "Station",      "Requests",       "Answers",         "Failed",     "No answer",
    "Late answers", "CRC errors",     "Foreign station", "Exceptions", "Short / garbled",
    "Bytes sent",   "Bytes received", "Median",          "95%",        "99%",
    "Max"};

// The standard names of the Modbus exception codes.
const char* ExceptionName(uint8_t code) {
  // A code without a case, 9 for example, is still recognisable in the table, as OutcomeWords()
  // puts the number before the name.
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 7: return "negative acknowledge";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return "unknown exception";
  }
}

QString Ms(int64_t us) {
  if (us < 0) return {};
  return QString::number(static_cast<double>(us) / 1000.0, 'f', 1) + QStringLiteral(" ms");
}

// Negative stands for a field the frame does not have, and leaves the cell empty.
QString Number(int n) { return n < 0 ? QString() : QString::number(n); }

// Everything but Ok counts, so Doubtful and Busy are also shown by the "Failures" filter and
// coloured in the table.
bool Failure(const TExchangeRecord& r) { return !(r.Outcome == TExchangeOutcome::Ok); }

}  // namespace

QString TTrafficMonitor::OutcomeWords(const TExchangeRecord& r) {
  // Gives for example "exception 2: illegal data address".
  if (r.Outcome == TExchangeOutcome::Exception)
    return QStringLiteral("exception %1: %2")
        .arg(r.ExceptionCode)
        .arg(QString::fromUtf8(ExceptionName(r.ExceptionCode)));
  // Without a system error number the general text at the end is used.
  if (r.Outcome == TExchangeOutcome::DeviceLost && r.OSError != 0)
    return QStringLiteral("device lost: ") + QString::fromLocal8Bit(std::strerror(r.OSError));
  if (r.Outcome == TExchangeOutcome::Ok && r.Broadcast) return QStringLiteral("broadcast");
  return QString::fromUtf8(ExchangeOutcomeText(r.Outcome));
}

// Qt::Window gives a window of its own although it has a parent. The port is not owned and is used
// at each refresh and by the reset button, so it must outlive them.
TTrafficMonitor::TTrafficMonitor(TCommPortDriver* Port, QWidget* Parent, uint64_t After)
    : QWidget(Parent, Qt::Window), port_(Port) {
  setObjectName(QStringLiteral("TrafficMonitor"));
  setWindowTitle(QStringLiteral("Traffic monitor"));
  resize(1280, 560);
  auto* layout = new QVBoxLayout(this);
  Tabs = new QTabWidget(this);
  layout->addWidget(Tabs);

  // --- the traffic ---
  auto* traffic = new QWidget;
  auto* tl = new QVBoxLayout(traffic);
  auto* bar = new QHBoxLayout;
  Pause = new QCheckBox(QStringLiteral("&Pause"));
  OutcomeFilter = new QComboBox;
  OutcomeFilter->setObjectName(QStringLiteral("OutcomeFilter"));
  // Passes() relies on these positions: 0 lets everything pass, 1 is any failure, and from 2 on
  // the item's data holds the outcome. Another general entry placed here would need a change
  // there.
  OutcomeFilter->addItem(QStringLiteral("All outcomes"));
  OutcomeFilter->addItem(QStringLiteral("Failures"));
  for (TExchangeOutcome o :
       {TExchangeOutcome::Ok, TExchangeOutcome::NoAnswer, TExchangeOutcome::LateAnswer,
        TExchangeOutcome::CrcError, TExchangeOutcome::ForeignStation, TExchangeOutcome::Exception,
        TExchangeOutcome::Short, TExchangeOutcome::Rejected, TExchangeOutcome::Doubtful,
        TExchangeOutcome::WriteFailed, TExchangeOutcome::DeviceLost, TExchangeOutcome::Busy})
    OutcomeFilter->addItem(QString::fromUtf8(ExchangeOutcomeText(o)), static_cast<int>(o));
  FunctionFilter = new QComboBox;
  FunctionFilter->setObjectName(QStringLiteral("FunctionFilter"));
  FunctionFilter->addItem(QStringLiteral("All functions"), -1);
  // An exchange with a function not in this list can be seen only under "All functions".
  for (int f : {1, 2, 3, 4, 5, 6, 7, 8, 15, 16})
    FunctionFilter->addItem(QStringLiteral("Function %1").arg(f), f);
  CopyButton = new QPushButton(QStringLiteral("&Copy"));
  ExportButton = new QPushButton(QStringLiteral("&Export..."));
  ClearButton = new QPushButton(QStringLiteral("C&lear"));
  bar->addWidget(Pause);
  bar->addWidget(OutcomeFilter);
  bar->addWidget(FunctionFilter);
  bar->addStretch();
  bar->addWidget(CopyButton);
  bar->addWidget(ExportButton);
  bar->addWidget(ClearButton);
  tl->addLayout(bar);
  Table = new QTableWidget(0, kColumnCount);
  Table->setObjectName(QStringLiteral("TrafficTable"));
  QStringList headers;
  for (const char* c : kColumns) headers << QString::fromUtf8(c);
  Table->setHorizontalHeaderLabels(headers);
  {
    // The response time is measured from the request's last byte on the line, so it holds the
    // port's wait before it starts reading.
    const auto* serial = dynamic_cast<const TSerialPortDriver*>(port_);
    // Read once, when the window is built; a delay changed later does not reach the tooltip.
    const QString delay =
        serial ? QStringLiteral("%1 ms").arg(serial->WriteReadDelay()) : QStringLiteral("its");
    // Found by its text, so the columns may be reordered freely. Renaming the column needs the
    // same change here, or the search ends at kColumnCount, where there is no header item.
    const int column =
        static_cast<int>(std::find_if(std::begin(kColumns), std::end(kColumns),
                                      [](const char* c) { return std::string(c) == "Duration"; }) -
                         std::begin(kColumns));
    // The header items exist only once the labels are set, so this has to follow
    // setHorizontalHeaderLabels().
    Table->horizontalHeaderItem(column)->setToolTip(
        QStringLiteral("From the request leaving the line to the end of the answer (or to the time-out); it "
                       "includes the port's write-read delay (%1) before it starts reading.")
            .arg(delay));
  }
  Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->verticalHeader()->setVisible(false);
  Table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  Table->horizontalHeader()->setStretchLastSection(true);
  // Narrow columns for the numbers, room for the values, the outcome and the frame.
  const int digit = fontMetrics().horizontalAdvance(QLatin1Char('0'));
  // Widths are counted in digits of the current font plus 12 pixels: with a digit 8 pixels wide,
  // the time column gets 13 * 8 + 12 = 116.
  const int widths[kColumnCount] = {13, 9, 7, 8, 7, 6, 18, 5, 9, 24, 40};
  for (int c = 0; c < kColumnCount; ++c) Table->setColumnWidth(c, widths[c] * digit + 12);
  tl->addWidget(Table);
  Tabs->addTab(traffic, QStringLiteral("&Traffic"));

  // --- the statistics ---
  auto* stats = new QWidget;
  auto* sl = new QVBoxLayout(stats);
  Statistics = new QTableWidget(0, static_cast<int>(std::size(kStatisticsColumns)));
  Statistics->setObjectName(QStringLiteral("StatisticsTable"));
  QStringList sh;
  for (const char* c : kStatisticsColumns) sh << QString::fromUtf8(c);
  Statistics->setHorizontalHeaderLabels(sh);
  Statistics->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Statistics->verticalHeader()->setVisible(false);
  sl->addWidget(Statistics);
  Histogram = new QLabel;
  Histogram->setObjectName(QStringLiteral("Histogram"));
  Histogram->setTextInteractionFlags(Qt::TextSelectableByMouse);
  sl->addWidget(Histogram);
  ResetStatistics = new QPushButton(QStringLiteral("&Reset statistics"));
  auto* sb = new QHBoxLayout;
  sb->addStretch();
  sb->addWidget(ResetStatistics);
  sl->addLayout(sb);
  Tabs->addTab(stats, QStringLiteral("&Statistics"));

  // Connected only now, because the first item added to an empty combo box already changes its
  // index; Rebuild() would then run before Table exists.
  connect(OutcomeFilter, &QComboBox::currentIndexChanged, this, [this] { Rebuild(); });
  connect(FunctionFilter, &QComboBox::currentIndexChanged, this, [this] { Rebuild(); });
  connect(CopyButton, &QPushButton::clicked, this, [this] { CopyRows(); });
  connect(ExportButton, &QPushButton::clicked, this, [this] { ExportRows(); });
  // last_ stays where it is, so the cleared exchanges do not come back with the next refresh. The
  // statistics are not touched.
  connect(ClearButton, &QPushButton::clicked, this, [this] {
    kept_.clear();
    Table->setRowCount(0);
  });
  // This resets the port's own statistics, not a copy in the window, so anything else reading them
  // starts afresh too.
  connect(ResetStatistics, &QPushButton::clicked, this, [this] {
    port_->Exchanges().ResetStatistics();
    RefreshStatistics();
  });

  // What happened before the monitor was opened (the exchange that raised an alarm) is there too.
  last_ = After;
  // Only created here; showEvent() starts it and hideEvent() stops it.
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { Refresh(); });
}

void TTrafficMonitor::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  // Refreshed at once, so the window does not open with old content until the first tick. As last_
  // survives hiding, exchanges made meanwhile are asked for here.
  Refresh();
  timer_->start(kRefreshMs);
}

void TTrafficMonitor::hideEvent(QHideEvent* Event) {
  timer_->stop();
  QWidget::hideEvent(Event);
}

bool TTrafficMonitor::Passes(const TExchangeRecord& r) const {
  const int outcome = OutcomeFilter->currentIndex();
  if (outcome == 1 && !Failure(r)) return false;
  // Entries 0 and 1 carry no outcome in their data, so the data is compared only from position 2
  // on.
  if (outcome >= 2 && OutcomeFilter->currentData().toInt() != static_cast<int>(r.Outcome)) return false;
  const int function = FunctionFilter->currentData().toInt();
  // The function code is the second byte of a Modbus RTU frame, after the station. A request
  // shorter than that passes only when all functions are chosen.
  if (function >= 0 && (r.Request.size() < 2 || r.Request[1] != function)) return false;
  return true;
}

void TTrafficMonitor::AppendRows(const TExchangeRecord& r) {
  const ModBusRTU::TFrameSummary s = ModBusRTU::SummarizeExchange(r.Request, r.Answer);
  // Times are kept in microseconds since the epoch, and the clock text needs milliseconds.
  const QDateTime start = QDateTime::fromMSecsSinceEpoch(r.StartUs / 1000);
  const QString time = start.toString(QStringLiteral("HH:mm:ss.zzz"));
  // The request's own values (a write), and those of the answer (a read).
  const ModBusRTU::TFrameSummary sent = ModBusRTU::SummarizeExchange(r.Request, {});
  // `s` covers request and answer, `sent` the request alone. Equal values mean that the answer
  // added none, as with a write, and its cell stays empty instead of repeating them.
  const QString answerValues = s.Values == sent.Values ? QString() : QString::fromStdString(s.Values);
  const QString addr = Number(s.Address), count = Number(s.Count);
  const QString tx[kColumnCount] = {time,
                                    QStringLiteral("TX"),
                                    Number(s.Station),
                                    Number(s.Function),
                                    addr,
                                    count,
                                    QString::fromStdString(sent.Values),
                                    QStringLiteral("ok"),
                                    QString(),
                                    QString(),
                                    QString::fromStdString(ModBusRTU::HexBytes(r.Request))};
  // Taken from the answer's own bytes, not from the request, so that an answer from another
  // station shows. An exception to function 3 appears as 131, since the device sets the top bit
  // (0x83). A missing byte becomes -1 and so an empty cell.
  const int answerStation = r.Answer.empty() ? -1 : r.Answer[0];
  const int answerFunction = r.Answer.size() < 2 ? -1 : r.Answer[1];
  // Start and response are added before the division, to keep the parts of a millisecond: 1000900
  // + 1200 µs gives 1002 ms, while dividing each first would give 1001. Without a response time
  // the row repeats the request's time.
  const QString rx[kColumnCount] = {
      r.ResponseUs >= 0 ? QDateTime::fromMSecsSinceEpoch((r.StartUs + r.ResponseUs) / 1000)
                              .toString(QStringLiteral("HH:mm:ss.zzz"))
                        : time,
      QStringLiteral("RX"),
      Number(answerStation),
      Number(answerFunction),
      addr,
      count,
      answerValues,
      s.Crc.empty() ? QStringLiteral("-") : QString::fromStdString(s.Crc),
      Ms(r.ResponseUs),
      OutcomeWords(r),
      r.Answer.empty() ? QStringLiteral("-") : QString::fromStdString(ModBusRTU::HexBytes(r.Answer))};
  const bool failed = Failure(r);
  // `cells` points at one of the two arrays, so comparing it with rx tells which row is being
  // written. The number of rows added here must match the count in Refresh().
  for (const QString* cells : {tx, rx}) {
    if (cells == rx && r.Broadcast) break;  // nothing comes back to a broadcast
    const int row = Table->rowCount();
    Table->insertRow(row);
    for (int c = 0; c < kColumnCount; ++c) {
      auto* item = new QTableWidgetItem(cells[c]);
      if (failed && cells == rx) item->setForeground(QColor(0xB0, 0, 0));
      Table->setItem(row, c, item);
    }
  }
}

// Works also while paused, as it needs only kept_. Updates are off meanwhile, so the table is
// painted once and not for each row.
void TTrafficMonitor::Rebuild() {
  Table->setUpdatesEnabled(false);
  Table->setRowCount(0);
  for (const TExchangeRecord& r : kept_)
    if (Passes(r)) AppendRows(r);
  Table->setUpdatesEnabled(true);
  Table->scrollToBottom();
}

void TTrafficMonitor::Refresh() {
  // A pause stops only the table: last_ stands still, so the first refresh afterwards asks for
  // everything since then. The statistics go on.
  if (!Pause->isChecked()) {
    std::vector<TExchangeRecord> fresh = port_->Exchanges().Since(last_);
    if (!fresh.empty()) {
      // The last record's number is the starting point of the next request, which relies on the
      // records coming oldest first.
      last_ = fresh.back().Sequence;
      Table->setUpdatesEnabled(false);
      int oldRows = 0;  // rows of the exchanges that go, at the top of the table
      for (TExchangeRecord& r : fresh) {
        // The rows have to be made before the record is moved into kept_, as the move may leave
        // its frames empty.
        if (Passes(r)) AppendRows(r);
        kept_.push_back(std::move(r));
        // One record comes in and at most one goes, so kept_ never stays above its limit. A batch
        // larger than the limit also pushes out its own first records; their rows are already in
        // the table, so the count still fits.
        if (kept_.size() > kKeptExchanges) {
          // A broadcast has one row and any other exchange two. If a read and a broadcast go and
          // both pass the filters, three rows are removed from the top; an exchange that is
          // filtered out has no row to remove.
          if (Passes(kept_.front())) oldRows += kept_.front().Broadcast ? 1 : 2;
          kept_.pop_front();
        }
      }
      // The table keeps what the monitor keeps.
      for (int i = 0; i < oldRows && Table->rowCount() > 0; ++i) Table->removeRow(0);
      Table->setUpdatesEnabled(true);
      Table->scrollToBottom();
    }
  }
  RefreshStatistics();
}

void TTrafficMonitor::RefreshStatistics() {
  const std::vector<TStationStatistics> stations = port_->Exchanges().Statistics();
  // Columns are fitted only when the number of stations changes, so widths set by the operator are
  // not undone at each tick.
  const bool newRows = Statistics->rowCount() != static_cast<int>(stations.size());
  Statistics->setRowCount(static_cast<int>(stations.size()));
  QString histogram;
  int row = 0;
  for (const TStationStatistics& s : stations) {
    // The total comes first, then the count for each code: "3 (2: 1, 3: 2)" is one exception 2 and
    // two exceptions 3.
    QString exceptions = QString::number(s.ExceptionCount());
    if (!s.Exceptions.empty()) {
      QStringList codes;
      for (const auto& [code, n] : s.Exceptions) codes << QStringLiteral("%1: %2").arg(code).arg(n);
      exceptions += QStringLiteral(" (") + codes.join(QStringLiteral(", ")) + QStringLiteral(")");
    }
    const QString cells[] = {QString::number(s.Station),
                             QString::number(s.Requests),
                             QString::number(s.Answers),
                             QString::number(s.Failed),
                             QString::number(s.NoAnswers),
                             QString::number(s.LateAnswers),
                             QString::number(s.CrcErrors),
                             QString::number(s.Foreign),
                             exceptions,
                             QString::number(s.Short + s.Garbled + s.Doubtful),
                             QString::number(s.BytesOut),
                             QString::number(s.BytesIn),
                             Ms(s.MedianUs),
                             Ms(s.P95Us),
                             Ms(s.P99Us),
                             Ms(s.MaxUs)};
    for (int c = 0; c < static_cast<int>(std::size(cells)); ++c) {
      QTableWidgetItem* item = Statistics->item(row, c);
      // Items are made once and then reused; a row just added has none yet.
      if (!item) Statistics->setItem(row, c, item = new QTableWidgetItem);
      if (item->text() != cells[c]) item->setText(cells[c]);
    }
    histogram += QStringLiteral("Station %1 response times:").arg(s.Station);
    // The counts past the last edge are labelled with ">". With edges of 10 and 20, three counts
    // would read ≤10, ≤20 and >20.
    const auto& edges = HistogramEdgesMs();
    for (size_t i = 0; i < s.Histogram.size(); ++i)
      histogram += (i < edges.size() ? QStringLiteral("  ≤%1 ms: ").arg(edges[i])
                                     : QStringLiteral("  >%1 ms: ").arg(edges.back())) +
                   QString::number(s.Histogram[i]);
    histogram += QLatin1Char('\n');
    ++row;
  }
  // The text can be selected with the mouse, and setting it again could drop the selection, so it
  // is set only when it differs. The label holds the trimmed text, hence the trimmed comparison.
  if (Histogram->text() != histogram.trimmed()) Histogram->setText(histogram.trimmed());
  if (newRows) Statistics->resizeColumnsToContents();
}

// Gives the header and then the rows, with tabs between cells and a newline after each line, ready
// to paste into a spreadsheet. An empty table gives the header alone.
QString TTrafficMonitor::RowsText(bool SelectedOnly) const {
  QStringList lines;
  QStringList header;
  for (const char* c : kColumns) header << QString::fromUtf8(c);
  lines << header.join(QLatin1Char('\t'));
  std::set<int> selected;
  if (SelectedOnly)
    for (const QModelIndex& i : Table->selectionModel()->selectedRows()) selected.insert(i.row());
  for (int row = 0; row < Table->rowCount(); ++row) {
    // With nothing selected all rows are taken, so Copy without a selection copies the whole
    // table.
    if (SelectedOnly && !selected.empty() && selected.count(row) == 0) continue;
    QStringList cells;
    for (int c = 0; c < kColumnCount; ++c)
      cells << (Table->item(row, c) ? Table->item(row, c)->text() : QString());
    lines << cells.join(QLatin1Char('\t'));
  }
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

bool TTrafficMonitor::ExportTo(const QString& Path, QString& Error) const {
  QFile file(Path);
  // An existing file is emptied as soon as it is opened, so a write that fails afterwards does not
  // leave the old content.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
    Error = file.errorString();
    return false;
  }
  const QByteArray text = RowsText(false).toUtf8();
  // Fewer bytes taken than offered counts as a failure too, not only the -1 of an error.
  if (file.write(text) != text.size()) {
    Error = file.errorString();
    return false;
  }
  return true;
}

void TTrafficMonitor::CopyRows() { QApplication::clipboard()->setText(RowsText(true)); }

void TTrafficMonitor::ExportRows() {
  const QString path =
      QFileDialog::getSaveFileName(this, QStringLiteral("Export the traffic"), QStringLiteral("traffic.txt"),
                                   QStringLiteral("Text files (*.txt);;All files (*)"));
  // An empty path means that the operator cancelled the dialog; nothing is written or reported.
  if (path.isEmpty()) return;
  QString error;
  // The two-argument arg() fills both places in one pass, so a "%2" inside the path is not
  // mistaken for the place of the error text.
  if (!ExportTo(path, error))
    QMessageBox::warning(this, QStringLiteral("Traffic monitor"),
                         QStringLiteral("Cannot write %1: %2").arg(path, error));
}
