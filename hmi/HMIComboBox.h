#pragma once
// THMIComboBox: a drop-down list bound to a numeric tag. The item shown is the one that stands for
// the tag's value (its index, or the TagValue of the TComboboxItemInfo attached to it); picking
// an item in the open list (a click or Enter) writes that value to the tag. Keys and the wheel
// on the closed list write nothing (IsDeliberateWrite); the wheel scrolls the page. The
// selection is set only from the tag.
//
//   auto* combo = new THMIComboBox(form, groupBox);   // owner component, parent widget
//   combo->SetItems({"Full step", "Half step"});
//   combo->SetPLCTag(modeTag);

#include <QComboBox>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Component.h"
#include "hmi/HMIControl.h"
#include "hmi/TagBinding.h"

class TPLCTag;

// Information attached to an item: the tag value the item stands for, and an object the
// application may use freely.
class TComboboxItemInfo {
 public:
  explicit TComboboxItemInfo(double tagValue = 0, void* itemObject = nullptr)
      : TagValue(tagValue), ItemObject(itemObject) {}
  double TagValue;
  void* ItemObject;
};

using TBeforeSendNumericValueToTagEvent = std::function<void(TComponent* Sender, double Value, bool& SendIt)>;
using TAfterSendNumericValueToTagEvent = std::function<void(TComponent* Sender, double Value)>;
using THMIComboNotifyEvent = std::function<void(TComponent* Sender)>;

class THMIComboBox : public QComboBox, public TComponent, public THMIAccessControl {
  Q_OBJECT
 public:
  explicit THMIComboBox(TComponent* owner = nullptr, QWidget* parent = nullptr);
  // Destroys every attached TComboboxItemInfo.
  ~THMIComboBox() override;

  TPLCTag* PLCTag() const { return binding_.Tag(); }
  // Refuses a tag without INumericTagInterface ("Invalid Tag!").
  void SetPLCTag(TPLCTag* tag);

  std::vector<std::string> Items() const;
  // Replaces the items (without information objects) and selects from the tag again.
  void SetItems(const std::vector<std::string>& items);
  // Appends an item; the combo box takes ownership of `info` (may be nullptr).
  int AddItem(const std::string& text, TComboboxItemInfo* info = nullptr);
  // Attaches information to an existing item; the combo box takes ownership.
  void SetItemInfo(int index, TComboboxItemInfo* info);
  TComboboxItemInfo* ItemInfo(int index) const;

  // The selection; it follows the tag only (setting it from code is undone at once).
  int ItemIndex() const { return currentIndex(); }

  // Selects the item that stands for the tag's value, or none.
  void RefreshFromTag();

  // After a pick is written, the tag's device items are read again, so that the list shows what
  // the device took.
  bool ReadBackAfterWrite() const { return readBackAfterWrite_; }
  void SetReadBackAfterWrite(bool value) { readBackAfterWrite_ = value; }

  void showPopup() override;
  void hidePopup() override;

  // IHMIInterface
  void BindTag(TPLCTag* tag) override { SetPLCTag(tag); }
  TPLCTag* BoundTag() const override { return binding_.Tag(); }

  TBeforeSendNumericValueToTagEvent BeforeSendAValueToTag;
  TAfterSendNumericValueToTagEvent AfterSendValueToTag;
  // Raised after the control's own handling of an operator's pick. As in the toolkit this panel
  // comes from, OnChange is raised for a pick only when OnSelect is not assigned.
  THMIComboNotifyEvent OnSelect;
  THMIComboNotifyEvent OnChange;

 protected:
  void ApplyEffectiveEnabled(bool enabled) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void TagChanged(TComponent* sender);
  void Picked(int index);
  void IndexChanged(int index);
  void QueueRefresh();

  TTagBinding binding_{this, &THMIComboBox::TagChanged};
  bool ownSelection_ = false;  // the control itself is setting the selection
  bool userPick_ = false;      // the list is open (until just after it closes)
  bool readBackAfterWrite_ = false;
  int tagIndex_ = -1;                                      // the selection the tag asked for
  std::vector<std::unique_ptr<TComboboxItemInfo>> infos_;  // every information object ever attached
};
