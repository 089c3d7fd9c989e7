/*
 * Maps a numeric tag's value to a colour zone and writes that zone's colour into Qt properties of
 * other components. A tag change reaches Refresh, on the connector for items without a tag or on
 * the item for one that has its own; both look the value up in the connector's shared conditions
 * and end in ApplyColor. Edits to zones and items come back to the connector through ItemChanged,
 * which repaints what they affect. While the owner is being read, targets and property names are
 * only held, and Loaded applies them.
 */
#include "hmi/ColorPropertyConnector.h"

#include <QMetaProperty>
#include <QObject>
#include <QVariant>

#include "core/Exceptions.h"
#include "tags/PLCTag.h"

namespace {

// Enumerations and flags are sorted out first, so they never count as integers. TGraphicsColor is
// reported as tkInteger ahead of the switch, because colour items accept only that kind. A bool
// counts as tkEnumeration, and a type with no case here is tkClass if it points to a QObject,
// otherwise tkUnknown.
TTypeKind KindOf(const QMetaProperty& p) {
  if (p.isEnumType()) return p.isFlagType() ? tkSet : tkEnumeration;
  const QMetaType t = p.metaType();
  if (t == QMetaType::fromType<TGraphicsColor>()) return tkInteger;
  switch (t.id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong: return tkInteger;
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::QChar: return tkChar;
    case QMetaType::Bool: return tkEnumeration;
    case QMetaType::Float:
    case QMetaType::Double: return tkFloat;
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return tkInt64;
    case QMetaType::QString:
    case QMetaType::QByteArray: return tkString;
    default: break;
  }
  if (t.flags() & QMetaType::PointerToQObject) return tkClass;
  return tkUnknown;
}

bool SameNameIgnoringCase(const char* a, const std::string& b) {
  return QString::fromLatin1(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void TColorZone::SetZoneResult(TGraphicsColor value) {
  if (value == zoneResult_) return;
  zoneResult_ = value;
  // Nothing is reported while the owner is reading; the connector's Loaded refreshes once at the
  // end instead.
  if (!OwnerReading()) ReportChange();
}

std::string TColorZone::DisplayName() const {
  return TZone::DisplayName() + ", Result=" + ColorToString(zoneResult_);
}

void TColorZone::Assign(const THMIBasicColletionItem& source) {
  TZone::Assign(source);
  // A source that is another kind of zone still passes its base settings on, but leaves this
  // zone's colour as it was.
  if (const auto* z = dynamic_cast<const TColorZone*>(&source); z != nullptr && z != this)
    SetZoneResult(z->ZoneResult());
}

// The factory makes every item a TColorZone, which the static_cast in Add relies on.
TColorZones::TColorZones(TComponent* owner)
    : TZones(owner, [](THMIBasicColletion* c) -> THMIBasicColletionItem* { return new TColorZone(c); }) {}

TColorZone* TColorZones::Items(int index) const {
  return dynamic_cast<TColorZone*>(THMIBasicColletion::Items(index));
}

TColorZone* TColorZones::Add() { return static_cast<TColorZone*>(THMIBasicColletion::Add()); }

// ---------------------------------------------------------------------------------------------

TObjectColletionItem::TObjectColletionItem(THMIBasicColletion* collection)
    : THMIBasicColletionItem(collection) {}

// The same property must match in both kind and type name. Properties inherited from base classes
// count too, since the index runs over the whole meta-object. A component that is not a QObject is
// refused.
bool TObjectColletionItem::AcceptObject(TComponent* component) const {
  const auto* object = dynamic_cast<const QObject*>(component);
  if (object == nullptr) return false;
  const QMetaObject* meta = object->metaObject();
  for (int i = 0; i < meta->propertyCount(); ++i) {
    const QMetaProperty p = meta->property(i);
    if (KindOf(p) == requiredTypeKind_ && requiredTypeName_ == p.typeName()) return true;
  }
  return false;
}

// Returns the declared spelling, so "color" finds a property named "Color". ApplyColor needs this
// because QObject::setProperty is case-sensitive and would create a dynamic property for a name it
// does not know.
std::string TObjectColletionItem::ResolvedPropertyName(TComponent* component, const std::string& name) const {
  const auto* object = dynamic_cast<const QObject*>(component);
  if (object == nullptr || name.empty()) return "";
  const QMetaObject* meta = object->metaObject();
  for (int i = 0; i < meta->propertyCount(); ++i) {
    const QMetaProperty p = meta->property(i);
    if (KindOf(p) == requiredTypeKind_ && requiredTypeName_ == p.typeName() &&
        SameNameIgnoringCase(p.name(), name))
      return p.name();
  }
  return "";
}

bool TObjectColletionItem::AcceptObjectProperty(const std::string& name) const {
  return target_ != nullptr && !ResolvedPropertyName(target_, name).empty();
}

void TObjectColletionItem::SetTargetObject(TComponent* value) {
  TComponent* owner = Collection() != nullptr ? Collection()->Owner() : nullptr;
  if (OwnerReading()) {
    pendingTarget_ = value;
    pendingTargetSet_ = true;
    // Watched already, so that a target destroyed before Loaded is never reached.
    if (value != nullptr && owner != nullptr && value != owner) owner->FreeNotification(value);
    return;
  }
  // The owner is refused as a target without an error, as is a component AcceptObject rejects
  // further down; the former target then stays.
  if (value == target_ || (value != nullptr && value == owner)) return;
  if (value == nullptr) {
    target_ = nullptr;
    targetProperty_.clear();
    ReportChange();
    return;
  }
  if (!AcceptObject(value)) return;
  // The property name is kept when the target is replaced, so ApplyColor resolves it again against
  // the new target.
  target_ = value;
  // Has the owner told when the target goes away; the connector's Notification then passes it on
  // to TargetDestroyed.
  if (owner != nullptr) owner->FreeNotification(value);
  ReportChange();
}

void TObjectColletionItem::SetTargetObjectProperty(const std::string& value) {
  if (OwnerReading()) {
    pendingProperty_ = value;
    pendingPropertySet_ = true;
    return;
  }
  if (value == targetProperty_) return;
  if (value.empty()) {
    targetProperty_.clear();
    ReportChange();
    return;
  }
  // Needs the target first: a name given without one is dropped. The name is stored as it was
  // typed, not in its declared spelling.
  if (target_ == nullptr || !AcceptObject(target_) || !AcceptObjectProperty(value)) return;
  targetProperty_ = value;
  ReportChange();
}

void TObjectColletionItem::Loaded() {
  THMIBasicColletionItem::Loaded();
  // The target goes before the property, because the property is checked against the target. The
  // separate flag tells a held null, which clears the target, from no assignment at all.
  if (pendingTargetSet_) {
    pendingTargetSet_ = false;
    SetTargetObject(pendingTarget_);
    pendingTarget_ = nullptr;
  }
  if (pendingPropertySet_) {
    pendingPropertySet_ = false;
    SetTargetObjectProperty(pendingProperty_);
  }
}

void TObjectColletionItem::TargetDestroyed(TComponent* component) {
  // A held target must be forgotten as well, or Loaded would hand a destroyed component to
  // SetTargetObject.
  if (pendingTarget_ == component) {
    pendingTarget_ = nullptr;
    pendingTargetSet_ = false;
  }
  if (target_ == component) {
    target_ = nullptr;
    targetProperty_.clear();
  }
}

TObjectColletionItem* TObjectColletion::Items(int index) const {
  return dynamic_cast<TObjectColletionItem*>(THMIBasicColletion::Items(index));
}

void TObjectColletion::TargetDestroyed(TComponent* component) {
  for (int i = 0; i < Count(); ++i)
    if (TObjectColletionItem* item = Items(i)) item->TargetDestroyed(component);
}

// ---------------------------------------------------------------------------------------------

TObjectWithColorPropetiesColletionItem::TObjectWithColorPropetiesColletionItem(THMIBasicColletion* collection)
    : TObjectColletionItem(collection) {
  // Compared with the type name as Qt's meta-object spells it, so the two texts must be identical.
  requiredTypeName_ = "TGraphicsColor";
  requiredTypeKind_ = tkInteger;
}

// Unbinds while the item is still whole, since the binding calls back into its methods.
TObjectWithColorPropetiesColletionItem::~TObjectWithColorPropetiesColletionItem() { binding_.Release(); }

THMIColorPropertyConnector* TObjectWithColorPropetiesColletionItem::Connector() const {
  return Collection() != nullptr ? dynamic_cast<THMIColorPropertyConnector*>(Collection()->Owner()) : nullptr;
}

void TObjectWithColorPropetiesColletionItem::SetPLCTag(TPLCTag* tag) {
  if (tag == PLCTag()) return;
  // Checked before Bind, so a refused tag leaves the present binding in place.
  if (tag != nullptr && dynamic_cast<INumericTagInterface*>(tag) == nullptr)
    throw Exception("Only numeric tags are acceptable!");
  binding_.Bind(tag);
  Refresh();
}

void TObjectWithColorPropetiesColletionItem::TagReadOk(TComponent*) {
  // The first successful read paints even when the value equals the tag's initial one.
  if (!firstReadPending_) return;
  Refresh();
  firstReadPending_ = false;
}

void TObjectWithColorPropetiesColletionItem::TagChanged(TComponent*) { Refresh(); }

// Does nothing at design time, without a connector or without a numeric tag. When no zone matches
// the value, the target keeps its last colour.
void TObjectWithColorPropetiesColletionItem::Refresh() {
  THMIColorPropertyConnector* connector = Connector();
  if (connector == nullptr || connector->HasState(csDesigning)) return;
  auto* numeric = dynamic_cast<INumericTagInterface*>(PLCTag());
  if (numeric == nullptr) return;
  if (auto* zone = dynamic_cast<TColorZone*>(connector->Conditions()->ZoneForValue(numeric->GetValue())))
    ApplyColor(zone->ZoneResult());
}

void TObjectWithColorPropetiesColletionItem::ApplyColor(TGraphicsColor color) {
  TComponent* target = TargetObject();
  // Target and name are checked on every call, as either may have changed since they were set.
  if (target == nullptr || !AcceptObject(target)) return;
  const std::string name = ResolvedPropertyName(target, TargetObjectProperty());
  if (name.empty()) return;
  if (auto* object = dynamic_cast<QObject*>(target))
    object->setProperty(name.c_str(), QVariant::fromValue(color));
}

std::string TObjectWithColorPropetiesColletionItem::DisplayName() const {
  if (TargetObject() == nullptr || TargetObjectProperty().empty()) return "(unused)";
  return TargetObject()->Name() + "." + TargetObjectProperty();
}

void TObjectWithColorPropetiesColletionItem::Loaded() {
  // The base applies the held target and property first; painting before that would find nothing
  // to colour.
  TObjectColletionItem::Loaded();
  if (PLCTag() != nullptr) Refresh();
}

TObjectWithColorPropetiesColletion::TObjectWithColorPropetiesColletion(TComponent* owner)
    : TObjectColletion(owner, [](THMIBasicColletion* c) -> THMIBasicColletionItem* {
        return new TObjectWithColorPropetiesColletionItem(c);
      }) {}

TObjectWithColorPropetiesColletionItem* TObjectWithColorPropetiesColletion::Items(int index) const {
  return dynamic_cast<TObjectWithColorPropetiesColletionItem*>(THMIBasicColletion::Items(index));
}

TObjectWithColorPropetiesColletionItem* TObjectWithColorPropetiesColletion::Add() {
  return static_cast<TObjectWithColorPropetiesColletionItem*>(THMIBasicColletion::Add());
}

// ---------------------------------------------------------------------------------------------

THMIColorPropertyConnector::THMIColorPropertyConnector(TComponent* owner)
    : TComponent(owner),
      conditions_(std::make_unique<TColorZones>(this)),
      affected_(std::make_unique<TObjectWithColorPropetiesColletion>(this)) {
  // Both collections ask the connector for its component state through this callback.
  auto state = [this](uint8_t& s) { s = ComponentState(); };
  conditions_->OnQueryOwnerState = state;
  affected_->OnQueryOwnerState = state;
  conditions_->OnItemChanged = [this](THMIPersistent* sender) { ItemChanged(sender); };
  affected_->OnItemChanged = [this](THMIPersistent* sender) { ItemChanged(sender); };
}

THMIColorPropertyConnector::~THMIColorPropertyConnector() {
  // Marks the destruction first, so that changes reported during teardown are ignored by
  // ItemChanged. The items go before the conditions, which their Refresh reads.
  Destroying();
  affected_.reset();
  conditions_.reset();
  binding_.Release();
}

void THMIColorPropertyConnector::SetPLCTag(TPLCTag* tag) {
  if (tag == PLCTag()) return;
  if (tag != nullptr && dynamic_cast<INumericTagInterface*>(tag) == nullptr)
    throw Exception("Only numeric tags are acceptable!");
  binding_.Bind(tag);
  Refresh();
}

void THMIColorPropertyConnector::TagChanged(TComponent*) { Refresh(); }

void THMIColorPropertyConnector::Refresh() {
  if (HasState(csDesigning) || affected_ == nullptr) return;
  auto* numeric = dynamic_cast<INumericTagInterface*>(PLCTag());
  if (numeric == nullptr) return;
  auto* zone = dynamic_cast<TColorZone*>(conditions_->ZoneForValue(numeric->GetValue()));
  if (zone == nullptr) return;
  for (int i = 0; i < affected_->Count(); ++i) {
    TObjectWithColorPropetiesColletionItem* item = affected_->Items(i);
    // Items with a tag of their own are left out, or the two tags would overwrite each other's
    // colour.
    if (item != nullptr && item->PLCTag() == nullptr) item->ApplyColor(zone->ZoneResult());
  }
}

void THMIColorPropertyConnector::ItemChanged(THMIPersistent* sender) {
  if (IsDestroying() || conditions_ == nullptr || affected_ == nullptr) return;
  // Repaints the items without a tag, whoever sent the change. With three items of which one has a
  // tag, editing a zone repaints all three; editing an item without a tag leaves the tagged one
  // alone.
  Refresh();
  // Items with a tag of their own follow a change of the conditions, or of themselves.
  const bool conditionsChanged = sender == conditions_.get() || dynamic_cast<TColorZone*>(sender) != nullptr;
  for (int i = 0; i < affected_->Count(); ++i) {
    TObjectWithColorPropetiesColletionItem* item = affected_->Items(i);
    if (item != nullptr && item->PLCTag() != nullptr && (conditionsChanged || sender == item))
      item->Refresh();
  }
}

void THMIColorPropertyConnector::Loaded() {
  TComponent::Loaded();
  // Zones are loaded before the items, because an item with its own tag looks up its colour as it
  // loads. The last Refresh serves the items that follow the connector's tag.
  conditions_->Loaded();
  affected_->Loaded();
  Refresh();
}

void THMIColorPropertyConnector::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // The null check covers removals announced after the destructor has released the items.
  if (operation == opRemove && affected_ != nullptr) affected_->TargetDestroyed(component);
}
