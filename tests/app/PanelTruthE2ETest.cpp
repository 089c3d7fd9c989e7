// What the operator sees is what the controller holds, against dravolin-sim: a click into an
// edit replaces its text, values the controller's registers cannot hold never reach the line,
// a command without a port changes nothing, and fields that are not live are shown as such,
// also while the device is gone and until it is back by itself.
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "PanelFixture.h"
#include "SimLine.h"
#include "TestSupport.h"
#include "app/Freshness.h"
#include "comm/SerialPort.h"
#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "hmi/HMIAnimation.h"
#include "hmi/HMIComboBox.h"
#include "hmi/HMIEdit.h"
#include "hmi/HMIPanel.h"
#include "modbus/ModBusRTUDriver.h"
#include "tags/PLCBlock.h"
#include "tags/PLCTagNumber.h"
#include "tags/TagBit.h"

namespace {

using simline::SimulatedController;

class PanelTruth : public PanelOnSimulatorBase {};

TEST_F(PanelTruth, AClickIntoAnEditSelectsItsTextSoTypingReplacesIt) {
  Connect();
  Activate();
  // Max speed shows 1000; the click lands inside that text.
  ClickInto(form_->hedMaxSpeed);
  QTest::keyClicks(form_->hedMaxSpeed, "1500");
  QTest::keyClick(form_->hedMaxSpeed, Qt::Key_Return);
  auto* maxSpeed = dynamic_cast<TPLCBlockElement*>(form_->hedMaxSpeed->PLCTag());
  ASSERT_NE(maxSpeed, nullptr);
  const int address = static_cast<int>(maxSpeed->PLCBlock()->MemAddress() + maxSpeed->Index());
  EXPECT_TRUE(RunUntil([&] { return sim_->Hr(address) == 1500; }, 8000)) << sim_->Hr(address);
  EXPECT_EQ(form_->hedMaxSpeed->Text(), "1500");

  // The "+" box: a first value by keyboard, then a click into it and a new one.
  form_->hedPulseP->setFocus();
  ASSERT_TRUE(RunUntil([&] { return form_->hedPulseP->hasFocus(); }, 8000));
  form_->hedPulseP->selectAll();
  QTest::keyClicks(form_->hedPulseP, "50");
  QTest::keyClick(form_->hedPulseP, Qt::Key_Return);
  ASSERT_TRUE(RunUntil([&] { return sim_->CountLog("st=0 fn=16 addr=81 count=1 values=50") == 1; }, 8000));
  form_->hedPos->setFocus();
  // Left, the move box is blank; clicked into, it is blank too (a move is typed anew, the last
  // count is not offered again).
  EXPECT_EQ(form_->hedPulseP->Text(), "");
  ASSERT_TRUE(RunUntil(
      [&] {
        return form_->RegisterMap().ptPulseP->HasValue() && form_->RegisterMap().ptPulseP->GetValue() == 50;
      },
      8000));
  QTest::mouseClick(form_->hedPulseP, Qt::LeftButton, {}, QPoint(4, form_->hedPulseP->height() / 2));
  ASSERT_TRUE(RunUntil([&] { return form_->hedPulseP->hasFocus(); }, 8000));
  EXPECT_EQ(form_->hedPulseP->Text(), "");
  QTest::keyClicks(form_->hedPulseP, "100");
  QTest::keyClick(form_->hedPulseP, Qt::Key_Return);
  EXPECT_TRUE(RunUntil([&] { return sim_->CountLog("st=0 fn=16 addr=81 count=1 values=100") == 1; }, 8000))
      << sim_->Log();
  EXPECT_EQ(sim_->CountLog("values=10050"), 0);
  EXPECT_EQ(sim_->CountLog("values=50100"), 0);
}

TEST_F(PanelTruth, ValuesTheRegistersCannotHoldNeverReachTheLine) {
  Connect();
  // Tags of the other integer types on the same driver, as another window would have them.
  auto make = [&](TTagType type, uint32_t address) {
    auto* t = new TPLCTagNumber(form_.get());
    t->SetPLCStation(16);
    t->SetMemReadFunction(3);
    t->SetMemWriteFunction(16);
    t->SetMemAddress(address);
    t->SetTagType(type);
    t->SetAutoRead(false);
    t->SetSyncWrites(true);
    t->SetProtocolDriver(form_->RegisterMap().ModBusRTUDriver1);
    return t;
  };
  TPLCTagNumber* smallInt = make(pttSmallInt, 50);
  TPLCTagNumber* dword = make(pttDWord, 52);
  struct Row {
    const char* what;
    INumericTagInterface* tag;
    double value;
  };
  const Row rows[] = {
      {"word through a block element (max speed)",
       dynamic_cast<INumericTagInterface*>(form_->RegisterMap().plcSpeeds_e1), 70000},
      {"word through a block element, negative",
       dynamic_cast<INumericTagInterface*>(form_->RegisterMap().plcSpeeds_e1), -1},
      {"word through a single tag (+ steps)", form_->RegisterMap().ptPulseP, 65536},
      {"long through a block element (preset)",
       dynamic_cast<INumericTagInterface*>(form_->RegisterMap().plcPosRegs_e1), 2147483648.0},
      {"integer through a single tag", smallInt, 40000},
      {"double word through a single tag", dword, -1},
  };
  const int writesBefore = Writes();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string message;
    try {
      r.tag->SetValue(r.value);
    } catch (const ERangeError& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "Range check error");
  }
  EXPECT_EQ(Writes(), writesBefore) << sim_->Log();
  // A fraction is cut toward zero and goes out; it is the only write the simulator ever sees.
  smallInt->SetValue(-32768.7);
  EXPECT_EQ(smallInt->LastSyncWriteStatus(), ioOk);
  EXPECT_EQ(sim_->Hr(50), 32768);
  EXPECT_EQ(Writes(), writesBefore + 1) << sim_->Log();

  EXPECT_EQ(sim_->Hr(93), 1000);
}

TEST_F(PanelTruth, ACommandWithoutAPortLeavesItsIconAndSaysWhy) {
  // No port picked: the click cannot send anything.
  ASSERT_FALSE(form_->RegisterMap().SerialPortDriver1->Active());
  const uint32_t before = form_->RegisterMap().pbOuts->CommWriteErrors();
  form_->YstopClick(form_->Yrunp);
  // The command is made in the background; its outcome is told when it is known.
  EXPECT_TRUE(RunUntil([&] { return form_->RegisterMap().pbOuts->CommWriteErrors() == before + 1; }, 8000));
  EXPECT_EQ(form_->RegisterMap().pbOuts_word1_e[0]->GetValue(), 0);
  EXPECT_EQ(Str(form_->lLog3->text()), "Run+ (Y1): not sent: the port is closed");
  EXPECT_EQ(Str(form_->lLog3->toolTip()),
            "Run+ (Y1): not sent: the port is closed\nDetails: pbOuts_word1_e1, ioNullDriver");
  ProcessMessages();  // the icon's queued refresh, if any
  EXPECT_TRUE(form_->Yrunp->CurrentZone() == nullptr || form_->Yrunp->CurrentZone()->DefaultZone() ||
              form_->Yrunp->CurrentZone()->Value1() != 1);
}

TEST_F(PanelTruth, ASilentDeviceGreysTheFieldsAndCountsErrorsUntilItAnswersAgain) {
  Connect();
  // Inputs, an output icon, a position: the values read in the background.
  const std::vector<QWidget*> fields = {form_->Panel1, form_->Panel9, form_->Ystop, form_->hedPos};
  ASSERT_TRUE(RunUntil([&] { return AllShownLive(fields); }, 8000));
  ASSERT_EQ(sim_->Command("fault drop 1"), "ok");
  // The background reads fail: inputs, outputs and positions are shown stale, the counter moves.
  EXPECT_TRUE(RunUntil(
      [&] { return AllShownStale(fields) && Str(form_->lSTCommErrors->text()) != "Comm errors: 0"; }, 8000))
      << Str(form_->lSTCommErrors->text());
  EXPECT_NE(
      Str(form_->hedPos->toolTip()).find("Not live: the last read failed (no answer from the controller)"),
      std::string::npos)
      << Str(form_->hedPos->toolTip());
  // The user guide's picture of a window that is not live (docs/make-screenshots.sh).
  if (const char* shots = std::getenv("DRAVOLIN_SCREENSHOT_DIR"))
    form_->grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/stale-window.png"));

  ASSERT_EQ(sim_->Command("fault off"), "ok");
  EXPECT_TRUE(RunUntil([&] { return AllShownLive(fields); }, 15000));
  EXPECT_EQ(Str(form_->hedPos->toolTip()).find("Not live"), std::string::npos);
}

// Under answers that come but are bad (CRC errors, exceptions), the values read on demand go
// grey with the polled ones and the configuration group is disabled; once the line heals they
// are read again and are live again. Each fault is in the message log.
TEST_F(PanelTruth, TheConfigurationFollowsThePolledValuesUnderBadAnswers) {
  Connect();
  ASSERT_EQ(sim_->Command("set di 7 1"), "ok");  // X8: the configuration group is usable
  const std::vector<QWidget*> fields = {form_->hedMaxSpeed, form_->hedCurrRun, form_->HMIEdit9,
                                        form_->HMIComboBox1, form_->hedPos};
  auto allLive = [&] { return AllShownLive(fields) && form_->gbStepMode->isEnabled(); };
  struct Case {
    const char* fault;
    const char* logged;  // in one of the three log lines
  };
  const Case cases[] = {{"fault bad-crc 1", "reading failed: the answer was garbled (CRC error)"},
                        {"fault exception 1", "(exception 2)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(RunUntil(allLive, 15000));
    ASSERT_EQ(sim_->Command(c.fault), "ok");
    EXPECT_TRUE(RunUntil(
        [&] {
          return AllShownStale(fields) && !form_->gbStepMode->isEnabled() && !form_->btWRconf->isEnabled();
        },
        8000));
    EXPECT_NE(Str(form_->hedMaxSpeed->toolTip()).find("Not live"), std::string::npos)
        << Str(form_->hedMaxSpeed->toolTip());
    EXPECT_TRUE(RunUntil(
        [&] {
          for (THMILabel* l : {form_->lLog1, form_->lLog2, form_->lLog3})
            if (Str(l->text()).find(c.logged) != std::string::npos) return true;
          return false;
        },
        8000))
        << Str(form_->lLog3->text());
    const int speedReads = sim_->CountLog("fn=3 addr=93 ");
    const int stepReads = sim_->CountLog("fn=3 addr=101 ");
    ASSERT_EQ(sim_->Command("fault off"), "ok");
    // Read again, and live again.
    EXPECT_TRUE(RunUntil(allLive, 15000));
    EXPECT_GT(sim_->CountLog("fn=3 addr=93 "), speedReads);
    EXPECT_GT(sim_->CountLog("fn=3 addr=101 "), stepReads);
  }
}

// The device behind the port goes away (the simulator ends, its terminal and link vanish) and
// comes back at the same path: the window says so, shows stale values meanwhile and goes on by
// itself, without the operator picking the port again.
TEST(PanelDeviceLoss, TheWindowReportsTheLossAndRecoversWithoutAClick) {
  simline::TempDir dir;
  const std::string link = static_cast<const std::string&>(dir) + "/m3";
  auto start = [&](simline::ChildProcess& sim, const std::string& tag) {
    const std::string out = static_cast<const std::string&>(dir) + "/sim-" + tag + ".out";
    return sim.Start({DRAVOLIN_SIM, "--link", link}, out,
                     static_cast<const std::string&>(dir) + "/sim-" + tag + ".err") &&
           simline::WaitFor([&] { return simline::ReadFile(out).find("ready") != std::string::npos; }, 5000);
  };
  auto sim = std::make_unique<simline::ChildProcess>();
  ASSERT_TRUE(start(*sim, "1"));
  auto form = MakeForm({}, {link});
  form->SelectPort(link);
  ASSERT_EQ(Str(form->lSTPortStatus->text()), "Port open") << Str(form->lLog3->text());
  ASSERT_TRUE(RunUntil(
      [&] { return !TFreshnessView::ShownStale(form->Panel1) && form->hedMaxSpeed->Text() == "1000"; },
      8000));

  sim.reset();  // ends the simulator: the device hangs up and its link is removed
  EXPECT_TRUE(RunUntil([&] { return form->RegisterMap().SerialPortDriver1->DeviceLost(); }, 8000));
  EXPECT_TRUE(RunUntil([&] { return Str(form->lSTPortStatus->text()) != "Port open"; }, 8000));
  EXPECT_TRUE(Str(form->lLog3->text()).rfind("Open port: ", 0) == 0) << Str(form->lLog3->text());
  EXPECT_NE(Str(form->lLog3->text()), "Open port: Success");
  EXPECT_TRUE(RunUntil(
      [&] { return TFreshnessView::ShownStale(form->Panel1) && TFreshnessView::ShownStale(form->hedPos); },
      8000));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no error box for a lost device";

  sim = std::make_unique<simline::ChildProcess>();
  ASSERT_TRUE(start(*sim, "2"));
  EXPECT_TRUE(RunUntil([&] { return Str(form->lSTPortStatus->text()) == "Port open"; }, 10000));
  EXPECT_EQ(Str(form->lLog3->text()), "Open port: Success");
  EXPECT_TRUE(RunUntil(
      [&] { return !TFreshnessView::ShownStale(form->Panel1) && !TFreshnessView::ShownStale(form->hedPos); },
      15000));
  form.reset();
}

}  // namespace
