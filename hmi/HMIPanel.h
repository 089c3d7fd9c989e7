#pragma once
// Panels, labels and group boxes of the window that publish their background colour as the
// property "Color" (type TGraphicsColor), so that colour property connectors can paint them.
// Each is a Qt widget and a component (owner for destruction and free notification).

#include <QFrame>
#include <QGroupBox>
#include <QLabel>

#include "core/Component.h"
#include "hmi/GraphicsColor.h"

class THMIPanel : public QFrame, public TComponent {
  Q_OBJECT
  Q_PROPERTY(TGraphicsColor Color READ Color WRITE SetColor)
 public:
  explicit THMIPanel(TComponent* owner = nullptr, QWidget* parent = nullptr);

  // Background; system colours follow the palette. clNone leaves the background unpainted.
  TGraphicsColor Color() const { return color_; }
  void SetColor(TGraphicsColor color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TGraphicsColor color_ = clBtnFace;
};

class THMILabel : public QLabel, public TComponent {
  Q_OBJECT
  Q_PROPERTY(TGraphicsColor Color READ Color WRITE SetColor)
  Q_PROPERTY(bool Transparent READ Transparent WRITE SetTransparent)
 public:
  explicit THMILabel(TComponent* owner = nullptr, QWidget* parent = nullptr);

  TGraphicsColor Color() const { return color_; }
  void SetColor(TGraphicsColor color);
  // A transparent label (the default) shows its parent's background instead of Color.
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool transparent);
  // A one-line text too long for the label is drawn cut with an ellipsis ("..."); text() stays
  // whole. Off by default.
  bool ElideRight() const { return elideRight_; }
  void SetElideRight(bool elide);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TGraphicsColor color_ = clBtnFace;
  bool transparent_ = true;
  bool elideRight_ = false;
};

class THMIGroupBox : public QGroupBox, public TComponent {
  Q_OBJECT
  Q_PROPERTY(TGraphicsColor Color READ Color WRITE SetColor)
 public:
  explicit THMIGroupBox(TComponent* owner = nullptr, QWidget* parent = nullptr);

  // clDefault (the default) leaves the group box's look to the style.
  TGraphicsColor Color() const { return color_; }
  void SetColor(TGraphicsColor color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  TGraphicsColor color_ = clDefault;
};
