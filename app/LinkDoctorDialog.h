#pragma once
// Tools → Diagnose link: the link doctor in a dialog. The port and the line settings the panel
// uses, a Start button that becomes Cancel while the doctor runs on a worker thread, the checks
// as they finish (result, finding, fix), the sweep's progress, and the verdict with Copy report
// and Save report.
//
// The doctor needs the port to itself: when the panel has that port open, the dialog closes it
// for the run and opens it again afterwards (after a cancel or a failure too), through the
// panel's own hooks so that its status and log lines say what happened.

#include <QDialog>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/LinkDoctor.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

// What the dialog needs from the panel. Each hook may be empty (then the dialog does without).
struct TLinkDoctorPanel {
  // The panel's port as it is picked now ("" when none), and whether it is open.
  std::function<std::string()> Port;
  std::function<bool()> PortOpen;
  // Closes the panel's port for the run; opens it again, true when it did open (the panel shows
  // why not in its own lines).
  std::function<void()> ClosePort;
  std::function<bool()> ReopenPort;
  // The panel's answer window (the port's Timeout), used for the check at the settings in use.
  std::function<int()> LineTimeoutMs;
  // A line for the panel's message log.
  std::function<void(const std::string& Line)> Log;
};

using TLinkDoctorRunner = std::function<dravolin::doctor::TVerdict(const dravolin::doctor::TDoctorOptions&,
                                                                   const dravolin::doctor::TDoctorEvents&,
                                                                   const std::atomic<bool>&)>;

class TLinkDoctorDialog : public QDialog {
  Q_OBJECT

 public:
  // Ports: the entries of the panel's port list; InUse: the panel's line settings and station.
  TLinkDoctorDialog(TLinkDoctorPanel Panel, std::vector<std::string> Ports,
                    dravolin::doctor::TLineSettings InUse, TLinkDoctorRunner Runner,
                    QWidget* Parent = nullptr);
  // Cancels a run and waits for its thread; the panel's port is not reopened any more then.
  ~TLinkDoctorDialog() override;

  QComboBox* PortBox = nullptr;        // editable, filled from the panel's list
  QLabel* SettingsLabel = nullptr;     // "19200 baud, 8E1, station 16"
  QLabel* PanelPortLabel = nullptr;    // says whether the panel holds the port
  QPushButton* StartButton = nullptr;  // "Start", "Cancel" while running
  QTableWidget* Checks = nullptr;      // Check, Result, Finding, Fix
  QProgressBar* Progress = nullptr;
  QLabel* ProgressText = nullptr;  // what the sweep tries now
  QLabel* VerdictLabel = nullptr;
  QPushButton* CopyButton = nullptr;
  QPushButton* SaveButton = nullptr;
  QPushButton* CloseButton = nullptr;

  // The settings in the panel's words: "19200 baud, 8E1, station 16".
  static std::string SettingsWords(const dravolin::doctor::TLineSettings& Settings);
  // The panel's options that select these settings: "--baud 9600 --parity none --station 7".
  static std::string PanelOptions(const dravolin::doctor::TLineSettings& Settings);

  bool Running() const { return worker_.joinable(); }
  // A verdict has been shown since the last Start.
  bool Finished() const { return finished_; }
  const dravolin::doctor::TVerdict& Verdict() const { return verdict_; }
  // The whole run as plain text: port, settings, each check with its fix, the verdict.
  QString ReportText() const;
  // Writes ReportText() to Path; false with the reason in Error.
  bool SaveReportTo(const QString& Path, QString& Error) const;
  // The file the report is saved to; replaceable, so that a test can answer it. Empty: cancelled.
  std::function<QString()> AskSavePath;

  void Start();
  void Cancel();

 public slots:
  // Esc and the window's close button: a run is cancelled and the dialog closes once the doctor
  // has stopped; the window stays responsive meanwhile.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* Event) override;
  // Shown again: the panel's port as it is picked now.
  void showEvent(QShowEvent* Event) override;

 private:
  void ShowPanelPort();
  void AddCheck(const dravolin::doctor::TCheck& Check);
  void RunEnded(const dravolin::doctor::TVerdict& Verdict);
  void SetRunning(bool Running);
  void Log(const std::string& Line);
  void SaveReport();

  TLinkDoctorPanel panel_;
  dravolin::doctor::TLineSettings inUse_;
  TLinkDoctorRunner runner_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};
  bool closeWhenDone_ = false;
  bool reopen_ = false;  // the panel's port was closed for this run
  bool finished_ = false;
  std::string port_;  // the port of the run
  dravolin::doctor::TVerdict verdict_;
  std::vector<dravolin::doctor::TCheck> done_;
};
