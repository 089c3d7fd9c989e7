#pragma once
// THMIColorPropertyConnector: a non-visual component that colours other components after a
// numeric tag's value. Its Conditions (colour zones) map a value to a colour; each item of
// AffectedObjects names a component and one of its colour properties (a Q_PROPERTY of type
// TGraphicsColor, found through Qt's meta-object system). An item may carry a tag of its own,
// which then decides that item's colour.
//
//   auto* c = new THMIColorPropertyConnector(form);
//   auto* red = c->Conditions()->Add();  red->SetValue1(1); red->SetZoneResult(clRed);
//   auto* item = c->AffectedObjects()->Add();
//   item->SetTargetObject(panel);  item->SetTargetObjectProperty("Color");  item->SetPLCTag(bit);

#include <memory>
#include <string>

#include "core/Component.h"
#include "hmi/GraphicsColor.h"
#include "hmi/TagBinding.h"
#include "hmi/Zones.h"

class TPLCTag;
class THMIColorPropertyConnector;

// A zone whose result is a colour.
class TColorZone : public TZone {
 public:
  explicit TColorZone(THMIBasicColletion* collection) : TZone(collection) {}
  TGraphicsColor ZoneResult() const { return zoneResult_; }
  void SetZoneResult(TGraphicsColor value);
  // The zone's display name, then ", Result=" and the colour's name.
  std::string DisplayName() const override;
  void Assign(const THMIBasicColletionItem& source) override;

 private:
  TGraphicsColor zoneResult_ = clBlack;
};

class TColorZones : public TZones {
 public:
  explicit TColorZones(TComponent* owner);
  TColorZone* Items(int index) const;
  TColorZone* Add();
};

// Kinds of run-time type information a property can have.
enum TTypeKind : uint8_t {
  tkUnknown,
  tkInteger,
  tkChar,
  tkEnumeration,
  tkFloat,
  tkString,
  tkSet,
  tkClass,
  tkInt64
};

// A generic item naming a component and one of its properties; RequiredTypeName and
// RequiredTypeKind restrict what may be targeted.
class TObjectColletionItem : public THMIBasicColletionItem {
 public:
  explicit TObjectColletionItem(THMIBasicColletion* collection);

  TComponent* TargetObject() const { return target_; }
  // Ignored for the collection's owner and for a component AcceptObject refuses; none clears
  // the target and the property name. While reading, only held until Loaded.
  void SetTargetObject(TComponent* value);
  const std::string& TargetObjectProperty() const { return targetProperty_; }
  // Stored only when the target accepts it; empty clears it. While reading, held until Loaded.
  void SetTargetObjectProperty(const std::string& value);

  const std::string& RequiredTypeName() const { return requiredTypeName_; }
  TTypeKind RequiredTypeKind() const { return requiredTypeKind_; }

  // The component has a property of RequiredTypeKind whose type name is RequiredTypeName.
  virtual bool AcceptObject(TComponent* component) const;
  // The target has such a property with this name (letter case ignored).
  virtual bool AcceptObjectProperty(const std::string& name) const;

  void Loaded() override;
  // The target is being destroyed: forget it and the property name.
  void TargetDestroyed(TComponent* component);

 protected:
  // The target's real name of a property accepted by AcceptObjectProperty, or empty.
  std::string ResolvedPropertyName(TComponent* component, const std::string& name) const;

  std::string requiredTypeName_;
  TTypeKind requiredTypeKind_ = tkUnknown;

 private:
  TComponent* target_ = nullptr;
  std::string targetProperty_;
  TComponent* pendingTarget_ = nullptr;
  std::string pendingProperty_;
  bool pendingTargetSet_ = false, pendingPropertySet_ = false;
};

class TObjectColletion : public THMIBasicColletion {
 public:
  using THMIBasicColletion::THMIBasicColletion;
  TObjectColletionItem* Items(int index) const;
  // Every item whose target is `component` forgets it.
  void TargetDestroyed(TComponent* component);
};

// An item whose target property is a colour (type TGraphicsColor, integer kind).
class TObjectWithColorPropetiesColletionItem : public TObjectColletionItem {
 public:
  explicit TObjectWithColorPropetiesColletionItem(THMIBasicColletion* collection);
  ~TObjectWithColorPropetiesColletionItem() override;

  TPLCTag* PLCTag() const { return binding_.Tag(); }
  // Refuses a tag without INumericTagInterface ("Only numeric tags are acceptable!").
  void SetPLCTag(TPLCTag* tag);
  bool FirstReadPending() const { return firstReadPending_; }

  // Sets the target's colour property when target and property are accepted.
  virtual void ApplyColor(TGraphicsColor color);
  // Colours the target after this item's own tag.
  void Refresh();

  // "Target.Property", or "(unused)" when either is missing.
  std::string DisplayName() const override;
  void Loaded() override;

 private:
  void TagReadOk(TComponent* sender);
  void TagChanged(TComponent* sender);
  THMIColorPropertyConnector* Connector() const;

  TTagBinding binding_{this, &TObjectWithColorPropetiesColletionItem::TagChanged,
                       &TObjectWithColorPropetiesColletionItem::TagReadOk};
  bool firstReadPending_ = true;
};

class TObjectWithColorPropetiesColletion : public TObjectColletion {
 public:
  explicit TObjectWithColorPropetiesColletion(TComponent* owner);
  TObjectWithColorPropetiesColletionItem* Items(int index) const;
  TObjectWithColorPropetiesColletionItem* Add();
};

class THMIColorPropertyConnector : public TComponent {
 public:
  explicit THMIColorPropertyConnector(TComponent* owner = nullptr);
  ~THMIColorPropertyConnector() override;

  TColorZones* Conditions() const { return conditions_.get(); }
  TObjectWithColorPropetiesColletion* AffectedObjects() const { return affected_.get(); }

  TPLCTag* PLCTag() const { return binding_.Tag(); }
  // Refuses a tag without INumericTagInterface ("Only numeric tags are acceptable!").
  void SetPLCTag(TPLCTag* tag);

  // Colours every item without a tag of its own after the connector's tag.
  void Refresh();

  void Loaded() override;

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void TagChanged(TComponent* sender);
  void ItemChanged(THMIPersistent* sender);

  std::unique_ptr<TColorZones> conditions_;
  std::unique_ptr<TObjectWithColorPropetiesColletion> affected_;
  TTagBinding binding_{this, &THMIColorPropertyConnector::TagChanged};
};
