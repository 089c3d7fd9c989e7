// A write leaves the window only for a deliberate act on an enabled control, against
// dravolin-sim: the testers' sequences, each with the writes the simulator must have seen and
// nothing else. "Nothing else" is read from the request log after a last, known write (the
// sentinel): anything the sequence sent would stand in the log before it.
#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "PanelFixture.h"
#include "TestSupport.h"
#include "app/Freshness.h"
#include "hmi/HMIAnimation.h"
#include "hmi/HMIComboBox.h"
#include "hmi/HMIEdit.h"
#include "tags/PLCBlock.h"
#include "tags/PLCTagNumber.h"

namespace {

class PanelGate : public PanelOnSimulatorBase {
 protected:
  // Connected, with X8 on (the configuration group usable) and every box showing its value.
  void Ready(bool hiZ = true) {
    if (hiZ) {
      ASSERT_EQ(sim_->Command("set di 7 1"), "ok");
    }
    Connect();
    ASSERT_TRUE(RunUntil(
        [&] {
          return form_->gbStepMode->isEnabled() == hiZ && !form_->HMIEdit9->Text().empty() &&
                 form_->hedCurrhold->Text() == "400" && !TFreshnessView::ShownStale(form_->Ystpdir);
        },
        8000))
        << form_->hedCurrhold->Text();
    ASSERT_TRUE(ActivateAndWait());
  }
  QLabel* Label(const char* text) {
    for (QLabel* l : form_->findChildren<QLabel*>())
      if (l->text() == QString::fromUtf8(text)) return l;
    ADD_FAILURE() << "no label " << text;
    return nullptr;
  }
  // A click on the speeds group where it has no control: the window's background.
  void ClickBackground() {
    const QPoint at(form_->gbSpeeds->width() - 6, form_->gbSpeeds->height() - 6);
    ASSERT_EQ(form_->gbSpeeds->childAt(at), nullptr);
    Click(form_->gbSpeeds, at);
  }
  // Keys go where Qt sends them: the focused control, or the window when none has the focus.
  QWidget* KeyTarget() { return QApplication::focusWidget() ? QApplication::focusWidget() : form_.get(); }
  void Type(const char* s) { QTest::keyClicks(KeyTarget(), s); }
  void Key(Qt::Key k) { QTest::keyClick(KeyTarget(), k); }
  // Every write of the sequence, then nothing but the sentinel: a write of Deceleration = 321.
  void ExpectWrites(const std::vector<std::string>& expected) {
    for (const std::string& w : expected) EXPECT_TRUE(LogHas(w)) << w << "\n" << sim_->Log();
    form_->RegisterMap().plcSpeeds_e4->SetValue(321);
    ASSERT_TRUE(LogHas("fn=16 addr=96 count=1 values=321")) << sim_->Log();
    std::vector<std::string> seen;
    for (const std::string& w : WriteRequests())
      if (w.find("values=321") == std::string::npos) seen.push_back(w);
    EXPECT_EQ(seen, expected) << sim_->Log();
  }
  std::string LastLog() { return Str(form_->lLog3->text()); }
};

// Item 1: a click on a disabled box, on a label or on an icon leaves no control holding the keys.
TEST_F(PanelGate, KeysAfterAClickOutsideABoxReachNoBoxAndNoIcon) {
  Ready(false);
  ASSERT_FALSE(form_->HMIEdit9->isEnabled());
  Click(form_->hedCurrhold);
  Type("5");
  Key(Qt::Key_Return);
  Click(form_->HMIEdit9);  // greyed
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
  Type("100");
  Key(Qt::Key_Return);
  Click(Label("Max Microstep speed:"));
  Click(form_->hedCurrRun);
  Click(Label("Max Microstep speed:"));
  Type("3");
  Key(Qt::Key_Return);
  Click(Label("Max speed"));
  Type("100");
  Key(Qt::Key_Return);  // once toggled Step/Dir, which kept the focus from an earlier click
  Click(form_->Yrunp);  // Run+ on
  EXPECT_NE(QApplication::focusWidget(), form_->Yrunp);
  ClickBackground();
  Key(Qt::Key_Space);
  // The written value, once its result or read-back has come in.
  EXPECT_TRUE(RunUntil([&] { return form_->hedCurrhold->Text() == "5"; }, 8000))
      << form_->hedCurrhold->Text();
  ExpectWrites({"st=16 fn=16 addr=97 count=1 values=5", "st=16 fn=6 addr=0 count=1 values=1"});
}

// Item 2: the wheel and the keys on the closed Stepping mode list write nothing; a pick in the
// open list writes once.
TEST_F(PanelGate, TheClosedListTakesNoWheelAndNoKeys) {
  Ready();
  THMIComboBox* list = form_->HMIComboBox1;
  ASSERT_EQ(list->ItemIndex(), 2);  // 1/4 step
  for (int delta : {-120, -120, 120, -120}) {
    const QPointF at(list->width() / 2.0, list->height() / 2.0);
    QWheelEvent wheel(at, list->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(list, &wheel);
  }
  list->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(RunUntil([&] { return list->hasFocus(); }, 8000));
  for (Qt::Key k : {Qt::Key_Down, Qt::Key_Down, Qt::Key_End, Qt::Key_H, Qt::Key_Up}) QTest::keyClick(list, k);
  EXPECT_EQ(list->ItemIndex(), 2);
  QTest::keyClick(list, Qt::Key_Space);  // opens the list
  ASSERT_TRUE(list->view()->isVisible());
  list->view()->setCurrentIndex(list->view()->model()->index(4, 0));
  QTest::keyClick(list->view(), Qt::Key_Return);
  ASSERT_TRUE(LogHas("fn=16 addr=104")) << sim_->Log();
  // 1/16 step in the mode field (bits 12 to 14); the other configuration bits as they were.
  EXPECT_TRUE(RunUntil([&] { return sim_->Hr(104) == 0x4005; }, 8000)) << sim_->Hr(104) << "\n"
                                                                       << sim_->Log();
  EXPECT_EQ(sim_->CountLog("fn=16 addr=104"), 1) << sim_->Log();
}

// Items 3 and 4: after a move the box is empty and disarmed; Escape and a held Enter move
// nothing more; a new count is typed anew.
TEST_F(PanelGate, AMoveBoxIsEmptyAndDisarmedAfterItsMove) {
  Ready(false);
  THMIEdit* plus = form_->hedPulseP;
  Click(plus);
  Type("500");
  Key(Qt::Key_Return);
  EXPECT_EQ(plus->Text(), "");
  Click(Label("PosMot:"));
  Click(plus);
  Type("10");
  Key(Qt::Key_Escape);
  EXPECT_EQ(plus->Text(), "");
  Key(Qt::Key_Return);
  Type("250");
  Key(Qt::Key_Return);
  Key(Qt::Key_Escape);
  Key(Qt::Key_Return);
  Type("5");
  EXPECT_EQ(plus->Text(), "5");
  Key(Qt::Key_Return);
  // Enter held for a while: one press, then only repeats.
  Type("7");
  QTest::keyPress(plus, Qt::Key_Return);
  for (int i = 0; i < 22; ++i) {
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
    QApplication::sendEvent(plus, &repeat);
  }
  QTest::keyRelease(plus, Qt::Key_Return);
  ExpectWrites({"st=0 fn=16 addr=81 count=1 values=500", "st=0 fn=16 addr=81 count=1 values=250",
                "st=0 fn=16 addr=81 count=1 values=5", "st=0 fn=16 addr=81 count=1 values=7"});
}

// Items 5 and 6: a typed value left by a click on the background, or by the box being disabled
// when X8 drops, is dropped with a message and never sent later; the box shows the controller's
// value.
TEST_F(PanelGate, ATypedValueLeftWithoutEnterIsDroppedAndSaidSo) {
  Ready();
  Click(form_->hedMaxSpeed);
  Type("77");
  ClickBackground();
  EXPECT_EQ(LastLog(), "Max speed: 77 not sent (the box was left without Enter)");
  EXPECT_EQ(form_->hedMaxSpeed->Text(), "1000");
  Click(form_->Ystpdir);
  Click(form_->HMIEdit9);
  Type("555");
  ASSERT_EQ(sim_->Command("set di 7 0"), "ok");  // X8 off: the group is disabled under the box
  ASSERT_TRUE(RunUntil([&] { return !form_->gbStepMode->isEnabled(); }, 8000));
  EXPECT_EQ(LastLog(), "Max Microstep speed: 555 not sent (the box was disabled)");
  EXPECT_NE(form_->HMIEdit9->Text(), "555");
  Key(Qt::Key_Return);
  ExpectWrites({"st=16 fn=6 addr=0 count=1 values=16"});
}

// Item 7: Tab drops a typed value (and says so), whatever it is; the same number as shown,
// then Enter, is sent; the speed is read back after its write.
TEST_F(PanelGate, TabDropsEnterSendsTheSameNumberAndTheWriteIsReadBack) {
  Ready(false);
  Click(form_->hedMaxSpeed);
  Type("1931");
  Key(Qt::Key_Tab);
  EXPECT_EQ(LastLog(), "Max speed: 1931 not sent (the box was left without Enter)");
  EXPECT_EQ(form_->hedMaxSpeed->Text(), "1000");
  // Without its own polling, any read of the speeds block after the write is the box's.
  form_->RegisterMap().plcSpeeds->SetAutoRead(false);
  Click(form_->hedMaxSpeed);
  Type("1000");
  Key(Qt::Key_Return);
  ASSERT_TRUE(LogHas("st=16 fn=16 addr=93 count=1 values=1000")) << sim_->Log();
  const size_t write = sim_->Log().find("st=16 fn=16 addr=93 count=1 values=1000");
  EXPECT_TRUE(RunUntil([&] { return sim_->Log().find("fn=3 addr=93", write) != std::string::npos; }, 8000))
      << sim_->Log();
  ExpectWrites({"st=16 fn=16 addr=93 count=1 values=1000"});
}

}  // namespace
