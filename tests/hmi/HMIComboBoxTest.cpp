/*
 * Checks a combo box tied to a numeric tag in both directions. A tag value reaches the list
 * through a queued refresh, so the tests pump the event loop before they read the index. An
 * operator's pick travels the other way, as a write to the tag that the before and after handlers
 * surround. The fixture shares one counting tag and one five-item list among the tests.
 */
#include "hmi/HMIComboBox.h"

#include <QAbstractItemView>
#include <QTest>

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
    // Binding is done by now, so a test counts only the writes that follow.
    tag.writes = 0;
  }
  void TearDown() override { delete combo; }
  void Value(double v) {
    tag.SetValue(v);
    Pump();
    // Cleared last, so setting up a value never counts as a write by the combo box.
    tag.writes = 0;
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
  // Valid indexes are 0 to 4: 2.5 is not rounded, and 5 and -1 lie outside the list, so all three
  // select nothing.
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
  QTest::keyClick(combo, Qt::Key_Down);  // the operator picks "1/8 step"
  EXPECT_EQ(tag.writes, 1);
  EXPECT_EQ(tag.lastWritten, 3);
  EXPECT_EQ(after, std::vector<double>{3});
  EXPECT_EQ(selects, 1);
  Pump();
  EXPECT_EQ(combo->ItemIndex(), 3);

  combo->setCurrentIndex(0);  // from code: no effect
  EXPECT_EQ(combo->ItemIndex(), 3);
  // Checked again after pumping, since a queued refresh could still move the index.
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
  // The key would move from 1 to 2; with the write refused, the refresh restores 1.
  QTest::keyClick(combo, Qt::Key_Down);
  EXPECT_EQ(tag.writes, 0);
  Pump();
  EXPECT_EQ(combo->ItemIndex(), 1);
}

TEST_F(ComboFixture, ItemInformationGivesTheValues) {
  combo->SetItems({"ten", "twenty"});
  combo->SetItemInfo(0, new TComboboxItemInfo(10));
  combo->SetItemInfo(1, new TComboboxItemInfo(20));
  Value(20);
  EXPECT_EQ(combo->ItemIndex(), 1);
  // 1 is a valid position, but the items stand for 10 and 20, so nothing matches.
  Value(1);  // no fall-back to the index
  EXPECT_EQ(combo->ItemIndex(), -1);
  Value(10);
  std::vector<double> after;
  combo->AfterSendValueToTag = [&](TComponent*, double v) { after.push_back(v); };
  QTest::keyClick(combo, Qt::Key_Down);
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
  // Not pumped on purpose: the refresh is still queued when the tag is deleted.
  t->SetValue(3);
  delete t;  // its queued refresh must not reach a freed tag
  EXPECT_EQ(combo->PLCTag(), nullptr);
  Pump();
  EXPECT_EQ(combo->ItemIndex(), -1);
}

}  // namespace
