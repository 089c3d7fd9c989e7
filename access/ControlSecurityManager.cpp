/*
 * Keeps the list of registered display controls and at most one user management, and turns a
 * control's security code into a GrantAccess call. AddControl does this once for the new control;
 * setting or losing the user management runs ReapplyAccess over the whole list. Both paths decide
 * through MayUse, which grants everything while no user management is set. The list and the user
 * management are held as plain pointers and are not owned, so a control has to be removed before
 * it is destroyed.
 */
#include "access/ControlSecurityManager.h"

#include <algorithm>
#include <cstdio>

#include "core/Exceptions.h"

namespace {

const char* const kAlreadyUserManagement = "There are already a user management on your application.";

struct ManagerHolder {
  TControlSecurityManager* manager = new TControlSecurityManager(nullptr);
  ~ManagerHolder() {
    if (manager->ControlCount() > 0) {
      // A control that outlives the program's end would unregister from freed memory.
      std::fputs("The security manager is busy.\n", stderr);
      return;
    }
    delete manager;
  }
};

ManagerHolder& Holder() {
  // Built by the first call, so a static object in another source file may ask for the manager
  // before g_created is initialised.
  static ManagerHolder holder;
  return holder;
}

// Created while the program starts, before any window.
const bool g_created = (Holder(), true);

}  // namespace

TControlSecurityManager* SecurityManager() {
  (void)g_created;
  return Holder().manager;
}

TBasicUserManagement::TBasicUserManagement(TComponent* owner) : TComponent(owner) {
  TControlSecurityManager* manager = SecurityManager();
  // A throw here leaves the first user management registered: the destructor of this half-built
  // object does not run, so nothing is unregistered.
  if (manager->userManagement_ != nullptr) throw Exception(kAlreadyUserManagement);
  // Registered without asking the controls again: this object's own answers do not exist until
  // the descendant's constructor has run (see the header).
  manager->userManagement_ = this;
}

TBasicUserManagement::~TBasicUserManagement() { SecurityManager()->UserManagementDestroyed(this); }

TControlSecurityManager::TControlSecurityManager(TComponent* owner) : TComponent(owner) {}

TControlSecurityManager::~TControlSecurityManager() = default;

void TControlSecurityManager::BeforeDestruction() const {
  if (!controls_.empty()) throw Exception("The security manager is busy.");
}

void TControlSecurityManager::Free() {
  BeforeDestruction();
  delete this;
}

void TControlSecurityManager::SetUserManagement(TComponent* userManagement) {
  TBasicUserManagement* um = nullptr;
  if (userManagement != nullptr) {
    um = dynamic_cast<TBasicUserManagement*>(userManagement);
    if (um == nullptr) throw Exception("Invalid user manager!");
    if (userManagement_ != nullptr && userManagement_ != um) throw Exception(kAlreadyUserManagement);
  }
  userManagement_ = um;
  ReapplyAccess();
}

// Does nothing for a user management that was already taken out with SetUserManagement(nullptr).
// The pointer is cleared before ReapplyAccess, so MayUse grants without calling into the object
// being destroyed.
void TControlSecurityManager::UserManagementDestroyed(TBasicUserManagement* userManagement) {
  if (userManagement_ != userManagement) return;
  userManagement_ = nullptr;
  ReapplyAccess();
}

void TControlSecurityManager::AddControl(IHMIInterface* control) {
  if (control == nullptr) return;
  controls_.push_back(control);
  control->GrantAccess(MayUse(control->GetSecurityCode()));
}

void TControlSecurityManager::RemoveControl(IHMIInterface* control) {
  // The last entry fills the gap, so order is not kept: removing B from A, B, C, D leaves A, D, C.
  auto it = std::find(controls_.begin(), controls_.end(), control);
  if (it == controls_.end()) return;
  *it = controls_.back();
  controls_.pop_back();
}

bool TControlSecurityManager::MayUse(const std::string& code) const {
  if (code.empty() || userManagement_ == nullptr) return true;
  return userManagement_->CanAccess(code);
}

void TControlSecurityManager::CheckCode(const std::string& code) {
  if (userManagement_ != nullptr) userManagement_->ValidateSecurityCode(code);
}

bool TControlSecurityManager::KnowsCode(const std::string& code) const {
  return userManagement_ != nullptr && userManagement_->SecurityCodeExists(code);
}

void TControlSecurityManager::DeclareCode(const std::string& code) {
  if (userManagement_ != nullptr) userManagement_->RegisterSecurityCode(code);
}

void TControlSecurityManager::ReapplyAccess() {
  // Index walk: a control's GrantAccess must not invalidate the walk if it changes the list.
  for (size_t i = 0; i < controls_.size(); ++i) {
    IHMIInterface* control = controls_[i];
    control->GrantAccess(MayUse(control->GetSecurityCode()));
  }
}
