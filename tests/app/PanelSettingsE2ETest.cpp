// The File menu's settings commands and the Trend window against dravolin-sim, with the real
// dialogs and charts: the load dialog lists what differs and the result of every value; the
// trend keeps what was sampled and draws a gap where the values were not live.
#include <QApplication>
#include <QImage>
#include <QLineSeries>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "PanelFixture.h"
#include "SimLine.h"
#include "TestSupport.h"
#include "app/PanelSettings.h"
#include "app/TrendWindow.h"
#include "tests/support/QtWait.h"
#include "tests/support/Text.h"

namespace {

// A copy of one dialog's title, text and table cells, taken while it is open, so a test can check
// it after the menu command has returned.
struct ShownDialog {
  std::string title, text;
  std::vector<std::vector<std::string>> rows;
};

// Replaces the window's dialog hooks with ones that record and answer at once, so a test triggers
// a menu action and then reads `dialogs` and `informed`. AnswerDialogs has to run before the first
// action.
class PanelSettingsE2E : public PanelOnSimulatorBase {
 protected:
  // The dialogs are shown as real widgets, read, and answered by a click on their button.
  void AnswerDialogs(bool write) {
    // A second call, made to change the answer, also drops the earlier records, so the counts
    // checked afterwards start from zero.
    dialogs.clear();
    informed.clear();
    form_->Settings->ExecDialog = [this, write](TSettingsDialog& d) {
      d.show();
      QCoreApplication::processEvents();
      ShownDialog shown{Str(d.windowTitle()), Str(d.Text->text()), {}};
      for (int r = 0; r < d.Table->rowCount(); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < d.Table->columnCount(); ++c) row.push_back(Str(d.Cell(r, c)));
        shown.rows.push_back(row);
      }
      dialogs.push_back(shown);
      // Only the question that can lead to a write has this button. A null pointer therefore marks
      // the result dialog, or a comparison with nothing to confirm.
      auto* button = d.findChild<QPushButton*>(QStringLiteral("btWrite"));
      // The user guide's pictures (docs/make-screenshots.sh).
      if (const char* shots = std::getenv("DRAVOLIN_SCREENSHOT_DIR"); shots && shoot)
        d.grab().save(QString::fromUtf8(shots) + (button ? "/settings-load.png" : "/settings-result.png"));
      // Both branches close the dialog, so the result read below is final. Without the button, or
      // with `write` false, it is rejected and the hook returns false.
      if (button && write) button->click();
      else d.reject();
      return d.result() == QDialog::Accepted;
    };
    form_->Settings->Inform = [this](const std::string&, const std::string& text) {
      informed.push_back(text);
    };
  }

  simline::TempDir dir;
  std::vector<ShownDialog> dialogs;
  std::vector<std::string> informed;
  // Limits the pictures to the one load that sets it; otherwise each later dialog would overwrite
  // the same two files.
  bool shoot = false;
};

using testsupport::Contains;

}  // namespace

TEST_F(PanelSettingsE2E, LoadShowsTheDifferencesWritesThemAndReportsEachValue) {
  Connect();
  // Input 7 is X8. It must be on for the controller to count as being in Hi-Z, or the stepping
  // mode in register 104 would not be written by the load below.
  ASSERT_EQ("ok", sim_->Command("set di 7 1"));
  const std::string file = std::string(dir) + "/m3.json";
  AnswerDialogs(true);
  // The same path serves saving, comparing and loading. It is captured by reference, so the hook
  // may run only while this test's `file` exists.
  form_->Settings->ChooseFile = [&](bool) { return file; };
  form_->actSaveSettings->trigger();
  ASSERT_TRUE(std::filesystem::exists(file)) << (informed.empty() ? "" : informed.back());
  ASSERT_EQ(1u, informed.size());
  EXPECT_TRUE(Contains(informed[0], "10 settings were saved")) << informed[0];

  // These three registers now differ from the file just saved, which holds 1000, 400 and 0x2005.
  // The other seven saved settings still match and must not be listed.
  ASSERT_EQ("ok", sim_->Command("set hr 93 1500"));
  ASSERT_EQ("ok", sim_->Command("set hr 97 450"));
  ASSERT_EQ("ok", sim_->Command("set hr 104 0x3005"));

  // Compare: the same rows, nothing written.
  const int writesBefore = sim_->CountLog(" fn=16 ");
  form_->actCompareSettings->trigger();
  ASSERT_EQ(1u, dialogs.size());
  EXPECT_EQ(writesBefore, sim_->CountLog(" fn=16 "));
  // Copied because `dialogs` is cleared before the load, whose question must show exactly these
  // rows.
  const auto compared = dialogs[0].rows;

  // Load: the differences, confirmed by the dialog's button, then one result per value.
  dialogs.clear();
  shoot = true;
  form_->actLoadSettings->trigger();
  shoot = false;
  ASSERT_EQ(2u, dialogs.size()) << (informed.empty() ? "" : informed.back());
  const ShownDialog& ask = dialogs[0];
  EXPECT_TRUE(Contains(ask.text, "3 values of the controller differ from m3.json")) << ask.text;
  ASSERT_EQ(3u, ask.rows.size());
  // Value, Name, Register, File, Controller.
  EXPECT_EQ((std::vector<std::string>{"Max speed (steps/s)", "MaxSpeed", "93", "1000", "1500"}), ask.rows[0]);
  EXPECT_EQ((std::vector<std::string>{"Hold current (mA)", "HoldCurrent", "97", "400", "450"}), ask.rows[1]);
  // The table shows the whole word in decimal: 8197 is 0x2005 and 12293 is 0x3005. They differ
  // only by 0x1000, which changes the step from 1/4 to 1/8.
  EXPECT_EQ((std::vector<std::string>{"Configuration word (stepping mode)", "ConfigWord", "104",
                                      "8197 (1/4 step)", "12293 (1/8 step)"}),
            ask.rows[2]);
  EXPECT_EQ(compared, ask.rows);

  const ShownDialog& result = dialogs[1];
  EXPECT_TRUE(Contains(result.text, "All 3 values were written and verified")) << result.text;
  ASSERT_EQ(3u, result.rows.size());
  // The last column holds the outcome of each value; the register's name in column 1 tells which
  // one failed.
  for (const auto& row : result.rows) EXPECT_EQ("written and verified", row.back()) << row[1];
  EXPECT_EQ(1000, sim_->Hr(93));
  EXPECT_EQ(400, sim_->Hr(97));
  EXPECT_EQ(0x2005, sim_->Hr(104));

  // Outside Hi-Z the stepping mode stays as it is, and the dialog says why.
  ASSERT_EQ("ok", sim_->Command("set di 7 0"));
  // The first load made the other registers equal to the file again, so this word is the only
  // difference and the result has a single row.
  ASSERT_EQ("ok", sim_->Command("set hr 104 0x0005"));
  dialogs.clear();
  form_->actLoadSettings->trigger();
  ASSERT_EQ(2u, dialogs.size());
  EXPECT_TRUE(Contains(dialogs[0].text, "written only in Hi-Z (X8)")) << dialogs[0].text;
  ASSERT_EQ(1u, dialogs[1].rows.size());
  EXPECT_TRUE(Contains(dialogs[1].rows[0].back(), "not written: the controller is not in Hi-Z"))
      << dialogs[1].rows[0].back();
  EXPECT_EQ(0x0005, sim_->Hr(104));

  // Declined: nothing is written.
  AnswerDialogs(false);
  // Register 104 still differs from the file, so the question does appear. The count is taken
  // afresh because the earlier load has already written.
  const int writes = sim_->CountLog(" fn=16 ");
  form_->actLoadSettings->trigger();
  ASSERT_EQ(1u, dialogs.size());
  EXPECT_EQ(writes, sim_->CountLog(" fn=16 "));
}

// The file has the right format name but an unknown version, so the refusal must come as a plain
// message before any dialog opens.
TEST_F(PanelSettingsE2E, ARefusedFileIsNamedAndNothingIsSent) {
  Connect();
  const std::string file = std::string(dir) + "/bad.json";
  std::ofstream(file) << R"({"format":"dravolin-m3-settings","format_version":9})";
  // Answers yes on purpose: if a dialog did open, it would be confirmed and the write would show
  // in the log.
  AnswerDialogs(true);
  form_->Settings->ChooseFile = [&](bool) { return file; };
  form_->actLoadSettings->trigger();
  EXPECT_TRUE(dialogs.empty());
  ASSERT_EQ(1u, informed.size());
  EXPECT_TRUE(Contains(informed[0], "format version 9 is not known")) << informed[0];
  EXPECT_TRUE(Contains(informed[0], "Nothing was written")) << informed[0];
  // Only the window's own background reads went out meanwhile, no write.
  EXPECT_EQ(0, sim_->CountLog(" fn=16 "));
}

TEST_F(PanelSettingsE2E, TheTrendDrawsAGapWhereTheValuesWereNotLive) {
  Connect();
  // The motor runs forward (Run+, Y1): PosMot rises, X4 ("Run") is on.
  ASSERT_EQ("ok", sim_->Command("set hr 0 1"));
  TTrendWindow* trend = form_->Trend;
  form_->actTrend->trigger();
  ASSERT_TRUE(trend->isVisible());
  TTrendRecorder& rec = trend->Recorder();
  const int posMot = rec.IndexOf("PosMot");
  const int x8 = rec.IndexOf("X8");
  ASSERT_GE(posMot, 0);
  // Counts the samples later than `after` in which this series was live; passing 0 counts from the
  // start.
  auto liveSamples = [&](int series, int64_t after) {
    int n = 0;
    for (const TTrendSample& s : rec.Samples())
      if (s.TimeMs > after && s.Values[static_cast<size_t>(series)].Live) ++n;
    return n;
  };
  // Enough live samples must exist before the fault, or there would be no line on the near side of
  // the gap.
  ASSERT_TRUE(RunUntil([&] { return liveSamples(posMot, 0) >= 5 && liveSamples(x8, 0) >= 5; }, 10000));

  // The controller stops answering: the samples turn stale, then live again when it is back.
  const int64_t faultAt = trend->NowMs();
  ASSERT_EQ("ok", sim_->Command("fault drop 1"));
  int64_t firstStale = 0, lastStale = 0;
  ASSERT_TRUE(RunUntil(
      [&] {
        // Counted anew at each poll over all samples, so `firstStale` is set again to the first
        // stale sample after the fault.
        int stale = 0;
        for (const TTrendSample& s : rec.Samples())
          if (s.TimeMs > faultAt && !s.Values[static_cast<size_t>(posMot)].Live) {
            if (!stale) firstStale = s.TimeMs;
            ++stale;
          }
        return stale >= 5;
      },
      15000));
  ASSERT_EQ("ok", sim_->Command("fault off"));
  ASSERT_TRUE(RunUntil(
      [&] {
        // Stale samples may still arrive after the fault is lifted, so each poll moves `lastStale`
        // forward. The wait ends only when both series have three live samples after it.
        for (const TTrendSample& s : rec.Samples())
          if (!s.Values[static_cast<size_t>(posMot)].Live && s.TimeMs >= firstStale) lastStale = s.TimeMs;
        return liveSamples(posMot, lastStale) >= 3 && liveSamples(x8, lastStale) >= 3;
      },
      15000));

  trend->Redraw();
  if (const char* shots = std::getenv("DRAVOLIN_SCREENSHOT_DIR")) {
    trend->Choose("Y1", true);
    trend->Choose("Y8", true);
    trend->ZoomIn();
    trend->ZoomIn();
    trend->ZoomIn();
    trend->ZoomIn();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    trend->grab().save(QString::fromUtf8(shots) + "/trend.png");
    // Undoes the four zooms, which leave a sixteenth of the default span, so that the checks and
    // the CSV below cover the outage again.
    trend->ShowLatest();
  }
  for (const char* name : {"PosMot", "X8"}) {
    const std::vector<QLineSeries*> drawn = trend->Drawn(name);
    ASSERT_GE(drawn.size(), 2u) << name << ": a line before the outage and one after it";
    for (QLineSeries* line : drawn) {
      ASSERT_GT(line->count(), 0);
      // The x values are sample times in milliseconds. The comparison below is strict, so only a
      // stale sample between a line's two ends counts as crossed.
      const double first = line->at(0).x(), last = line->at(line->count() - 1).x();
      // No line runs across a sample that was not live.
      for (const TTrendSample& s : rec.Samples()) {
        if (!s.Values[static_cast<size_t>(rec.IndexOf(name))].Live) {
          EXPECT_FALSE(first < static_cast<double>(s.TimeMs) && static_cast<double>(s.TimeMs) < last)
              << name << " drawn across " << s.TimeMs;
        }
      }
    }
  }

  // CSV of the visible span: every sample with its status.
  const std::string csvPath = std::string(dir) + "/trend.csv";
  std::string error;
  ASSERT_TRUE(trend->ExportCsv(csvPath, error)) << error;
  std::ifstream in(csvPath);
  std::string header;
  std::getline(in, header);
  // rfind with position 0 gives 0 only if the header begins with this text; further columns may
  // follow.
  EXPECT_EQ(0u, header.rfind("time,PosMot,PosMot status,PosMark,PosMark status,X1,X1 status", 0)) << header;
  int live = 0, notLive = 0, rows = 0;
  for (std::string row; std::getline(in, row); ++rows) {
    std::istringstream cells(row);
    std::string time, value, status;
    std::getline(cells, time, ',');
    std::getline(cells, value, ',');
    // The third cell is the status of PosMot, the first series in the header.
    std::getline(cells, status, ',');
    if (status == "live") ++live;
    else if (status == "stale" || status == "no value") ++notLive;
    else ADD_FAILURE() << row;
  }
  // Five live samples before the fault and three after it make eight; the five stale ones are the
  // minimum awaited during the outage.
  EXPECT_GE(live, 8);
  EXPECT_GE(notLive, 5);

  const std::string pngPath = std::string(dir) + "/trend.png";
  ASSERT_TRUE(trend->ExportPng(pngPath, error)) << error;
  QImage png(QString::fromStdString(pngPath));
  EXPECT_FALSE(png.isNull());
  // The widget's size is in logical pixels and the image's in device pixels: 800 by 600 at a ratio
  // of 2 gives 1600 by 1200.
  EXPECT_EQ(trend->Charts->size() * trend->Charts->devicePixelRatio(), png.size());

  // Paused, the span stays where it is while samples go on.
  trend->SetPaused(true);
  // Taken after pausing, since a span that follows the samples would move its end.
  const int64_t end = trend->EndMs();
  const size_t samples = rec.Samples().size();
  ASSERT_TRUE(RunUntil([&] { return rec.Samples().size() > samples + 2; }, 5000));
  EXPECT_EQ(end, trend->EndMs());
  trend->ZoomIn();
  EXPECT_EQ(TTrendWindow::kDefaultSpanMs / 2, trend->SpanMs());
  trend->Pan(-1);
  // Zooming halved the span and kept its end. One step back moves by a quarter of what is visible,
  // and a quarter of a half is an eighth of the default span.
  EXPECT_EQ(end - TTrendWindow::kDefaultSpanMs / 8, trend->EndMs());
  trend->ShowLatest();
  EXPECT_TRUE(trend->Following());
  EXPECT_EQ(TTrendWindow::kDefaultSpanMs, trend->SpanMs());
}
