#pragma once
// What the display controls share: the access handling of IHMIInterface (Enabled combined with
// the security manager's grant, the security code), the application-level error reporting used
// where an operator's action fails inside a Qt event handler, and the test for "the application
// is being destroyed" that stops tag notifications from queueing work.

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
