// The panel window against dravolin-sim across a serial line (a socat pseudo-terminal pair):
// port selection, commands by clicking, inputs, edits, the save command and the error lines.
// What the panel wrote is checked in the simulator's request log and registers.
#include <QApplication>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "PanelFixture.h"
#include "SimLine.h"
#include "TestSupport.h"
#include "app/TrafficMonitor.h"
#include "comm/SerialPort.h"
#include "hmi/HMIAnimation.h"
#include "hmi/HMIComboBox.h"
#include "hmi/HMIEdit.h"
#include "hmi/HMIPanel.h"
#include "tags/PLCBlock.h"
#include "tags/TagBit.h"

namespace {

using simline::SimulatedController;

class PanelOnSimulator : public PanelOnSimulatorBase {
 protected:
  static bool ShowsValueOne(const THMIAnimation* icon) {
    // The value-1 zone or, while it blinks, its empty partner (also a value-1 zone).
    return icon->CurrentZone() && !icon->CurrentZone()->DefaultZone() && icon->CurrentZone()->Value1() == 1;
  }
  static std::string ShownFile(const THMIAnimation* icon) {
    return icon->CurrentZone() ? icon->CurrentZone()->FileName() : std::string();
  }
};

TEST_F(PanelOnSimulator, SelectingTheSimulatorsPortShowsItsConfiguration) {
  ASSERT_EQ(sim_->Command("set hr 101 250"), "ok");
  Connect();
  EXPECT_EQ(Str(form_->lLog3->text()), "Open port: Success");
  EXPECT_EQ(Str(form_->lLog2->text()), "Choose a communication port.");
  EXPECT_TRUE(form_->RegisterMap().SerialPortDriver1->Active());
  const std::vector<std::pair<THMIEdit*, std::string>> shown = {
      {form_->hedMaxSpeed, "1000"}, {form_->hedMinspeed, "100"}, {form_->hedAccel, "500"},
      {form_->hedDecel, "500"},     {form_->hedCurrhold, "400"}, {form_->hedCurrRun, "1200"},
      {form_->hedCurrAcc, "1400"},  {form_->hedCurrDec, "1400"}, {form_->HMIEdit9, "250 stp/s"},
  };
  RunUntil([&] { return form_->HMIEdit9->Text() == "250 stp/s"; }, 2000);
  for (const auto& [edit, text] : shown) EXPECT_EQ(edit->Text(), text) << edit->Name();
  // Configuration word 0x2005: stepping mode 2 in bits 12..15.
  EXPECT_TRUE(
      RunUntil([&] { return form_->HMIComboBox1->currentText() == QStringLiteral("1/4 step"); }, 8000));
  // The three configuration blocks were read once, in this order, right after opening.
  const std::string log = sim_->Log();
  const size_t speeds = log.find("fn=3 addr=93 count=4"), currents = log.find("fn=3 addr=97 count=4"),
               mode = log.find("fn=3 addr=101 count=4");
  ASSERT_NE(speeds, std::string::npos);
  ASSERT_NE(currents, std::string::npos);
  ASSERT_NE(mode, std::string::npos);
  EXPECT_LT(speeds, currents);
  EXPECT_LT(currents, mode);
  // Positions are polled: signed values with their sign.
  EXPECT_TRUE(RunUntil([&] { return form_->hedMark->Text() == "-1500"; }, 8000)) << form_->hedMark->Text();
  EXPECT_EQ(form_->hedPreset->Text(), "10000");
}

TEST_F(PanelOnSimulator, APortHeldByAnotherProgramShowsItsErrorAndKeepsTheEdits) {
  Connect();
  // Counters run while connected; every selection starts them again.
  ASSERT_TRUE(RunUntil([&] { return form_->RegisterMap().pbOuts->CommReadsOK() > 0; }, 8000));

  simline::PtyPair other(sim_->Dir(), "held", "held-peer");
  ASSERT_TRUE(other.Ok());
  simline::PortHolder holder(other.B());
  ASSERT_TRUE(holder.Held());
  ASSERT_EQ(sim_->Command("set hr 93 2222"), "ok");

  form_->SelectPort(other.B());
  EXPECT_EQ(Str(form_->lLog3->text()), "Open port: Device or resource busy");
  EXPECT_EQ(Str(form_->lSTPortStatus->text()), "Port closed: Device or resource busy");
  EXPECT_FALSE(form_->RegisterMap().SerialPortDriver1->Active());
  EXPECT_EQ(form_->RegisterMap().pbOuts->CommReadsOK() + form_->RegisterMap().pbOuts->CommReadErrors() +
                form_->RegisterMap().pbOuts->CommWritesOk() + form_->RegisterMap().pbOuts->CommWriteErrors(),
            0u);
  // No configuration read (the port is closed, nothing can be read): the edits keep the values
  // of the previous port.
  EXPECT_EQ(form_->hedMaxSpeed->Text(), "1000");
  EXPECT_EQ(form_->hedCurrRun->Text(), "1200");

  // The same port again, now free of the other program: it opens and the counters restart.
  form_->SelectPort(sim_->Port());
  EXPECT_EQ(Str(form_->lSTPortStatus->text()), "Port open");
  EXPECT_TRUE(RunUntil([&] { return form_->hedMaxSpeed->Text() == "2222"; }, 8000));
}

TEST_F(PanelOnSimulator, ClickingRunPlusTogglesBitZeroKeepingTheOtherBits) {
  ASSERT_EQ(sim_->Command("set hr 0 128"), "ok");  // Y8 (Hi-Z) on: the motor does not move
  Connect();
  ASSERT_TRUE(RunUntil([&] { return ShowsValueOne(form_->Yhiz); }, 8000));
  ASSERT_FALSE(ShowsValueOne(form_->Yrunp));

  QTest::mouseClick(form_->Yrunp, Qt::LeftButton);
  EXPECT_TRUE(LogHas("st=16 fn=6 addr=0 count=1 values=129"));
  EXPECT_EQ(sim_->Hr(0), 129);
  // The read-back 100 ms later shows the controller's answer.
  EXPECT_TRUE(RunUntil([&] { return ShowsValueOne(form_->Yrunp); }, 8000));

  QTest::mouseClick(form_->Yrunp, Qt::LeftButton);
  EXPECT_TRUE(LogHas("st=16 fn=6 addr=0 count=1 values=128"));
  EXPECT_EQ(sim_->Hr(0), 128);
  EXPECT_TRUE(RunUntil([&] { return !ShowsValueOne(form_->Yrunp); }, 8000));
  EXPECT_EQ(ShownFile(form_->Yrunp), "ARWRT.ICO");
}

TEST_F(PanelOnSimulator, ClickingAFaultIconWritesItsFlag) {
  ASSERT_EQ(sim_->Command("set hr 0 2176"), "ok");  // Y8 and the thermal warning flag Y12
  Connect();
  ASSERT_TRUE(RunUntil([&] { return ShownFile(form_->Yrunp3) == "thwarn-red.ico"; }, 8000));
  // A red fault icon clears its flag...
  QTest::mouseClick(form_->Yrunp3, Qt::LeftButton);
  EXPECT_TRUE(LogHas("st=16 fn=6 addr=0 count=1 values=128"));
  EXPECT_TRUE(RunUntil([&] { return ShownFile(form_->Yrunp3) == "thwarn-blu.ico"; }, 8000));
  // ...and a clear one sets it.
  QTest::mouseClick(form_->Yrelsw3, Qt::LeftButton);  // Y14 GateLOW, bit 13
  EXPECT_TRUE(LogHas("st=16 fn=6 addr=0 count=1 values=8320"));
  EXPECT_TRUE(RunUntil([&] { return ShownFile(form_->Yrelsw3) == "gatelow-red.ico"; }, 8000));
}

TEST_F(PanelOnSimulator, AClickChangesOnlyItsBitInTheWordTheControllerHoldsAtThatMoment) {
  struct Row {
    const char* name;
    int deviceWord;  // what the controller holds when the operator clicks Y5 (bit 4)
    int written;
  };
  const Row rows[] = {
      {"the controller stopped the motion", 4, 20},
      {"the controller raised the thermal warning", 2159, 2175},
  };
  ASSERT_EQ(sim_->Command("set hr 0 111"), "ok");
  Connect();
  ASSERT_TRUE(RunUntil([&] { return ShowsValueOne(form_->Yrunp); }, 8000));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(ShowsValueOne(form_->Ystpdir));
    // The window's copy is older than the controller's word.
    ASSERT_EQ(sim_->Command("set hr 0 " + std::to_string(row.deviceWord)), "ok");
    QTest::mouseClick(form_->Ystpdir, Qt::LeftButton);
    EXPECT_TRUE(LogHas("st=16 fn=6 addr=0 count=1 values=" + std::to_string(row.written))) << sim_->Log();
    EXPECT_EQ(sim_->Hr(0), row.written);
    EXPECT_TRUE(RunUntil([&] { return ShowsValueOne(form_->Ystpdir); }, 8000));
    // Back to the row's start for the next one.
    ASSERT_EQ(sim_->Command("set hr 0 111"), "ok");
    ASSERT_TRUE(
        RunUntil([&] { return !ShowsValueOne(form_->Ystpdir) && ShowsValueOne(form_->Yrunp); }, 8000));
  }
}

TEST_F(PanelOnSimulator, InputChangesColourTheFieldsAndAdaptTheWindow) {
  Connect();
  ASSERT_TRUE(RunUntil([&] { return form_->RegisterMap().pbIns->CommReadsOK() > 0; }, 8000));
  EXPECT_EQ(form_->Panel2->Color(), clBtnFace);

  ASSERT_EQ(sim_->Command("set di 0 1"), "ok");  // X1
  EXPECT_TRUE(RunUntil([&] { return form_->Panel2->Color() == clRed; }, 8000));
  EXPECT_EQ(form_->Panel6->Color(), clBtnFace);
  ASSERT_EQ(sim_->Command("set di 0 0"), "ok");
  EXPECT_TRUE(RunUntil([&] { return form_->Panel2->Color() == clBtnFace; }, 8000));

  // X8 (high impedance) enables the configuration group.
  EXPECT_FALSE(form_->gbStepMode->isEnabled());
  ASSERT_EQ(sim_->Command("set di 7 1"), "ok");
  EXPECT_TRUE(RunUntil([&] { return form_->gbStepMode->isEnabled(); }, 8000));
  EXPECT_EQ(form_->Panel9->Color(), clRed);
  ASSERT_EQ(sim_->Command("set di 7 0"), "ok");
  EXPECT_TRUE(RunUntil([&] { return !form_->gbStepMode->isEnabled(); }, 8000));

  // X3 picks the position polling: 200 ms while 0, 2000 ms while 1.
  EXPECT_EQ(form_->RegisterMap().plcPosRegs->UpdateTime(), 200u);
  ASSERT_EQ(sim_->Command("set di 2 1"), "ok");
  EXPECT_TRUE(RunUntil([&] { return form_->RegisterMap().plcPosRegs->UpdateTime() == 2000u; }, 8000));
  EXPECT_EQ(form_->Panel7->Color(), clRed);
  ASSERT_EQ(sim_->Command("set di 2 0"), "ok");
  EXPECT_TRUE(RunUntil([&] { return form_->RegisterMap().plcPosRegs->UpdateTime() == 200u; }, 8000));
}

TEST_F(PanelOnSimulator, EnterThreeTimesInThePlusEditMovesOnce) {
  Connect();
  Activate();
  form_->hedPulseP->setFocus();
  ASSERT_TRUE(RunUntil([&] { return form_->hedPulseP->hasFocus(); }, 8000));
  QTest::keyClicks(form_->hedPulseP, "100");
  for (int i = 0; i < 3; ++i) QTest::keyClick(form_->hedPulseP, Qt::Key_Return);
  // A broadcast (station 0) with function 16 to register 81; after it the box is empty.
  EXPECT_TRUE(LogHas("st=0 fn=16 addr=81 count=1 values=100")) << sim_->Log();
  EXPECT_EQ(form_->hedPulseP->Text(), "");
  // No second: one more write of the register goes the same way, so once it is on the line any
  // repetition would be there before it.
  form_->RegisterMap().ptPulseP->SetValue(101);
  EXPECT_TRUE(LogHas("st=0 fn=16 addr=81 count=1 values=101")) << sim_->Log();
  EXPECT_EQ(sim_->CountLog("st=0 fn=16 addr=81 count=1 values=100"), 1);
  EXPECT_EQ(sim_->CountLog("addr=82"), 0);
}

// Tab through every control of the window with nothing typed: no box sends its value (the
// preset box used to write its shown value back on leaving).
TEST_F(PanelOnSimulator, ATabWalkThroughTheWindowSendsNothing) {
  ASSERT_EQ(sim_->Command("set pos preset -4321"), "ok");
  ASSERT_EQ(sim_->Command("set di 7 1"), "ok");  // X8: the configuration group is usable too
  Connect();
  ASSERT_TRUE(
      RunUntil([&] { return form_->hedPreset->Text() == "-4321" && form_->gbStepMode->isEnabled(); }, 8000));
  Activate();
  form_->cbPort->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(RunUntil([&] { return form_->cbPort->hasFocus(); }, 8000));
  std::vector<QWidget*> visited;
  for (int i = 0; i < 60; ++i) {
    QWidget* w = QApplication::focusWidget();
    ASSERT_NE(w, nullptr);
    if (i > 0 && w == form_->cbPort) break;
    visited.push_back(w);
    // The buttons of the window (the save command) are passed, not pressed.
    QTest::keyClick(w, Qt::Key_Tab);
  }
  for (QWidget* e : {static_cast<QWidget*>(form_->hedPreset), static_cast<QWidget*>(form_->hedMaxSpeed),
                     static_cast<QWidget*>(form_->hedPulseP), static_cast<QWidget*>(form_->HMIEdit9)})
    EXPECT_NE(std::find(visited.begin(), visited.end(), e), visited.end()) << Str(e->objectName());
  // Writes would be on the line before this read, which follows them.
  form_->RegisterMap().plcSpeeds->Read();
  EXPECT_EQ(form_->RegisterMap().plcSpeeds->LastSyncReadStatus(), ioOk);
  const std::string log = sim_->Log();
  EXPECT_EQ(Writes(), 0) << log;
}

TEST_F(PanelOnSimulator, SaveConfigYesWritesTheSaveBitNoWritesNothing) {
  Connect();
  std::vector<std::string> told;
  form_->InformDialog = [&](const std::string& caption, const std::string& text) {
    told.push_back(caption + "|" + text);
  };
  form_->ConfirmDialog = [](const std::string&, const std::string&) { return false; };
  form_->btWRconfClick();
  EXPECT_EQ(Str(form_->lLog3->text()), "Declined save");
  // Nothing written; the controller's save count below (#1 for the first confirmed save) shows
  // that no write of the declined save came later either.
  EXPECT_EQ(sim_->CountLog("addr=10 "), 0);

  form_->ConfirmDialog = [](const std::string&, const std::string&) { return true; };
  // Saving is for Hi-Z only: X8 on, and read as such.
  ASSERT_EQ(sim_->Command("set di 7 1"), "ok");
  ASSERT_TRUE(RunUntil([&] { return form_->HiZKnownOn() && form_->btWRconf->isEnabled(); }, 8000));
  // Whatever the command register holds, the save sends the command word alone (bit 2), without
  // reading the register first: no other command bit found there goes out again.
  ASSERT_EQ(sim_->Command("set hr 10 1010").substr(0, 2), "ok");
  form_->btWRconfClick();
  EXPECT_EQ(told, (std::vector<std::string>{"Dravolin M3|Configuration saved"}));
  EXPECT_EQ(Str(form_->lLog3->text()), "Configuration saved");
  EXPECT_TRUE(LogHas("st=16 fn=16 addr=10 count=1 values=4"));
  EXPECT_TRUE(LogHas("saved config (#1)"));
  ASSERT_EQ(sim_->Command("set hr 10 1010").substr(0, 2), "ok");
  form_->btWRconfClick();
  EXPECT_TRUE(LogHas("st=16 fn=16 addr=10 count=1 values=4", 2));
  EXPECT_EQ(sim_->CountLog("fn=3 addr=10 "), 0);
}

// Save config says what the controller did with it. The fault is set while the confirmation is
// open, so X8 is known to be 1 and the save's own write meets it.
TEST_F(PanelOnSimulator, SaveConfigReportsWhatTheControllerDidWithTheWrite) {
  Connect();
  ASSERT_EQ(sim_->Command("set di 7 1"), "ok");
  ASSERT_TRUE(RunUntil([&] { return form_->HiZKnownOn() && form_->btWRconf->isEnabled(); }, 8000));
  // The background reads stop, so that the fault's count starts at the save's requests.
  for (TPLCBlock* b :
       {form_->RegisterMap().pbIns, form_->RegisterMap().pbOuts, form_->RegisterMap().plcPosRegs})
    b->SetScanEnabled(false);
  // The opening's configuration reads (in the background) are done.
  ASSERT_TRUE(RunUntil([&] {
    return !form_->RegisterMap().plcSpeeds->IsStale() && !form_->RegisterMap().plcCurrents->IsStale() &&
           !form_->RegisterMap().plcStepMode->IsStale();
  }));
  struct Case {
    const char* what;
    const char* fault;
    int syncReadsFirst;  // good reads after the fault was set and before the save's write
    const char* message;
    int saves;  // saves the controller has carried out afterwards
  };
  const Case cases[] = {
      // Every second request dropped: one read, the save's write (dropped), its read-back.
      // First: the controller's return after the silence below queues reads of its own.
      {"a dropped write", "fault drop 2", 1,
       "Configuration save not confirmed (no answer from the controller): the settings may not be stored; "
       "save again before switching off",
       0},
      {"a silent controller", "fault drop 1", 0,
       "Configuration save not confirmed (not confirmed: no answer, and reading it back failed too): the "
       "settings may not be stored; save again before switching off",
       0},
      {"an exception 4", "fault exception 1:4", 0,
       "Configuration not saved: the controller reported a failure", 0},
      {"a healthy line", "fault off", 0, "Configuration saved", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sim_->Command("fault off"), "ok");
    // Waits behind any read still on the line.
    form_->RegisterMap().plcSpeeds->Read();
    const int writesBefore = sim_->CountLog("fn=16 addr=10 ");
    const int savesBefore = sim_->CountLog("saved config");
    std::vector<std::string> told;
    form_->InformDialog = [&](const std::string&, const std::string& text) { told.push_back(text); };
    form_->ConfirmDialog = [&](const std::string&, const std::string&) {
      EXPECT_EQ(sim_->Command(c.fault), "ok");
      for (int i = 0; i < c.syncReadsFirst; ++i) {
        form_->RegisterMap().plcSpeeds->Read();
        EXPECT_EQ(form_->RegisterMap().plcSpeeds->LastSyncReadStatus(), ioOk);
      }
      return true;
    };
    form_->btWRconfClick();
    EXPECT_EQ(told, std::vector<std::string>{c.message});
    EXPECT_EQ(Str(form_->lLog3->text()), c.message);
    // The write went out, with the command word.
    EXPECT_EQ(sim_->CountLog("fn=16 addr=10 count=1 values=4"), writesBefore + 1) << sim_->Log();
    EXPECT_EQ(sim_->CountLog("saved config") - savesBefore, c.saves);
  }
  ASSERT_EQ(sim_->Command("fault off"), "ok");
}

// X8 unknown (its read failed) or 0: no save, and the button is disabled.
TEST_F(PanelOnSimulator, SaveConfigIsEnabledOnlyWhileHiZIsKnownToBeOn) {
  Connect();
  ASSERT_EQ(sim_->Command("set di 7 1"), "ok");
  ASSERT_TRUE(RunUntil([&] { return form_->btWRconf->isEnabled(); }, 8000));
  ASSERT_EQ(sim_->Command("fault drop 1"), "ok");
  EXPECT_TRUE(RunUntil([&] { return !form_->btWRconf->isEnabled(); }, 8000));
  ASSERT_EQ(sim_->Command("fault off"), "ok");
  EXPECT_TRUE(RunUntil([&] { return form_->btWRconf->isEnabled(); }, 15000));
  ASSERT_EQ(sim_->Command("set di 7 0"), "ok");
  EXPECT_TRUE(RunUntil([&] { return !form_->btWRconf->isEnabled(); }, 8000));
  // A click that comes anyway (the dialog was open while X8 went off) writes nothing.
  form_->ConfirmDialog = [](const std::string&, const std::string&) { return true; };
  std::vector<std::string> told;
  form_->InformDialog = [&](const std::string&, const std::string& text) { told.push_back(text); };
  form_->btWRconfClick();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].rfind("Configuration not saved: the controller is not in Hi-Z", 0), 0u) << told[0];
  EXPECT_EQ(sim_->CountLog("addr=10 "), 0) << sim_->Log();
}

// A counter of the simulator's "stats" answer ("ok requests=12 dropped=3 ..."); -1 when absent.
long long SimStat(const std::string& stats, const std::string& name) {
  const size_t at = stats.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::stoll(stats.substr(at + name.size() + 2));
}

// The window's error lines against the simulator: the time-out is long, so that no answer of
// the simulator comes too late on a loaded machine and every failure is one the line made.
class PanelErrorLines : public PanelOnSimulator {
 protected:
  void SetUp() override {
    PanelOnSimulator::SetUp();
    if (HasFatalFailure()) return;
    // The show handler has read both words already, with no port open.
    form_->RegisterMap().SerialPortDriver1->SetTimeout(1000);
  }
  uint64_t Sum(uint64_t TStationStatistics::*field) {
    uint64_t n = 0;
    for (const TStationStatistics& s : form_->RegisterMap().SerialPortDriver1->Exchanges().Statistics())
      n += s.*field;
    return n;
  }
};

TEST_F(PanelErrorLines, AHealthyControllerShowsNoErrorAfterOpening) {
  // A failed pick first: the lines start again at the next pick, in the normal colour.
  form_->RegisterMap().SerialPortDriver1->SetAcceptAnyPortName(
      true);  // a name that opens nothing, without an error box
  form_->SelectPort("/nonexistent/dravolin-port");
  ASSERT_NE(Str(form_->lSTPortStatus->text()), "Port open");
  Connect();
  // Several background passes over both words and the positions.
  ASSERT_TRUE(RunUntil(
      [&] {
        return form_->RegisterMap().pbOuts->CommReadsOK() >= 3 &&
               form_->RegisterMap().pbIns->CommReadsOK() >= 3 && Sum(&TStationStatistics::Requests) >= 10;
      },
      15000));
  form_->UpdateCommErrorLines();
  EXPECT_EQ(Str(form_->lSTCommErrors->text()), "Comm errors: 0");
  EXPECT_EQ(Str(form_->lSTPercOK->text()), "Comm error rate: 0.0%");
  EXPECT_TRUE(form_->lSTCommErrors->Transparent());
  // No result from before the opening reached the output block, whose counters the pick reset.
  EXPECT_EQ(form_->RegisterMap().pbOuts->CommReadErrors(), 0u);
  EXPECT_EQ(SimStat(sim_->Command("stats"), "dropped"), 0);
}

TEST_F(PanelErrorLines, AfterAFaultRunTheLinesShowTheStatisticsFigures) {
  Connect();
  ASSERT_EQ(sim_->Command("fault drop 3"), "ok");
  ASSERT_TRUE(RunUntil([&] { return SimStat(sim_->Command("stats"), "dropped") >= 4; }, 30000));
  ASSERT_EQ(sim_->Command("fault off"), "ok");
  // The line goes quiet; the last exchange's record may follow the closing by a moment.
  form_->RegisterMap().SerialPortDriver1->SetActive(false);
  const std::string stats = sim_->Command("stats");
  const long long requests = SimStat(stats, "requests"), dropped = SimStat(stats, "dropped");
  ASSERT_TRUE(
      RunUntil([&] { return static_cast<long long>(Sum(&TStationStatistics::Requests)) == requests; }, 10000))
      << Sum(&TStationStatistics::Requests) << " requests recorded, the simulator's " << stats;
  form_->UpdateCommErrorLines();
  // Every dropped request and nothing else, whichever block it was for.
  EXPECT_EQ(Str(form_->lSTCommErrors->text()), "Comm errors: " + std::to_string(dropped));
  EXPECT_EQ(Str(form_->lSTPercOK->text()),
            CommErrorRateText(static_cast<uint32_t>(dropped), static_cast<uint32_t>(requests - dropped)));
  EXPECT_FALSE(form_->lSTCommErrors->Transparent());
  EXPECT_EQ(form_->lSTCommErrors->Color(), clRed);
  // The traffic monitor's Statistics tab: Requests and Failed.
  form_->ShowTrafficMonitor();
  form_->TrafficMonitor->Refresh();
  QTableWidget* t = form_->TrafficMonitor->Statistics;
  ASSERT_EQ(t->rowCount(), 1);
  EXPECT_EQ(Str(t->item(0, 1)->text()), std::to_string(requests));
  EXPECT_EQ(Str(t->item(0, 3)->text()), std::to_string(dropped));

  // A new pick counts from 0, in the normal colour again.
  form_->SelectPort(sim_->Port());
  EXPECT_EQ(Str(form_->lSTCommErrors->text()), "Comm errors: 0");
  EXPECT_TRUE(form_->lSTCommErrors->Transparent());
}

}  // namespace

TEST_F(PanelOnSimulator, TabToStopAndSpaceWritesTheSameRequestAsAClick) {
  ASSERT_EQ(sim_->Command("set hr 0 128"), "ok");  // Y8 (Hi-Z) on: the motor does not move
  Connect();
  ASSERT_TRUE(RunUntil([&] { return ShowsValueOne(form_->Yhiz); }, 8000));
  Activate();
  form_->cbPort->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(RunUntil([&] { return form_->cbPort->hasFocus(); }, 8000));
  // From the port list: Run+ (Y1), then Stop (Y3).
  for (int i = 0; i < 2; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), form_->Ystop);

  QTest::keyClick(form_->Ystop, Qt::Key_Space);
  EXPECT_TRUE(LogHas("st=16 fn=6 addr=0 count=1 values=132"));
  EXPECT_EQ(sim_->Hr(0), 132);
  EXPECT_TRUE(RunUntil([&] { return ShownFile(form_->Ystop) == "stopred.ico"; }, 8000));

  // A click writes the same kind of request, toggling the bit back...
  QTest::mouseClick(form_->Ystop, Qt::LeftButton);
  EXPECT_TRUE(LogHas("st=16 fn=6 addr=0 count=1 values=128"));
  EXPECT_EQ(sim_->Hr(0), 128);
  EXPECT_TRUE(RunUntil([&] { return ShownFile(form_->Ystop) == "stopblue.ico"; }, 8000));
  // ...and Enter as Space does.
  QTest::keyClick(form_->Ystop, Qt::Key_Return);
  EXPECT_TRUE(LogHas("st=16 fn=6 addr=0 count=1 values=132", 2));
  EXPECT_EQ(sim_->Hr(0), 132);
}
