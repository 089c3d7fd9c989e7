/*
 * Keeps ordered lists of rules and picks the zone that applies to a number; derived zones add
 * blinking and picture settings. An item enters its collection in its own constructor and leaves
 * it in its destructor, so creating or deleting the object is what edits the list. Outside
 * reading, setters typically check a value, store it and report through the collection to
 * OnItemChanged. While the owner is reading, limits and flags are stored raw, and a blink index
 * waits until Loaded turns it into a link. The functions at the end locate image files and format
 * limits for display.
 */
#include "hmi/Zones.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/Exceptions.h"
#include "hmi/ImageList.h"

namespace {

const char* const kBitRange =
    "To use the ztBit selection criteria, the value of Value1 must be greater or equal than 0 and less or "
    "equal "
    "than 31!";

// NaN fails both comparisons and so counts as out of range. The upper limit is exact: 31 passes,
// 31.5 does not.
bool InBitRange(double v) { return v >= 0 && v <= 31; }

// Only the range rules use both limits; they keep Value1 <= Value2 by swapping. For the other
// rules Value2 means nothing, and swapping would move the one limit that counts.
bool TwoLimits(TZoneTypes t) { return t == ztRange || t == ztOutOfRange; }

// A folder with the given name does not count as a file. The error_code overload turns a failed
// query into false instead of an exception.
bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Items and collections

THMIBasicColletionItem::THMIBasicColletionItem(THMIBasicColletion* collection) : collection_(collection) {
  // The item goes to the end of the list while its derived parts are not yet constructed, so
  // nothing is reported here. The OwnerState call only refreshes the state cached in the
  // collection.
  if (collection_ != nullptr) {
    collection_->InsertItem(this);
    collection_->OwnerState();
  }
}

THMIBasicColletionItem::~THMIBasicColletionItem() {
  if (collection_ != nullptr) collection_->RemoveItem(this);
}

int THMIBasicColletionItem::Index() const { return collection_ != nullptr ? collection_->IndexOf(this) : -1; }

// An index outside the list is clamped to the nearest end. The insert position counts in the list
// already shortened by the erase, so the item lands exactly at index: moving A to 2 in A B C D
// gives B C A D.
void THMIBasicColletionItem::SetIndex(int index) {
  if (collection_ == nullptr) return;
  auto& items = collection_->items_;
  const int from = Index();
  index = std::clamp(index, 0, static_cast<int>(items.size()) - 1);
  if (from == index) return;
  items.erase(items.begin() + from);
  items.insert(items.begin() + index, this);
  if (!OwnerReading()) collection_->NotifyItemChanged(nullptr);
}

std::string THMIBasicColletionItem::DisplayName() const { return "THMIBasicColletionItem"; }

void THMIBasicColletionItem::Assign(const THMIBasicColletionItem&) {}

void THMIBasicColletionItem::ReportChange() {
  if (collection_ != nullptr) collection_->NotifyItemChanged(this);
}

void THMIBasicColletionItem::Loaded() {}

bool THMIBasicColletionItem::OwnerReading() const {
  return collection_ != nullptr && (collection_->OwnerState() & csReading) != 0;
}

bool THMIBasicColletionItem::OwnerLoadingOrReading() const {
  return collection_ != nullptr && (collection_->OwnerState() & (csLoading | csReading)) != 0;
}

THMIBasicColletion::THMIBasicColletion(TComponent* owner, TItemFactory itemClass)
    : owner_(owner), itemClass_(std::move(itemClass)) {}

// The flag must be set before Clear, so that RemoveItem returns early and neither queries the
// owner nor notifies a listener about a dying collection.
THMIBasicColletion::~THMIBasicColletion() {
  destroying_ = true;
  Clear();
}

int THMIBasicColletion::IndexOf(const THMIBasicColletionItem* item) const {
  auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

THMIBasicColletionItem* THMIBasicColletion::Add() { return itemClass_(this); }

// The item's destructor takes it out of items_. An index outside the list, negative ones included,
// makes at() throw before anything is deleted.
void THMIBasicColletion::Delete(int index) { delete items_.at(static_cast<size_t>(index)); }

// The loop ends because each delete shortens items_ through the item's destructor and RemoveItem.
void THMIBasicColletion::Clear() {
  while (!items_.empty()) delete items_.back();
}

// A null item stands for a change to the list itself, such as a move or a removal; the listener
// then receives the collection as the sender.
void THMIBasicColletion::NotifyItemChanged(THMIBasicColletionItem* item) {
  if (OnItemChanged) {
    if (item != nullptr) OnItemChanged(item);
    else OnItemChanged(this);
  }
}

void THMIBasicColletion::Loaded() {
  // Index walk: an item's Loaded never adds or removes items, but stay within bounds anyway.
  for (size_t i = 0; i < items_.size(); ++i) items_[i]->Loaded();
}

// With neither a query handler nor an owner, the last cached state is returned unchanged.
uint8_t THMIBasicColletion::OwnerState() {
  if (OnQueryOwnerState) OnQueryOwnerState(ownerState_);
  else if (owner_ != nullptr) ownerState_ = owner_->ComponentState();
  return ownerState_;
}

void THMIBasicColletion::InsertItem(THMIBasicColletionItem* item) { items_.push_back(item); }

// The item is unlinked before the notification, so a listener sees the list without it. The
// collection is reported rather than the item, whose derived parts are already destroyed when its
// base destructor calls this.
void THMIBasicColletion::RemoveItem(THMIBasicColletionItem* item) {
  auto it = std::find(items_.begin(), items_.end(), item);
  if (it == items_.end()) return;
  items_.erase(it);
  item->collection_ = nullptr;
  if (destroying_ || (owner_ != nullptr && owner_->IsDestroying())) return;
  if ((OwnerState() & csReading) == 0) NotifyItemChanged(nullptr);
}

// ---------------------------------------------------------------------------------------------
// TZone

TZone::TZone(THMIBasicColletion* collection) : THMIBasicColletionItem(collection) {}

void TZone::StoreValues(double value1, double value2) {
  value1_ = value1;
  value2_ = value2;
}

void TZone::SetValue1(double value) {
  // The limits arrive one at a time during reading, so ordering them now could swap against a
  // Value2 that has not been read yet.
  if (OwnerReading()) {
    value1_ = value;
    return;
  }
  if (value == value1_) return;
  if (zoneType_ == ztBit) {
    if (!InBitRange(value)) throw Exception(kBitRange);
    value1_ = std::trunc(value);
  } else if (TwoLimits(zoneType_) && value > value2_) {
    // The old upper limit becomes the lower one: with limits 10 and 20, setting Value1 to 30 gives
    // 20 and 30. One report covers both changes.
    value1_ = value2_;
    value2_ = value;
  } else {
    value1_ = value;
  }
  ReportChange();
}

void TZone::SetValue2(double value) {
  if (OwnerReading()) {
    value2_ = value;
    return;
  }
  if (value == value2_) return;
  // Mirror of the swap in SetValue1: with limits 10 and 20, setting Value2 to 5 gives 5 and 10.
  if (TwoLimits(zoneType_) && value < value1_) {
    value2_ = value1_;
    value1_ = value;
  } else {
    value2_ = value;
  }
  ReportChange();
}

void TZone::SetIncludeValue1(bool value) {
  if (OwnerReading()) {
    includeValue1_ = value;
    return;
  }
  if (value == includeValue1_) return;
  includeValue1_ = value;
  ReportChange();
}

void TZone::SetIncludeValue2(bool value) {
  if (OwnerReading()) {
    includeValue2_ = value;
    return;
  }
  if (value == includeValue2_) return;
  includeValue2_ = value;
  ReportChange();
}

void TZone::SetDefaultZone(bool value) {
  if (OwnerReading()) {
    defaultZone_ = value;
    return;
  }
  // The other zones are cleared first, even if this one is already the default, which keeps a
  // single default after a call with true. The nested calls pass false and so skip this loop; a
  // zone that really changes sends its own report.
  if (value && Collection() != nullptr) {
    THMIBasicColletion* c = Collection();
    for (int i = 0; i < c->Count(); ++i)
      if (auto* z = dynamic_cast<TZone*>(c->Items(i)); z != nullptr && z != this) z->SetDefaultZone(false);
  }
  if (value == defaultZone_) return;
  defaultZone_ = value;
  ReportChange();
}

void TZone::SetZoneType(TZoneTypes value) {
  if (OwnerReading()) {
    zoneType_ = value;
    return;
  }
  // The check precedes the assignment, so a throw leaves the type as it was. Value1 is not
  // truncated here; Matches and DisplayName do that when they use it.
  if (value == ztBit && !InBitRange(value1_)) throw Exception(kBitRange);
  if (value == zoneType_) return;
  zoneType_ = value;
  ReportChange();
}

// Comparisons with a NaN x are false, so such a value can match only ztNotEqual.
bool TZone::Matches(double x) const {
  const double v1 = value1_, v2 = value2_;
  const bool i1 = includeValue1_, i2 = includeValue2_;
  switch (zoneType_) {
    case ztEqual: return x == v1;
    case ztRange: return (x > v1 || (i1 && x == v1)) && (x < v2 || (i2 && x == v2));
    case ztBit: {
      // A bit number outside 0..31 (only possible from a stored description) and a value without
      // an integer part (NaN, beyond 64 bits) never match.
      if (!(v1 > -1 && v1 < 32)) return false;
      if (!(x > -9223372036854775808.0 && x < 9223372036854775808.0)) return false;
      const auto n = static_cast<int>(std::trunc(v1));
      const uint32_t mask = 1u << n;
      const auto low = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(std::trunc(x))));
      // The low 32 bits of the integer part are tested, and IncludeValue1 says whether the bit
      // must be on or off. With Value1 = 3 and x = 10 (binary 1010) the mask is 8 and the bit is
      // on, so the zone matches if IncludeValue1 is true. Going through int64_t keeps two's
      // complement for negative numbers: -1 has all 32 bits on.
      return ((low & mask) == mask) == i1;
    }
    case ztNotEqual: return x != v1;
    case ztOutOfRange: return x < v1 || (i1 && x == v1) || x > v2 || (i2 && x == v2);
    case ztGreaterThan: return x > v1 || (i1 && x == v1);
    case ztLessThan: return x < v1 || (i1 && x == v1);
  }
  return false;
}

std::string TZone::DisplayName() const {
  if (defaultZone_) return "(Default)";
  const std::string a = FormatZoneLimit(value1_), b = FormatZoneLimit(value2_);
  switch (zoneType_) {
    case ztEqual: return "Value=" + a;
    case ztRange:
      return std::string(includeValue1_ ? "(Value>=" : "(Value>") + a +
             (includeValue2_ ? ") AND (Value<=" : ") AND (Value<") + b + ")";
    case ztBit: {
      char buf[32];
      // A non-finite limit is shown as bit 0, and the clamp keeps the conversion to long long
      // defined and the text within the buffer. Value1 = 3 gives "Value.Bit03=ON" or
      // "Value.Bit03=OFF".
      const double t = std::isfinite(value1_) ? std::trunc(value1_) : 0;
      std::snprintf(buf, sizeof buf, "Value.Bit%02lld", static_cast<long long>(std::clamp(t, -1e15, 1e15)));
      return std::string(buf) + (includeValue1_ ? "=ON" : "=OFF");
    }
    case ztNotEqual: return "Value<>" + a;
    case ztOutOfRange:
      return std::string(includeValue1_ ? "(Value<=" : "(Value<") + a +
             (includeValue2_ ? ") OR (Value>=" : ") OR (Value>") + b + ")";
    case ztGreaterThan: return std::string(includeValue1_ ? "(Value>=" : "(Value>") + a + ")";
    case ztLessThan: return std::string(includeValue1_ ? "(Value<=" : "(Value<") + a + ")";
  }
  return "";
}

void TZone::Assign(const THMIBasicColletionItem& source) {
  const auto* z = dynamic_cast<const TZone*>(&source);
  if (z == nullptr || z == this) return;
  // The fields are copied directly rather than through the setters, so no half-copied pair of
  // limits is swapped or rejected, and one report follows at the end.
  value1_ = z->value1_;
  value2_ = z->value2_;
  includeValue1_ = z->includeValue1_;
  includeValue2_ = z->includeValue2_;
  defaultZone_ = z->defaultZone_;
  zoneType_ = z->zoneType_;
  if (!OwnerReading()) ReportChange();
}

TZone* TZones::Items(int index) const { return dynamic_cast<TZone*>(THMIBasicColletion::Items(index)); }

// List order decides: the first matching zone wins. The first default zone is not tested but kept
// as the fallback, wherever it stands; a further default zone is tested like an ordinary one. With
// zones default, >10 and >5, the value 20 picks the second, 7 the third and 3 the default. Without
// a match or a default the result is null.
TZone* TZones::ZoneForValue(double value) const {
  TZone* fallback = nullptr;
  bool haveFallback = false;
  for (int i = 0; i < Count(); ++i) {
    TZone* z = Items(i);
    if (z == nullptr) continue;
    if (z->DefaultZone() && !haveFallback) {
      fallback = z;
      haveFallback = true;
      continue;
    }
    if (z->Matches(value)) return z;
  }
  return fallback;
}

// ---------------------------------------------------------------------------------------------
// TAnimationZone

TAnimationZone::TAnimationZone(THMIBasicColletion* collection) : TZone(collection) {
  // The base constructor has already appended the zone, so Index() is its final place: the third
  // zone starts with both limits at 2. A zone without a collection gets -1.
  const double index = Index();
  StoreValues(index, index);
}

TAnimationZone::~TAnimationZone() {
  // Both directions of the link are cut, so no zone keeps a pointer to this one. LeavePartner is
  // not called on the others because it would erase from blinkedBy_ during this loop.
  for (TAnimationZone* z : blinkedBy_) z->partner_ = nullptr;
  blinkedBy_.clear();
  LeavePartner();
}

// Keeps the two sides in step: a zone is listed in blinkedBy_ of exactly the zone its partner_
// points to.
void TAnimationZone::LeavePartner() {
  if (partner_ == nullptr) return;
  auto& list = partner_->blinkedBy_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  partner_ = nullptr;
}

void TAnimationZone::SetBlinkTime(uint32_t value) {
  if (OwnerReading()) {
    blinkTime_ = value;
    return;
  }
  if (value == blinkTime_) return;
  blinkTime_ = value;
  ReportChange();
}

// The partner is held as a pointer and its index looked up on demand, so the link survives moves
// and removals of other zones.
int TAnimationZone::BlinkWith() const { return partner_ != nullptr ? partner_->Index() : -1; }

void TAnimationZone::SetBlinkWith(int index) {
  // The partner may not have been created yet while reading, so the index is only noted for
  // Loaded.
  if (OwnerReading()) {
    pendingBlinkWith_ = index;
    pendingSet_ = true;
    return;
  }
  THMIBasicColletion* c = Collection();
  const int count = c != nullptr ? c->Count() : 0;
  if (index >= 0 && index < count) {
    THMIBasicColletionItem* item = c->Items(index);
    if (item == this) throw Exception("The animation zone can't blink with it self!");
    auto* z = dynamic_cast<TAnimationZone*>(item);
    if (z == nullptr) throw Exception("Out of bounds!");
    // The old link is dropped only after the checks, so a rejected index leaves the current
    // partner in place.
    LeavePartner();
    partner_ = z;
    if (std::find(z->blinkedBy_.begin(), z->blinkedBy_.end(), this) == z->blinkedBy_.end())
      z->blinkedBy_.push_back(this);
  } else {
    if (index != -1) throw Exception("Out of bounds!");
    LeavePartner();
  }
}

// Must run once the owner has left the reading state; before that, SetBlinkWith would merely note
// the index as pending again.
void TAnimationZone::Loaded() {
  TZone::Loaded();
  if (!pendingSet_) return;
  pendingSet_ = false;
  SetBlinkWith(pendingBlinkWith_);
}

void TAnimationZone::Assign(const THMIBasicColletionItem& source) {
  TZone::Assign(source);
  const auto* z = dynamic_cast<const TAnimationZone*>(&source);
  if (z == nullptr || z == this) return;
  SetBlinkTime(z->BlinkTime());
  // The partner is copied as a position, so in another collection it refers to the zone at the
  // same index there.
  SetBlinkWith(z->BlinkWith());
}

// ---------------------------------------------------------------------------------------------
// TGraphicZone

TGraphicZone::TGraphicZone(THMIBasicColletion* collection) : TAnimationZone(collection) {}

void TGraphicZone::SetImageListAsDefault(bool value) {
  if (value == imageListAsDefault_) return;
  imageListAsDefault_ = value;
  ReportChange();
}

void TGraphicZone::SetFileName(const std::string& value) {
  size_t b = 0, e = value.size();
  while (b < e && static_cast<unsigned char>(value[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(value[e - 1]) < 33) --e;
  const std::string name = value.substr(b, e - b);
  // The test comes before the comparison with the old name and applies during reading too, so
  // setting the same name again throws if its file has vanished. The trimmed name is stored as
  // given, not the path where the file was found.
  if (FindImageFile(name).empty()) throw EImageNotFound(name, ImageLookupFolders());
  if (name == fileName_) return;
  fileName_ = name;
  if (!OwnerReading()) ReportChange();
}

void TGraphicZone::SetImageList(TImageList* value) {
  // Watch the list so that its destruction never leaves a dangling reference.
  if (value != nullptr && Collection() != nullptr && Collection()->Owner() != nullptr)
    Collection()->Owner()->FreeNotification(value);
  if (OwnerReading()) {
    imageList_ = value;
    return;
  }
  if (value == imageList_) return;
  imageList_ = value;
  // An index that does not fit the new list is dropped: 5 with a list of three images becomes -1,
  // while 2 is kept.
  if (value == nullptr || imageIndex_ >= value->Count()) imageIndex_ = -1;
  ReportChange();
}

void TGraphicZone::SetImageIndex(int value) {
  // An index may arrive before its image list is set or filled, when the check below would turn it
  // into -1, so it is kept unchecked until loading ends.
  if (OwnerLoadingOrReading()) {
    imageIndex_ = value;
    return;
  }
  if (value < 0 || imageList_ == nullptr || value >= imageList_->Count()) value = -1;
  if (value == imageIndex_) return;
  imageIndex_ = value;
  ReportChange();
}

void TGraphicZone::SetTransparentColor(TGraphicsColor value) {
  if (value == transparentColor_) return;
  transparentColor_ = value;
  ReportChange();
}

void TGraphicZone::SetTransparent(bool value) {
  if (value == transparent_) return;
  transparent_ = value;
  ReportChange();
}

void TGraphicZone::Assign(const THMIBasicColletionItem& source) {
  TAnimationZone::Assign(source);
  const auto* z = dynamic_cast<const TGraphicZone*>(&source);
  if (z == nullptr || z == this) return;
  imageListAsDefault_ = z->imageListAsDefault_;
  fileName_ = z->fileName_;
  if (z->imageList_ != nullptr && Collection() != nullptr && Collection()->Owner() != nullptr)
    Collection()->Owner()->FreeNotification(z->imageList_);
  imageList_ = z->imageList_;
  imageIndex_ = z->imageIndex_;
  transparentColor_ = z->transparentColor_;
  transparent_ = z->transparent_;
  if (!OwnerReading()) ReportChange();
}

TGraphicZones::TGraphicZones(TComponent* owner)
    : TZones(owner, [](THMIBasicColletion* c) -> THMIBasicColletionItem* { return new TGraphicZone(c); }) {}

TGraphicZone* TGraphicZones::Items(int index) const {
  return dynamic_cast<TGraphicZone*>(THMIBasicColletion::Items(index));
}

// The factory passed in the constructor creates nothing but TGraphicZone objects, which is what
// makes the static_cast valid.
TGraphicZone* TGraphicZones::Add() { return static_cast<TGraphicZone*>(THMIBasicColletion::Add()); }

// Only addresses are compared, so the list's contents are not touched while it is being destroyed.
// The index is reset as well because it meant a position in that list.
void TGraphicZones::ImageListDestroyed(const TComponent* list) {
  for (int i = 0; i < Count(); ++i) {
    TGraphicZone* z = Items(i);
    if (z != nullptr && z->imageList_ != nullptr && static_cast<const TComponent*>(z->imageList_) == list) {
      z->imageList_ = nullptr;
      z->imageIndex_ = -1;
    }
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

// A static inside the function is created on first use, so it does not depend on the
// initialization order of other globals.
std::vector<std::string>& ImageFolderList() {
  static std::vector<std::string> folders;
  return folders;
}

}  // namespace

// The name is tried as given, then stripped of its folder in the current directory, in "images"
// and in the configured folders in order. For "pics/pump.bmp" that means "pump.bmp", then
// "images/pump.bmp" and so on. A name that is empty or ends in a separator has no bare part and
// yields an empty result.
std::string FindImageFile(const std::string& name) {
  if (FileExists(name)) return name;
  const size_t pos = name.find_last_of("\\/:");
  std::string bare = pos == std::string::npos ? name : name.substr(pos + 1);
  if (bare.empty()) return "";
  if (FileExists(bare)) return bare;
  std::string inImages = "images/" + bare;
  if (FileExists(inImages)) return inImages;
  for (const std::string& folder : ImageFolderList()) {
    std::string inFolder = folder + "/" + bare;
    if (FileExists(inFolder)) return inFolder;
  }
  return "";
}

void SetImageFolders(std::vector<std::string> folders) { ImageFolderList() = std::move(folders); }

std::vector<std::string> ImageLookupFolders() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // The first two entries spell out where the relative lookups in FindImageFile lead, so this
  // order must follow the order there.
  std::vector<std::string> folders = {cwd.string(), (cwd / "images").string()};
  for (const std::string& folder : ImageFolderList())
    folders.push_back(std::filesystem::absolute(folder, ec).lexically_normal().string());
  return folders;
}

EImageNotFound::EImageNotFound(std::string fileName, std::vector<std::string> lookedIn)
    : Exception("File not found!"), fileName_(std::move(fileName)), lookedIn_(std::move(lookedIn)) {}

std::string FormatZoneLimit(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", value);
  std::string s = buf;
  // Exponent as 1E20 / 1E-5 rather than 1e+20 / 1e-05.
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mantissa = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool negative = false;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    negative = exp[0] == '-';
    exp.erase(0, 1);
  }
  // Leading zeros are dropped but the last digit stays: "1e-05" ends as "1E-5" and "1e+20" as
  // "1E20". The min also covers an exponent of zeros only, where the search returns npos.
  exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
  return mantissa + "E" + (negative ? "-" : "") + exp;
}
