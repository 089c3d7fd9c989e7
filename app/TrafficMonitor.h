#pragma once
// The traffic monitor: every exchange on the panel's port as two rows (the request, TX, and what
// came back, RX) with time, station, function, address, count, values, CRC, response time,
// outcome and the frame in hex; pause, filters by outcome and function, copy and export to a
// text file; and beside it the link statistics per station.
//
// It never slows the line: the port only adds each record to its ring (comm/ExchangeLog.h), and a
// timer on the main thread takes the new records from there a few times a second.

#include <QWidget>

#include <deque>

#include "comm/ExchangeLog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTimer;
class TCommPortDriver;

class TTrafficMonitor : public QWidget {
  Q_OBJECT

 public:
  // A window of its own (Parent only owns it); Port must outlive it. It shows the exchanges
  // after sequence number After that the port's ring still holds, then each new one.
  TTrafficMonitor(TCommPortDriver* Port, QWidget* Parent = nullptr, uint64_t After = 0);

  // Filters: the outcome filter's entries are "All outcomes", "Failures", then each outcome's
  // words; the function filter's "All functions", then the function codes seen.
  QTabWidget* Tabs = nullptr;
  QTableWidget* Table = nullptr;
  QCheckBox* Pause = nullptr;
  QComboBox* OutcomeFilter = nullptr;
  QComboBox* FunctionFilter = nullptr;
  QPushButton* CopyButton = nullptr;
  QPushButton* ExportButton = nullptr;
  QPushButton* ClearButton = nullptr;
  QTableWidget* Statistics = nullptr;
  QLabel* Histogram = nullptr;
  QPushButton* ResetStatistics = nullptr;

  // The exchanges kept for the table (the oldest go first).
  static constexpr size_t kKeptExchanges = 5000;
  // How often the table and the statistics follow the port.
  static constexpr int kRefreshMs = 250;

  // Takes the new records now (the timer does this by itself).
  void Refresh();
  // The rows shown (after the filters) as tab-separated lines under a header line.
  QString RowsText(bool SelectedOnly) const;
  // Writes RowsText(false) to Path; false with the reason in Error.
  bool ExportTo(const QString& Path, QString& Error) const;
  // The outcome words of a record as shown in the table ("no answer", "exception 2: illegal
  // data address", ...).
  static QString OutcomeWords(const TExchangeRecord& Record);

 protected:
  // The timer runs only while the window is shown: a closed monitor costs nothing.
  void showEvent(QShowEvent* Event) override;
  void hideEvent(QHideEvent* Event) override;

 private:
  bool Passes(const TExchangeRecord& Record) const;
  void AppendRows(const TExchangeRecord& Record);
  void Rebuild();
  void RefreshStatistics();
  void CopyRows();
  void ExportRows();

  TCommPortDriver* port_;
  QTimer* timer_ = nullptr;
  uint64_t last_ = 0;
  std::deque<TExchangeRecord> kept_;
};
