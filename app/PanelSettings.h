#pragma once
// The File menu's settings commands of the panel: save the controller's settings to a file, load
// them from a file (the differences shown, confirmed, written, read back, a result per value) and
// compare them with a file. The file format, its strict reading and the device operations are
// shared with dravolin-cli (device/DravolinSettings); this is their window.

#include <QDialog>
#include <QObject>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

#include "device/DravolinRegisterMap.h"
#include "device/DravolinSettings.h"

class QDialogButtonBox;
class QLabel;
class QTableWidget;
class QWidget;

// A table of values with a text above it: the differences (with "Write to controller" and
// "Cancel" when asking), or the result of each written value.
class TSettingsDialog : public QDialog {
  Q_OBJECT
 public:
  TSettingsDialog(QWidget* parent, const QString& title, const QString& text, const QStringList& headers,
                  const std::vector<QStringList>& rows, bool ask);

  QLabel* Text = nullptr;
  QTableWidget* Table = nullptr;
  QDialogButtonBox* Buttons = nullptr;
  // The cell's text, for a reader of the dialog ("" outside the table).
  QString Cell(int row, int column) const;
};

class TPanelSettings : public QObject {
  Q_OBJECT
 public:
  // `window` is the dialogs' parent; `log` takes a line for the window's message log.
  TPanelSettings(QWidget* window, const TDravolinRegisterMap& map,
                 std::function<void(const std::string&)> log);

  void SaveToFile();
  void LoadFromFile();
  void CompareWithFile();

  // Replaceable, so that a test can answer them. The file to save to (forSaving) or to read;
  // empty when the operator cancelled.
  std::function<std::string(bool forSaving)> ChooseFile;
  // Shows a dialog modally; true when it was accepted.
  std::function<bool(TSettingsDialog& dialog)> ExecDialog;
  // A message box: caption, text.
  std::function<void(const std::string& Caption, const std::string& Text)> Inform;

 private:
  // Reads the file strictly; on a fault tells the operator and returns false.
  bool Load(const std::string& path, TDravolinSettingsFile& file);
  // Reads the controller's values fresh; on a failure tells the operator and returns false.
  bool ReadDevice(std::vector<uint32_t>& values, const std::string& nothingDone);
  std::vector<QStringList> DifferenceRows(const std::vector<TDravolinSettingsDifference>& differences) const;
  QString Caption(const std::string& name) const;

  QWidget* window_;
  const TDravolinRegisterMap& map_;
  std::vector<TDravolinSettingsItem> items_;
  std::function<void(const std::string&)> log_;
};
