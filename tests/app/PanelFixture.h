#pragma once
// The window connected to dravolin-sim across a pseudo-terminal line, for the tests that drive
// the panel as the operator does.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SimLine.h"
#include "TestSupport.h"
#include "hmi/HMIEdit.h"
#include "hmi/HMIPanel.h"

class PanelOnSimulatorBase : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<simline::SimulatedController>();
    ASSERT_TRUE(sim_->Ok()) << "simulator did not start: " << sim_->Errors();
    form_ = MakeForm({}, {sim_->Port()});
  }
  void TearDown() override {
    form_.reset();  // closes the port before the line goes away
    sim_.reset();
  }

  // Picks the simulator's port as the operator does and waits for the configuration values.
  void Connect() {
    form_->SelectPort(sim_->Port());
    ASSERT_EQ(form_->lSTPortStatus->text().toStdString(), "Port open") << form_->lLog3->text().toStdString();
    ASSERT_TRUE(RunUntil([&] { return form_->hedMaxSpeed->Text() == "1000"; }, 8000))
        << "speeds not shown: '" << form_->hedMaxSpeed->Text() << "'";
  }

  // Waits until the request log holds `n` lines containing `text`.
  bool LogHas(const std::string& text, int n = 1, int limitMs = 8000) {
    return RunUntil([&] { return sim_->CountLog(text) >= n; }, limitMs);
  }

  std::unique_ptr<simline::SimulatedController> sim_;
  std::unique_ptr<TForm1> form_;
};
