#include "hmi/HMIComboBox.h"

#include <QKeyEvent>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>

#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "tags/PLCTag.h"

namespace {
// Restores the earlier value, not false, so guards can nest, and does so when an exception leaves
// the block.
struct FlagGuard {
  explicit FlagGuard(bool& f) : flag(f), old(f) { flag = true; }
  ~FlagGuard() { flag = old; }
  bool& flag;
  bool old;
};
}  // namespace

THMIComboBox::THMIComboBox(TComponent* owner, QWidget* parent) : QComboBox(parent), TComponent(owner) {
  setEditable(false);
  setMaxVisibleItems(8);
  // The wheel passes over the list to the page (no focus by wheel, wheelEvent below).
  setFocusPolicy(Qt::StrongFocus);
  // The operator's picks: activated is raised only for them, right after the index changed.
  connect(this, qOverload<int>(&QComboBox::activated), this, [this](int index) { Picked(index); });
  connect(this, qOverload<int>(&QComboBox::currentIndexChanged), this,
          [this](int index) { IndexChanged(index); });
  RegisterWithSecurityManager();
}

THMIComboBox::~THMIComboBox() {
  Destroying();
  RemoveAsyncCalls(this);
  // No more selection handling while Qt takes the items down.
  disconnect(this, nullptr, this, nullptr);
  binding_.Release();
  UnregisterFromSecurityManager();
}

void THMIComboBox::SetPLCTag(TPLCTag* tag) {
  if (tag != nullptr && dynamic_cast<INumericTagInterface*>(tag) == nullptr) throw Exception("Invalid Tag!");
  binding_.Bind(tag);
  RefreshFromTag();
}

void THMIComboBox::TagChanged(TComponent*) { QueueRefresh(); }

void THMIComboBox::QueueRefresh() {
  if (ApplicationDestroying()) return;
  QueueAsyncCall(this, [this] { RefreshFromTag(); });
}

std::vector<std::string> THMIComboBox::Items() const {
  std::vector<std::string> items;
  for (int i = 0; i < count(); ++i) items.push_back(itemText(i).toStdString());
  return items;
}

void THMIComboBox::SetItems(const std::vector<std::string>& items) {
  {
    // Qt selects the first item added to an empty list. The guard stops IndexChanged from reacting
    // to such steps, and the refresh afterwards sets the proper index.
    FlagGuard guard(ownSelection_);
    clear();
    for (const std::string& s : items) addItem(QString::fromStdString(s));
  }
  RefreshFromTag();
}

int THMIComboBox::AddItem(const std::string& text, TComboboxItemInfo* info) {
  {
    FlagGuard guard(ownSelection_);
    addItem(QString::fromStdString(text));
  }
  const int index = count() - 1;
  // SetItemInfo refreshes by itself, so only an item without info needs the call here.
  if (info != nullptr) SetItemInfo(index, info);
  else RefreshFromTag();
  return index;
}

void THMIComboBox::SetItemInfo(int index, TComboboxItemInfo* info) {
  if (info != nullptr) {
    bool owned = false;
    // An info object may serve several items but must be owned once, or it would be deleted twice.
    // Ownership is taken before the index check, so it passes even when the index is out of range.
    for (const auto& p : infos_) owned = owned || p.get() == info;
    if (!owned) infos_.emplace_back(info);
  }
  if (index < 0 || index >= count()) return;
  setItemData(index, QVariant::fromValue(reinterpret_cast<quintptr>(info)), Qt::UserRole);
  RefreshFromTag();
}

TComboboxItemInfo* THMIComboBox::ItemInfo(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  const QVariant v = itemData(index, Qt::UserRole);
  return v.isValid() ? reinterpret_cast<TComboboxItemInfo*>(v.value<quintptr>()) : nullptr;
}

void THMIComboBox::RefreshFromTag() {
  int index = -1;
  if (auto* numeric = dynamic_cast<INumericTagInterface*>(PLCTag())) {
    const double v = numeric->GetValue();
    bool anyInfo = false;
    for (int i = 0; i < count(); ++i) {
      TComboboxItemInfo* info = ItemInfo(i);
      if (info == nullptr) continue;
      anyInfo = true;
      if (info->TagValue == v) {
        index = i;
        break;
      }
    }
    if (!anyInfo && v >= 0 && v < count() && std::trunc(v) == v) index = static_cast<int>(v);
  }
  tagIndex_ = index;
  FlagGuard guard(ownSelection_);
  setCurrentIndex(index);
}

void THMIComboBox::IndexChanged(int index) {
  // Without the userPick_ test a pick would be undone here before Picked could send it.
  if (ownSelection_ || userPick_ || index == tagIndex_) return;
  // Set from code: the selection follows the tag only.
  FlagGuard guard(ownSelection_);
  setCurrentIndex(tagIndex_);
}

void THMIComboBox::showPopup() {
  userPick_ = true;
  QComboBox::showPopup();
}

void THMIComboBox::hidePopup() {
  QComboBox::hidePopup();
  // A pick from the list is applied right after the list closes, in the same call.
  QTimer::singleShot(0, this, [this] { userPick_ = false; });
}

void THMIComboBox::keyPressEvent(QKeyEvent* event) {
  // On the closed list only the keys that open it do anything (Space, F4, Alt+Down/Up); arrows,
  // letters, Home, End and Page keys would change the selection, which is no pick.
  const int key = event->key();
  const bool alt = (event->modifiers() & Qt::AltModifier) != 0;
  const bool opens = (key == Qt::Key_Space && !alt) || key == Qt::Key_F4 ||
                     (alt && (key == Qt::Key_Down || key == Qt::Key_Up));
  if (opens) {
    if (!event->isAutoRepeat()) showPopup();
    event->accept();
    return;
  }
  const bool selects = key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_Left ||
                       key == Qt::Key_Right || key == Qt::Key_Home || key == Qt::Key_End ||
                       key == Qt::Key_PageUp || key == Qt::Key_PageDown || !event->text().isEmpty();
  if (selects && !IsDeliberateWrite(TOperatorAct::ListKey, {})) {
    event->accept();
    return;
  }
  QComboBox::keyPressEvent(event);
}

void THMIComboBox::wheelEvent(QWheelEvent* event) {
  // The wheel over the closed list scrolls the page around it.
  if (!IsDeliberateWrite(TOperatorAct::ListWheel, {})) {
    event->ignore();
    return;
  }
  QComboBox::wheelEvent(event);
}

void THMIComboBox::Picked(int index) {
  TOperatorActContext act;
  act.enabled = isEnabled();
  act.listOpen = userPick_;
  if (!IsDeliberateWrite(TOperatorAct::ListPick, act)) {
    // Not from the open list: the selection goes back to the tag's value.
    QueueRefresh();
    return;
  }
  // The operator's pick stands until the tag says otherwise.
  tagIndex_ = index;
  if (currentIndex() != index) {
    FlagGuard guard(ownSelection_);
    setCurrentIndex(index);
  }
  if (auto* numeric = dynamic_cast<INumericTagInterface*>(PLCTag()); numeric != nullptr && index >= 0) {
    TComboboxItemInfo* info = ItemInfo(index);
    const double value = info != nullptr ? info->TagValue : static_cast<double>(index);
    bool sendIt = true;
    try {
      if (BeforeSendAValueToTag) BeforeSendAValueToTag(this, value, sendIt);
      if (sendIt) {
        numeric->SetValue(value);
        if (readBackAfterWrite_) ReadBackInBackground(PLCTag());
        if (AfterSendValueToTag) AfterSendValueToTag(this, static_cast<double>(index));
      } else {
        QueueRefresh();
      }
    } catch (const std::exception& e) {
      HandleApplicationException(e);
      QueueRefresh();
      return;
    }
  }
  try {
    if (OnSelect) OnSelect(this);
    else if (OnChange) OnChange(this);
  } catch (const std::exception& e) {
    HandleApplicationException(e);
  }
}

void THMIComboBox::ApplyEffectiveEnabled(bool enabled) { QWidget::setEnabled(enabled); }
