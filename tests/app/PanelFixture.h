#pragma once
// The window connected to dravolin-sim across a pseudo-terminal line, for the tests that drive
// the panel as the operator does.
#include <QApplication>
#include <QCoreApplication>
#include <QPoint>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SimLine.h"
#include "TestSupport.h"
#include "app/Freshness.h"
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

  // Whether every field shows a live value (none is greyed as not live).
  static bool AllShownLive(const std::vector<QWidget*>& fields) {
    for (QWidget* w : fields)
      if (TFreshnessView::ShownStale(w)) return false;
    return true;
  }
  // Whether every field is greyed as not live.
  static bool AllShownStale(const std::vector<QWidget*>& fields) {
    for (QWidget* w : fields)
      if (!TFreshnessView::ShownStale(w)) return false;
    return true;
  }

  // Writes (functions 5, 6, 15, 16) the simulator has seen.
  int Writes() {
    return sim_->CountLog(" fn=5 ") + sim_->CountLog(" fn=6 ") + sim_->CountLog(" fn=15 ") +
           sim_->CountLog(" fn=16 ");
  }
  // The writes in the request log, in its order: each one's request, from "st=" up to its
  // outcome (" -> ...").
  std::vector<std::string> WriteRequests() {
    std::vector<std::string> writes;
    std::stringstream log(sim_->Log());
    for (std::string line; std::getline(log, line);) {
      const size_t st = line.find("st=");
      if (st == std::string::npos) continue;
      const std::string request = line.substr(st, line.find(" ->") - st);
      for (const char* fn : {" fn=5 ", " fn=6 ", " fn=15 ", " fn=16 "})
        if (request.find(fn) != std::string::npos) writes.push_back(request);
    }
    return writes;
  }

  // Makes the window the active one, as the operator's first click on it does.
  void Activate() { ActivateWindow(form_.get()); }
  // Activate, then waits until the platform has made the window active; false when it has not.
  bool ActivateAndWait() {
    Activate();
    return QTest::qWaitForWindowActive(form_.get());
  }
  // A click with the left button, at `at` or else in the middle of the widget, and what it
  // posted handled.
  void Click(QWidget* w, QPoint at = QPoint(-1, -1)) {
    if (at.x() < 0) at = QPoint(w->width() / 2, w->height() / 2);
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
    QCoreApplication::processEvents();
  }
  // A click into the middle of the box, as the operator does: the box then has the focus and
  // its text is all selected.
  void ClickInto(THMIEdit* edit) {
    QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(edit->width() / 2, edit->height() / 2));
    ASSERT_TRUE(RunUntil([&] { return edit->hasFocus(); }, 8000));
  }

  std::unique_ptr<simline::SimulatedController> sim_;
  std::unique_ptr<TForm1> form_;
};
