/*
 * Fills a combo box with the serial ports and refills it when a watched folder changes. The
 * constructor only wires things up; the first list comes with the first Refresh(). A folder change
 * starts a one-shot timer, which calls Refresh(): it builds new entries, compares them with the
 * previous ones for the log, and then rebuilds the items. The detail text travels as item data
 * under DetailRole, where the delegate finds it to size and draw a two-line row.
 */
#include "app/PortListController.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QPainter>

#include <set>

TPortListController::TPortListController(QComboBox* combo, TPortListSettings settings)
    : QObject(combo), combo_(combo), settings_(std::move(settings)) {
  setObjectName(QStringLiteral("portList"));
  source_ = settings_.Source ? settings_.Source : DefaultPortInfoSource();
  combo_->setItemDelegate(new TPortItemDelegate(combo_));
  // udev creates the node first and the by-id link a moment later: one refresh after things
  // have settled names the device by its link.
  settle_.setSingleShot(true);
  // start() on a running timer begins the wait again, so a burst of changes gives one refresh:
  // changes at 0, 100 and 250 ms lead to one at 550 ms.
  settle_.setInterval(300);
  connect(&settle_, &QTimer::timeout, this, [this] { Refresh(); });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { settle_.start(); });
  Watch();
}

// QFileSystemWatcher drops a folder that is deleted, so by-id has to be added again when it
// returns; Refresh() does that by calling this first.
void TPortListController::Watch() {
  // A folder that does not exist yet (by-id before the first USB adapter) is watched once it
  // does; its parent's change brings us here.
  for (const std::string& d : settings_.WatchDirs) {
    const QString dir = QString::fromStdString(d);
    if (!watcher_.directories().contains(dir) && QDir(dir).exists()) watcher_.addPath(dir);
  }
}

void TPortListController::Refresh() {
  Watch();
  TPortListSources sources;
  sources.byIdDir = settings_.ByIdDir;
  sources.extraPorts = settings_.ExtraPorts;
  std::vector<TPortEntry> entries = BuildPortEntries(source_->Devices(), sources);

  // What came and went, by the device node: a device that gains its by-id name has not moved.
  auto devices = [](const std::vector<TPortEntry>& list) {
    std::set<std::string> s;
    for (const TPortEntry& e : list)
      if (!e.FromCommandLine) s.insert(e.Device);
    return s;
  };
  if (listed_ && OnLog) {
    // Has to run before entries_ is overwritten below. Ports from the command line are left out on
    // both sides, so they are not announced.
    const std::set<std::string> before = devices(entries_), after = devices(entries);
    auto describe = [](const TPortEntry& e) { return e.Name + (e.Detail.empty() ? "" : " — " + e.Detail); };
    for (const TPortEntry& e : entries_)
      if (!e.FromCommandLine && !after.count(e.Device)) OnLog("Port removed: " + describe(e));
    for (const TPortEntry& e : entries)
      if (!e.FromCommandLine && !before.count(e.Device)) OnLog("Port added: " + describe(e));
  }
  listed_ = true;
  entries_ = std::move(entries);

  const QString shown = combo_->currentText();
  // clear() and the first addItem() change the current index; blocked signals keep listeners from
  // taking the rebuild for a choice of port.
  const bool blocked = combo_->blockSignals(true);
  combo_->clear();
  for (const TPortEntry& e : entries_) {
    combo_->addItem(QString::fromStdString(e.Name));
    const int i = combo_->count() - 1;
    combo_->setItemData(i, QString::fromStdString(e.ToolTip), Qt::ToolTipRole);
    combo_->setItemData(i, QString::fromStdString(e.Detail), DetailRole);
  }
  int index = combo_->findText(shown, Qt::MatchExactly);
  if (index < 0 && !shown.isEmpty()) {
    // The port in use has gone: it stays shown (it may come back), marked in its tooltip.
    combo_->addItem(shown);
    // This item is in the combo box only, at index Entries().size(), so an index of the combo box
    // may lie past the end of Entries().
    index = combo_->count() - 1;
    combo_->setItemData(index, shown + QStringLiteral("\nNot present at the moment"), Qt::ToolTipRole);
  }
  // When no text was shown before and none matches, index is -1, which undoes the selection
  // addItem() makes on an empty box.
  combo_->setCurrentIndex(index);
  combo_->blockSignals(blocked);
  combo_->update();
}

// ---------------------------------------------------------------------------------------------

void TPortItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  const QString detail = index.data(TPortListController::DetailRole).toString();
  if (detail.isEmpty()) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const QString name = opt.text;
  // With the text emptied, the style draws only the rest of the row, such as background and
  // selection; the two lines follow by hand.
  opt.text.clear();
  QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

  const QRect r = opt.rect.adjusted(4, 1, -4, -1);
  const int line = opt.fontMetrics.height();
  const bool selected = opt.state & QStyle::State_Selected;
  painter->save();
  painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
  painter->drawText(QRect(r.left(), r.top(), r.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                    opt.fontMetrics.elidedText(name, Qt::ElideLeft, r.width()));
  painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::PlaceholderText));
  painter->drawText(QRect(r.left(), r.top() + line, r.width(), line), Qt::AlignLeft | Qt::AlignVCenter,
                    opt.fontMetrics.elidedText(detail, Qt::ElideRight, r.width()));
  painter->restore();
}

QSize TPortItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  const QString detail = index.data(TPortListController::DetailRole).toString();
  if (detail.isEmpty()) return size;
  const QFontMetrics& fm = option.fontMetrics;
  const int width =
      std::max(fm.horizontalAdvance(index.data(Qt::DisplayRole).toString()), fm.horizontalAdvance(detail));
  // Matches the margins in paint(): 4 pixels left and right, 1 above and below. A font height of
  // 16 gives a row of 34 pixels.
  return QSize(std::max(size.width(), width + 8), 2 * fm.height() + 2);
}
