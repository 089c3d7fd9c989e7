/*
 * Runs a link diagnosis on a worker thread and shows its checks, progress and verdict as they
 * arrive. Start closes the panel's port if it is the one to be checked, then calls the runner on
 * worker_; the runner's events and its verdict are queued back to the window's thread, where
 * AddCheck and RunEnded update the widgets. RunEnded joins the thread, reopens the port and
 * carries out a close that was asked for meanwhile. A run counts as running until that join, even
 * if the runner has already returned. Cancelling sets the atomic cancel_, which the runner
 * receives by reference.
 */
#include "app/LinkDoctorDialog.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>

#include "core/Log.h"

using dravolin::doctor::TCheck;
using dravolin::doctor::TCheckResult;
using dravolin::doctor::TDoctorEvents;
using dravolin::doctor::TDoctorOptions;
using dravolin::doctor::TLineSettings;
using dravolin::doctor::TVerdict;

namespace {

// The order is the table's column order: the header labels and the cells array in AddCheck are
// listed to match it. kColumnCount stays last, so that it equals the number of columns.
enum { kCheckColumn, kResultColumn, kFindingColumn, kFixColumn, kColumnCount };

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A by-id link and the ttyUSB name it points to are one device.
bool SameDevice(const std::string& a, const std::string& b) {
  // Without this, two empty names would compare equal below and pass for one device.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  std::error_code ec;
  // This overload reports a path that does not exist through ec instead of throwing, and the
  // answer is then false.
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// A value that no case names gets an invalid QColor.
QColor ResultColour(TCheckResult r) {
  switch (r) {
    case TCheckResult::Pass: return {0xC8, 0xF0, 0xC8};
    case TCheckResult::Fail: return {0xF8, 0xC0, 0xC0};
    case TCheckResult::Info: return {0xD8, 0xE8, 0xF8};
    case TCheckResult::Skipped: return {0xE4, 0xE4, 0xE4};
  }
  return {};
}

// A value that no case names falls back to the information icon.
QStyle::StandardPixmap ResultIcon(TCheckResult r) {
  switch (r) {
    case TCheckResult::Pass: return QStyle::SP_DialogApplyButton;
    case TCheckResult::Fail: return QStyle::SP_MessageBoxCritical;
    case TCheckResult::Info: return QStyle::SP_MessageBoxInformation;
    case TCheckResult::Skipped: return QStyle::SP_ArrowRight;
  }
  return QStyle::SP_MessageBoxInformation;
}

}  // namespace

std::string TLinkDoctorDialog::SettingsWords(const TLineSettings& s) {
  return std::to_string(s.Baud) + " baud, 8" + std::string(1, s.Parity) + std::to_string(s.StopBits) +
         ", station " + std::to_string(s.Station);
}

// Stop bits are named only when they are not 1, and a parity other than 'N' or 'O' comes out as
// "even". For example 9600, 'N', 2 stop bits, station 7 gives "--baud 9600 --parity none
// --stop-bits 2 --station 7".
std::string TLinkDoctorDialog::PanelOptions(const TLineSettings& s) {
  const char* parity = s.Parity == 'N' ? "none" : s.Parity == 'O' ? "odd" : "even";
  std::string o = "--baud " + std::to_string(s.Baud) + " --parity " + parity;
  if (s.StopBits != 1) o += " --stop-bits " + std::to_string(s.StopBits);
  return o + " --station " + std::to_string(s.Station);
}

TLinkDoctorDialog::TLinkDoctorDialog(TLinkDoctorPanel Panel, std::vector<std::string> Ports,
                                     TLineSettings InUse, TLinkDoctorRunner Runner, QWidget* Parent)
    : QDialog(Parent), panel_(std::move(Panel)), inUse_(InUse), runner_(std::move(Runner)) {
  setObjectName(QStringLiteral("LinkDoctorDialog"));
  setWindowTitle(QStringLiteral("Diagnose link"));
  resize(900, 560);
  auto* layout = new QVBoxLayout(this);

  auto* form = new QFormLayout;
  PortBox = new QComboBox;
  PortBox->setObjectName(QStringLiteral("PortBox"));
  PortBox->setEditable(true);
  // A port typed by hand is used for the run but not added to the list.
  PortBox->setInsertPolicy(QComboBox::NoInsert);
  for (const std::string& p : Ports) PortBox->addItem(Q(p));
  const std::string current = panel_.Port ? panel_.Port() : std::string();
  // The box is editable, so this also shows a port that is not among the entries of Ports.
  if (!current.empty()) PortBox->setCurrentText(Q(current));
  PortBox->setMinimumContentsLength(40);
  auto* portLabel = new QLabel(QStringLiteral("&Port:"));
  // The buddy makes the label's Alt+P shortcut move the focus to the box.
  portLabel->setBuddy(PortBox);
  form->addRow(portLabel, PortBox);
  SettingsLabel = new QLabel(Q(SettingsWords(inUse_)));
  SettingsLabel->setObjectName(QStringLiteral("SettingsLabel"));
  SettingsLabel->setToolTip(QStringLiteral("The panel's settings, from its options or command line"));
  form->addRow(QStringLiteral("Settings in use:"), SettingsLabel);
  PanelPortLabel = new QLabel;
  PanelPortLabel->setObjectName(QStringLiteral("PanelPortLabel"));
  PanelPortLabel->setWordWrap(true);
  form->addRow(QString(), PanelPortLabel);
  layout->addLayout(form);

  Checks = new QTableWidget(0, kColumnCount);
  Checks->setObjectName(QStringLiteral("Checks"));
  Checks->setHorizontalHeaderLabels(
      {QStringLiteral("Check"), QStringLiteral("Result"), QStringLiteral("Finding"), QStringLiteral("Fix")});
  Checks->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Checks->setSelectionBehavior(QAbstractItemView::SelectRows);
  Checks->setWordWrap(true);
  Checks->verticalHeader()->setVisible(false);
  Checks->setColumnWidth(kCheckColumn, 110);
  Checks->setColumnWidth(kResultColumn, 90);
  Checks->setColumnWidth(kFindingColumn, 420);
  Checks->horizontalHeader()->setStretchLastSection(true);
  layout->addWidget(Checks, 1);

  Progress = new QProgressBar;
  Progress->setObjectName(QStringLiteral("Progress"));
  // A range of 0 to 1 at value 0 draws an empty bar; 0 to 0 would show the busy animation before
  // any run.
  Progress->setRange(0, 1);
  Progress->setValue(0);
  ProgressText = new QLabel;
  ProgressText->setObjectName(QStringLiteral("ProgressText"));
  layout->addWidget(ProgressText);
  layout->addWidget(Progress);

  VerdictLabel = new QLabel;
  VerdictLabel->setObjectName(QStringLiteral("VerdictLabel"));
  VerdictLabel->setWordWrap(true);
  // Plain text, because the verdict can carry an exception's message: characters that look like
  // markup are shown as they are.
  VerdictLabel->setTextFormat(Qt::PlainText);
  VerdictLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  VerdictLabel->setMargin(8);
  QFont big = VerdictLabel->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.25);
  VerdictLabel->setFont(big);
  // Needed for the verdict's colour: RunEnded sets it as the palette's Window colour, which a
  // label does not paint by itself.
  VerdictLabel->setAutoFillBackground(true);
  VerdictLabel->hide();
  layout->addWidget(VerdictLabel);

  auto* buttons = new QHBoxLayout;
  StartButton = new QPushButton(QStringLiteral("&Start"));
  StartButton->setObjectName(QStringLiteral("StartButton"));
  StartButton->setDefault(true);
  CopyButton = new QPushButton(QStringLiteral("&Copy report"));
  CopyButton->setObjectName(QStringLiteral("CopyButton"));
  SaveButton = new QPushButton(QStringLiteral("Sa&ve report\u2026"));
  SaveButton->setObjectName(QStringLiteral("SaveButton"));
  CloseButton = new QPushButton(QStringLiteral("Close"));
  CloseButton->setObjectName(QStringLiteral("CloseButton"));
  // Push buttons in a dialog are auto-default and would take over Enter when focused; with that
  // off, Start stays the default button.
  CloseButton->setAutoDefault(false);
  CopyButton->setAutoDefault(false);
  SaveButton->setAutoDefault(false);
  CopyButton->setEnabled(false);
  SaveButton->setEnabled(false);
  buttons->addWidget(StartButton);
  buttons->addStretch();
  buttons->addWidget(CopyButton);
  buttons->addWidget(SaveButton);
  buttons->addWidget(CloseButton);
  layout->addLayout(buttons);

  setTabOrder(PortBox, StartButton);
  setTabOrder(StartButton, Checks);
  setTabOrder(Checks, CopyButton);
  setTabOrder(CopyButton, SaveButton);
  setTabOrder(SaveButton, CloseButton);

  AskSavePath = [this] {
    return QFileDialog::getSaveFileName(this, QStringLiteral("Save the diagnosis"),
                                        QStringLiteral("link-diagnosis.txt"),
                                        QStringLiteral("Text files (*.txt);;All files (*)"));
  };

  connect(StartButton, &QPushButton::clicked, this, [this] { Running() ? Cancel() : Start(); });
  connect(CopyButton, &QPushButton::clicked, this,
          [this] { QApplication::clipboard()->setText(ReportText()); });
  connect(SaveButton, &QPushButton::clicked, this, [this] { SaveReport(); });
  connect(CloseButton, &QPushButton::clicked, this, [this] { reject(); });
  connect(PortBox, &QComboBox::currentTextChanged, this, [this] { ShowPanelPort(); });
  // An editable list keeps Enter to itself: in the port field too, Enter starts.
  connect(PortBox->lineEdit(), &QLineEdit::returnPressed, this, [this] {
    if (!Running()) Start();
  });
  // The box got its text before the signal was connected, so the first label text has to be set
  // here.
  ShowPanelPort();
  PortBox->setFocus();
}

TLinkDoctorDialog::~TLinkDoctorDialog() {
  // Set directly rather than through Cancel, which would also touch widgets and call the panel's
  // log hook. The join below must come before the members go: the worker uses this object, and
  // destroying a joinable std::thread ends the program.
  cancel_ = true;
  // The doctor stops at its next attempt; the panel that owns this dialog is going away, so its
  // port is not reopened.
  if (worker_.joinable()) worker_.join();
}

// Asks the panel's hooks afresh on each call, so it has to be called again after the port text or
// the panel's port has changed. A missing PortOpen hook counts as a closed port.
void TLinkDoctorDialog::ShowPanelPort() {
  const std::string panelPort = panel_.Port ? panel_.Port() : std::string();
  const bool open = panel_.PortOpen && panel_.PortOpen();
  if (open && SameDevice(panelPort, PortBox->currentText().trimmed().toStdString()))
    PanelPortLabel->setText(
        QStringLiteral("The panel has this port open: it is closed while the doctor runs "
                       "and opened again afterwards."));
  else if (open) PanelPortLabel->setText(Q("The panel keeps its own port " + panelPort + " open."));
  else PanelPortLabel->setText(QStringLiteral("The panel does not hold this port."));
}

// Writes to the program's log and, if the hook is set, to the panel's message log as well.
void TLinkDoctorDialog::Log(const std::string& Line) {
  LogMessage(TLogCategory::Port, Line);
  if (panel_.Log) panel_.Log(Line);
}

// Takes the state as an argument instead of asking Running(), because Start calls it before
// worker_ holds a thread. The report buttons also depend on finished_, which must be up to date
// before the call.
void TLinkDoctorDialog::SetRunning(bool running) {
  StartButton->setText(running ? QStringLiteral("&Cancel") : QStringLiteral("&Start"));
  PortBox->setEnabled(!running);
  CopyButton->setEnabled(!running && finished_);
  SaveButton->setEnabled(!running && finished_);
}

void TLinkDoctorDialog::Start() {
  if (Running()) return;
  // Kept for the whole run, so that the report names the port that was checked even if the box is
  // changed later.
  port_ = PortBox->currentText().trimmed().toStdString();
  if (port_.empty()) {
    ProgressText->setText(QStringLiteral("Choose or type the port to diagnose."));
    return;
  }
  // Nothing of the previous run may remain, since ReportText reads done_, finished_ and verdict_.
  Checks->setRowCount(0);
  done_.clear();
  finished_ = false;
  verdict_ = {};
  VerdictLabel->hide();
  Progress->setRange(0, 0);  // busy until the sweep says how far it is
  ProgressText->setText(QStringLiteral("Starting\u2026"));
  // Reset before the thread starts; a flag left over from a cancelled run would stop the new one
  // at once.
  cancel_ = false;

  reopen_ = false;
  const std::string panelPort = panel_.Port ? panel_.Port() : std::string();
  if (panel_.PortOpen && panel_.PortOpen() && SameDevice(panelPort, port_)) {
    Log("Diagnose link: the panel's port " + panelPort + " is closed for the run");
    // Closed before the worker exists, so the doctor finds the port free. reopen_ remembers it for
    // RunEnded; a port the panel did not have open is not opened afterwards.
    if (panel_.ClosePort) panel_.ClosePort();
    reopen_ = true;
  }
  Log("Diagnose link: checking " + port_ + " at " + SettingsWords(inUse_));

  TDoctorOptions options;
  options.Port = port_;
  options.InUse = inUse_;
  // With no hook, or a time-out of 0 or less, the default in TDoctorOptions stands.
  if (panel_.LineTimeoutMs && panel_.LineTimeoutMs() > 0) options.LineTimeoutMs = panel_.LineTimeoutMs();
  SetRunning(true);
  // The options are copied into the thread, because Start returns while the run goes on. Widgets
  // may be touched from the window's thread only, hence the queued calls.
  worker_ = std::thread([this, options] {
    // Each event goes to the window's thread in the order it happened; a dialog that is gone by
    // then drops them with it.
    TDoctorEvents events;
    events.CheckStarted = [this](const std::string& name) {
      QMetaObject::invokeMethod(
          this,
          [this, n = Q(name)] {
            ProgressText->setText(QStringLiteral("Checking: ") + n + QStringLiteral("\u2026"));
          },
          Qt::QueuedConnection);
    };
    // The check is captured by value: the queued call runs later, when the runner's object may no
    // longer exist.
    events.CheckDone = [this](const TCheck& check) {
      QMetaObject::invokeMethod(
          this, [this, check] { AddCheck(check); }, Qt::QueuedConnection);
    };
    events.Progress = [this](const std::string& what, int done, int total) {
      QMetaObject::invokeMethod(
          this,
          [this, w = Q(what), done, total] {
            // At least 1, because a total of 0 would turn the bar back to busy. The value is held
            // within the range: done 5 of total 4 shows as 4 of 4.
            Progress->setRange(0, std::max(total, 1));
            Progress->setValue(std::min(done, std::max(total, 1)));
            ProgressText->setText(w);
          },
          Qt::QueuedConnection);
    };
    TVerdict verdict;
    // An exception that left the thread function would end the program. Here it becomes the
    // verdict's text instead, and RunEnded still follows to reopen the port.
    try {
      verdict = runner_(options, events, cancel_);
    } catch (const std::exception& e) {
      verdict.Text = std::string("The doctor stopped: ") + e.what();
    } catch (...) {
      verdict.Text = "The doctor stopped with an unknown error.";
    }
    // Posted last from this thread, so the events it queued before are handled before RunEnded.
    QMetaObject::invokeMethod(
        this, [this, verdict] { RunEnded(verdict); }, Qt::QueuedConnection);
  });
}

void TLinkDoctorDialog::Cancel() {
  // A second request, such as Esc pressed again during cancelling, does nothing, so the log gets
  // one line per cancel.
  if (!Running() || cancel_) return;
  cancel_ = true;
  // Disabled until RunEnded enables it again; the run is still going until the runner notices the
  // flag.
  StartButton->setEnabled(false);
  ProgressText->setText(QStringLiteral("Cancelling\u2026"));
  Log("Diagnose link: cancelled by the operator");
}

void TLinkDoctorDialog::AddCheck(const TCheck& check) {
  // The table is for display; ReportText builds its lines from done_.
  done_.push_back(check);
  const int row = Checks->rowCount();
  Checks->insertRow(row);
  const QString cells[kColumnCount] = {Q(check.Name), QString::fromUtf8(WordsFor(check.Result).Words),
                                       Q(check.Finding), Q(check.Fix)};
  for (int c = 0; c < kColumnCount; ++c) {
    auto* item = new QTableWidgetItem(cells[c]);
    item->setToolTip(cells[c]);
    if (c == kResultColumn) {
      item->setBackground(ResultColour(check.Result));
      item->setIcon(style()->standardIcon(ResultIcon(check.Result)));
      if (check.Result == TCheckResult::Fail) {
        QFont f = item->font();
        f.setBold(true);
        item->setFont(f);
      }
    }
    Checks->setItem(row, c, item);
  }
  // Long findings wrap, so the row's height is fitted once its cells are filled.
  Checks->resizeRowToContents(row);
  Checks->scrollToBottom();
  // Single checks go to the program's log alone, not through Log, which would put each of them in
  // the panel's message log too.
  if (check.Result == TCheckResult::Fail)
    LogMessage(TLogCategory::Port,
               "Diagnose link: " + check.Name + " FAIL: " + check.Finding + " Fix: " + check.Fix);
  else
    LogMessage(TLogCategory::Port, "Diagnose link: " + check.Name + " " +
                                       std::string(WordsFor(check.Result).Words) + ": " + check.Finding);
}

void TLinkDoctorDialog::RunEnded(const TVerdict& verdict) {
  // The worker posts this call as its last act, so the join hardly waits. From here on Running()
  // is false.
  if (worker_.joinable()) worker_.join();
  // Copied, because the text may be extended. If the device answered at 9600 baud, 8N1, station 7,
  // the text gains "Start the panel with --baud 9600 --parity none --station 7 to use them",
  // followed by the settings used now.
  verdict_ = verdict;
  // The doctor cannot change the panel's settings: where it found others, the verdict names the
  // options that select them.
  if (verdict_.Found && !verdict_.AnsweredAtSettingsInUse && !verdict_.Cancelled)
    verdict_.Text += (verdict_.Text.empty() ? "" : " ") + std::string("Start the panel with ") +
                     PanelOptions(verdict_.Settings) + " to use them (it uses " + SettingsWords(inUse_) +
                     " now).";
  // Must come before SetRunning(false) below, which enables Copy and Save by it.
  finished_ = true;

  QString shown = Q(verdict_.Text);
  if (verdict_.Cancelled)
    shown = QStringLiteral("Cancelled.") + (shown.isEmpty() ? QString() : QStringLiteral(" ") + shown);
  VerdictLabel->setText(shown);
  // Red stands unless a case below applies, so a run that found nothing or threw stays red.
  // Cancelled is tested first and gives grey whatever was found; then green for an answer at the
  // settings in use, and yellow for one at other settings.
  QColor colour(0xF8, 0xC0, 0xC0);
  if (verdict_.Cancelled) colour = QColor(0xE4, 0xE4, 0xE4);
  else if (verdict_.AnsweredAtSettingsInUse) colour = QColor(0xC8, 0xF0, 0xC8);
  else if (verdict_.Found) colour = QColor(0xF8, 0xE8, 0xB0);
  QPalette pal = VerdictLabel->palette();
  pal.setColor(QPalette::Window, colour);
  pal.setColor(QPalette::WindowText, Qt::black);
  VerdictLabel->setPalette(pal);
  VerdictLabel->show();
  // A run that reported no progress still has the busy range of 0 to 0. It gets a real one here,
  // so that the animation stops; a cancelled run then keeps its bar where it was.
  if (Progress->maximum() == 0) Progress->setRange(0, 1);
  if (!verdict_.Cancelled) Progress->setValue(Progress->maximum());
  ProgressText->setText(verdict_.Cancelled ? QStringLiteral("Cancelled") : QStringLiteral("Done"));
  Log("Diagnose link: " + shown.toStdString());

  // Done after the join, when the runner has returned, and before ShowPanelPort, which then
  // describes the reopened port. A missing hook is logged like a failed opening.
  if (reopen_) {
    reopen_ = false;
    const bool open = panel_.ReopenPort && panel_.ReopenPort();
    Log(open ? "Diagnose link: the panel's port is open again"
             : "Diagnose link: the panel's port did not open again (see the port status)");
  }
  // Undoes the disabling in Cancel; SetRunning changes the button's text but not whether it is
  // enabled.
  StartButton->setEnabled(true);
  SetRunning(false);
  ShowPanelPort();
  // Last, so that the port is open again before the dialog closes. The flag is cleared first, or
  // the next run after reopening the dialog would close it too.
  if (closeWhenDone_) {
    closeWhenDone_ = false;
    QDialog::reject();
  }
}

// While a run is on, this only notes the wish to close and cancels; RunEnded closes the dialog
// later.
void TLinkDoctorDialog::reject() {
  if (Running()) {
    closeWhenDone_ = true;
    Cancel();
    return;
  }
  QDialog::reject();
}

void TLinkDoctorDialog::closeEvent(QCloseEvent* Event) {
  if (Running()) {
    closeWhenDone_ = true;
    Cancel();
    // An ignored close event keeps the window open until the run has ended.
    Event->ignore();
    return;
  }
  QDialog::closeEvent(Event);
}

void TLinkDoctorDialog::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // During a run the box keeps showing the port that is being checked.
  if (Running()) return;
  const std::string current = panel_.Port ? panel_.Port() : std::string();
  // If the panel has no port picked, the text already in the box stays.
  if (!current.empty()) PortBox->setCurrentText(Q(current));
  ShowPanelPort();
}

// The time in the heading is that of the call, not of the run, so a copied and a saved report of
// one run can differ there.
QString TLinkDoctorDialog::ReportText() const {
  QStringList lines;
  lines << QStringLiteral("Dravolin link diagnosis, ") +
               QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  lines << QStringLiteral("Port: ") + Q(port_);
  lines << QStringLiteral("Settings in use: ") + Q(SettingsWords(inUse_));
  lines << QString();
  for (const TCheck& c : done_) {
    // One arg() call with all three strings fills the places in a single pass, so a "%1" inside a
    // finding is left as it is.
    lines << QStringLiteral("[%1] %2: %3")
                 .arg(QString::fromUtf8(WordsFor(c.Result).Words), Q(c.Name), Q(c.Finding));
    if (!c.Fix.empty()) lines << QStringLiteral("    Fix: ") + Q(c.Fix);
  }
  lines << QString();
  if (finished_)
    lines << QStringLiteral("Verdict: ") + (verdict_.Cancelled ? QStringLiteral("Cancelled. ") : QString()) +
                 Q(verdict_.Text);
  else lines << QStringLiteral("Verdict: none yet");
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

bool TLinkDoctorDialog::SaveReportTo(const QString& Path, QString& Error) const {
  QFile file(Path);
  // Opening empties an existing file before the report is written.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
    Error = file.errorString();
    return false;
  }
  const QByteArray text = ReportText().toUtf8();
  if (file.write(text) != text.size()) {
    Error = file.errorString();
    return false;
  }
  return true;
}

void TLinkDoctorDialog::SaveReport() {
  const QString path = AskSavePath ? AskSavePath() : QString();
  // An empty path means that the operator cancelled or that no hook is set; neither is reported as
  // an error.
  if (path.isEmpty()) return;
  QString error;
  if (!SaveReportTo(path, error))
    QMessageBox::warning(this, QStringLiteral("Diagnose link"),
                         QStringLiteral("Cannot write %1: %2").arg(path, error));
  else Log("Diagnose link: report saved to " + path.toStdString());
}
