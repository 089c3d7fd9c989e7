#pragma once
// What the display controls share: the access handling of IHMIInterface (Enabled combined with
// the security manager's grant, the security code), the application-level error reporting used
// where an operator's action fails inside a Qt event handler, and the test for "the application
// is being destroyed" that stops tag notifications from queueing work.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "access/ControlSecurityManager.h"
#include "access/HMIInterface.h"

// Reports an error raised while handling an operator's action (a key, a focus change, a pick).
// Exceptions must not cross Qt's event loop; the window installs a handler that shows them
// (a message box); without one they are written to the Qt warning log.
void HandleApplicationException(const std::exception& error);
// Installs the handler (nullptr restores the default); returns the previous one.
using TApplicationExceptionHandler = std::function<void(const std::exception& error)>;
TApplicationExceptionHandler SetApplicationExceptionHandler(TApplicationExceptionHandler handler);

// True once the Qt application is shutting down (or absent): tag notifications then queue no
// refresh.
bool ApplicationDestroying();

class QWidget;
class TPLCTag;

// The one gate for writes from the window: every control asks it before it writes. A write leaves
// the window only for a deliberate act of the operator on an enabled control.
enum class TOperatorAct : uint8_t {
  IconActivate,  // a click, or Space/Enter on a focused icon
  BoxEnter,      // Enter in an edit box
  BoxEscape,     // Escape in an edit box
  BoxLeave,      // the focus leaving a box: Tab, a click elsewhere, the box being disabled
  BoxChange,     // a keystroke that changes a box's text
  ListPick,      // a click or Enter on an item of a list
  ListKey,       // arrow keys, letters and the like on a list
  ListWheel,     // the mouse wheel over a list
};

struct TOperatorActContext {
  bool enabled = true;           // the control is enabled (and its parents are)
  bool autoRepeat = false;       // a key held down
  bool typedSinceFocus = false;  // a box: the operator typed since it took the focus
  bool listOpen = false;         // a list: its drop-down was open when the item was picked
};

// True when the act writes: an icon's click or key, Enter in a box with text typed since it took
// the focus, a pick in an open list; never auto-repeat, never on a disabled control, never
// anything else (focus leaving a box, Escape, text changes, keys or the wheel on a list).
bool IsDeliberateWrite(TOperatorAct act, const TOperatorActContext& context);

// A mouse press anywhere in `root`'s window outside an enabled control that takes the focus by
// click (a label, the background, a disabled box, an icon) takes the focus away from the box or
// icon that held it, so that the keys typed next reach no control. Installed on the application.
class TClickOutsideEndsEntry : public QObject {
 public:
  explicit TClickOutsideEndsEntry(QWidget* root);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> root_;
};

// Reads the device items behind `tag` again in the background, behind any write still queued for
// them (a bit or an element is read through the block it lies in). Does nothing without a driver.
void ReadBackInBackground(TPLCTag* tag);

// Enabled and access handling common to the display controls. The control registers with the
// security manager after its own construction (RegisterWithSecurityManager) and leaves it in its
// destructor (UnregisterFromSecurityManager).
class THMIAccessControl : public IHMIInterface {
 public:
  // Requested enabled state; the control is effectively enabled with Enabled and AccessGranted.
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  bool AccessGranted() const { return accessGranted_; }

  const std::string& SecurityCode() const { return securityCode_; }
  // An empty (trimmed) code grants access; otherwise the manager checks the code, declares it
  // when it does not know it, and decides whether it may be used.
  void SetSecurityCode(const std::string& code);

  // IHMIInterface (BindTag and BoundTag are the control's own)
  std::string GetSecurityCode() const override { return securityCode_; }
  void DropSecurityCode() override;
  void GrantAccess(bool granted) override;

 protected:
  THMIAccessControl() = default;
  ~THMIAccessControl() override = default;
  // Applies the effective enabled state to the widget.
  virtual void ApplyEffectiveEnabled(bool enabled) = 0;
  void RegisterWithSecurityManager() { SecurityManager()->AddControl(this); }
  void UnregisterFromSecurityManager() { SecurityManager()->RemoveControl(this); }

 private:
  bool enabled_ = true;
  bool accessGranted_ = true;
  std::string securityCode_;
};
