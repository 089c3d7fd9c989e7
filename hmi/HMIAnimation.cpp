/*
 * Turns a number into a picture on screen and operator input into OnClick. A tag change queues
 * RefreshFromTag, which passes the value to ShowValue; that picks the zone, sets up the blink
 * subscription and calls ShowZone, where picture_ is built for paintEvent. Blink ticks enter at
 * ShowZone directly, so current_ moves between partners without the tag being read. ShowZone
 * leaves the timers alone, so a caller that ends blinking has to unsubscribe itself. Mouse,
 * keyboard and accessibility actions meet in Click.
 */
#include "hmi/HMIAnimation.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBitmap>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "hmi/ImageList.h"
#include "hmi/TimerManager.h"
#include "tags/PLCTag.h"

namespace {

// What assistive technology sees of an animation: a button with a press action while it can be
// worked from the keyboard (a plain picture otherwise), and the value of its tag.
class TAnimationAccessible : public QAccessibleWidget {
 public:
  explicit TAnimationAccessible(THMIAnimation* a) : QAccessibleWidget(a) {}

  THMIAnimation* Animation() const { return static_cast<THMIAnimation*>(widget()); }

  QAccessible::Role role() const override {
    return Animation()->KeyboardClickable() ? QAccessible::Button : QAccessible::Graphic;
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) {
      // Without a tag the cast gives null and the base class answers instead.
      auto* numeric = dynamic_cast<INumericTagInterface*>(Animation()->PLCTag());
      if (numeric != nullptr) return QString::number(numeric->GetValue());
    }
    return QAccessibleWidget::text(t);
  }
  QStringList actionNames() const override {
    return Animation()->KeyboardClickable() ? QStringList{pressAction()} : QStringList{};
  }
  void doAction(const QString& name) override {
    if (name == pressAction() && Animation()->KeyboardClickable()) Animation()->Click();
  }
};

// Qt offers a factory objects of other classes too; returning null leaves those to the other
// factories.
QAccessibleInterface* AnimationAccessible(const QString& className, QObject* object) {
  if (className == QLatin1String("THMIAnimation"))
    if (auto* a = qobject_cast<THMIAnimation*>(object)) return new TAnimationAccessible(a);
  return nullptr;
}

}  // namespace

THMIAnimation::THMIAnimation(TComponent* owner, QWidget* parent)
    : QWidget(parent), TComponent(owner), zones_(std::make_unique<TGraphicZones>(this)) {
  zones_->OnQueryOwnerState = [this](uint8_t& state) { state = ComponentState(); };
  zones_->OnItemChanged = [this](THMIPersistent* sender) { ZonesChanged(sender); };
  RegisterWithSecurityManager();
  // The static initialiser runs once per process, so creating many animations installs a single
  // factory.
  static const bool accessibleInstalled = (QAccessible::installFactory(AnimationAccessible), true);
  (void)accessibleInstalled;
}

THMIAnimation::~THMIAnimation() {
  Destroying();
  // Queued refreshes hold a raw this and must be gone before the members they use are torn down.
  RemoveAsyncCalls(this);
  BlinkTimers()->UnsubscribeObject(this);
  binding_.Release();
  // Points at a zone of the collection, so it is cleared before the collection goes.
  current_ = nullptr;
  zones_.reset();
  UnregisterFromSecurityManager();
}

void THMIAnimation::SetPLCTag(TPLCTag* tag) {
  // Checked before Bind, so a refused tag leaves the earlier binding in place.
  if (tag != nullptr && dynamic_cast<INumericTagInterface*>(tag) == nullptr)
    throw Exception("Only numeric tags are acceptable!");
  binding_.Bind(tag);
  if (tag == nullptr) return;  // keeps the current picture
  RefreshFromTag();
}

void THMIAnimation::TagChanged(TComponent*) {
  // Never redraw inside the tag's own processing: queue the refresh.
  if (ApplicationDestroying()) return;
  // The queued call carries no value; it reads the tag when it runs, so a late refresh still shows
  // the value of that moment.
  QueueAsyncCall(this, [this] { RefreshFromTag(); });
}

void THMIAnimation::RefreshFromTag() {
  if (Reading() || PLCTag() == nullptr) return;
  auto* numeric = dynamic_cast<INumericTagInterface*>(PLCTag());
  if (numeric == nullptr) return;
  ShowValue(numeric->GetValue());
}

void THMIAnimation::ShowValue(double value) {
  current_ = dynamic_cast<TGraphicZone*>(zones_->ZoneForValue(value));
  const TBlinkHandler tick(this, &THMIAnimation::BlinkTick);
  // The old subscription goes first, whatever the new zone is: moving from a blinking zone to a
  // steady one must leave no tick behind, and a new blink time must not run beside the old one.
  BlinkTimers()->Unsubscribe(tick);
  ShowZone(current_);
  if (current_ != nullptr && current_->BlinkWith() != -1 && current_->BlinkTime() > 0)
    BlinkTimers()->Subscribe(current_->BlinkTime(), tick);
}

void THMIAnimation::BlinkTick(QObject*) {
  const TBlinkHandler tick(this, &THMIAnimation::BlinkTick);
  // ShowZone below makes the partner current, so the next tick asks that zone for its own partner.
  // Two zones naming each other alternate; a partner without a partner stays on screen and the
  // next tick unsubscribes.
  TGraphicZone* c = current_;
  TAnimationZone* partner = c != nullptr ? c->BlinkPartner() : nullptr;
  auto* p = dynamic_cast<TGraphicZone*>(partner);
  if (p == nullptr) {
    BlinkTimers()->Unsubscribe(tick);
    return;
  }
  // Each zone stays for its own time: with 500 on the first and 200 on the second, the tick that
  // shows the second moves the subscription from 500 to 200. A partner time of 0 ends the blinking
  // with the partner left showing.
  if (p->BlinkTime() != c->BlinkTime()) {
    BlinkTimers()->Unsubscribe(tick);
    if (p->BlinkTime() > 0) BlinkTimers()->Subscribe(p->BlinkTime(), tick);
  }
  ShowZone(p);
}

QImage THMIAnimation::LoadImage(const std::string& path) {
  auto it = imageCache_.find(path);
  if (it != imageCache_.end()) return it->second;
  // An icon file holds several sizes: take the smallest that covers the control, else the
  // largest.
  QImageReader reader(QString::fromStdString(path));
  const QSize want = size().isEmpty() ? QSize(32, 32) : size();
  QImage best;
  // imageCount can be 0 when the count is not available; one read is still tried then.
  const int count = std::max(1, reader.imageCount());
  for (int i = 0; i < count; ++i) {
    if (i > 0 && !reader.jumpToImage(i)) break;
    QImage img = reader.read();
    if (img.isNull()) continue;
    const bool covers = img.width() >= want.width() && img.height() >= want.height();
    const bool bestCovers = !best.isNull() && best.width() >= want.width() && best.height() >= want.height();
    // Widened before multiplying, so that large pictures cannot overflow an int.
    const qint64 area = qint64(img.width()) * img.height();
    const qint64 bestArea = best.isNull() ? 0 : qint64(best.width()) * best.height();
    // For a 32x32 control and sizes 16, 48, 32, 256 in file order, best goes 16, 48 (first to
    // cover), 32 (covers with less area) and stays there. For a 300x300 control nothing covers, so
    // the largest area, 256, wins.
    if (best.isNull() || (covers && (!bestCovers || area < bestArea)) ||
        (!covers && !bestCovers && area > bestArea))
      best = img;
  }
  // A null result is stored as well, so an unreadable file is not tried again on each blink.
  imageCache_[path] = best;
  return best;
}

void THMIAnimation::ShowZone(TGraphicZone* zone) {
  current_ = zone;
  picture_ = QPixmap();
  if (zone == nullptr) {
    update();
    if (ZoneChanged) ZoneChanged(this, -1);
    return;
  }
  const bool fromList = zone->ImageList() != nullptr && zone->ImageIndex() != -1;
  QImage image;
  auto loadFile = [&] {
    const std::string path = FindImageFile(zone->FileName());
    if (!path.empty()) image = LoadImage(path);
  };
  // With ImageListAsDefault the file is used only if the zone has no list image assigned.
  // Otherwise the file comes first and the list steps in when no image could be loaded.
  if (zone->ImageListAsDefault()) {
    if (fromList) image = zone->ImageList()->GetBitmap(zone->ImageIndex()).toImage();
    else loadFile();
  } else {
    loadFile();
    if (image.isNull() && fromList) image = zone->ImageList()->GetBitmap(zone->ImageIndex()).toImage();
  }
  // The zone's setting replaces whatever SetTransparent stored before.
  transparent_ = zone->Transparent();
  picture_ = QPixmap::fromImage(image);
  // Pictures with their own alpha channel (icons) keep it; plain bitmaps get the colour key.
  if (transparent_ && !picture_.isNull() && !image.hasAlphaChannel()) {
    const QColor key = ColorToQColor(zone->TransparentColor());
    // clNone and clDefault both give an invalid colour here, which leaves the picture unmasked.
    if (key.isValid()) picture_.setMask(picture_.createMaskFromColor(key, Qt::MaskInColor));
  }
  update();
  // Raised last, so a handler already finds the new zone and picture in CurrentZone and Picture.
  if (ZoneChanged) ZoneChanged(this, zone->Index());
}

void THMIAnimation::ZonesChanged(THMIPersistent*) {
  if (Reading()) return;
  // A zone that left the collection may be the one on screen.
  if (current_ != nullptr && zones_->IndexOf(current_) < 0) {
    // ShowZone(nullptr) does not stop the ticks, and without a usable tag the refresh below
    // returns before ShowValue could.
    BlinkTimers()->Unsubscribe(TBlinkHandler(this, &THMIAnimation::BlinkTick));
    ShowZone(nullptr);
  }
  RefreshFromTag();
}

void THMIAnimation::Loaded() {
  TComponent::Loaded();
  zones_->Loaded();
  // Refreshes are skipped while reading, so the control starts on the zone for 0 until a later
  // refresh selects again.
  ShowValue(0);
}

void THMIAnimation::SetTestValue(double value) {
  // Outside a designer the value is not even stored.
  if (!HasState(csDesigning)) return;
  testValue_ = value;
  ShowValue(value);
}

void THMIAnimation::SetCenter(bool value) {
  center_ = value;
  update();
}

void THMIAnimation::SetStretch(bool value) {
  stretch_ = value;
  update();
}

void THMIAnimation::SetProportional(bool value) {
  proportional_ = value;
  update();
}

void THMIAnimation::SetTransparent(bool value) {
  transparent_ = value;
  update();
}

void THMIAnimation::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != opRemove || zones_ == nullptr) return;
  // Worked out before ImageListDestroyed, since the zone may no longer refer to the list
  // afterwards.
  bool usedByCurrent = current_ != nullptr && current_->ImageList() != nullptr &&
                       static_cast<const TComponent*>(current_->ImageList()) == component;
  zones_->ImageListDestroyed(component);
  if (usedByCurrent && !IsDestroying()) ShowZone(current_);
}

void THMIAnimation::ApplyEffectiveEnabled(bool enabled) { QWidget::setEnabled(enabled); }

QRect THMIAnimation::DestRect() const {
  const int cw = width(), ch = height();
  int w = picture_.width(), h = picture_.height();
  // Proportional alone only shrinks a picture that is too big; with stretch it also enlarges.
  // Stretch alone fills the control and ignores the aspect.
  if (stretch_ || (proportional_ && (w > cw || h > ch))) {
    if (proportional_ && w > 0 && h > 0) {
      const double aspect = double(w) / h;
      // Fits the longer side first, then corrects if the other side overflows. A 64x32 picture in
      // a 100x100 control becomes 100x50; in 100x20 the height of 50 is too much, so it becomes
      // 40x20.
      if (w > h) {
        w = cw;
        h = int(cw / aspect);
        if (h > ch) {
          h = ch;
          w = int(ch * aspect);
        }
      } else {
        h = ch;
        w = int(ch * aspect);
        if (w > cw) {
          w = cw;
          h = int(cw / aspect);
        }
      }
    } else {
      w = cw;
      h = ch;
    }
  }
  int x = 0, y = 0;
  if (center_) {
    // Negative for a picture larger than the control, which crops both sides evenly: 200 wide in
    // 100 gives x = -50.
    x = (cw - w) / 2;
    y = (ch - h) / 2;
  }
  return QRect(x, y, w, h);
}

void THMIAnimation::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!picture_.isNull()) {
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawPixmap(DestRect(), picture_);
  }
  if (keyboardClickable_ && hasFocus()) {
    // The focus frame, drawn over the picture so that it shows on every zone (also the empty
    // blink partner): a solid frame in the highlight colour with a light line inside, which
    // stands out on red, blue and empty pictures alike (the style's dotted frame does not).
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(palette().color(QPalette::Active, QPalette::Highlight), 2));
    // A pen is centred on its path, so the 2 wide frame inset by 1 covers 0 to 2 from the edge,
    // and the 1 wide line inset by 2.5 covers 2 to 3, right inside it.
    p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    p.setPen(QPen(palette().color(QPalette::Active, QPalette::HighlightedText), 1));
    p.drawRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5));
  }
}

void THMIAnimation::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) pressed_ = true;
  event->accept();
}

void THMIAnimation::mouseReleaseEvent(QMouseEvent* event) {
  // A click needs both press and release on the control; dragging off before letting go cancels
  // it.
  const bool click =
      pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  if (event->button() == Qt::LeftButton) pressed_ = false;
  event->accept();
  TOperatorActContext act;
  act.enabled = isEnabled();
  if (click && IsDeliberateWrite(TOperatorAct::IconActivate, act)) Click();
}

void THMIAnimation::Click() {
  if (!OnClick) return;
  // Click runs inside Qt event handlers, which exceptions must not leave, so they are reported
  // here.
  try {
    OnClick(this);
  } catch (const std::exception& e) {
    HandleApplicationException(e);
  }
}

void THMIAnimation::SetKeyboardClickable(bool value) {
  keyboardClickable_ = value;
  setFocusPolicy(value ? Qt::StrongFocus : Qt::NoFocus);
  update();
}

void THMIAnimation::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const bool activates = key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
  // Enter on the numeric keypad arrives with KeypadModifier, which must not count as a held
  // modifier. Ctrl, Shift or Alt still sends the key to the base class.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if (!keyboardClickable_ || !activates || modifiers != Qt::NoModifier) {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
  // Holding the key down is one click, as holding the mouse button is.
  TOperatorActContext act;
  act.enabled = isEnabled();
  act.autoRepeat = event->isAutoRepeat();
  if (IsDeliberateWrite(TOperatorAct::IconActivate, act)) Click();
}

void THMIAnimation::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  update();
}

void THMIAnimation::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

// Qt sends press, release, double click, release. The first release can raise OnClick, this event
// raises OnDblClick, and the last release finds pressed_ cleared.
void THMIAnimation::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second press of a double click is no click of its own.
  pressed_ = false;
  event->accept();
  if (event->button() != Qt::LeftButton || !OnDblClick) return;
  try {
    OnDblClick(this);
  } catch (const std::exception& e) {
    HandleApplicationException(e);
  }
}
