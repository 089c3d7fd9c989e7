// dravolin-cli's view of the line against the simulated controller with its faults: the trace
// line of each kind of exchange, and link statistics that agree with the simulator's own counts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/E2ESupport.h"
#include "tests/support/SystemHooks.h"
#include "tests/support/Text.h"
#include "tests/support/Wait.h"

using namespace e2e;

namespace {

using testsupport::ReadFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class LinkTraceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(line.Start(dir.Path()));
    ASSERT_TRUE(sim.Start(line.B(), simOptions, dir.Path() + "/requests.log"));
  }
  void TearDown() override {
    sim.Stop();
    line.Stop();
  }

  // Runs the tool to its end with stderr in cli.err; the exit code, or -1.
  int Cli(std::vector<std::string> args, const std::string& lineTimeoutMs = "1000") {
    args.insert(args.begin(), {CliPath(), "--line-timeout", lineTimeoutMs});
    TChild cli;
    std::remove(Err().c_str());  // the child appends to it
    if (!cli.Start(args, true, Err())) return -1;
    cli.CloseStdin();
    out = cli.ReadAll(30000);
    int status = 0;
    return cli.Wait(2000, status) && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Err() const { return dir.Path() + "/cli.err"; }

  std::vector<std::string> simOptions;
  std::string out;
  TTempDir dir;
  TLinePair line;
  TSimulator sim;
};

TEST_F(LinkTraceE2E, EachExchangeIsOneTraceLineWithItsFate) {
  // The speeds (function 3, registers 93..96) read once, under each fault of the simulator.
  const std::string tx = "tx=10 03 00 5D 00 04 [0-9A-F]{2} [0-9A-F]{2}";
  const std::string time =
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d st=16 fn=3 addr=93 count=4 )";
  struct Row {
    const char* name;
    const char* fault;  // control command
    bool toFile;        // --trace=FILE, else --trace to stderr
    std::string pattern;
    std::string lineTimeoutMs = "1000";
  };
  const Row rows[] = {
      {"good", "fault off", false,
       time + R"(values=1000,100,500,500 crc=ok \d+\.\dms answered )" + tx +
           " rx=10 03 08 03 E8 00 64 01 F4 01 F4 [0-9A-F]{2} [0-9A-F]{2}$"},
      {"silent", "fault drop 1", true, time + R"(crc=- \d+\.\dms no answer )" + tx + " rx=-$"},
      {"refused", "fault exception 1:2", true,
       time + R"(crc=ok \d+\.\dms exception 2: illegal data address )" + tx +
           " rx=10 83 02 [0-9A-F]{2} [0-9A-F]{2}$"},
      {"corrupted", "fault bad-crc 1", false,
       time + R"(crc=bad \d+\.\dms CRC error )" + tx +
           " rx=10 03 08 03 E8 00 64 01 F4 01 F4 [0-9A-F]{2} [0-9A-F]{2}$"},
      {"foreign", "fault foreign 1:17", true,
       time + R"(crc=- \d+\.\dms foreign station )" + tx + " rx=11 03 08$"},
      // Later than the read's own limits (with the 200 ms time-out, no answer after about 80 ms),
      // but within the wait for a late answer's start after them (half the window, 125 ms).
      {"late", "fault late 1:150", true, time + R"(crc=- \d+\.\dms late answer drained )" + tx + " rx=-$",
       "200"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
    ASSERT_EQ("ok", sim.Command(r.fault).substr(0, 2));
    const long long before = sim.Stat("requests");
    const std::string file = dir.Path() + "/trace.txt";
    std::remove(file.c_str());
    const int status =
        Cli({"--once", "--tags", "MaxSpeed", r.toFile ? "--trace=" + file : "--trace", line.A()},
            r.lineTimeoutMs);
    EXPECT_TRUE(status == 0 || status == 1) << ReadFile(Err());
    // A late answer teaches the port to wait longer: the retry may well be answered.
    if (std::string(r.name) != "late") {
      EXPECT_EQ(std::string(r.name) == "good", status == 0) << ReadFile(Err());
    }
    const std::vector<std::string> lines = Lines(ReadFile(r.toFile ? file : Err()));
    ASSERT_FALSE(lines.empty()) << ReadFile(Err());
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(r.pattern))) << lines[0] << "\n  vs " << r.pattern;
    // One line per request the simulator saw.
    size_t traced = 0;
    for (const std::string& l : lines) traced += l.find(" st=16 ") != std::string::npos;
    EXPECT_EQ(static_cast<size_t>(sim.Stat("requests") - before), traced)
        << ReadFile(r.toFile ? file : Err());
  }
}

// Faults on requests 4, 8, ... (no answer), 5, 10, ... (exception 4), 6, 12, ... (CRC error) and
// 7, 14, ... (foreign station); no two rules meet on one request within a run of --once.
class LinkStatsE2E : public LinkTraceE2E {
 protected:
  LinkStatsE2E() { simOptions = {"--drop", "4", "--exception", "5:4", "--bad-crc", "6", "--foreign", "7"}; }

  // The JSON statistics object of the last "link_statistics" line in stderr.
  static nlohmann::json LastStatistics(const std::string& err) {
    nlohmann::json found;
    for (const std::string& l : Lines(err))
      if (l.rfind("{\"link_statistics\"", 0) == 0) found = nlohmann::json::parse(l);
    return found;
  }
};

TEST_F(LinkStatsE2E, StatisticsAfterARunWithFaultsEqualTheSimulatorsCounts) {
  const int status = Cli({"--once", "--json", "--stats", line.A()});
  EXPECT_EQ(1, status) << "some blocks got no good answer";
  const nlohmann::json stats = LastStatistics(ReadFile(Err()));
  ASSERT_TRUE(stats.is_object()) << ReadFile(Err());
  ASSERT_EQ(1u, stats["link_statistics"].size());
  const nlohmann::json& s = stats["link_statistics"][0];
  EXPECT_EQ(16, s["station"]);

  const long long requests = sim.Stat("requests"), dropped = sim.Stat("dropped"),
                  exceptions = sim.Stat("exceptions"), badCrc = sim.Stat("bad-crc"),
                  foreign = sim.Stat("foreign"), answered = sim.Stat("answered");
  // Every rule has struck at least once, so each count below is a real comparison.
  ASSERT_GT(dropped, 0);
  ASSERT_GT(exceptions, 0);
  ASSERT_GT(badCrc, 0);
  ASSERT_GT(foreign, 0);
  EXPECT_EQ(requests, s["requests"]);
  EXPECT_EQ(dropped, s["no_answer"]);
  EXPECT_EQ(exceptions, s["exceptions"]["4"]);
  EXPECT_EQ(1u, s["exceptions"].size());
  EXPECT_EQ(badCrc, s["crc_errors"]);
  EXPECT_EQ(foreign, s["foreign_station"]);
  EXPECT_EQ(answered - exceptions - badCrc - foreign, s["answers"]);
  EXPECT_EQ(8 * requests, s["bytes_sent"]) << "every request of --once is an 8-byte read";
  EXPECT_LE(s["response_ms"]["median"].get<double>(), s["response_ms"]["max"].get<double>());
  long long inHistogram = 0;
  for (const auto& bucket : s["histogram"]) inHistogram += bucket["count"].get<long long>();
  EXPECT_EQ(answered, inHistogram) << "every answer's time is in the histogram";
}

TEST_F(LinkStatsE2E, WatchingPrintsTheStatisticsOnSIGUSR1AndAtTheEnd) {
  TChild cli;
  ASSERT_TRUE(cli.Start({CliPath(), "--line-timeout", "1000", "--stats", "--tags", "MaxSpeed", line.A()},
                        true, Err()));
  std::string l;
  ASSERT_TRUE(cli.ReadLine(l, 20000));
  EXPECT_EQ(0u, l.rfind("MaxSpeed ", 0)) << l;
  kill(cli.Pid(), SIGUSR1);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return ReadFile(Err()).find("link statistics, station 16:") != std::string::npos; }, 20000))
      << ReadFile(Err());
  EXPECT_TRUE(cli.Running()) << "the request for the statistics does not end the program";
  kill(cli.Pid(), SIGINT);
  int status = 0;
  ASSERT_TRUE(cli.Wait(20000, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string err = ReadFile(Err());
  size_t blocks = 0;
  for (size_t at = err.find("link statistics, station 16:"); at != std::string::npos;
       at = err.find("link statistics, station 16:", at + 1))
    ++blocks;
  EXPECT_EQ(2u, blocks) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(response time median \d+\.\dms, 95% \d+\.\dms)"))) << err;
}

TEST_F(LinkTraceE2E, LogCategoriesNameWhatTheyTell) {
  ASSERT_EQ("ok", sim.Command("fault drop 1").substr(0, 2));
  // By the option: the exchanges and the station's liveness, not the port.
  EXPECT_EQ(1, Cli({"--once", "--tags", "MaxSpeed", "--log", "exchange,modbus", line.A()}, "100"));
  std::string err = ReadFile(Err());
  EXPECT_NE(std::string::npos, err.find("dravolin-cli: dravolin.exchange: station 16: no answer, ")) << err;
  EXPECT_NE(std::string::npos, err.find("tx 10 03 00 5D 00 04 ")) << err;
  EXPECT_NE(std::string::npos, err.find("dravolin-cli: dravolin.modbus: station 16 silent: no answer"))
      << err;
  EXPECT_EQ(std::string::npos, err.find("dravolin.port")) << err;

  // By the environment: the port only.
  ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
  testsupport::SetEnvironment("DRAVOLIN_LOG", "port");
  const int status = Cli({"--once", "--tags", "MaxSpeed", line.A()});
  testsupport::SetEnvironment("DRAVOLIN_LOG", nullptr);
  EXPECT_EQ(0, status);
  err = ReadFile(Err());
  EXPECT_NE(std::string::npos, err.find("dravolin-cli: dravolin.port: SerialPortDriver1 opened")) << err;
  EXPECT_EQ(std::string::npos, err.find("dravolin.exchange")) << err;

  // A category that does not exist is a usage error, also in the environment.
  EXPECT_EQ(2, Cli({"--once", "--log", "ports", line.A()}));
  EXPECT_NE(std::string::npos, ReadFile(Err()).find("--log: unknown log category 'ports'"));
  testsupport::SetEnvironment("DRAVOLIN_LOG", "bogus");
  EXPECT_EQ(2, Cli({"--once", line.A()}));
  testsupport::SetEnvironment("DRAVOLIN_LOG", nullptr);
  EXPECT_NE(std::string::npos, ReadFile(Err()).find("DRAVOLIN_LOG: unknown log category 'bogus'"));
}

}  // namespace
