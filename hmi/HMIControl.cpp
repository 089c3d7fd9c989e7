/*
 * Supplies the rules and state that display controls such as THMIEdit build on. A control puts an
 * operator's act through a pure yes/no test before writing, and can then ask for a background read
 * of the driver-backed tag behind its own. Errors go to a single process-wide handler. Enabling
 * combines two separately kept flags, the window's request and the access grant, and a change to
 * either one reapplies their conjunction.
 */
#include "hmi/HMIControl.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <QtGlobal>

#include "protocol/ProtocolDriver.h"
#include "tags/PLCBlock.h"
#include "tags/TagBit.h"

namespace {
// The function-local static is built on first use, so a handler can be installed even during
// static initialisation.
TApplicationExceptionHandler& Handler() {
  static TApplicationExceptionHandler handler;
  return handler;
}

// Cuts control characters as well as spaces. The unsigned cast keeps UTF-8 bytes above 127 from
// comparing as negative and being cut.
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

bool IsDeliberateWrite(TOperatorAct act, const TOperatorActContext& c) {
  if (!c.enabled || c.autoRepeat) return false;
  switch (act) {
    case TOperatorAct::IconActivate: return true;
    case TOperatorAct::BoxEnter: return c.typedSinceFocus;
    case TOperatorAct::ListPick: return c.listOpen;
    case TOperatorAct::BoxEscape:
    case TOperatorAct::BoxLeave:
    case TOperatorAct::BoxChange:
    case TOperatorAct::ListKey:
    case TOperatorAct::ListWheel: return false;
  }
  return false;
}

TClickOutsideEndsEntry::TClickOutsideEndsEntry(QWidget* root) : QObject(root), root_(root) {}

// Returns false on every path, so the press still reaches its target. Clearing the focus makes a
// THMIEdit drop its typed text through focusOutEvent.
bool TClickOutsideEndsEntry::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonDblClick) return false;
  auto* w = qobject_cast<QWidget*>(watched);
  if (w == nullptr || root_ == nullptr || w->window() != root_->window()) return false;
  QWidget* target = w;
  while (target->focusProxy() != nullptr) target = target->focusProxy();
  // Qt has already given the focus to a control that takes it by click.
  if (target->isEnabled() && (target->focusPolicy() & Qt::ClickFocus) == Qt::ClickFocus) return false;
  QWidget* focused = QApplication::focusWidget();
  if (focused != nullptr && focused->window() == root_->window()) focused->clearFocus();
  return false;
}

void ReadBackInBackground(TPLCTag* tag) {
  // Climbs to the first tag with its own driver, at most four steps: a bit of a block element
  // takes two, bit to element to block.
  for (int depth = 0; tag != nullptr && tag->ProtocolDriver() == nullptr && depth < 4; ++depth) {
    if (auto* bit = dynamic_cast<TTagBit*>(tag)) tag = bit->PLCTag();
    else if (auto* element = dynamic_cast<TPLCBlockElement*>(tag)) tag = element->PLCBlock();
    else tag = nullptr;
  }
  if (tag == nullptr || tag->ProtocolDriver() == nullptr) return;
  TTagRec tr;
  tag->FillTagRec(tr, 0, 0);
  tag->ProtocolDriver()->ReadInBackground(tr);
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
  if (Trim(code).empty()) {
    GrantAccess(true);
  } else {
    TControlSecurityManager* m = SecurityManager();
    m->CheckCode(code);
    if (!m->KnowsCode(code)) m->DeclareCode(code);
    GrantAccess(m->MayUse(code));
  }
  // Stored last and untrimmed, so an exception from the manager leaves the previous code in place.
  securityCode_ = code;
}
