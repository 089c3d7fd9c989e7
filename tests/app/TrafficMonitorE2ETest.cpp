// The traffic monitor of the window against dravolin-sim with its faults: opened by Ctrl+T, its
// table shows every exchange with its fate, pauses, filters, copies and exports; the statistics
// beside it count what the simulator counted.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "PanelFixture.h"
#include "app/TrafficMonitor.h"
#include "comm/SerialPort.h"

namespace {

constexpr int kOutcomeColumn = 9;
constexpr int kDirectionColumn = 1;
constexpr int kFunctionColumn = 3;
constexpr int kHexColumn = 10;

// The outcomes the table shows, from its RX rows.
std::set<std::string> Outcomes(QTableWidget* t) {
  std::set<std::string> out;
  for (int row = 0; row < t->rowCount(); ++row)
    if (Cell(t, row, kDirectionColumn) == "RX") out.insert(Cell(t, row, kOutcomeColumn));
  return out;
}

// A counter of the simulator's "stats" answer ("ok requests=12 answered=9 ..."); -1 when absent.
long long Stat(const std::string& stats, const std::string& name) {
  const size_t at = stats.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::stoll(stats.substr(at + name.size() + 2));
}

class TrafficMonitorOnSimulator : public PanelOnSimulatorBase {};

TEST_F(TrafficMonitorOnSimulator, ShowsEveryExchangeWithItsFateAndFiltersPausesAndExports) {
  Connect();
  QTest::keyClick(form_.get(), Qt::Key_T, Qt::ControlModifier);
  ASSERT_TRUE(RunUntil([&] { return form_->TrafficMonitor && form_->TrafficMonitor->isVisible(); }));
  TTrafficMonitor* m = form_->TrafficMonitor;
  QTableWidget* table = m->Table;

  // Every 3rd request refused, every 5th unanswered, every 7th with a spoilt CRC.
  ASSERT_EQ("ok", sim_->Command("fault exception 3:2").substr(0, 2));
  ASSERT_EQ("ok", sim_->Command("fault drop 5").substr(0, 2));
  ASSERT_EQ("ok", sim_->Command("fault bad-crc 7").substr(0, 2));
  const std::set<std::string> wanted = {"answered", "exception 2: illegal data address", "no answer",
                                        "CRC error"};
  ASSERT_TRUE(RunUntil(
      [&] {
        const auto seen = Outcomes(table);
        for (const std::string& w : wanted)
          if (!seen.count(w)) return false;
        return true;
      },
      30000))
      << "outcomes seen: " << [&] {
           std::string s;
           for (const std::string& o : Outcomes(table)) s += o + "; ";
           return s;
         }();
  ASSERT_EQ("ok", sim_->Command("fault off").substr(0, 2));
  // The user guide's picture of the monitor (docs/make-screenshots.sh).
  if (const char* shots = std::getenv("DRAVOLIN_SCREENSHOT_DIR"))
    m->grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/traffic-monitor.png"));

  // Each exchange is a TX row and an RX row; the request's hex is a whole frame of station 16.
  ASSERT_GE(table->rowCount(), 2);
  for (int row = 0; row < table->rowCount(); ++row) {
    const std::string dir = Cell(table, row, kDirectionColumn);
    ASSERT_TRUE(dir == "TX" || dir == "RX") << dir;
    if (dir == "TX") {
      EXPECT_EQ(0u, Cell(table, row, kHexColumn).rfind("10 ", 0)) << Cell(table, row, kHexColumn);
    }
  }
  // A row without an answer shows none.
  for (int row = 0; row < table->rowCount(); ++row)
    if (Cell(table, row, kOutcomeColumn) == "no answer") {
      EXPECT_EQ("-", Cell(table, row, kHexColumn));
    }

  // Filter: only the CRC errors; then only function 2 (the inputs).
  m->OutcomeFilter->setCurrentIndex(m->OutcomeFilter->findText("CRC error"));
  ASSERT_GT(table->rowCount(), 0);
  EXPECT_EQ(std::set<std::string>{"CRC error"}, Outcomes(table));
  m->OutcomeFilter->setCurrentIndex(0);
  m->FunctionFilter->setCurrentIndex(m->FunctionFilter->findData(2));
  ASSERT_TRUE(RunUntil([&] { return table->rowCount() > 0; }, 10000));
  for (int row = 0; row < table->rowCount(); ++row)
    if (Cell(table, row, kDirectionColumn) == "TX") {
      EXPECT_EQ("2", Cell(table, row, kFunctionColumn));
    }
  m->FunctionFilter->setCurrentIndex(0);

  // Paused, the table stands still while the line goes on.
  m->Pause->setChecked(true);
  const int rows = table->rowCount();
  const uint64_t before = form_->RegisterMap().SerialPortDriver1->Exchanges().LastSequence();
  ASSERT_TRUE(RunUntil(
      [&] { return form_->RegisterMap().SerialPortDriver1->Exchanges().LastSequence() >= before + 3; },
      10000));
  m->Refresh();
  EXPECT_EQ(rows, table->rowCount());
  m->Pause->setChecked(false);
  m->Refresh();
  EXPECT_GT(table->rowCount(), rows);

  // Copy (all rows when none is selected) and export: a header and one line per row.
  m->CopyButton->click();
  const QString copied = QApplication::clipboard()->text();
  EXPECT_TRUE(copied.startsWith(
      "Time\tDirection\tStation\tFunction\tAddress\tCount\tValues\tCRC\tDuration\tOutcome\tHex\n"))
      << copied.left(200).toStdString();
  const QString path = QString::fromStdString(sim_->Dir() + "/traffic.txt");
  QString error;
  ASSERT_TRUE(m->ExportTo(path, error)) << error.toStdString();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  const QString exported = QString::fromUtf8(file.readAll());
  EXPECT_EQ(m->RowsText(false), exported);
  EXPECT_EQ(table->rowCount() + 1, exported.count('\n'));
  EXPECT_TRUE(exported.contains("\tCRC error\t"));
  EXPECT_FALSE(m->ExportTo(QString::fromStdString(sim_->Dir() + "/no/such/dir/t.txt"), error));
  EXPECT_FALSE(error.isEmpty());
}

TEST_F(TrafficMonitorOnSimulator, TheStatisticsCountWhatTheSimulatorCounted) {
  Connect();
  form_->ShowTrafficMonitor();
  TTrafficMonitor* m = form_->TrafficMonitor;
  m->Tabs->setCurrentIndex(1);
  ASSERT_EQ("ok", sim_->Command("fault drop 4").substr(0, 2));
  ASSERT_EQ("ok", sim_->Command("fault exception 5:6").substr(0, 2));
  ASSERT_TRUE(RunUntil([&] { return Stat(sim_->Command("stats"), "dropped") >= 2; }, 30000));
  // The window stops asking; what the port recorded and the simulator counted then agree (the
  // last exchange's record may follow the port's closing by a moment).
  form_->RegisterMap().SerialPortDriver1->SetActive(false);
  const std::string stats = sim_->Command("stats");
  QTableWidget* t = m->Statistics;
  EXPECT_TRUE(RunUntil(
      [&] { return t->rowCount() == 1 && Cell(t, 0, 1) == std::to_string(Stat(stats, "requests")); }, 10000))
      << "requests " << Cell(t, 0, 1) << " vs the simulator's " << stats;
  EXPECT_EQ("16", Cell(t, 0, 0));
  EXPECT_EQ(std::to_string(Stat(stats, "dropped")), Cell(t, 0, 4));
  const long long exceptions = Stat(stats, "exceptions");
  EXPECT_EQ(std::to_string(exceptions) + " (6: " + std::to_string(exceptions) + ")", Cell(t, 0, 8));
  EXPECT_EQ(std::to_string(Stat(stats, "dropped") + exceptions), Cell(t, 0, 3)) << "Failed";
  EXPECT_TRUE(m->Histogram->text().startsWith("Station 16 response times:"))
      << m->Histogram->text().toStdString();
  if (const char* shots = std::getenv("DRAVOLIN_SCREENSHOT_DIR"))
    m->grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/link-statistics.png"));
}

}  // namespace

namespace {

// The fault that raised an alarm happened before the technician opened the monitor: it is there,
// with the configuration reads of the port's opening (holding registers 93, 97, 101).
TEST_F(TrafficMonitorOnSimulator, ShowsTheExchangesFromBeforeItWasOpened) {
  Connect();
  ASSERT_EQ("ok", sim_->Command("fault bad-crc 1").substr(0, 2));
  ASSERT_TRUE(RunUntil([&] {
    for (const TStationStatistics& s : form_->RegisterMap().SerialPortDriver1->Exchanges().Statistics())
      if (s.CrcErrors > 0) return true;
    return false;
  }));
  ASSERT_EQ("ok", sim_->Command("fault off").substr(0, 2));
  ASSERT_EQ(form_->TrafficMonitor, nullptr);
  form_->ShowTrafficMonitor();
  ASSERT_NE(form_->TrafficMonitor, nullptr);
  form_->TrafficMonitor->Refresh();
  const auto seen = Outcomes(form_->TrafficMonitor->Table);
  EXPECT_TRUE(seen.count("CRC error"));
  bool speedsRead = false;
  QTableWidget* table = form_->TrafficMonitor->Table;
  for (int row = 0; row < table->rowCount(); ++row)
    speedsRead = speedsRead || (Cell(table, row, kDirectionColumn) == "TX" &&
                                Cell(table, row, kHexColumn).rfind("10 03 00 5D ", 0) == 0);
  EXPECT_TRUE(speedsRead) << "the read of the speeds at the opening is not shown";
}

}  // namespace
