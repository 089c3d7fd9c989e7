// The panel's logic without a window: the controller on the register map, against dravolin-sim,
// with a view that records what the window would show.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimLine.h"
#include "TestSupport.h"
#include "app/PanelController.h"
#include "comm/SerialPort.h"
#include "core/Component.h"
#include "tags/PLCBlock.h"
#include "tags/TagBit.h"

namespace {

class PanelControllerOnSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Ok()) << sim.Errors();
    map = CreateDravolinRegisterMap(&owner);
    map.SerialPortDriver1->SetTimeout(200);
    TPanelView view;
    view.Log = [this](const std::string& message, const std::string&) { log.push_back(message); };
    view.PortState = [this](const std::string& text, const std::string&) { states.push_back(text); };
    view.CommErrorsChanged = [this] { ++errorLineUpdates; };
    controller = std::make_unique<TPanelController>(map, std::move(view));
  }
  void TearDown() override {
    controller.reset();
    owner.DestroyComponents();
  }
  bool Logged(const std::string& start) const {
    for (const std::string& l : log)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  }

  simline::SimulatedController sim;
  TComponent owner;
  TDravolinRegisterMap map;
  std::unique_ptr<TPanelController> controller;
  std::vector<std::string> log, states;
  int errorLineUpdates = 0;
};

TEST_F(PanelControllerOnSimulator, PicksThePortCommandsAndRefusesASaveOutsideHiZWithoutAWindow) {
  // A port that does not exist is refused (the window's error box says so); the status says
  // that the port is closed, and no value can be live.
  EXPECT_THROW(controller->PickPort(sim.Dir() + "/no-such-port"), std::exception);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ("Port closed: " + sim.Dir() + "/no-such-port: Serial port does not exists!", states.back());
  EXPECT_NE("", controller->PortNotLiveReason());
  EXPECT_EQ(1, errorLineUpdates) << "the error lines count from the pick on";

  // The simulator's port: open, and the configuration (the last block: the stepping mode) is
  // read in the background.
  controller->PickPort(sim.Port());
  EXPECT_EQ("Port open", states.back());
  EXPECT_TRUE(Logged("Open port: ")) << ::testing::PrintToString(log);
  EXPECT_EQ("", controller->PortNotLiveReason());
  EXPECT_EQ(2, errorLineUpdates);
  ASSERT_TRUE(RunUntil([&] { return sim.CountLog("st=16 fn=3 addr=101 ") > 0; }, 8000)) << sim.Log();

  // A command: the bit merged into the word the controller holds, in the background.
  ASSERT_EQ("ok", sim.Command("set hr 0 4").substr(0, 2));  // Y3 (bit 2) on in the controller
  TTagBit* runPlus = map.pbOuts_word1_e[0];
  const TModifyResult now = controller->Command(runPlus);
  EXPECT_EQ(ioNone, now.Write) << "in the background: no result yet";
  EXPECT_TRUE(RunUntil([&] { return sim.CountLog("st=16 fn=6 addr=0 count=1 values=5 ") > 0; }, 8000))
      << sim.Log();

  // Not in Hi-Z: the save is refused before anything is sent, and the log says why.
  const size_t writesBefore = static_cast<size_t>(sim.CountLog("fn=16 addr=10 "));
  const TPanelController::TSaveResult save = controller->SaveConfiguration();
  EXPECT_EQ(ioNone, save.Result);
  EXPECT_EQ(0u, save.Text.rfind("Configuration not saved: ", 0)) << save.Text;
  EXPECT_EQ(save.Text, log.back());
  EXPECT_EQ(writesBefore, static_cast<size_t>(sim.CountLog("fn=16 addr=10 ")));

  // The device lost twice (a second reason while lost) is logged once; its return once more.
  const size_t linesBefore = log.size();
  controller->PortLost();
  controller->PortLost();
  EXPECT_TRUE(controller->PortIsLost());
  EXPECT_EQ(linesBefore + 1, log.size()) << ::testing::PrintToString(log);
  controller->PortBack();
  EXPECT_FALSE(controller->PortIsLost());
  EXPECT_EQ("Port open", states.back());
}

}  // namespace
