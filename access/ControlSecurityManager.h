#pragma once
// The program-wide control security manager. Every display control registers with it when it
// is created and leaves it when destroyed; the manager decides from the control's security code
// whether the control may be used, asking the user management when the application has one.
//
// This program places no user management, so every control is granted. TBasicUserManagement is
// the base a user-management component derives from; users, log-in and the log-in dialog are
// not part of this library.

#include <string>
#include <vector>

#include "access/HMIInterface.h"
#include "core/Component.h"

class TControlSecurityManager;

// What the security manager requires of a user-management component. A descendant registers
// itself with the manager when it is created (a second one is refused) and leaves it when it
// is destroyed. A descendant calls SecurityManager()->ReapplyAccess() at the end of its own
// constructor (its answers are not available while this base is being constructed), and again
// after every log-in or log-out.
class TBasicUserManagement : public TComponent {
 public:
  // Raises "There are already a user management on your application." when the manager
  // already has one.
  explicit TBasicUserManagement(TComponent* owner = nullptr);
  ~TBasicUserManagement() override;

  // Whether the current user may use a control with this (non-empty) code.
  virtual bool CanAccess(const std::string& code) = 0;
  // Checks a code (a control calls it when its security code is set to a non-empty text).
  virtual void ValidateSecurityCode(const std::string& code) = 0;
  // Whether the code is known.
  virtual bool SecurityCodeExists(const std::string& code) = 0;
  // Makes a code known.
  virtual void RegisterSecurityCode(const std::string& code) = 0;
};

class TControlSecurityManager : public TComponent {
 public:
  explicit TControlSecurityManager(TComponent* owner = nullptr);
  // Destroy with Free(), which refuses while controls are registered; the destructor itself
  // never throws.
  ~TControlSecurityManager() override;

  // Raises "The security manager is busy." while any control is registered; otherwise destroys
  // the manager.
  void Free();
  // The check Free() makes before destroying.
  void BeforeDestruction() const;

  TBasicUserManagement* UserManagement() const { return userManagement_; }
  // Refuses a component that is not a TBasicUserManagement ("Invalid user manager!") and a
  // second user management ("There are already a user management on your application.");
  // nullptr is always accepted. Then re-evaluates every control.
  void SetUserManagement(TComponent* userManagement);

  void AddControl(IHMIInterface* control);
  void RemoveControl(IHMIInterface* control);

  bool MayUse(const std::string& code) const;
  void CheckCode(const std::string& code);
  bool KnowsCode(const std::string& code) const;
  void DeclareCode(const std::string& code);
  // Grants or denies every registered control again, first to last.
  void ReapplyAccess();

  int ControlCount() const { return static_cast<int>(controls_.size()); }
  IHMIInterface* Controls(int index) const { return controls_.at(static_cast<size_t>(index)); }

 private:
  friend class TBasicUserManagement;
  void UserManagementDestroyed(TBasicUserManagement* userManagement);

  TBasicUserManagement* userManagement_ = nullptr;
  std::vector<IHMIInterface*> controls_;
};

// The program's manager: created at program start, before any window, with no owner and no user
// management; destroyed at program end (left in place, with a message on stderr, if controls are
// still registered then, so that late-destroyed controls never reach a freed manager).
TControlSecurityManager* SecurityManager();
