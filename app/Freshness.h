#pragma once
// Which fields of the window show values that are not live. A field whose tag has no value yet
// or whose last read failed is drawn in grey, and its tooltip says why and when the last good
// read was; it returns to normal with the next good read.

#include <QObject>

#include <QString>
#include <functional>

#include <string>
#include <utility>
#include <vector>

class QWidget;
class TTag;

// Why a tag's value is not live, for the operator; empty while it is.
std::string StaleReason(const TTag& tag);

class TFreshnessView : public QObject {
 public:
  explicit TFreshnessView(QObject* parent = nullptr) : QObject(parent) {}

  // Shows the freshness of `tag` on `widget` (both outlive this view).
  void Watch(QWidget* widget, TTag* tag);
  // The same for a value read on demand only: while its own read is good, `alsoStale` may still
  // give a reason why it is not live (the line fails for the values read beside it).
  void Watch(QWidget* widget, TTag* tag, std::function<std::string()> alsoStale);
  // While `reason` is not empty, no value is live whatever the tags hold (the port is closed or
  // its device is gone): every watched widget is drawn stale with that reason.
  void SetPortState(const std::string& reason);
  // Applies the current state of every watched tag.
  void Refresh();
  // Whether the widget is drawn as stale now.
  static bool ShownStale(const QWidget* widget);

 private:
  static void Apply(QWidget* widget, const std::string& reason);
  struct TWatched {
    QWidget* widget;
    TTag* tag;
    std::function<std::string()> alsoStale;
  };
  std::vector<TWatched> watched_;
  std::string portReason_;
};
