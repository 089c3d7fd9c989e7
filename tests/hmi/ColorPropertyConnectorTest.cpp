#include "hmi/ColorPropertyConnector.h"

#include <QImage>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "core/Exceptions.h"
#include "hmi/HMIAnimation.h"
#include "hmi/HMIPanel.h"
#include "tags/PLCBlock.h"
#include "tags/TagBit.h"

namespace {

// A connector with the panel's two conditions: 1 gives red, 0 the button face.
class ConnectorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    word.SetValue(0);
    bit.SetPLCTag(&word);
  }
  void AddConditions(THMIColorPropertyConnector* c) {
    TColorZone* red = c->Conditions()->Add();
    red->SetValue1(1);
    red->SetZoneResult(clRed);
    TColorZone* face = c->Conditions()->Add();
    face->SetZoneResult(clBtnFace);
  }
  TComponent form;
  CountingTag word;
  TTagBit bit;
};

TEST_F(ConnectorFixture, ItemTagPaintsThePanelRedAndBack) {
  auto* panel = new THMIPanel(&form, nullptr);
  panel->SetColor(clGreen);
  auto* c = new THMIColorPropertyConnector(&form);
  AddConditions(c);
  TObjectWithColorPropetiesColletionItem* item = c->AffectedObjects()->Add();
  item->SetTargetObject(panel);
  item->SetTargetObjectProperty("Color");
  EXPECT_EQ(item->DisplayName(), ".Color");
  panel->SetName("Panel2");
  EXPECT_EQ(item->DisplayName(), "Panel2.Color");
  item->SetPLCTag(&bit);
  EXPECT_EQ(panel->Color(), clBtnFace);  // binding paints at once

  word.SetValue(1);
  EXPECT_EQ(panel->Color(), clRed);  // at once, inside the tag's notification
  word.SetValue(0);
  EXPECT_EQ(panel->Color(), clBtnFace);
  word.SetValue(1);
  // A value no condition selects leaves the last colour.
  TTagBit field;
  field.SetEndBit(1);
  field.SetPLCTag(&word);
  item->SetPLCTag(&field);
  word.SetValue(2);
  EXPECT_EQ(field.GetValue(), 2);
  EXPECT_EQ(panel->Color(), clRed);

  // The panel paints what it holds.
  panel->resize(20, 10);
  EXPECT_EQ(panel->grab().toImage().pixelColor(10, 5), QColor(Qt::red));
}

TEST_F(ConnectorFixture, PropertyNamesAndTargets) {
  auto* panel = new THMIPanel(&form, nullptr);
  auto* icon = new THMIAnimation(&form, nullptr);  // has no colour property
  TComponent plain;                                // no Qt object at all
  auto* c = new THMIColorPropertyConnector(&form);
  TObjectWithColorPropetiesColletionItem* item = c->AffectedObjects()->Add();
  EXPECT_EQ(item->DisplayName(), "(unused)");
  item->SetTargetObject(icon);
  EXPECT_EQ(item->TargetObject(), nullptr);
  item->SetTargetObject(&plain);
  EXPECT_EQ(item->TargetObject(), nullptr);
  item->SetTargetObject(c);  // the connector itself
  EXPECT_EQ(item->TargetObject(), nullptr);

  item->SetTargetObjectProperty("Color");  // no target yet: ignored
  EXPECT_EQ(item->TargetObjectProperty(), "");
  item->SetTargetObject(panel);
  item->SetTargetObjectProperty("Caption");  // not a colour property: ignored
  EXPECT_EQ(item->TargetObjectProperty(), "");
  item->SetTargetObjectProperty("color");  // letter case does not matter
  EXPECT_EQ(item->TargetObjectProperty(), "color");
  item->SetTargetObject(icon);  // refused: the old target stays
  EXPECT_EQ(item->TargetObject(), panel);

  AddConditions(c);
  c->SetPLCTag(&bit);
  word.SetValue(1);
  EXPECT_EQ(panel->Color(), clRed);

  // A destroyed target is forgotten, with its property name; later changes paint nothing.
  delete panel;
  EXPECT_EQ(item->TargetObject(), nullptr);
  EXPECT_EQ(item->TargetObjectProperty(), "");
  word.SetValue(0);

  TPLCBlock block;
  try {
    c->SetPLCTag(&block);
    ADD_FAILURE() << "a block was accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Only numeric tags are acceptable!");
  }
  EXPECT_THROW(item->SetPLCTag(&block), Exception);
}

TEST_F(ConnectorFixture, ItemWithItsOwnTagIgnoresTheConnectorsTag) {
  auto* own = new THMIPanel(&form, nullptr);
  auto* shared = new THMIPanel(&form, nullptr);
  auto* c = new THMIColorPropertyConnector(&form);
  AddConditions(c);
  CountingTag other;
  for (THMIPanel* p : {own, shared}) {
    TObjectWithColorPropetiesColletionItem* item = c->AffectedObjects()->Add();
    item->SetTargetObject(p);
    item->SetTargetObjectProperty("Color");
    if (p == own) item->SetPLCTag(&other);
  }
  c->SetPLCTag(&bit);
  own->SetColor(clGreen);
  word.SetValue(1);
  EXPECT_EQ(shared->Color(), clRed);
  EXPECT_EQ(own->Color(), clGreen);
  other.SetValue(1);
  EXPECT_EQ(own->Color(), clRed);

  // A change of the conditions repaints both.
  c->Conditions()->Items(0)->SetZoneResult(clYellow);
  EXPECT_EQ(shared->Color(), clYellow);
  EXPECT_EQ(own->Color(), clYellow);
}

TEST_F(ConnectorFixture, FirstSuccessfulReadPaintsEvenWithTheSameValue) {
  auto* panel = new THMIPanel(&form, nullptr);
  auto* c = new THMIColorPropertyConnector(&form);
  AddConditions(c);
  CountingTag input;
  TObjectWithColorPropetiesColletionItem* item = c->AffectedObjects()->Add();
  item->SetTargetObject(panel);
  item->SetTargetObjectProperty("Color");
  item->SetPLCTag(&input);
  panel->SetColor(clGreen);
  EXPECT_TRUE(item->FirstReadPending());
  input.DeliverRead(0);  // equals the initial value
  EXPECT_EQ(panel->Color(), clBtnFace);
  EXPECT_FALSE(item->FirstReadPending());
  panel->SetColor(clGreen);
  input.DeliverRead(0);  // later reads of the same value paint nothing
  EXPECT_EQ(panel->Color(), clGreen);
}

TEST_F(ConnectorFixture, LoadedFromTheDescriptionPaintsOnce) {
  THMIPanel* panel = nullptr;
  {
    TLoadingScope scope(&form);
    auto* c = new THMIColorPropertyConnector(&form);  // created before its target, as a window may
    AddConditions(c);
    TObjectWithColorPropetiesColletionItem* item = c->AffectedObjects()->Add();
    panel = new THMIPanel(&form, nullptr);
    panel->SetColor(clGreen);
    item->SetTargetObject(panel);
    item->SetTargetObjectProperty("Color");
    item->SetPLCTag(&bit);
    EXPECT_EQ(item->TargetObject(), nullptr);  // pending until loaded
    EXPECT_EQ(panel->Color(), clGreen);
  }
  EXPECT_EQ(panel->Color(), clBtnFace);  // the colour for 0 as soon as the window is loaded
}

TEST(ColorZone, DisplayNameNamesTheColour) {
  TComponent owner;
  TColorZones zones(&owner);
  TColorZone* z = zones.Add();
  z->SetValue1(1);
  z->SetZoneResult(clRed);
  EXPECT_EQ(z->DisplayName(), "Value=1, Result=clRed");
  z->SetZoneResult(TGraphicsColor(0x123456));
  EXPECT_EQ(z->DisplayName(), "Value=1, Result=$00123456");
  z->SetDefaultZone(true);
  z->SetZoneResult(clBtnFace);
  EXPECT_EQ(z->DisplayName(), "(Default), Result=clBtnFace");
}

}  // namespace
