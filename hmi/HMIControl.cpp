/*
 * Combines a control's requested enabled state with the access its security code grants, and
 * reports errors from operator actions. SetEnabled, GrantAccess and SetSecurityCode end in
 * ApplyEffectiveEnabled, so the widget is enabled only with both flags true. The error handler is
 * one process-wide object kept behind Handler().
 */
#include "hmi/HMIControl.h"

#include <QCoreApplication>
#include <QtGlobal>

namespace {
TApplicationExceptionHandler& Handler() {
  static TApplicationExceptionHandler handler;
  return handler;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}
}  // namespace

void HandleApplicationException(const std::exception& error) {
  if (Handler()) Handler()(error);
  else qWarning("%s", error.what());
}

TApplicationExceptionHandler SetApplicationExceptionHandler(TApplicationExceptionHandler handler) {
  TApplicationExceptionHandler old = std::move(Handler());
  Handler() = std::move(handler);
  return old;
}

bool ApplicationDestroying() {
  return QCoreApplication::instance() == nullptr || QCoreApplication::closingDown();
}

void THMIAccessControl::SetEnabled(bool value) {
  enabled_ = value;
  ApplyEffectiveEnabled(enabled_ && accessGranted_);
}

void THMIAccessControl::GrantAccess(bool granted) {
  accessGranted_ = granted;
  ApplyEffectiveEnabled(enabled_ && accessGranted_);
}

void THMIAccessControl::DropSecurityCode() {
  securityCode_.clear();
  GrantAccess(true);
}

void THMIAccessControl::SetSecurityCode(const std::string& code) {
  // Blanks alone count as no code, so "  " grants access, though it is stored untrimmed.
  if (Trim(code).empty()) {
    GrantAccess(true);
  } else {
    TControlSecurityManager* m = SecurityManager();
    m->CheckCode(code);
    if (!m->KnowsCode(code)) m->DeclareCode(code);
    GrantAccess(m->MayUse(code));
  }
  // Stored last, so an exception from the manager leaves the old code in place.
  securityCode_ = code;
}
