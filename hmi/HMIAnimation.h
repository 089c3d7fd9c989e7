#pragma once
// THMIAnimation: an image control that shows the picture of the zone its tag's value selects,
// and lets that zone blink with a partner zone through the shared blink timers. It never writes
// to its tag; clicks go to OnClick.
//
//   auto* icon = new THMIAnimation(form, groupBox);   // owner component, parent widget
//   icon->Zones()->Add()->SetFileName("stopred.ico");
//   icon->SetPLCTag(bitTag);

#include <QPixmap>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/Component.h"
#include "hmi/HMIControl.h"
#include "hmi/TagBinding.h"
#include "hmi/Zones.h"

class TPLCTag;

// Raised each time a zone is put on screen; ZoneIndex is -1 when no zone is shown.
using TZoneChanged = std::function<void(TComponent* Sender, int ZoneIndex)>;
// Plain control events (OnClick, OnDblClick, ...); Sender is the control.
using THMINotifyEvent = std::function<void(TComponent* Sender)>;

class THMIAnimation : public QWidget, public TComponent, public THMIAccessControl {
  Q_OBJECT
 public:
  explicit THMIAnimation(TComponent* owner = nullptr, QWidget* parent = nullptr);
  ~THMIAnimation() override;

  TGraphicZones* Zones() const { return zones_.get(); }

  TPLCTag* PLCTag() const { return binding_.Tag(); }
  // Refuses a tag without INumericTagInterface ("Only numeric tags are acceptable!").
  void SetPLCTag(TPLCTag* tag);

  // Design-time preview value: only acts in a designer.
  double TestValue() const { return testValue_; }
  void SetTestValue(double value);

  // Drawing settings of the picture.
  bool Center() const { return center_; }
  void SetCenter(bool value);
  bool Stretch() const { return stretch_; }
  void SetStretch(bool value);
  bool Proportional() const { return proportional_; }
  void SetProportional(bool value);
  // Set from the zone on screen: pictures without an alpha channel then draw the zone's
  // TransparentColor transparent.
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool value);

  // The zone on screen and its picture (null when nothing is shown).
  TGraphicZone* CurrentZone() const { return current_; }
  const QPixmap& Picture() const { return picture_; }
  // Where the picture is drawn in the control.
  QRect DestRect() const;

  // Whether the control can be worked from the keyboard: it then takes focus (Tab, click),
  // shows it, and Space or Enter runs OnClick exactly as a click does. Screen readers see a
  // button with a press action. Off by default: most animations only show a value.
  bool KeyboardClickable() const { return keyboardClickable_; }
  void SetKeyboardClickable(bool value);
  // Runs OnClick as a click does (errors go to the application's error handling).
  void Click();

  // Re-selects the zone from the tag's value (does nothing while reading, without a numeric tag).
  void RefreshFromTag();
  // Selects the zone for a value, shows it and starts or stops blinking.
  void ShowValue(double value);

  // IHMIInterface
  void BindTag(TPLCTag* tag) override { SetPLCTag(tag); }
  TPLCTag* BoundTag() const override { return binding_.Tag(); }

  void Loaded() override;

  TZoneChanged ZoneChanged;
  THMINotifyEvent OnClick;
  THMINotifyEvent OnDblClick;

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  void ApplyEffectiveEnabled(bool enabled) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void ShowZone(TGraphicZone* zone);
  void BlinkTick(QObject* sender);
  void TagChanged(TComponent* sender);
  void ZonesChanged(THMIPersistent* sender);
  bool Reading() const { return HasState(csReading); }
  QImage LoadImage(const std::string& path);

  std::unique_ptr<TGraphicZones> zones_;
  TTagBinding binding_{this, &THMIAnimation::TagChanged};
  double testValue_ = 0;
  bool center_ = false, stretch_ = false, proportional_ = false, transparent_ = false;
  TGraphicZone* current_ = nullptr;
  QPixmap picture_;
  bool pressed_ = false;
  bool keyboardClickable_ = false;
  // Images already read from disk, by the path found (blinking must not read files each tick).
  std::map<std::string, QImage> imageCache_;
};
