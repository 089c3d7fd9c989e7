#include "hmi/HMIEdit.h"

#include <QClipboard>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include <cmath>

#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "core/NumberFormat.h"
#include "tags/PLCTag.h"

namespace {

// Raised with its flag set; restores the flag's previous value.
struct FlagGuard {
  explicit FlagGuard(bool& f) : flag(f), old(f) { flag = true; }
  ~FlagGuard() { flag = old; }
  bool& flag;
  bool old;
};

bool IsPrintableNonDigit(const QString& text) {
  if (text.isEmpty()) return false;
  for (QChar c : text)
    if (c.isPrint() && !c.isDigit()) return true;
  return false;
}

}  // namespace

THMIEdit::THMIEdit(TComponent* owner, QWidget* parent) : QLineEdit(parent), TComponent(owner) {
  UpdatePalette();
  connect(this, &QLineEdit::textChanged, this, [this] { TextChanged(); });
  if (HasState(csDesigning)) SetOwnText("WITHOUT TAG!");
  RegisterWithSecurityManager();
}

THMIEdit::~THMIEdit() {
  Destroying();
  RemoveAsyncCalls(this);
  if (tag_ != nullptr) tag_->RemoveHandlersOf(this);
  tag_ = nullptr;
  UnregisterFromSecurityManager();
}

void THMIEdit::SetPLCTag(TPLCTag* tag) {
  if (tag != nullptr && dynamic_cast<ITagValueInterface*>(tag) == nullptr) throw Exception("Invalid Tag!");
  if (tag_ != nullptr) tag_->RemoveHandlersOf(this);
  tag_ = tag;
  if (tag_ != nullptr) {
    tag_->AddChangeHandler(TTagNotifyHandler(this, &THMIEdit::TagChanged));
    tag_->AddWriteFaultHandler(TTagNotifyHandler(this, &THMIEdit::TagChanged));
    tag_->AddRemovalHandler(TTagNotifyHandler(this, &THMIEdit::TagRemoved));
  }
  RefreshFromTag();
  if (tag_ == nullptr && HasState(csDesigning)) SetOwnText("WITHOUT TAG!");
}

void THMIEdit::TagChanged(TComponent*) {
  if (ApplicationDestroying()) return;
  QueueAsyncCall(this, [this] { RefreshFromTag(); });
}

void THMIEdit::TagRemoved(TComponent* sender) {
  if (tag_ != nullptr && sender == static_cast<TComponent*>(tag_)) {
    tag_ = nullptr;
    if (HasState(csDesigning)) SetOwnText("WITHOUT TAG!");
  }
}

void THMIEdit::SetOwnText(const std::string& text) {
  FlagGuard guard(ownText_);
  const QString t = QString::fromStdString(text);
  if (t != QLineEdit::text()) setText(t);
}

void THMIEdit::RefreshFromTag() {
  if (Reading() || tag_ == nullptr || isModified()) return;
  auto* value = dynamic_cast<ITagValueInterface*>(tag_);
  if (value == nullptr) return;
  if (!tag_->HasValue()) {
    // Nothing has come from the device yet: an empty box, not a 0 that nobody read.
    SetOwnText("");
  } else if (!hasFocus_) {
    SetOwnText(value->GetValueAsText(prefix_, sufix_, numberFormat_));
  } else if (!freezeValueOnFocus_) {
    SetOwnText(value->GetValueAsText("", "", numberFormat_));
  } else if (!frozen_) {
    SetOwnText(value->GetValueAsText("", "", numberFormat_));
    frozen_ = true;
  }
  lastGoodText_ = Text();
  setModified(false);
}

void THMIEdit::SendValue(const std::string& text) {
  if (Reading() || tag_ == nullptr || !isModified()) return;
  if (BeforeSendAValueToTag) {
    bool sendIt = true;
    BeforeSendAValueToTag(this, text, sendIt);
    if (!sendIt) return;
  }
  if (auto* numeric = dynamic_cast<INumericTagInterface*>(tag_)) {
    // An empty box (a value never read, nothing typed) has no value to send.
    if (text.empty()) return;
    double value = 0;
    if (!TryStrToFloat(text, value)) throw Exception("'" + text + "' is not a valid floating point value");
    if ((enableMaxValue_ && value > maxValue_) || (enableMinValue_ && value < minValue_))
      throw Exception("Out of bounds!");
    numeric->SetValue(value);
  } else if (auto* str = dynamic_cast<IStringTagInterface*>(tag_)) {
    str->SetValue(text);
  } else if (auto* generic = dynamic_cast<ITagValueInterface*>(tag_)) {
    generic->SetGenericValue(TVariant(text));
  } else {
    return;
  }
  if (AfterSendValueToTag) AfterSendValueToTag(this, text);
}

bool THMIEdit::TextFitsTag(const std::string& text) const {
  auto* value = dynamic_cast<ITagValueInterface*>(tag_);
  if (value == nullptr) return true;
  if (!value->IsValidValue(TVariant(text))) return false;
  // A number the device item cannot hold is refused while it is typed; every prefix of an
  // accepted number is itself within the range (the ranges all hold 0), so typing never stalls.
  double low = 0, high = 0, v = 0;
  if (dynamic_cast<INumericTagInterface*>(tag_) != nullptr && tag_->WritableRange(low, high) &&
      TryStrToFloat(text, v)) {
    const double x = std::trunc(v);
    if (!(x >= low && x <= high)) return false;
  }
  return true;
}

void THMIEdit::SendOrRevert(const std::string& text) {
  try {
    SendValue(text);
  } catch (const ERangeError&) {
    // A value the device cannot hold was not sent: the box shows what the device holds. (The
    // box's own limits keep the typed text, for the operator to correct.)
    setModified(false);
    frozen_ = false;
    RefreshFromTag();
    throw;
  }
}

void THMIEdit::TextChanged() {
  if (ownText_) return;
  try {
    if (dynamic_cast<ITagValueInterface*>(tag_) != nullptr) {
      const std::string t = Text();
      if (TextFitsTag(t)) {
        lastGoodText_ = t;
      } else {
        // Back to the last text the tag accepted; what was typed before still counts as typed.
        const bool modified = isModified();
        SetOwnText(lastGoodText_);
        setModified(modified);
        selectAll();
      }
    }
    if (sendValueWhen_.Contains(scAnyChange)) SendOrRevert(Text());
  } catch (const std::exception& e) {
    HandleApplicationException(e);
    return;
  }
  if (OnChange) OnChange(this);
}

void THMIEdit::keyPressEvent(QKeyEvent* event) {
  int key = event->key();
  const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
  const bool escape = key == Qt::Key_Escape;
  try {
    if (enter || escape) {
      if ((enter && sendValueWhen_.Contains(scPressEnter)) ||
          (escape && sendValueWhen_.Contains(scPressESC))) {
        SendOrRevert(Text());
        frozen_ = false;
        setModified(false);
      } else {
        setModified(false);
        frozen_ = false;
        RefreshFromTag();
      }
    }
    if (OnKeyDown) OnKeyDown(this, key, event->modifiers());
  } catch (const std::exception& e) {
    HandleApplicationException(e);
    event->accept();
    return;
  }
  if (key == 0) {
    event->accept();
    return;
  }
  if (numbersOnly_ && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
    if (IsPrintableNonDigit(event->text())) {
      event->accept();
      return;
    }
  }
  if (numbersOnly_ && event->matches(QKeySequence::Paste)) {
    QString digits;
    for (QChar c : QGuiApplication::clipboard()->text())
      if (c.isDigit()) digits += c;
    if (!digits.isEmpty()) insert(digits);
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void THMIEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  // Focus coming back with the window, or from a popup, is no entering of the box.
  if (hasFocus_) return;
  lastGoodText_ = Text();
  hasFocus_ = true;
  ApplyColors();
  RefreshFromTag();
  if (!text().isEmpty()) selectAll();
  if (!OnEnter) return;
  try {
    OnEnter(this);
  } catch (const std::exception& e) {
    HandleApplicationException(e);
  }
}

void THMIEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // The window losing activation or a popup opening leaves the operator in the box.
  if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason) return;
  if (!hasFocus_) return;
  hasFocus_ = false;
  ApplyColors();
  frozen_ = false;
  try {
    if (sendValueWhen_.Contains(scLostFocus)) SendOrRevert(Text());
  } catch (const std::exception& e) {
    HandleApplicationException(e);
    return;
  }
  setModified(false);
  RefreshFromTag();
  if (!OnExit) return;
  try {
    OnExit(this);
  } catch (const std::exception& e) {
    HandleApplicationException(e);
  }
}

void THMIEdit::mouseReleaseEvent(QMouseEvent* event) {
  QLineEdit::mouseReleaseEvent(event);
  // A click into the box selects all of it, as entering by Tab does, so that typing replaces
  // the value (the line edit's own press handling has just placed the cursor). A selection
  // dragged by the operator stays.
  if (event->button() == Qt::LeftButton && !hasSelectedText() && !text().isEmpty()) selectAll();
  // The on-screen keyboard would open here (ScreenKeyboardWanted); this panel has none.
  if (!OnClick) return;
  try {
    OnClick(this);
  } catch (const std::exception& e) {
    HandleApplicationException(e);
  }
}

bool THMIEdit::ScreenKeyboardWanted() const {
  return screenKeyboardBehavior_ == oskbEnabled && !isReadOnly() && tag_ != nullptr &&
         dynamic_cast<INumericTagInterface*>(tag_) != nullptr;
}

bool THMIEdit::KeyboardShowsMinus() const {
  return (enableMinValue_ && minValue_ < 0) || (!enableMinValue_ && kbShowMinus_);
}

bool THMIEdit::KeyboardShowsDecimal() const {
  return numberFormat_.find('.') != std::string::npos || kbShowDecimal_;
}

void THMIEdit::SetNumberFormat(const std::string& value) {
  numberFormat_ = value;
  RefreshFromTag();
}

void THMIEdit::SetPrefix(const std::string& value) {
  prefix_ = value;
  RefreshFromTag();
}

void THMIEdit::SetSufix(const std::string& value) {
  sufix_ = value;
  RefreshFromTag();
}

void THMIEdit::SetShowFocused(bool value) {
  showFocused_ = value;
  ApplyColors();
}

void THMIEdit::SetMinValue(double value) {
  if ((ComponentState() & (csLoading | csReading)) == 0 && !(value < maxValue_))
    throw Exception("The minimum value must be less than maximum!");
  minValue_ = value;
}

void THMIEdit::SetMaxValue(double value) {
  if ((ComponentState() & (csLoading | csReading)) == 0 && !(value > minValue_))
    throw Exception("The maximum value must be greater than minimum!");
  maxValue_ = value;
}

void THMIEdit::SetColor(TGraphicsColor value) {
  color_ = value;
  if (!ownColor_) normalColor_ = value;
  UpdatePalette();
}

void THMIEdit::SetFontColor(TGraphicsColor value) {
  fontColor_ = value;
  if (!ownColor_) normalFontColor_ = value;
  UpdatePalette();
}

void THMIEdit::UpdatePalette() {
  QPalette pal = palette();
  const QPalette base = QGuiApplication::palette();
  pal.setColor(QPalette::Base, ColorToQColor(color_, base.color(QPalette::Base)));
  pal.setColor(QPalette::Text, ColorToQColor(fontColor_, base.color(QPalette::Text)));
  setPalette(pal);
}

void THMIEdit::ApplyColors() {
  if ((ComponentState() & (csLoading | csReading | csDesigning)) != 0) return;
  FlagGuard guard(ownColor_);
  if (showFocused_ && hasFocus_) {
    SetColor(normalFontColor_);
    SetFontColor(normalColor_);
  } else {
    SetColor(normalColor_);
    SetFontColor(normalFontColor_);
  }
}

void THMIEdit::Loaded() {
  TComponent::Loaded();
  if (!hasFocus_) {
    normalColor_ = color_;
    normalFontColor_ = fontColor_;
  }
}

void THMIEdit::ApplyEffectiveEnabled(bool enabled) { QWidget::setEnabled(enabled); }
