// What the operator types is sent, or nothing is, with a reason the window shows: typed entries
// against dravolin-sim, a move box that loses the focus to a click on a disabled box, and a port
// pick that fails. What reached the line is read from the simulator's request log.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "PanelFixture.h"
#include "TestSupport.h"
#include "app/Freshness.h"
#include "comm/SerialPort.h"
#include "hmi/HMIAnimation.h"
#include "hmi/HMIComboBox.h"
#include "hmi/HMIEdit.h"
#include "tags/PLCBlock.h"

namespace {

class PanelEntry : public PanelOnSimulatorBase {};

TEST_F(PanelEntry, TypedEntriesAreSentAsTypedOrRefusedWithAReason) {
  Connect();
  // Every field live first, so that the picture below shows a running window.
  ASSERT_TRUE(RunUntil(
      [&] {
        return form_->hedPreset->Text() == "10000" && !TFreshnessView::ShownStale(form_->Panel1) &&
               !TFreshnessView::ShownStale(form_->Ystop) && !TFreshnessView::ShownStale(form_->hedPos);
      },
      8000));
  auto* maxSpeed = dynamic_cast<TPLCBlockElement*>(form_->hedMaxSpeed->PLCTag());
  ASSERT_NE(maxSpeed, nullptr);
  const int maxSpeedAddress = static_cast<int>(maxSpeed->PLCBlock()->MemAddress() + maxSpeed->Index());
  Activate();
  struct Row {
    THMIEdit* box;
    const char* typed;
    Qt::Key key;
    // Sent: the holding registers and the values they hold afterwards. Refused: empty.
    std::vector<std::pair<int, long>> registers;
    const char* message;  // the log's newest line when refused
    const char* shown;    // the box's text afterwards
  };
  const Row rows[] = {
      {form_->hedPreset, "-5", Qt::Key_Return, {{91, 65531}, {92, 65535}}, nullptr, "-5"},
      {form_->hedMaxSpeed,
       "1.5",
       Qt::Key_Return,
       {},
       "Max speed: 1.5 is not a whole number; nothing sent",
       "1000"},
      {form_->hedMaxSpeed,
       "-1",
       Qt::Key_Return,
       {},
       "Max speed: -1 is outside 0 \u2026 65535; nothing sent",
       "1000"},
      {form_->hedMaxSpeed,
       "70000",
       Qt::Key_Return,
       {},
       "Max speed: 70000 is outside 0 \u2026 65535; nothing sent",
       "1000"},
      // Leaving by Tab sends nothing, whatever was typed, and says so.
      {form_->hedMaxSpeed,
       "99999",
       Qt::Key_Tab,
       {},
       "Max speed: 99999 not sent (the box was left without Enter)",
       "1000"},
      {form_->hedPreset,
       "3000000000",
       Qt::Key_Return,
       {},
       "PosPreset: 3000000000 is outside -2147483648 \u2026 2147483647; nothing sent",
       "-5"},
      {form_->hedPulseM,
       "70000",
       Qt::Key_Return,
       {},
       "Incremental move -: 70000 is outside 0 \u2026 65535; nothing sent",
       ""},
      {form_->hedCurrRun,
       "abc",
       Qt::Key_Tab,
       {},
       "Run current: abc not sent (the box was left without Enter)",
       "1200"},
      // The one number rule of --set and the settings files.
      {form_->hedMaxSpeed,
       "12,000",
       Qt::Key_Return,
       {},
       "Max speed: \"12,000\": no thousands separators; write 12000; nothing sent",
       "1000"},
      {form_->hedMaxSpeed,
       "1500",
       Qt::Key_Tab,
       {},
       "Max speed: 1500 not sent (the box was left without Enter)",
       "1000"},
      {form_->hedMaxSpeed, "1500", Qt::Key_Return, {{maxSpeedAddress, 1500}}, nullptr, "1500"},
  };
  int sent = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.box->Name()) + " " + r.typed);
    ClickInto(r.box);
    QTest::keyClicks(r.box, r.typed);
    // Every key is shown; an entry the box cannot send is marked while it is typed.
    EXPECT_EQ(r.box->Text(), r.typed);
    // (A row left by Tab is dropped whether acceptable or not.)
    const bool refused =
        r.message != nullptr && std::string(r.message).find("; nothing sent") != std::string::npos;
    if (r.message == nullptr || refused) {
      EXPECT_EQ(r.box->EntryProblem().empty(), !refused) << r.box->EntryProblem();
    }
    // The user guide's picture of an entry the box cannot send (docs/make-screenshots.sh).
    if (const char* shots = std::getenv("DRAVOLIN_SCREENSHOT_DIR");
        shots && std::string(r.typed) == "70000" && r.box == form_->hedMaxSpeed)
      form_->grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/entry-not-acceptable.png"));
    QTest::keyClick(r.box, r.key);
    if (r.message == nullptr) {
      ++sent;
      for (const auto& [address, value] : r.registers)
        EXPECT_TRUE(RunUntil([&] { return sim_->Hr(address) == value; }, 8000)) << address;
    } else {
      EXPECT_EQ(Str(form_->lLog3->text()), r.message);
    }
    // Left or sent, the box shows the controller's value (the move box: nothing).
    form_->hedPos->setFocus();
    EXPECT_TRUE(RunUntil([&] { return r.box->Text() == r.shown; }, 8000)) << r.box->Text();
  }
  // The writes that were sent are all the simulator saw: a refused entry that went out anyway
  // would stand in the log before the last row's write.
  EXPECT_TRUE(RunUntil([&] { return Writes() == sent; }, 8000));
  EXPECT_EQ(Writes(), sent) << sim_->Log();
  EXPECT_EQ(sim_->CountLog("addr=82"), 0);
}

// With X8 off the configuration group is disabled: its boxes look disabled, and a click on one
// takes the focus from the "+" box and drops its text, so no key typed afterwards joins it.
TEST_F(PanelEntry, AClickOnADisabledBoxEndsTheMoveEntry) {
  Connect();
  ASSERT_TRUE(RunUntil(
      [&] { return !form_->HMIEdit9->Text().empty() && !TFreshnessView::ShownStale(form_->HMIEdit9); },
      8000));
  ASSERT_FALSE(form_->gbStepMode->isEnabled());
  EXPECT_FALSE(form_->HMIEdit9->isEnabled());
  // Drawn as the style draws a disabled box (not in the enabled box's white): the background at
  // the box's right end is that of a plain disabled line edit of the same size.
  QLineEdit plain(form_->gbStepMode);
  plain.setGeometry(form_->HMIEdit9->geometry());
  plain.setEnabled(false);
  const QImage picture = form_->HMIEdit9->grab().toImage();
  const QImage expected = plain.grab().toImage();
  const QPoint at(picture.width() - 4, picture.height() / 2);
  EXPECT_EQ(picture.pixelColor(at), expected.pixelColor(at)) << Str(picture.pixelColor(at).name());
  EXPECT_NE(picture.pixelColor(at), QColor(Qt::white));

  Activate();
  ClickInto(form_->hedPulseP);
  QTest::keyClicks(form_->hedPulseP, "50");
  QTest::mouseClick(form_->HMIEdit9, Qt::LeftButton, {}, QPoint(10, form_->HMIEdit9->height() / 2));
  EXPECT_FALSE(form_->hedPulseP->hasFocus());
  EXPECT_EQ(form_->hedPulseP->Text(), "");
  QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : form_.get();
  QTest::keyClicks(target, "7");
  QTest::keyClick(target, Qt::Key_Return);
  // A move typed anew in the "-" box goes out; nothing went to the "+" register before it.
  ClickInto(form_->hedPulseM);
  QTest::keyClicks(form_->hedPulseM, "3");
  QTest::keyClick(form_->hedPulseM, Qt::Key_Return);
  EXPECT_TRUE(LogHas("st=0 fn=16 addr=82 count=1 values=3")) << sim_->Log();
  EXPECT_EQ(sim_->CountLog("addr=81"), 0) << sim_->Log();
  // After the move the box is empty and disarmed: Enter again moves nothing.
  EXPECT_EQ(form_->hedPulseM->Text(), "");
  QTest::keyClick(form_->hedPulseM, Qt::Key_Return);
  // Back in the box with nothing typed, Enter sends nothing.
  form_->hedPos->setFocus();
  ClickInto(form_->hedPulseM);
  QTest::keyClick(form_->hedPulseM, Qt::Key_Return);
  ClickInto(form_->hedPulseP);
  QTest::keyClicks(form_->hedPulseP, "9");
  QTest::keyClick(form_->hedPulseP, Qt::Key_Return);
  EXPECT_TRUE(LogHas("st=0 fn=16 addr=81 count=1 values=9")) << sim_->Log();
  EXPECT_EQ(sim_->CountLog("addr=82"), 1) << sim_->Log();
}

// A pick of a port that does not exist closes the old one: the status line says the port is
// closed and why, and every value is greyed.
TEST_F(PanelEntry, AFailedPickGreysEveryValueAndSaysThePortIsClosed) {
  Connect();
  const std::vector<QWidget*> values = {form_->Panel1,       form_->Ystop,     form_->hedPos,
                                        form_->hedMaxSpeed,  form_->hedPulseP, form_->HMIEdit9,
                                        form_->HMIComboBox1, form_->hedCurrRun};
  ASSERT_TRUE(RunUntil([&] { return AllShownLive(values); }, 8000));
  ErrorRecorder errors;
  form_->RegisterMap().SerialPortDriver1->SetAcceptAnyPortName(true);
  form_->SelectPort(sim_->Dir() + "/missing-port");
  EXPECT_FALSE(form_->RegisterMap().SerialPortDriver1->Active());
  EXPECT_EQ(Str(form_->lSTPortStatus->text()), "Port closed: No such file or directory");
  EXPECT_EQ(Str(form_->lLog3->text()), "Open port: No such file or directory");
  for (QWidget* w : values) {
    EXPECT_TRUE(TFreshnessView::ShownStale(w)) << Str(w->objectName());
    EXPECT_NE(Str(w->toolTip()).find("Port closed"), std::string::npos) << Str(w->toolTip());
  }
  if (const char* shots = std::getenv("DRAVOLIN_SCREENSHOT_DIR"))
    form_->grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/port-closed.png"));
  // The values stay grey while the port is closed: after two more turns of the freshness view.
  int turns = 0;
  QObject::connect(form_->tmFreshness, &QTimer::timeout, form_.get(), [&turns] { ++turns; });
  ASSERT_TRUE(RunUntil([&] { return turns >= 2; }, 8000));
  for (QWidget* w : values) EXPECT_TRUE(TFreshnessView::ShownStale(w)) << Str(w->objectName());
  EXPECT_TRUE(errors.messages.empty());
}

// A click that fails: the log names the icon as the operator sees it and says what happened,
// whether the command went out or not; the internal names are only in the line's details.
TEST_F(PanelEntry, AFailedClickIsToldInTheOperatorsWords) {
  struct Row {
    const char* fault;  // set right before the click; the click reads the word, then writes it
    const char* told;
    int writes;  // requests of the click that reached the controller as writes
  };
  const Row rows[] = {
      {"drop 1",
       "Step/Dir (Y5): not sent: the controller's word could not be read first (no answer from the "
       "controller); nothing was changed",
       0},
      {"drop 2",
       "Step/Dir (Y5): no answer from the controller: the command may have been carried out; the icon "
       "shows what the controller reports",
       1},
  };
  // Only the click's own requests go out, so the simulator's fault counts them exactly.
  for (TPLCBlock* b :
       {form_->RegisterMap().pbOuts, form_->RegisterMap().pbIns, form_->RegisterMap().plcPosRegs})
    b->SetAutoRead(false);
  Connect();
  form_->RegisterMap().pbOuts->Read();
  ASSERT_TRUE(RunUntil([&] { return !TFreshnessView::ShownStale(form_->Ystpdir); }, 8000));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    const int writesBefore = sim_->CountLog("fn=6 addr=0");
    ASSERT_EQ(sim_->Command(std::string("fault ") + row.fault), "ok");
    QTest::mouseClick(form_->Ystpdir, Qt::LeftButton);
    // The command goes out in the background; its outcome is told when it is known (the reads
    // that fail after it may have pushed it up the log).
    QLabel* told = nullptr;
    EXPECT_TRUE(RunUntil(
        [&] {
          for (QLabel* line : {form_->lLog1, form_->lLog2, form_->lLog3})
            if (Str(line->text()) == row.told) told = line;
          return told != nullptr;
        },
        8000))
        << Str(form_->lLog3->text()) << "\n"
        << sim_->Log();
    ASSERT_EQ(sim_->Command("fault off"), "ok");
    EXPECT_EQ(sim_->CountLog("fn=6 addr=0") - writesBefore, row.writes);
    if (told != nullptr) {
      EXPECT_NE(Str(told->toolTip()).find("\nDetails: pbOuts_word1_e5, io"), std::string::npos)
          << Str(told->toolTip());
    }
    for (const QString& line : {form_->lLog1->text(), form_->lLog2->text(), form_->lLog3->text()}) {
      EXPECT_FALSE(line.contains(QStringLiteral("pbOuts"))) << Str(line);
      EXPECT_FALSE(line.contains(QStringLiteral("ioEmptyPacket"))) << Str(line);
    }
  }
}

}  // namespace
