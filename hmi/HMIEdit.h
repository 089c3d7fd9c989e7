#pragma once
// THMIEdit: a one-line edit box bound to a tag. It shows the tag's value as formatted text, lets
// the operator type a new value and writes it only when the operator presses Enter after typing
// since the box took the focus (IsDeliberateWrite). Escape, leaving the box (Tab, a click
// elsewhere, the box being disabled) and keystrokes write nothing: the typed text is dropped
// with a message and the box shows the tag's value again. While focused it can invert its
// colours and keep the shown value still, so that background updates do not disturb typing.
//
//   auto* edit = new THMIEdit(form, groupBox);   // owner component, parent widget
//   edit->SetNumberFormat("#0");
//   edit->SetPLCTag(positionTag);

#include <QLineEdit>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "core/Component.h"
#include "hmi/GraphicsColor.h"
#include "hmi/HMIControl.h"
#include "hmi/TagBinding.h"

class TPLCTag;

// When typed text is written. Ordinals are stored in the window's description. Only scPressEnter
// has an effect: leaving the box, Escape and text changes are no deliberate act and never write.
enum TSendKind : uint8_t { scLostFocus, scPressEnter, scPressESC, scAnyChange };

// A set of TSendKind, stored as a bit set (scLostFocus = bit 0).
class TSendChange {
 public:
  constexpr TSendChange() = default;
  constexpr TSendChange(std::initializer_list<TSendKind> kinds) {
    for (TSendKind k : kinds) bits_ = static_cast<uint8_t>(bits_ | (1u << k));
  }
  static constexpr TSendChange FromBits(uint8_t bits) {
    TSendChange s;
    s.bits_ = static_cast<uint8_t>(bits & 0x0F);
    return s;
  }
  constexpr bool Contains(TSendKind k) const { return (bits_ & (1u << k)) != 0; }
  constexpr uint8_t Bits() const { return bits_; }
  constexpr bool operator==(const TSendChange&) const = default;

 private:
  uint8_t bits_ = 0;
};

enum TOnScreenKeyboardBehavior : uint8_t { oskbDisabled, oskbEnabled, oskbManager };

using TBeforeSendStringValueToTagEvent =
    std::function<void(TComponent* Sender, const std::string& Value, bool& SendIt)>;
using TAfterSendStringValueToTagEvent = std::function<void(TComponent* Sender, const std::string& Value)>;
// Key events of the window: Key is a Qt::Key; setting it to 0 keeps the key from the edit box.
using THMIKeyEvent = std::function<void(TComponent* Sender, int& Key, Qt::KeyboardModifiers Shift)>;
using THMIEditNotifyEvent = std::function<void(TComponent* Sender)>;
// An entry the box refused to send: Message names the box and says why ("Max speed: 70000 is
// outside 0 … 65535; nothing sent").
using THMIEditRefusedEvent = std::function<void(TComponent* Sender, const std::string& Message)>;

class THMIEdit : public QLineEdit, public TComponent, public THMIAccessControl {
  Q_OBJECT
  Q_PROPERTY(TGraphicsColor Color READ Color WRITE SetColor)
 public:
  explicit THMIEdit(TComponent* owner = nullptr, QWidget* parent = nullptr);
  ~THMIEdit() override;

  TPLCTag* PLCTag() const { return binding_.Tag(); }
  // Refuses a tag without any value interface ("Invalid Tag!").
  void SetPLCTag(TPLCTag* tag);

  TSendChange SendValueWhen() const { return sendValueWhen_; }
  void SetSendValueWhen(TSendChange value) { sendValueWhen_ = value; }
  const std::string& NumberFormat() const { return numberFormat_; }
  void SetNumberFormat(const std::string& value);
  const std::string& Prefix() const { return prefix_; }
  void SetPrefix(const std::string& value);
  const std::string& Sufix() const { return sufix_; }
  void SetSufix(const std::string& value);
  bool ShowFocused() const { return showFocused_; }
  void SetShowFocused(bool value);
  bool FreezeValueOnFocus() const { return freezeValueOnFocus_; }
  void SetFreezeValueOnFocus(bool value) { freezeValueOnFocus_ = value; }

  bool EnableMinValue() const { return enableMinValue_; }
  void SetEnableMinValue(bool value) { enableMinValue_ = value; }
  bool EnableMaxValue() const { return enableMaxValue_; }
  void SetEnableMaxValue(bool value) { enableMaxValue_ = value; }
  double MinValue() const { return minValue_; }
  // Outside loading: "The minimum value must be less than maximum!" unless below MaxValue.
  void SetMinValue(double value);
  double MaxValue() const { return maxValue_; }
  // Outside loading: "The maximum value must be greater than minimum!" unless above MinValue.
  void SetMaxValue(double value);

  // Background when not focused (clWindow in a new control) and font colour (clWindowText).
  TGraphicsColor Color() const { return color_; }
  void SetColor(TGraphicsColor value);
  TGraphicsColor FontColor() const { return fontColor_; }
  void SetFontColor(TGraphicsColor value);

  // The box takes numbers only. Every key is shown as typed: an entry that is no number, or
  // one that the bound tag or the limits cannot take, is marked as not acceptable (a red frame
  // and a tooltip with what the box takes) and refused when the operator sends it.
  bool NumbersOnly() const { return numbersOnly_; }
  void SetNumbersOnly(bool value) { numbersOnly_ = value; }

  // Shows only what the operator types, never the tag's value (a box for a one-off command,
  // not for a value): empty when entered and again right after its Enter or Escape.
  bool BlankWhenNotFocused() const { return blankWhenNotFocused_; }
  void SetBlankWhenNotFocused(bool value);

  // Why the shown text cannot be sent ("70000 is outside 0 … 65535"); empty when it can.
  const std::string& EntryProblem() const { return entryProblem_; }
  // What the box takes, for its tooltip ("whole numbers from 0 to 65535"); empty when anything.
  std::string AcceptedEntries() const;
  // The operator's name of the box in messages: its accessible name (the label's text) or, without
  // one, its component name.
  std::string OperatorName() const;
  // The operator changed the text since the box last showed the tag's value.
  bool Edited() const { return isModified() && Text() != shownText_; }
  // The operator typed since the box took the focus (and since the last Enter or Escape): only
  // then does Enter write.
  bool TypedSinceFocus() const { return typed_; }

  // After a write by Enter, the tag's device items are read again, and a value the device holds
  // other than the one sent is shown with a message (a device that clamps a value).
  bool ReadBackAfterWrite() const { return readBackAfterWrite_; }
  void SetReadBackAfterWrite(bool value) { readBackAfterWrite_ = value; }

  // The numeric on-screen keyboard's creation settings. This panel has no on-screen keyboard
  // window: a click only works out whether one would be opened and with which keys.
  TOnScreenKeyboardBehavior ScreenKeyboardBehavior() const { return screenKeyboardBehavior_; }
  void SetScreenKeyboardBehavior(TOnScreenKeyboardBehavior value) { screenKeyboardBehavior_ = value; }
  bool ScreenNumericKBShowMinus() const { return kbShowMinus_; }
  void SetScreenNumericKBShowMinus(bool value) { kbShowMinus_ = value; }
  bool ScreenNumericKBShowDecimal() const { return kbShowDecimal_; }
  void SetScreenNumericKBShowDecimal(bool value) { kbShowDecimal_ = value; }
  // A click would open the keyboard (oskbEnabled, editable, with a numeric tag).
  bool ScreenKeyboardWanted() const;
  bool KeyboardShowsMinus() const;
  bool KeyboardShowsDecimal() const;

  // The shown text.
  std::string Text() const { return text().toStdString(); }
  // The toolkit's modified flag: set by typing, cleared by the control; the window may set it.
  bool Modified() const { return isModified(); }
  void SetModified(bool value) { setModified(value); }
  bool HasFocus() const { return hasFocus_; }
  bool Frozen() const { return frozen_; }
  const std::string& LastGoodText() const { return lastGoodText_; }

  // Shows the tag's value (not while reading, without a tag, while the text is modified).
  void RefreshFromTag();
  // Writes typed text to the tag (only when the modified flag is set). Raises "Out of bounds!"
  // for a number outside an enabled limit, and a conversion error for text that is no number.
  void SendValue(const std::string& text);

  // IHMIInterface
  void BindTag(TPLCTag* tag) override { SetPLCTag(tag); }
  TPLCTag* BoundTag() const override { return binding_.Tag(); }

  void Loaded() override;

  TBeforeSendStringValueToTagEvent BeforeSendAValueToTag;
  TAfterSendStringValueToTagEvent AfterSendValueToTag;
  // The window's events, raised after the control's own handling.
  THMIEditNotifyEvent OnEnter;
  THMIEditNotifyEvent OnExit;
  THMIKeyEvent OnKeyDown;
  THMIEditNotifyEvent OnChange;
  THMIEditNotifyEvent OnClick;
  // Told when an entry is refused, dropped (not sent) or read back other than sent; without a
  // handler a refusal goes to the application's error report, the others to the Qt log.
  THMIEditRefusedEvent OnRefused;

 protected:
  void ApplyEffectiveEnabled(bool enabled) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // Why the text cannot be sent; empty when the tag and the limits take it. An empty box has
  // nothing to send and no problem.
  std::string ProblemOf(const std::string& text) const;
  // The accepted range: the device item's range within the enabled limits; `whole` for integer
  // items. False when nothing limits the value.
  bool AcceptedRange(double& low, double& high, bool& whole) const;
  // Marks the entry (frame, tooltip) as the text stands.
  void CheckEntry();
  // Sends the text when it can be sent; else tells the refusal and shows the tag's value again.
  // Returns false when the entry was refused.
  bool SendOrRefuse(const std::string& text);
  // SendValue; when the device cannot hold the value the box goes back to the tag's value.
  void SendOrRevert(const std::string& text);
  // Drops the typed text and shows the tag's value.
  void Revert();
  // Ends an entry without sending it: a typed text is dropped with a message saying why.
  void DropEntry(const char* why);
  // After a sent entry: nothing typed any more; a command box is empty again.
  void EntrySent(const std::string& text);
  // Tells the message (OnRefused, else the Qt log).
  void Tell(const std::string& message);
  // Compares the value read back after a write with the value sent.
  void CheckReadBack();

  void TagChanged(TComponent* sender);
  void TextChanged();
  void ApplyColors();
  void UpdatePalette();
  void SetOwnText(const std::string& text);
  bool Reading() const { return HasState(csReading); }

  TTagBinding binding_{this, &THMIEdit::TagChanged};
  TSendChange sendValueWhen_{scLostFocus, scPressEnter};  // scLostFocus kept for the description
  std::string numberFormat_ = "#0.0";
  std::string prefix_, sufix_;
  bool showFocused_ = true;
  bool freezeValueOnFocus_ = true;
  bool enableMinValue_ = false, enableMaxValue_ = false;
  double minValue_ = 0, maxValue_ = 0;
  TGraphicsColor color_ = clWindow, fontColor_ = clWindowText;
  TGraphicsColor normalColor_ = clWindow, normalFontColor_ = clWindowText;
  bool numbersOnly_ = false;
  bool blankWhenNotFocused_ = false;
  std::string entryProblem_;
  std::string shownText_;  // what RefreshFromTag last showed
  QString ownToolTip_;     // the tooltip given by the window, kept while the entry is marked
  bool ownToolTipSaved_ = false;
  TOnScreenKeyboardBehavior screenKeyboardBehavior_ = oskbDisabled;
  bool kbShowMinus_ = false, kbShowDecimal_ = false;

  bool typed_ = false;  // the operator typed since the focus came or the entry ended
  bool readBackAfterWrite_ = false;
  bool readBackPending_ = false;
  double readBackSent_ = 0;
  double readBackAfter_ = 0;  // when the write was sent (TDateTime)
  bool hasFocus_ = false;
  bool frozen_ = false;
  std::string lastGoodText_;
  bool ownColor_ = false;  // the control is changing its own colours
  bool ownText_ = false;   // the control is changing its own text
};
