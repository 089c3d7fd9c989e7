#pragma once
// Keeps a combo box's port list current: the entries of BuildPortEntries with their tooltips and
// a second line of detail in the open list, rebuilt when asked (the list is about to open) and
// whenever device nodes come or go, also while the list is open. Each device that appears or
// vanishes is announced once through OnLog ("Port added: ..." / "Port removed: ...").

#include <QFileSystemWatcher>
#include <QObject>
#include <QStyledItemDelegate>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/PortList.h"

class QComboBox;

struct TPortListSettings {
  std::vector<std::string> ExtraPorts;
  std::string ByIdDir = "/dev/serial/by-id";
  // Folders whose changes mean that devices came or went.
  std::vector<std::string> WatchDirs = {"/dev", "/dev/serial/by-id"};
  std::shared_ptr<IPortInfoSource> Source;  // null: DefaultPortInfoSource()
};

class TPortListController : public QObject {
  Q_OBJECT
 public:
  // Lives as a child of the combo box.
  TPortListController(QComboBox* combo, TPortListSettings settings);

  // Reads the devices again, rebuilds the items (the entry shown stays shown, also when its
  // device has gone) and logs what came and went since the last time.
  void Refresh();

  const std::vector<TPortEntry>& Entries() const { return entries_; }

  std::function<void(const std::string& Line)> OnLog;

  // Roles of the items besides the text (the port's name) and the tooltip.
  static constexpr int DetailRole = Qt::UserRole + 1;

 private:
  void Watch();

  QComboBox* combo_;
  TPortListSettings settings_;
  std::shared_ptr<IPortInfoSource> source_;
  std::vector<TPortEntry> entries_;
  bool listed_ = false;  // the first list announces nothing
  QFileSystemWatcher watcher_;
  QTimer settle_;
};

// Draws an entry of the open list on two lines: the port's name, and below it in the
// placeholder colour what the device says about itself.
class TPortItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
