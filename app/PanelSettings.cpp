/*
 * Saves the controller's settings to a JSON file, compares them with such a file, and writes a
 * file's values back after asking. Each of the three operations picks a file first and stops on an
 * empty path, then reads the whole set of settings from the controller, so a failed read ends it
 * before anything is changed. The list items_ ties the steps together: parsing, reading, comparing
 * and restoring all work from it. File choice, dialogs and messages go through the replaceable
 * functions ChooseFile, ExecDialog and Inform.
 */
#include "app/PanelSettings.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <fstream>
#include <sstream>

#include "app/OperatorWords.h"
#include "device/DravolinNames.h"
#include "dravolin/Version.h"

namespace {

const char* const kCaption = "Dravolin M3";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// ConfigWord is shown as its number followed by the stepping mode in brackets; other values are
// the plain number.
QString ValueText(const std::string& name, uint32_t value) {
  QString text = QString::number(value);
  if (name == "ConfigWord")
    text += QStringLiteral(" (") + Q(DravolinStepModeText(value)) + QStringLiteral(")");
  return text;
}

// The path holds the local 8-bit bytes that ChooseFile returns, so it is decoded that way and not
// with Q, which expects UTF-8.
QString FileName(const std::string& path) {
  return QFileInfo(QString::fromLocal8Bit(path.c_str())).fileName();
}

}  // namespace

// One dialog serves both the question and the plain report: ask chooses between Write and Cancel,
// or a single Close button. The table is read-only and has no selection.
TSettingsDialog::TSettingsDialog(QWidget* parent, const QString& title, const QString& text,
                                 const QStringList& headers, const std::vector<QStringList>& rows, bool ask)
    : QDialog(parent) {
  setObjectName(QStringLiteral("SettingsDialog"));
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  Text = new QLabel(text, this);
  Text->setObjectName(QStringLiteral("lText"));
  Text->setWordWrap(true);
  layout->addWidget(Text);
  Table = new QTableWidget(static_cast<int>(rows.size()), static_cast<int>(headers.size()), this);
  Table->setObjectName(QStringLiteral("tblValues"));
  Table->setHorizontalHeaderLabels(headers);
  Table->verticalHeader()->setVisible(false);
  Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Table->setSelectionMode(QAbstractItemView::NoSelection);
  // Cells beyond the headers are dropped and a short row leaves its last cells without an item:
  // with 5 headers, a row of 3 fills columns 0 to 2. The table owns the items it is given.
  for (size_t r = 0; r < rows.size(); ++r)
    for (int c = 0; c < rows[r].size() && c < headers.size(); ++c)
      Table->setItem(static_cast<int>(r), c, new QTableWidgetItem(rows[r][c]));
  Table->resizeColumnsToContents();
  Table->horizontalHeader()->setStretchLastSection(true);
  layout->addWidget(Table);
  Buttons = new QDialogButtonBox(this);
  if (ask) {
    Buttons->addButton(QStringLiteral("Write to controller"), QDialogButtonBox::AcceptRole)
        ->setObjectName(QStringLiteral("btWrite"));
    Buttons->addButton(QDialogButtonBox::Cancel);
  } else {
    // Close has the reject role, so a dialog opened without ask never ends as Accepted.
    Buttons->addButton(QDialogButtonBox::Close);
  }
  connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(Buttons);
  resize(640, 360);
}

// item() gives null for a cell that was never filled or lies outside the table; both read as an
// empty text.
QString TSettingsDialog::Cell(int row, int column) const {
  const QTableWidgetItem* item = Table->item(row, column);
  return item ? item->text() : QString();
}

TPanelSettings::TPanelSettings(QWidget* window, const TDravolinRegisterMap& map,
                               std::function<void(const std::string&)> log)
    : QObject(window), window_(window), map_(map), items_(DravolinSettingsItems(map)), log_(std::move(log)) {
  // A cancelled file dialog gives an empty string, which the callers take as the sign to stop.
  ChooseFile = [this](bool forSaving) {
    const QString filter = QStringLiteral("Settings (*.json);;All files (*)");
    const QString path =
        forSaving ? QFileDialog::getSaveFileName(window_, QStringLiteral("Save settings to file"),
                                                 QStringLiteral("dravolin-m3-settings.json"), filter)
                  : QFileDialog::getOpenFileName(window_, QStringLiteral("Settings file"), QString(), filter);
    return std::string(path.toLocal8Bit().constData());
  };
  // Blocks until the dialog is closed; true only for the accept button.
  ExecDialog = [](TSettingsDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
  Inform = [this](const std::string& caption, const std::string& text) {
    QMessageBox box(QMessageBox::Information, Q(caption), Q(text), QMessageBox::Ok, window_);
    box.exec();
  };
}

// Looks the name up in items_ and uses the caption of the tag behind it. A name that is not in the
// list comes back unchanged, so a row still has a label.
QString TPanelSettings::Caption(const std::string& name) const {
  for (const TDravolinSettingsItem& item : items_)
    if (item.Name == name) {
      std::string caption = DravolinCaptionOf(item.Element->Name());
      if (name == "ConfigWord") caption = "Configuration word (stepping mode)";
      else if (!caption.empty())
        caption[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(caption[0])));
      return Q(caption);
    }
  return Q(name);
}

// Tells the operator itself why it failed, so callers just return on false, and must not use file
// then.
bool TPanelSettings::Load(const std::string& path, TDravolinSettingsFile& file) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Inform(kCaption, "The settings file " + path + " cannot be read.");
    return false;
  }
  std::ostringstream text;
  // An empty file gives an empty text, which is left to the parser to judge.
  text << in.rdbuf();
  std::string error;
  if (!ParseDravolinSettings(text.str(), items_, file, error)) {
    Inform(kCaption, "The settings file " + path + " is refused: " + error + ".\nNothing was written.");
    log_("Settings file refused: " + error);
    return false;
  }
  return true;
}

// nothingDone is the caller's closing sentence, saying what was left undone. On success values
// follows the order of items_, which SaveToFile relies on. Failures are shown and logged here, so
// callers only return.
bool TPanelSettings::ReadDevice(std::vector<uint32_t>& values, const std::string& nothingDone) {
  std::string error;
  if (ReadDravolinSettings(items_, map_.SerialPortDriver1->ReadRetries(), OperatorWords, values, error))
    return true;
  Inform(kCaption, "The controller's settings could not be read: " + error + ".\n" + nothingDone);
  log_("Settings not read: " + error);
  return false;
}

// The cell order must match the headers of both dialogs that use these rows: Value, Name,
// Register, File, Controller. The file's value comes before the controller's.
std::vector<QStringList> TPanelSettings::DifferenceRows(
    const std::vector<TDravolinSettingsDifference>& differences) const {
  std::vector<QStringList> rows;
  for (const TDravolinSettingsDifference& d : differences)
    rows.push_back({Caption(d.Name), Q(d.Name), QString::number(d.Register), ValueText(d.Name, d.FileValue),
                    ValueText(d.Name, d.DeviceValue)});
  return rows;
}

// The controller is read completely before the file is touched, so a failed read leaves an
// existing file as it was.
void TPanelSettings::SaveToFile() {
  const std::string path = ChooseFile(true);
  if (path.empty()) return;
  std::vector<uint32_t> values;
  if (!ReadDevice(values, "No file was written.")) return;
  TDravolinSettingsFile file;
  file.ProductVersion = DRAVOLIN_VERSION;
  file.Date = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString();
  file.Port = map_.SerialPortDriver1->COMPort();
  file.Station = map_.pbOuts->PLCStation();
  // Pairs by index: values[i] was read for items_[i].
  for (size_t i = 0; i < items_.size(); ++i)
    file.Values.push_back({items_[i].Name, items_[i].Register, values[i]});
  std::string error;
  // The file dialog has asked before replacing a file.
  if (!WriteFileAtomically(path, DravolinSettingsToJson(file), true, error)) {
    Inform(kCaption, "The settings could not be saved: " + error + ".");
    return;
  }
  log_("Settings saved to " + FileName(path).toStdString());
  Inform(kCaption,
         "The controller's " + std::to_string(values.size()) + " settings were saved to " + path + ".");
}

// The file is parsed before the controller is read, so a refused file causes no traffic on the
// line. This operation writes nothing to the controller.
void TPanelSettings::CompareWithFile() {
  const std::string path = ChooseFile(false);
  if (path.empty()) return;
  TDravolinSettingsFile file;
  if (!Load(path, file)) return;
  std::vector<uint32_t> values;
  if (!ReadDevice(values, "Nothing was compared.")) return;
  const auto differences = CompareDravolinSettings(items_, file, values);
  if (differences.empty()) {
    Inform(kCaption, "The controller holds the values of " + FileName(path).toStdString() + ".");
    return;
  }
  TSettingsDialog dialog(window_, QStringLiteral("Compare with file"),
                         QStringLiteral("%1 values of the controller differ from %2:")
                             .arg(differences.size())
                             .arg(FileName(path)),
                         {QStringLiteral("Value"), QStringLiteral("Name"), QStringLiteral("Register"),
                          QStringLiteral("File"), QStringLiteral("Controller")},
                         DifferenceRows(differences), false);
  ExecDialog(dialog);
}

// Asks before it writes: the differences are worked out and shown first, and only an accepted
// dialog leads to the restore. If nothing differs, neither a question nor a write follows.
void TPanelSettings::LoadFromFile() {
  const std::string path = ChooseFile(false);
  if (path.empty()) return;
  TDravolinSettingsFile file;
  if (!Load(path, file)) return;
  std::vector<uint32_t> values;
  if (!ReadDevice(values, "Nothing was written.")) return;
  const auto differences = CompareDravolinSettings(items_, file, values);
  if (differences.empty()) {
    Inform(kCaption, "The controller already holds the values of " + FileName(path).toStdString() +
                         ". Nothing was written.");
    return;
  }
  // The count goes in first and the file name last, since each arg() fills the lowest placeholder
  // left: a file name that itself contains "%1" is then not filled in.
  QString text = QStringLiteral(
                     "%1 values of the controller differ from %2. Write the file's values to the "
                     "controller? Each value is read back after it is written.")
                     .arg(differences.size())
                     .arg(FileName(path));
  // Looks up each differing name in items_ to see whether it needs Hi-Z. The first one found adds
  // the sentence and ends the loop, so it appears once at most.
  for (const TDravolinSettingsDifference& d : differences) {
    bool hiZOnly = false;
    for (const TDravolinSettingsItem& item : items_)
      if (item.Name == d.Name) hiZOnly = item.OnlyInHiZ;
    if (hiZOnly) {
      text += QStringLiteral("\nMax Microstep speed and the stepping mode are written only in Hi-Z (X8).");
      break;
    }
  }
  TSettingsDialog ask(window_, QStringLiteral("Load settings from file"), text,
                      {QStringLiteral("Value"), QStringLiteral("Name"), QStringLiteral("Register"),
                       QStringLiteral("File"), QStringLiteral("Controller")},
                      DifferenceRows(differences), true);
  if (!ExecDialog(ask)) {
    log_("Settings not loaded (declined)");
    return;
  }
  // The restore reports a read of its own, apart from the one made for the question. That is why
  // ReadOk is checked again below, and why the Before column comes from the report and not from
  // values.
  const TDravolinRestoreReport report = RestoreDravolinSettings(
      map_, items_, file, map_.SerialPortDriver1->ReadRetries(), OperatorWords, false);
  if (!report.ReadOk) {
    Inform(kCaption,
           "The controller's settings could not be read: " + report.ReadError + ".\nNothing was written.");
    return;
  }
  std::vector<QStringList> rows;
  size_t verified = 0;
  for (const TDravolinRestoreOutcome& o : report.Outcomes) {
    rows.push_back({Caption(o.Name), Q(o.Name), ValueText(o.Name, o.DeviceValue),
                    ValueText(o.Name, o.FileValue), Q(o.Text())});
    if (o.Verified) ++verified;
  }
  // Whatever is not verified counts as not written here: 5 outcomes with 3 verified give 2. The
  // Result column holds the text for each value.
  const size_t notWritten = report.Outcomes.size() - verified;
  QString summary;
  // Complete is tested first, then Stopped; the last case is a load that did not stop early and
  // yet left some values unverified.
  if (report.Complete()) summary = QStringLiteral("All %1 values were written and verified.").arg(verified);
  else if (report.Stopped)
    summary = QStringLiteral(
                  "The load stopped at a failure: %1 written and verified, %2 not written. Load the "
                  "file again to finish.")
                  .arg(verified)
                  .arg(notWritten);
  else summary = QStringLiteral("%1 written and verified, %2 not written.").arg(verified).arg(notWritten);
  // Logged before the result dialog opens, so the entry does not wait for the operator to close
  // it.
  log_("Settings loaded: " + std::to_string(verified) + " written and verified, " +
       std::to_string(notWritten) + " not written");
  // These rows have another order than DifferenceRows: the controller's earlier value comes before
  // the file's, and the register gives way to the result.
  TSettingsDialog result(window_, QStringLiteral("Load settings from file"), summary,
                         {QStringLiteral("Value"), QStringLiteral("Name"), QStringLiteral("Before"),
                          QStringLiteral("File"), QStringLiteral("Result")},
                         rows, false);
  ExecDialog(result);
}
