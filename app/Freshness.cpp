/*
 * Greys out widgets whose value is not live and restores them afterwards. SetPortState and Watch
 * store what they are given; Refresh then finds a reason for each watched widget and hands it to
 * Apply, so a change shows at the next Refresh. The stale mark and the original tooltip are kept
 * on the widget itself.
 */
#include "app/Freshness.h"

#include <QGraphicsColorizeEffect>
#include <QVariant>
#include <QWidget>

#include "app/OperatorWords.h"
#include "core/DateTimeFormat.h"
#include "tags/Tag.h"

namespace {

// Dynamic properties of a watched widget: whether it is drawn stale, and its own tooltip.
constexpr const char* kStale = "dravolinStale";
constexpr const char* kOwnTip = "dravolinOwnToolTip";

}  // namespace

std::string StaleReason(const TTag& tag) {
  if (!tag.IsStale()) return {};
  const TProtocolIOResult last = tag.LastReadResult();
  // The result's code name is for a technician: it stands last, marked as a detail.
  const std::string details = std::string("\nDetails: ") + tag.Name() + ", " + ProtocolIOResultName(last);
  if (!tag.HasValue()) {
    std::string text = "No value read from the controller yet";
    if (last != ioNone && last != ioOk) text += " (last read: " + OperatorWords(last) + ")" + details;
    return text;
  }
  return "Not live: the last read failed (" + OperatorWords(last) + "); last good read at " +
         FormatDateTime("hh:nn:ss", tag.LastGoodRead()) + details;
}

void TFreshnessView::SetPortState(const std::string& reason) { portReason_ = reason; }

void TFreshnessView::Watch(QWidget* widget, TTag* tag) { Watch(widget, tag, {}); }

void TFreshnessView::Watch(QWidget* widget, TTag* tag, std::function<std::string()> alsoStale) {
  // A null widget or tag is dropped here, because Refresh dereferences both without checking.
  if (widget && tag) watched_.push_back(TWatched{widget, tag, std::move(alsoStale)});
}

void TFreshnessView::Refresh() {
  for (const TWatched& w : watched_) {
    // The port's reason wins over the tag's; alsoStale is asked last, when neither gave one.
    std::string reason = portReason_.empty() ? StaleReason(*w.tag) : portReason_;
    if (reason.empty() && w.alsoStale) reason = w.alsoStale();
    Apply(w.widget, reason);
  }
}

bool TFreshnessView::ShownStale(const QWidget* widget) { return widget->property(kStale).toBool(); }

void TFreshnessView::Apply(QWidget* widget, const std::string& reason) {
  const bool shown = ShownStale(widget);
  if (reason.empty()) {
    if (!shown) return;
    widget->setGraphicsEffect(nullptr);
    widget->setToolTip(widget->property(kOwnTip).toString());
    widget->setProperty(kStale, false);
    return;
  }
  if (!shown) {
    // Saved on the change to stale alone: later the tooltip already holds a reason, and saving
    // that would lose the widget's own text.
    widget->setProperty(kOwnTip, widget->toolTip());
    auto* grey = new QGraphicsColorizeEffect(widget);
    grey->setColor(Qt::gray);
    grey->setStrength(1.0);
    widget->setGraphicsEffect(grey);
    widget->setProperty(kStale, true);
  }
  // Rebuilt from the saved tooltip, so a changed reason replaces the old one instead of piling up.
  const QString own = widget->property(kOwnTip).toString();
  const QString why = QString::fromStdString(reason);
  widget->setToolTip(own.isEmpty() ? why : own + QStringLiteral("\n") + why);
}
