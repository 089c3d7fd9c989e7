// The trend's samples without a line: given values and their liveness, what is drawn (runs that
// end at every sample that was not live, step traces that only go across and up or down), what
// is kept, and what the CSV says of each sample.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/TrendRecorder.h"
#include "core/Component.h"

namespace {

using Points = std::vector<std::pair<int64_t, double>>;

// A recorder whose series read from a table: name -> value, live; a name not in the table has
// no value.
class TrendRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    map = CreateDravolinRegisterMap(&owner);
    rec = std::make_unique<TTrendRecorder>(map);
    rec->Read = [this](const TTrendSeries& s) {
      TTrendValue v;
      const auto it = now.find(s.Name);
      if (it == now.end()) {
        v.Value = std::numeric_limits<double>::quiet_NaN();
        return v;
      }
      v.HasValue = true;
      v.Value = it->second.first;
      v.Live = it->second.second;
      return v;
    };
  }
  void TearDown() override {
    rec.reset();
    owner.DestroyComponents();
  }

  // One sample every 200 ms from t = 0 with these values of one series and their liveness.
  void Feed(const std::string& name, const std::vector<double>& values, const std::vector<bool>& live) {
    for (size_t i = 0; i < values.size(); ++i) {
      now[name] = {values[i], live[i]};
      rec->Sample(static_cast<int64_t>(i) * 200);
    }
  }

  std::vector<Points> Runs(const std::string& name, int64_t from = 0, int64_t to = 1000000) {
    std::vector<Points> runs;
    for (const TTrendRun& r : rec->Runs(rec->IndexOf(name), from, to)) runs.push_back(r.Points);
    return runs;
  }

  TComponent owner;
  TDravolinRegisterMap map;
  std::unique_ptr<TTrendRecorder> rec;
  std::map<std::string, std::pair<double, bool>> now;
};

}  // namespace

TEST_F(TrendRecorder, AStepTraceGoesAcrossAndThenUpOrDownAtTheSampleThatChanged) {
  Feed("X4", {0, 0, 0, 1, 1, 0}, {true, true, true, true, true, true});
  const auto runs = Runs("X4");
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ((Points{{0, 0}, {400, 0}, {600, 0}, {600, 1}, {800, 1}, {1000, 1}, {1000, 0}}), runs[0]);
}

TEST_F(TrendRecorder, APositionJoinsOnlyLiveSamplesAndEndsItsLineAtEverySampleThatWasNotLive) {
  // 10, 20, 20, 20, 30 live; then two stale samples (the last value kept); then live again.
  Feed("PosMot", {10, 20, 20, 20, 30, 30, 30, 50, 60},
       {true, true, true, true, true, false, false, true, true});
  const auto runs = Runs("PosMot");
  ASSERT_EQ(2u, runs.size());
  // A steady value adds no point but the one that follows the latest sample.
  EXPECT_EQ((Points{{0, 10}, {200, 20}, {600, 20}, {800, 30}}), runs[0]);
  EXPECT_EQ((Points{{1400, 50}, {1600, 60}}), runs[1]);
  // Within a span the runs are cut to it.
  EXPECT_EQ((std::vector<Points>{{{1400, 50}}}), Runs("PosMot", 1000, 1500));
  // A series that never had a live value draws nothing.
  EXPECT_TRUE(Runs("PosMark").empty());
}

TEST_F(TrendRecorder, OldSamplesLeaveAfterTheRetention) {
  rec->RetentionMs = 1000;
  Feed("X1", std::vector<double>(11, 1), std::vector<bool>(11, true));
  ASSERT_EQ(6u, rec->Samples().size());
  EXPECT_EQ(1000, rec->Samples().front().TimeMs);
  EXPECT_EQ(2000, rec->Samples().back().TimeMs);
}

TEST_F(TrendRecorder, TheCsvGivesEverySampleWithItsStatus) {
  now["PosMark"] = {-1500, true};
  Feed("PosMot", {2500, 2600, 2600}, {true, false, true});
  const std::string csv =
      rec->Csv({rec->IndexOf("PosMot"), rec->IndexOf("PosMark"), rec->IndexOf("X1")}, 200, 400);
  std::istringstream in(csv);
  std::string header, row1, row2, extra;
  std::getline(in, header);
  std::getline(in, row1);
  std::getline(in, row2);
  EXPECT_FALSE(std::getline(in, extra)) << "only the samples of the span: " << csv;
  EXPECT_EQ("time,PosMot,PosMot status,PosMark,PosMark status,X1,X1 status", header);
  // A stale sample keeps the value the tag holds, marked stale; a value never read is empty.
  EXPECT_NE(std::string::npos, row1.find(",2600,stale,-1500,live,,no value")) << row1;
  EXPECT_NE(std::string::npos, row2.find(",2600,live,-1500,live,,no value")) << row2;
  EXPECT_EQ('T', row1[10]) << "an ISO 8601 time first: " << row1;
}
