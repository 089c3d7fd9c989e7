/*
 * Paints a chosen background colour behind three kinds of Qt widget. The setters ignore an
 * unchanged value; otherwise they store it and call update(), so drawing waits until Qt delivers a
 * paint event. Each paintEvent then fills the background first, because a later fill would cover
 * the text and frame.
 */
#include "hmi/HMIPanel.h"

#include <QStyle>

#include <QPainter>

namespace {
void FillBackground(QWidget* w, TGraphicsColor color) {
  const QColor c = ColorToQColor(color, w->palette().color(w->backgroundRole()));
  if (!c.isValid()) return;
  // This painter ends with the function, before the caller starts another one: Qt allows one
  // active painter per widget.
  QPainter p(w);
  p.fillRect(w->rect(), c);
}
}  // namespace

THMIPanel::THMIPanel(TComponent* owner, QWidget* parent) : QFrame(parent), TComponent(owner) {}

void THMIPanel::SetColor(TGraphicsColor color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void THMIPanel::paintEvent(QPaintEvent* event) {
  FillBackground(this, color_);
  QFrame::paintEvent(event);
}

THMILabel::THMILabel(TComponent* owner, QWidget* parent) : QLabel(parent), TComponent(owner) {}

void THMILabel::SetColor(TGraphicsColor color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void THMILabel::SetTransparent(bool transparent) {
  if (transparent == transparent_) return;
  transparent_ = transparent;
  update();
}

void THMILabel::SetElideRight(bool elide) {
  if (elide == elideRight_) return;
  elideRight_ = elide;
  update();
}

void THMILabel::paintEvent(QPaintEvent* event) {
  if (!transparent_) FillBackground(this, color_);
  const QRect area = contentsRect();
  // Text that exactly fits is not cut: in an area 100 pixels wide, a width of 100 goes to QLabel
  // and 101 is elided.
  if (!elideRight_ || fontMetrics().horizontalAdvance(text()) <= area.width()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
  // visualAlignment swaps left and right in right-to-left layouts.
  style()->drawItemText(&painter, area,
                        static_cast<int>(QStyle::visualAlignment(layoutDirection(), alignment())), palette(),
                        isEnabled(), shown, foregroundRole());
}

THMIGroupBox::THMIGroupBox(TComponent* owner, QWidget* parent) : QGroupBox(parent), TComponent(owner) {}

void THMIGroupBox::SetColor(TGraphicsColor color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void THMIGroupBox::paintEvent(QPaintEvent* event) {
  if (color_ != clDefault) FillBackground(this, color_);
  QGroupBox::paintEvent(event);
}
