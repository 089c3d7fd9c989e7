/*
 * Checks a combo box that shows a numeric tag's value as its selected item and writes the tag when
 * the operator picks from the open list. The fixture gives each test a five-item box bound to a
 * tag that counts its writes. A test sets the tag, pumps the event loop so that the box follows,
 * acts on the list and then compares the write count with the selected index.
 */
#include "hmi/HMIComboBox.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <vector>

#include "TestSupport.h"
#include "core/Exceptions.h"
#include "tags/PLCBlock.h"

namespace {

class ComboFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    combo = new THMIComboBox(&form, nullptr);
    combo->SetItems({"Full step", "Half step", "1/4 step", "1/8 step", "1/16 step"});
    combo->SetPLCTag(&tag);
    tag.writes = 0;
  }
  // The box has no parent widget, so it is deleted here, while the tag and the form it was given
  // still exist.
  void TearDown() override { delete combo; }
  // Pumps first so that the box has caught up with the tag, then clears the count, so that later
  // checks see only writes made by the test's own actions.
  void Value(double v) {
    tag.SetValue(v);
    Pump();
    tag.writes = 0;
  }
  // The operator opens the list, moves to the item and presses Enter.
  void PickFromOpenList(int index) {
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    ASSERT_TRUE(view->isVisible());
    // This only moves the highlight in the list; the Return key below makes it a pick.
    view->setCurrentIndex(view->model()->index(index, 0));
    QTest::keyClick(view, Qt::Key_Return);
  }
  CountingTag tag;
  TComponent form;
  THMIComboBox* combo = nullptr;
};

TEST_F(ComboFixture, IndexFollowsTheTagValue) {
  struct Case {
    double value;
    int index;
  };
  // 2.5 is not rounded to a neighbour, and 5 is one past the last of the five items, so both give
  // -1. The final 0 shows that the box recovers from having no selection.
  for (const Case& c : {Case{2, 2}, Case{2.5, -1}, Case{4, 4}, Case{5, -1}, Case{-1, -1}, Case{0, 0}}) {
    Value(c.value);
    EXPECT_EQ(combo->ItemIndex(), c.index) << "value " << c.value;
  }
  Value(2);
  EXPECT_EQ(combo->currentText().toStdString(), "1/4 step");
}

TEST_F(ComboFixture, PickingWritesTheIndexAndCodeCannotSelect) {
  Value(2);
  std::vector<double> after;
  int selects = 0;
  combo->AfterSendValueToTag = [&](TComponent*, double v) { after.push_back(v); };
  combo->OnSelect = [&](TComponent*) { ++selects; };
  PickFromOpenList(3);  // the operator picks "1/8 step"
  // Checked before any pump: the write and both events have happened by the time the key press
  // returns.
  EXPECT_EQ(tag.writes, 1);
  EXPECT_EQ(tag.lastWritten, 3);
  EXPECT_EQ(after, std::vector<double>{3});
  EXPECT_EQ(selects, 1);
  Pump();
  EXPECT_EQ(combo->ItemIndex(), 3);

  combo->setCurrentIndex(0);  // from code: no effect
  EXPECT_EQ(combo->ItemIndex(), 3);
  // Looks again once queued calls have run, so that a late change of selection or a late write
  // would show.
  Pump();
  EXPECT_EQ(combo->ItemIndex(), 3);
  EXPECT_EQ(tag.writes, 1);
}

TEST_F(ComboFixture, PickingFromTheOpenList) {
  Value(0);
  combo->showPopup();
  QAbstractItemView* view = combo->view();
  ASSERT_TRUE(view->isVisible());
  const QModelIndex item = view->model()->index(4, 0);
  view->setCurrentIndex(item);
  QTest::keyClick(view, Qt::Key_Return);
  Pump();
  EXPECT_EQ(tag.writes, 1);
  EXPECT_EQ(tag.lastWritten, 4);
  EXPECT_EQ(combo->ItemIndex(), 4);
}

TEST_F(ComboFixture, VetoWritesNothingAndTheListReturnsToTheTag) {
  Value(1);
  combo->BeforeSendAValueToTag = [](TComponent*, double, bool& sendIt) { sendIt = false; };
  PickFromOpenList(2);
  EXPECT_EQ(tag.writes, 0);
  // The selection is checked only after the event loop has run; the write count above needs no
  // such wait.
  Pump();
  EXPECT_EQ(combo->ItemIndex(), 1);
}

// Keys and the wheel on the closed list are no pick: nothing is written and the selection stays
// with the tag; the wheel goes on to the widget around the list (the page scrolls).
TEST_F(ComboFixture, KeysAndTheWheelOnTheClosedListWriteNothing) {
  struct Row {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  };
  const Row rows[] = {{Qt::Key_Down, Qt::NoModifier},     {Qt::Key_Up, Qt::NoModifier},
                      {Qt::Key_End, Qt::NoModifier},      {Qt::Key_Home, Qt::NoModifier},
                      {Qt::Key_PageDown, Qt::NoModifier}, {Qt::Key_H, Qt::NoModifier},
                      {Qt::Key_1, Qt::NoModifier},        {Qt::Key_Right, Qt::NoModifier}};
  // Index 2 is the middle item, so a step up or down, or a jump to either end, would be visible. H
  // and 1 are first characters of items, which would catch a search by typing.
  Value(2);
  for (const Row& r : rows) {
    QTest::keyClick(combo, r.key, r.modifiers);
    Pump();
    EXPECT_EQ(tag.writes, 0) << "key " << r.key;
    EXPECT_EQ(combo->ItemIndex(), 2) << "key " << r.key;
  }
  for (int delta : {-120, 120, -120}) {
    const QPointF at(combo->width() / 2.0, combo->height() / 2.0);
    QWheelEvent wheel(at, combo->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(combo, &wheel);
    EXPECT_FALSE(wheel.isAccepted());  // left to the widgets around the list
    Pump();
  }
  EXPECT_EQ(tag.writes, 0);
  EXPECT_EQ(combo->ItemIndex(), 2);
  EXPECT_EQ(combo->focusPolicy(), Qt::StrongFocus);  // the wheel gives it no focus either
  // Space opens the list; a pick there writes.
  QTest::keyClick(combo, Qt::Key_Space);
  ASSERT_TRUE(combo->view()->isVisible());
  combo->view()->setCurrentIndex(combo->view()->model()->index(4, 0));
  QTest::keyClick(combo->view(), Qt::Key_Return);
  EXPECT_EQ(tag.writes, 1);
  EXPECT_EQ(tag.lastWritten, 4);
}

TEST_F(ComboFixture, ItemInformationGivesTheValues) {
  combo->SetItems({"ten", "twenty"});
  // From here the tag's value is matched to these numbers: 20 selects item 1, and picking item 1
  // writes 20.
  combo->SetItemInfo(0, new TComboboxItemInfo(10));
  combo->SetItemInfo(1, new TComboboxItemInfo(20));
  Value(20);
  EXPECT_EQ(combo->ItemIndex(), 1);
  Value(1);  // no fall-back to the index
  EXPECT_EQ(combo->ItemIndex(), -1);
  // Selects item 0, so that picking item 1 is a real change.
  Value(10);
  std::vector<double> after;
  combo->AfterSendValueToTag = [&](TComponent*, double v) { after.push_back(v); };
  PickFromOpenList(1);
  EXPECT_EQ(tag.lastWritten, 20);
  EXPECT_EQ(after, std::vector<double>{1});  // the picked index, not the value
}

TEST_F(ComboFixture, RefusesNonNumericTagsAndForgetsADestroyedTag) {
  TPLCBlock block;
  try {
    combo->SetPLCTag(&block);
    ADD_FAILURE() << "a block was accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid Tag!");
  }
  auto* t = new CountingTag();
  combo->SetPLCTag(t);
  // No pump before the delete, so the refresh caused by this value is still waiting when the tag
  // goes.
  t->SetValue(3);
  delete t;  // its queued refresh must not reach a freed tag
  EXPECT_EQ(combo->PLCTag(), nullptr);
  Pump();
  EXPECT_EQ(combo->ItemIndex(), -1);
}

}  // namespace
