#include "hmi/HMIEdit.h"

#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/DateTime.h"
#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "core/NumberEntry.h"
#include "core/NumberFormat.h"
#include "tags/PLCTag.h"

namespace {

// Raised with its flag set; restores the flag's previous value.
struct FlagGuard {
  // Restoring the old value instead of false lets guards nest, and the destructor does so on an
  // exception too.
  explicit FlagGuard(bool& f) : flag(f), old(f) { flag = true; }
  ~FlagGuard() { flag = old; }
  bool& flag;
  bool old;
};

// A limit as the operator reads it: whole numbers without a fraction.
std::string LimitText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, v == std::trunc(v) && std::fabs(v) < 1e18 ? "%.0f" : "%g", v);
  return buf;
}

std::string Trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

THMIEdit::THMIEdit(TComponent* owner, QWidget* parent) : QLineEdit(parent), TComponent(owner) {
  UpdatePalette();
  connect(this, &QLineEdit::textChanged, this, [this] { TextChanged(); });
  binding_.OnForgotten = [this] {
    if (HasState(csDesigning)) SetOwnText("WITHOUT TAG!");
  };
  if (HasState(csDesigning)) SetOwnText("WITHOUT TAG!");
  RegisterWithSecurityManager();
}

THMIEdit::~THMIEdit() {
  Destroying();
  RemoveAsyncCalls(this);
  binding_.Release();
  UnregisterFromSecurityManager();
}

void THMIEdit::SetPLCTag(TPLCTag* tag) {
  if (tag != nullptr && dynamic_cast<ITagValueInterface*>(tag) == nullptr) throw Exception("Invalid Tag!");
  binding_.Bind(tag);
  RefreshFromTag();
  if (PLCTag() == nullptr && HasState(csDesigning)) SetOwnText("WITHOUT TAG!");
}

void THMIEdit::TagChanged(TComponent*) {
  if (ApplicationDestroying()) return;
  // The value is read when the call runs, not now; an entry begun in between is kept, as
  // RefreshFromTag skips modified text.
  QueueAsyncCall(this, [this] { RefreshFromTag(); });
}

void THMIEdit::SetOwnText(const std::string& text) {
  FlagGuard guard(ownText_);
  const QString t = QString::fromStdString(text);
  // setText clears the modified flag and the selection, so an equal text is left alone.
  if (t != QLineEdit::text()) setText(t);
}

void THMIEdit::RefreshFromTag() {
  if (Reading() || PLCTag() == nullptr || isModified()) return;
  auto* value = dynamic_cast<ITagValueInterface*>(PLCTag());
  if (value == nullptr) return;
  if (!PLCTag()->HasValue() || blankWhenNotFocused_) {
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
  shownText_ = Text();
  setModified(false);
  // Nothing typed: what the operator types next replaces the shown value.
  if (hasFocus_ && !typed_ && !text().isEmpty()) selectAll();
  CheckEntry();
  CheckReadBack();
}

void THMIEdit::CheckReadBack() {
  if (!readBackPending_ || PLCTag() == nullptr || !PLCTag()->HasValue()) return;
  // Only a read made after the write tells what the device took.
  if (PLCTag()->LastGoodRead() < readBackAfter_) return;
  readBackPending_ = false;
  auto* numeric = dynamic_cast<INumericTagInterface*>(PLCTag());
  if (numeric == nullptr) return;
  const double held = numeric->GetValue();
  if (held == readBackSent_) return;
  auto* value = dynamic_cast<ITagValueInterface*>(PLCTag());
  const std::string heldText =
      value != nullptr ? value->GetValueAsText("", "", numberFormat_) : LimitText(held);
  Tell(OperatorName() + ": the controller holds " + heldText + ", not the " + LimitText(readBackSent_) +
       " sent");
}

void THMIEdit::Tell(const std::string& message) {
  if (OnRefused) OnRefused(this, message);
  else qInfo("%s", message.c_str());
}

void THMIEdit::DropEntry(const char* why) {
  const bool typed = typed_;
  const std::string text = Text();
  typed_ = false;
  Revert();
  // The entry is over: the next value of the tag is shown even while focused.
  frozen_ = false;
  if (!typed) return;
  Tell(OperatorName() + ": " + (text.empty() ? std::string("the entry") : text) + " not sent (" + why + ")");
}

void THMIEdit::EntrySent(const std::string& text) {
  typed_ = false;
  frozen_ = false;
  setModified(false);
  if (readBackAfterWrite_ && dynamic_cast<INumericTagInterface*>(PLCTag()) != nullptr &&
      TryStrToFloat(text, readBackSent_)) {
    readBackPending_ = true;
    readBackAfter_ = Now();
    ReadBackInBackground(PLCTag());
  }
  // The sent text stays until the tag reports (its write's result, the read-back); a command box
  // is empty at once.
  if (blankWhenNotFocused_) {
    RefreshFromTag();
  } else {
    shownText_ = lastGoodText_ = Text();
    selectAll();
  }
  frozen_ = false;
}

void THMIEdit::SendValue(const std::string& text) {
  if (Reading() || PLCTag() == nullptr || !isModified()) return;
  if (BeforeSendAValueToTag) {
    bool sendIt = true;
    BeforeSendAValueToTag(this, text, sendIt);
    if (!sendIt) return;
  }
  if (auto* numeric = dynamic_cast<INumericTagInterface*>(PLCTag())) {
    // An empty box (a value never read, nothing typed) has no value to send.
    if (text.empty()) return;
    double value = 0;
    if (!TryStrToFloat(text, value)) throw Exception("'" + text + "' is not a valid floating point value");
    if ((enableMaxValue_ && value > maxValue_) || (enableMinValue_ && value < minValue_))
      throw Exception("Out of bounds!");
    numeric->SetValue(value);
  } else if (auto* str = dynamic_cast<IStringTagInterface*>(PLCTag())) {
    str->SetValue(text);
  } else if (auto* generic = dynamic_cast<ITagValueInterface*>(PLCTag())) {
    generic->SetGenericValue(TVariant(text));
  } else {
    return;
  }
  if (AfterSendValueToTag) AfterSendValueToTag(this, text);
}

bool THMIEdit::AcceptedRange(double& low, double& high, bool& whole) const {
  low = -std::numeric_limits<double>::infinity();
  high = std::numeric_limits<double>::infinity();
  whole = false;
  bool limited = false;
  if (dynamic_cast<INumericTagInterface*>(PLCTag()) == nullptr) return false;
  double l = 0, h = 0;
  if (PLCTag()->WritableRange(l, h)) {
    low = l;
    high = h;
    whole = true;
    limited = true;
  }
  if (enableMinValue_) {
    low = std::max(low, minValue_);
    limited = true;
  }
  if (enableMaxValue_) {
    high = std::min(high, maxValue_);
    limited = true;
  }
  return limited;
}

std::string THMIEdit::AcceptedEntries() const {
  double low = 0, high = 0;
  bool whole = false;
  const bool limited = AcceptedRange(low, high, whole);
  if (dynamic_cast<INumericTagInterface*>(PLCTag()) == nullptr) return {};
  std::string text = whole ? "whole numbers" : "numbers";
  if (!limited) return text;
  if (std::isinf(low)) return text + " up to " + LimitText(high);
  if (std::isinf(high)) return text + " from " + LimitText(low);
  return text + " from " + LimitText(low) + " to " + LimitText(high);
}

std::string THMIEdit::OperatorName() const {
  const std::string name = accessibleName().toStdString();
  return name.empty() ? Name() : name;
}

std::string THMIEdit::ProblemOf(const std::string& text) const {
  if (PLCTag() == nullptr) return {};
  if (dynamic_cast<INumericTagInterface*>(PLCTag()) != nullptr) {
    // An empty box sends nothing; anything else is taken by the one number rule of every entry
    // point (core/NumberEntry.h), spaces included.
    if (text.empty()) return {};
    double low = 0, high = 0;
    bool whole = false;
    AcceptedRange(low, high, whole);
    // A single keeps about 6 significant digits, a double 15.
    const int digits = PLCTag()->TagType() == pttFloat ? 6 : 15;
    const TNumberEntry e = ParseNumberEntry(
        text, whole ? TNumberItem::WholeFrom(low, high) : TNumberItem::Fraction(low, high, digits));
    if (e.Ok) return {};
    // Quoted, so that spaces show.
    if (e.Fault == TNumberFault::Syntax) return "\"" + text + "\": " + e.Reason;
    if (e.Fault == TNumberFault::NotWhole) return text + " is not a whole number";
    if (std::isinf(low) && std::isinf(high)) return text + " is too large for the item";
    if (std::isinf(low)) return text + " is above the maximum " + LimitText(high);
    if (std::isinf(high)) return text + " is below the minimum " + LimitText(low);
    return text + " is outside " + LimitText(low) + " \u2026 " + LimitText(high);
  }
  const std::string entry = Trimmed(text);
  if (entry.empty()) return {};
  if (numbersOnly_) {
    double v = 0;
    if (!TryStrToFloat(entry, v)) return "\"" + entry + "\" is not a number";
  }
  auto* value = dynamic_cast<ITagValueInterface*>(PLCTag());
  if (value != nullptr && !value->IsValidValue(TVariant(text)))
    return "\"" + entry + "\" is not a valid value";
  return {};
}

void THMIEdit::CheckEntry() {
  const std::string problem = isModified() ? ProblemOf(Text()) : std::string();
  if (problem == entryProblem_) return;
  entryProblem_ = problem;
  if (!entryProblem_.empty()) {
    // Going from one problem to another, as from 70000 to 700000, must not save again: toolTip()
    // is then the mark's own text and the window's would be lost.
    if (!ownToolTipSaved_) {
      ownToolTip_ = toolTip();
      ownToolTipSaved_ = true;
    }
    std::string tip = "Not acceptable: " + entryProblem_;
    const std::string accepted = AcceptedEntries();
    if (!accepted.empty()) tip += "\nThis box takes " + accepted + ".";
    tip += "\nEnter or Tab sends nothing; the box then shows the controller's value again.";
    setToolTip(QString::fromStdString(tip));
  } else if (ownToolTipSaved_) {
    setToolTip(ownToolTip_);
    ownToolTipSaved_ = false;
  }
  update();
}

void THMIEdit::Revert() {
  // The entry is over: the box shows the device's value, selected, so what is typed next
  // replaces it instead of being appended to it.
  typed_ = false;
  setModified(false);
  frozen_ = false;
  RefreshFromTag();
  setModified(false);
  CheckEntry();
}

bool THMIEdit::SendOrRefuse(const std::string& text) {
  const std::string problem = isModified() ? ProblemOf(text) : std::string();
  if (problem.empty()) {
    SendOrRevert(text);
    return true;
  }
  const std::string message = OperatorName() + ": " + problem + "; nothing sent";
  // Reverting first lets the handler find the box already showing the tag's value. The message
  // holds its own copy of the problem, which Revert clears in entryProblem_.
  Revert();
  if (OnRefused) OnRefused(this, message);
  else HandleApplicationException(Exception(message));
  return false;
}

void THMIEdit::SendOrRevert(const std::string& text) {
  try {
    SendValue(text);
  } catch (const ERangeError&) {
    // A value the device cannot hold was not sent: the box shows what the device holds.
    Revert();
    throw;
  }
}

void THMIEdit::TextChanged() {
  if (ownText_) return;
  // What the operator typed stays as typed; an entry that cannot be sent is marked.
  typed_ = true;
  CheckEntry();
  if (entryProblem_.empty()) lastGoodText_ = Text();
  // A keystroke is no deliberate act: scAnyChange writes nothing (IsDeliberateWrite).
  if (OnChange) OnChange(this);
}

void THMIEdit::keyPressEvent(QKeyEvent* event) {
  int key = event->key();
  const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
  const bool escape = key == Qt::Key_Escape;
  if ((enter || escape) && event->isAutoRepeat()) {
    // A key held down is one press: its repeats reach neither the box nor the window.
    event->accept();
    return;
  }
  try {
    if (enter) {
      TOperatorActContext act;
      act.enabled = isEnabled();
      act.typedSinceFocus = typed_;
      if (sendValueWhen_.Contains(scPressEnter) && IsDeliberateWrite(TOperatorAct::BoxEnter, act)) {
        const std::string text = Text();
        if (!SendOrRefuse(text)) {
          // Refused: the window is not told of the key, nothing more happens.
          typed_ = false;
          event->accept();
          return;
        }
        EntrySent(text);
      } else {
        DropEntry("Enter does not send in this box");
      }
    } else if (escape) {
      DropEntry("Escape");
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
  QLineEdit::keyPressEvent(event);
}

void THMIEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  // Focus coming back with the window, or from a popup, is no entering of the box.
  if (hasFocus_) return;
  lastGoodText_ = Text();
  hasFocus_ = true;
  typed_ = false;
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
  // Leaving is no deliberate act (IsDeliberateWrite), however the box is left: what was typed
  // is dropped, and said so.
  DropEntry(isEnabled() ? "the box was left without Enter" : "the box was disabled");
  if (!OnExit) return;
  try {
    OnExit(this);
  } catch (const std::exception& e) {
    HandleApplicationException(e);
  }
}

void THMIEdit::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  // Disabled while it keeps the focus (its window inactive) or without it: no typed text waits
  // for the box to come back.
  if (event->type() == QEvent::EnabledChange && !isEnabled() && typed_) DropEntry("the box was disabled");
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

void THMIEdit::paintEvent(QPaintEvent* event) {
  QLineEdit::paintEvent(event);
  if (entryProblem_.empty()) return;
  // The entry cannot be sent: a red frame inside the box's own frame.
  QPainter painter(this);
  painter.setPen(QPen(QColor(0xD0, 0, 0), 2));
  painter.setBrush(Qt::NoBrush);
  // The pen is centred on the line, so the inset of 1 keeps its full width of 2 within the widget.
  painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

void THMIEdit::SetBlankWhenNotFocused(bool value) {
  blankWhenNotFocused_ = value;
  RefreshFromTag();
}

bool THMIEdit::ScreenKeyboardWanted() const {
  return screenKeyboardBehavior_ == oskbEnabled && !isReadOnly() && PLCTag() != nullptr &&
         dynamic_cast<INumericTagInterface*>(PLCTag()) != nullptr;
}

bool THMIEdit::KeyboardShowsMinus() const {
  // An enabled minimum decides alone: at 0 it hides the minus even if kbShowMinus_ is set.
  return (enableMinValue_ && minValue_ < 0) || (!enableMinValue_ && kbShowMinus_);
}

bool THMIEdit::KeyboardShowsDecimal() const {
  // The default format "#0.0" is enough to give the decimal key; with "#0" the setting decides.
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
  // Checked even while the limits are disabled. Both start at 0, so for 10 to 100 the maximum must
  // be set first. Loading skips the test, so the order does not matter there.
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
  // ApplyColors comes through here with ownColor_ set, so its inverted colours do not replace the
  // resting ones.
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
  // The box's colours hold while it can be used; a disabled box is drawn as the style draws
  // disabled boxes, so that it does not look usable.
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
    pal.setColor(g, QPalette::Base, ColorToQColor(color_, base.color(g, QPalette::Base)));
    pal.setColor(g, QPalette::Text, ColorToQColor(fontColor_, base.color(g, QPalette::Text)));
  }
  pal.setColor(QPalette::Disabled, QPalette::Base, base.color(QPalette::Disabled, QPalette::Window));
  pal.setColor(QPalette::Disabled, QPalette::Text, base.color(QPalette::Disabled, QPalette::Text));
  setPalette(pal);
}

void THMIEdit::ApplyColors() {
  if ((ComponentState() & (csLoading | csReading | csDesigning)) != 0) return;
  FlagGuard guard(ownColor_);
  if (showFocused_ && hasFocus_) {
    // Swaps from the resting pair, not the current one, so a repeated call does not swap back.
    SetColor(normalFontColor_);
    SetFontColor(normalColor_);
  } else {
    SetColor(normalColor_);
    SetFontColor(normalFontColor_);
  }
}

void THMIEdit::Loaded() {
  TComponent::Loaded();
  // A focused box may hold inverted colours, which must not become the resting pair.
  if (!hasFocus_) {
    normalColor_ = color_;
    normalFontColor_ = fontColor_;
  }
}

// Reached from SetEnabled and GrantAccess with the combined state; enabled_ keeps the request.
void THMIEdit::ApplyEffectiveEnabled(bool enabled) { QWidget::setEnabled(enabled); }
