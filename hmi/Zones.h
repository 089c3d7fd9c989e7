#pragma once
// Zones: rules about a numeric value (equal to, in a range, a bit set, ...) together with what a
// display control shows while that rule is in force. A control keeps its zones in an ordered
// collection and asks it which zone a value selects (ZoneForValue).
//
// While the owning control is being read from the window's stored description (its state has
// csReading) every setter only stores; checks, partner resolution and notifications follow in
// Loaded().

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Component.h"
#include "core/Exceptions.h"
#include "hmi/GraphicsColor.h"

class TImageList;
class THMIBasicColletion;

// Common base of collections and their items, so that an item-changed event can name either.
class THMIPersistent {
 public:
  virtual ~THMIPersistent() = default;
};

class THMIBasicColletionItem : public THMIPersistent {
 public:
  // Appends the item to the collection (which then owns it) and queries the owner state once.
  explicit THMIBasicColletionItem(THMIBasicColletion* collection);
  // Leaves the collection.
  ~THMIBasicColletionItem() override;

  THMIBasicColletionItem(const THMIBasicColletionItem&) = delete;
  THMIBasicColletionItem& operator=(const THMIBasicColletionItem&) = delete;

  THMIBasicColletion* Collection() const { return collection_; }
  // Position in the collection; SetIndex moves the item.
  int Index() const;
  void SetIndex(int index);

  // The one-line text a designer shows for the item.
  virtual std::string DisplayName() const;
  // Copies the settings of another item of a compatible class.
  virtual void Assign(const THMIBasicColletionItem& source);

  // Asks the collection to raise its item-changed event for this item.
  virtual void ReportChange();
  // Runs after the owner's stored description has been read. Does nothing in the base.
  virtual void Loaded();

 protected:
  // The owner's state has csReading.
  bool OwnerReading() const;
  // The owner's state has csLoading or csReading.
  bool OwnerLoadingOrReading() const;

 private:
  friend class THMIBasicColletion;
  THMIBasicColletion* collection_;
};

class THMIBasicColletion : public THMIPersistent {
 public:
  using TItemFactory = std::function<THMIBasicColletionItem*(THMIBasicColletion*)>;

  // `itemClass` creates one item of the collection's item class in the given collection.
  THMIBasicColletion(TComponent* owner, TItemFactory itemClass);
  // Destroys the items, last first.
  ~THMIBasicColletion() override;

  THMIBasicColletion(const THMIBasicColletion&) = delete;
  THMIBasicColletion& operator=(const THMIBasicColletion&) = delete;

  TComponent* Owner() const { return owner_; }
  int Count() const { return static_cast<int>(items_.size()); }
  THMIBasicColletionItem* Items(int index) const { return items_.at(static_cast<size_t>(index)); }
  int IndexOf(const THMIBasicColletionItem* item) const;

  // Creates a new item at the end.
  THMIBasicColletionItem* Add();
  // Destroys the item at an index.
  void Delete(int index);
  // Destroys every item, last first.
  void Clear();

  // Raises OnItemChanged with the item as sender, or with the collection when item is nullptr.
  virtual void NotifyItemChanged(THMIBasicColletionItem* item);
  // Runs Loaded of every item, in collection order.
  virtual void Loaded();
  // Asks the owner for its component state (through OnQueryOwnerState) and returns the last
  // answer.
  uint8_t OwnerState();

  // Raised when an item reports a change, and with the collection as sender when an item leaves
  // it (outside reading and destruction), so that the owner never keeps a removed item.
  std::function<void(THMIPersistent* sender)> OnItemChanged;
  std::function<void(uint8_t& state)> OnQueryOwnerState;

 private:
  friend class THMIBasicColletionItem;
  void InsertItem(THMIBasicColletionItem* item);
  void RemoveItem(THMIBasicColletionItem* item);

  TComponent* owner_;
  TItemFactory itemClass_;
  std::vector<THMIBasicColletionItem*> items_;
  uint8_t ownerState_ = 0;
  bool destroying_ = false;
};

// The rule of a zone. Ordinals are stored in the window's description.
enum TZoneTypes : uint8_t { ztEqual, ztRange, ztBit, ztNotEqual, ztOutOfRange, ztGreaterThan, ztLessThan };

class TZone : public THMIBasicColletionItem {
 public:
  explicit TZone(THMIBasicColletion* collection);

  // For ztBit Value1 is the bit number: 0..31 (else the ztBit error), its integer part stored.
  // For ztRange and ztOutOfRange a limit set beyond the other one swaps with it, so that
  // Value1 <= Value2; the other rules use Value1 only and store it as given.
  double Value1() const { return value1_; }
  void SetValue1(double value);
  double Value2() const { return value2_; }
  void SetValue2(double value);
  bool IncludeValue1() const { return includeValue1_; }
  void SetIncludeValue1(bool value);
  bool IncludeValue2() const { return includeValue2_; }
  void SetIncludeValue2(bool value);
  bool DefaultZone() const { return defaultZone_; }
  void SetDefaultZone(bool value);
  TZoneTypes ZoneType() const { return zoneType_; }
  void SetZoneType(TZoneTypes value);

  // Whether the zone's rule holds for a value (DefaultZone is not looked at).
  bool Matches(double x) const;

  std::string DisplayName() const override;
  void Assign(const THMIBasicColletionItem& source) override;

 protected:
  // Stores both limits without checks or notification (initial values of a new zone).
  void StoreValues(double value1, double value2);

 private:
  double value1_ = 0;
  double value2_ = 0;
  bool includeValue1_ = false;
  bool includeValue2_ = false;
  bool defaultZone_ = false;
  TZoneTypes zoneType_ = ztEqual;
};

class TZones : public THMIBasicColletion {
 public:
  using THMIBasicColletion::THMIBasicColletion;
  TZone* Items(int index) const;

  // The first zone (in collection order) whose rule holds for the value; the first zone marked
  // DefaultZone is not tested but kept as the fallback. nullptr when nothing matches.
  TZone* ZoneForValue(double value) const;
};

// A zone that may blink with a partner zone of the same collection.
class TAnimationZone : public TZone {
 public:
  // Value1 and Value2 start as the zone's own index, so zone n matches value n.
  explicit TAnimationZone(THMIBasicColletion* collection);
  // Clears the partner of every zone that blinks with this one and leaves the partner's list.
  ~TAnimationZone() override;

  uint32_t BlinkTime() const { return blinkTime_; }
  void SetBlinkTime(uint32_t value);

  // Index of the partner zone, or -1.
  int BlinkWith() const;
  // Refused with "The animation zone can't blink with it self!" and "Out of bounds!".
  void SetBlinkWith(int index);
  TAnimationZone* BlinkPartner() const { return partner_; }
  int PendingBlinkWith() const { return pendingBlinkWith_; }
  const std::vector<TAnimationZone*>& BlinkedBy() const { return blinkedBy_; }

  // Resolves the partner index read from the stored description.
  void Loaded() override;
  void Assign(const THMIBasicColletionItem& source) override;

 private:
  void LeavePartner();

  uint32_t blinkTime_ = 0;
  TAnimationZone* partner_ = nullptr;
  int pendingBlinkWith_ = -1;
  bool pendingSet_ = false;
  std::vector<TAnimationZone*> blinkedBy_;
};

// A zone that shows a picture: from a file, or from an image list.
class TGraphicZone : public TAnimationZone {
 public:
  explicit TGraphicZone(THMIBasicColletion* collection);

  bool ImageListAsDefault() const { return imageListAsDefault_; }
  void SetImageListAsDefault(bool value);
  const std::string& FileName() const { return fileName_; }
  // Trims characters below 33 and looks the file up (FindImageFile); "File not found!"
  // (EImageNotFound) when the lookup finds nothing, also while the description is read.
  void SetFileName(const std::string& value);
  TImageList* ImageList() const { return imageList_; }
  void SetImageList(TImageList* value);
  int ImageIndex() const { return imageIndex_; }
  void SetImageIndex(int value);
  TGraphicsColor TransparentColor() const { return transparentColor_; }
  void SetTransparentColor(TGraphicsColor value);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool value);

  // Copies the blink settings and the image settings (the file name without a new lookup).
  void Assign(const THMIBasicColletionItem& source) override;

 private:
  friend class TGraphicZones;
  bool imageListAsDefault_ = true;
  std::string fileName_;
  TImageList* imageList_ = nullptr;
  int imageIndex_ = -1;
  TGraphicsColor transparentColor_ = clWhite;
  bool transparent_ = true;
};

class TGraphicZones : public TZones {
 public:
  explicit TGraphicZones(TComponent* owner);
  TGraphicZone* Items(int index) const;
  TGraphicZone* Add();
  // Drops every reference to an image list that is being destroyed (given as a component: its
  // own part is already gone when its owner hears of it).
  void ImageListDestroyed(const TComponent* list);
};

// The image file lookup: the name as stored (absolute, or relative to the working directory);
// else its bare file name (after the last "\", "/" or ":") in the working directory; else that
// name in the "images" folder of the working directory; else that name in each of the image
// folders set by SetImageFolders, in order. Returns the path to open, or an empty text when there
// is no file.
std::string FindImageFile(const std::string& name);

// Folders searched after the working directory and its "images" folder: a program's own data
// folder, so that it finds its pictures wherever it was started from. Main thread only; empty by
// default.
void SetImageFolders(std::vector<std::string> folders);

// The folders the lookup searches for a bare file name, in order, as absolute paths: the working
// directory, its "images" folder, then the image folders.
std::vector<std::string> ImageLookupFolders();

// Raised by TGraphicZone::SetFileName when the lookup finds nothing. what() is the zone's own
// message; the file name and the folders searched let a program say which file is missing and
// where it looked.
class EImageNotFound : public Exception {
 public:
  EImageNotFound(std::string fileName, std::vector<std::string> lookedIn);
  const std::string& FileName() const { return fileName_; }
  const std::vector<std::string>& LookedIn() const { return lookedIn_; }

 private:
  std::string fileName_;
  std::vector<std::string> lookedIn_;
};

// The shortest general decimal form of a limit, as display names print it (1 -> "1", 2.5 -> "2.5").
std::string FormatZoneLimit(double value);
