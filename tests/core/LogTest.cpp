// The engine's log categories: what a --log value or DRAVOLIN_LOG switches on, which messages pass,
// and that errors pass whatever is switched on.

#include "core/Log.h"
#include "tests/support/SystemHooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Captured {
  TLogCategory category;
  bool error;
  std::string text;
};

class LogTest : public ::testing::Test {
 protected:
  // The sink keeps a pointer to this fixture, so it must be replaced before the fixture is
  // destroyed.
  void SetUp() override {
    SetLogSink([this](TLogCategory c, bool e, const std::string& t) { seen.push_back({c, e, t}); });
  }
  void TearDown() override {
    SetLogSink({});
    std::string error;
    // Categories and the environment variable outlive a test, so both are reset here to keep one
    // test from changing the next.
    SetLogCategories("none", error);
    testsupport::SetEnvironment("DRAVOLIN_LOG", nullptr);
  }
  std::vector<Captured> seen;
};

TEST_F(LogTest, AValueSwitchesItsCategoriesOnAndTheOthersOff) {
  // ok is the expected return value; the four flags are the expected state after the call, whether
  // or not the value was accepted.
  struct Row {
    const char* names;
    bool ok;
    bool port, exchange, scan, modbus;
  };
  const Row rows[] = {
      {"port", true, true, false, false, false},
      {"exchange,modbus", true, false, true, false, true},
      {"all", true, true, true, true, true},
      {"none", true, false, false, false, false},
      {"scan,all", true, true, true, true, true},
      {"", false, false, false, false, false},
      {"port,", false, false, false, false, false},
      {"Port", false, false, false, false, false},
      {"dravolin.port", false, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.names);
    std::string error;
    // Each row starts with everything off, so a flag that is on comes from that row alone.
    ASSERT_TRUE(SetLogCategories("none", error));
    // A refused value applies none of its names: "port," ends in an empty name, so port stays off
    // too. Names are case-sensitive and are given without the "dravolin." prefix.
    EXPECT_EQ(r.ok, SetLogCategories(r.names, error));
    if (!r.ok) {
      EXPECT_NE(std::string::npos, error.find("unknown log category")) << error;
    }
    EXPECT_EQ(r.port, LogCategoryEnabled(TLogCategory::Port));
    EXPECT_EQ(r.exchange, LogCategoryEnabled(TLogCategory::Exchange));
    EXPECT_EQ(r.scan, LogCategoryEnabled(TLogCategory::Scan));
    EXPECT_EQ(r.modbus, LogCategoryEnabled(TLogCategory::Modbus));
  }
}

TEST_F(LogTest, OnlyEnabledCategoriesPassButErrorsAlwaysDo) {
  std::string error;
  ASSERT_TRUE(SetLogCategories("exchange", error));
  LogMessage(TLogCategory::Port, "opened");
  LogMessage(TLogCategory::Exchange, "station 16: answered");
  LogError(TLogCategory::Scan, "The scan thread stopped: x");
  // The port message is dropped because only exchange is on; the scan error arrives although scan
  // is off.
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(TLogCategory::Exchange, seen[0].category);
  EXPECT_FALSE(seen[0].error);
  EXPECT_EQ("station 16: answered", seen[0].text);
  EXPECT_EQ(TLogCategory::Scan, seen[1].category);
  EXPECT_TRUE(seen[1].error);
  EXPECT_STREQ("dravolin.scan", LogCategoryName(seen[1].category));
}

TEST_F(LogTest, TheEnvironmentVariableSwitchesCategoriesToo) {
  std::string error;
  testsupport::SetEnvironment("DRAVOLIN_LOG", "port,scan");
  ASSERT_TRUE(SetLogCategoriesFromEnvironment(error)) << error;
  EXPECT_TRUE(LogCategoryEnabled(TLogCategory::Port));
  EXPECT_TRUE(LogCategoryEnabled(TLogCategory::Scan));
  EXPECT_FALSE(LogCategoryEnabled(TLogCategory::Exchange));
  testsupport::SetEnvironment("DRAVOLIN_LOG", "everything");
  EXPECT_FALSE(SetLogCategoriesFromEnvironment(error));
  // rfind with position 0 can match only at the start, so this compares the beginning of the text
  // and leaves open what follows it.
  EXPECT_EQ(0u, error.rfind("DRAVOLIN_LOG: unknown log category 'everything'", 0)) << error;
  EXPECT_TRUE(LogCategoryEnabled(TLogCategory::Port)) << "a bad value changes nothing";
  testsupport::SetEnvironment("DRAVOLIN_LOG", nullptr);
  EXPECT_TRUE(SetLogCategoriesFromEnvironment(error)) << "no variable, nothing to do";
  // With the variable removed the call succeeds and keeps the earlier choice, so port is still on
  // from "port,scan".
  EXPECT_TRUE(LogCategoryEnabled(TLogCategory::Port));
}

}  // namespace
