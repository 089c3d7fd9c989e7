// dravolin-cli against the simulated controller on a socat pseudo-terminal pair.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/Component.h"
#include "device/DravolinNames.h"
#include "device/DravolinRegisterMap.h"
#include "tests/e2e/E2ESupport.h"
#include "tests/support/NumberEntryCases.h"

using namespace e2e;

namespace {

struct CliRun {
  int status = -1;  // exit code, or -1 when the tool did not end by itself
  std::string out;
};

class CliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(line.Start(dir.Path()));
    ASSERT_TRUE(sim.Start(line.B(), {}, dir.Path() + "/requests.log"));
  }
  void TearDown() override {
    sim.Stop();
    line.Stop();
  }

  // Runs the tool to its end; stderr goes to a file of the test directory. Every run but one of
  // --list or one with a line time-out of its own gets the suite's line time-out.
  CliRun Cli(std::vector<std::string> args, int timeoutMs = 20000) {
    if (std::find(args.begin(), args.end(), "--list") == args.end() &&
        std::find(args.begin(), args.end(), "--line-timeout") == args.end())
      args.insert(args.begin(), {"--line-timeout", "1000"});
    args.insert(args.begin(), CliPath());
    TChild cli;
    CliRun r;
    const std::string err = dir.Path() + "/cli.err";
    if (!cli.Start(args, true, err)) return r;
    cli.CloseStdin();
    r.out = cli.ReadAll(timeoutMs);
    int status = 0;
    if (cli.Wait(2000, status) && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
  }

  // How often the simulator's request log holds `what`.
  size_t LogCount(const std::string& what) const {
    std::ifstream in(dir.Path() + "/requests.log");
    std::stringstream log;
    log << in.rdbuf();
    const std::string text = log.str();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::string Stderr() {
    TChild cat;
    cat.Start({"/bin/cat", dir.Path() + "/cli.err"}, true);
    return cat.ReadAll(2000);
  }

  static std::map<std::string, std::string> Values(const std::string& out) {
    std::map<std::string, std::string> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string name, value;
      if (words >> name >> value && name != "set") v[name] = value;
    }
    return v;
  }

  TTempDir dir;
  TLinePair line;
  TSimulator sim;
};

}  // namespace

TEST_F(CliE2E, OncePrintsTheStartValuesOfEveryTag) {
  const CliRun r = Cli({"--once", line.A()});
  ASSERT_EQ(0, r.status) << Stderr();
  const auto v = Values(r.out);
  // One line per tag of the map, under the operator's name.
  TComponent owner;
  const TDravolinRegisterMap map = CreateDravolinRegisterMap(&owner);
  for (TPLCTag* t : map.Tags()) EXPECT_EQ(1u, v.count(DravolinAliasOf(t->Name()))) << t->Name();
  EXPECT_EQ(map.Tags().size(), v.size());
  owner.DestroyComponents();

  const std::vector<long long> hr = sim.HoldingRegisters(93, 12);
  ASSERT_EQ(12u, hr.size());
  EXPECT_EQ(std::to_string(hr[0]), v.at("MaxSpeed"));
  EXPECT_EQ(std::to_string(hr[3]), v.at("Deceleration"));
  EXPECT_EQ(std::to_string(hr[4]), v.at("HoldCurrent"));
  EXPECT_EQ(std::to_string(hr[8]), v.at("MicrostepSpeed"));
  EXPECT_EQ(std::to_string(hr[11] >> 12), v.at("StepMode"));
  // The positions, signed, as the simulator reports them.
  std::istringstream pos(sim.Command("get pos"));
  std::string ok, mark, mot, preset;
  pos >> ok >> mark >> mot >> preset;
  EXPECT_EQ(mark.substr(5), v.at("PosMark"));
  EXPECT_EQ(mot.substr(4), v.at("PosMot"));
  EXPECT_EQ(preset.substr(7), v.at("PosPreset"));
  EXPECT_EQ(v.at("PosMark") + "," + v.at("PosMot") + "," + v.at("PosPreset"), v.at("Positions"));
  EXPECT_EQ('-', v.at("PosMark")[0]) << "the simulator starts with a negative mark";
}

TEST_F(CliE2E, SetChangesTheSimulatorsRegisters) {
  ASSERT_EQ("ok", sim.Command("set hr 0 0x0004").substr(0, 2));
  const CliRun r = Cli({"--json", "--set", "plcSpeeds_e2=123", "--set", "pbOuts_word1_e8=1", "--set",
                        "plcStepMode_Conf_bit12=3", "--set", "plcPosRegs_e2=-42", line.A()});
  ASSERT_EQ(0, r.status) << r.out << Stderr();
  // Component names are accepted; the output gives the operator's name, the component beside it.
  EXPECT_NE(std::string::npos,
            r.out.find(R"({"set":"MinSpeed","component":"plcSpeeds_e2","value":123,"result":"ioOk"})"))
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find(R"({"set":"Y8","component":"pbOuts_word1_e8","value":1,"result":"ioOk"})"))
      << r.out;
  EXPECT_EQ(std::vector<long long>{123}, sim.HoldingRegisters(94, 1));
  EXPECT_EQ(std::vector<long long>{0x0084}, sim.HoldingRegisters(0, 1))
      << "the other bits of the word are kept";
  const auto mode = sim.HoldingRegisters(104, 1);
  ASSERT_EQ(1u, mode.size());
  EXPECT_EQ(3, mode[0] >> 12);
  EXPECT_NE(std::string::npos, sim.Command("get pos").find("preset=-42"));

  // --once after a write shows the device's new state.
  const CliRun after = Cli({"--once", "--set", "plcCurrents_e3=999", line.A()});
  ASSERT_EQ(0, after.status) << Stderr();
  EXPECT_NE(std::string::npos, after.out.find("set AccCurrent=999 ok\n"));
  const auto v = Values(after.out);
  ASSERT_EQ(1u, v.count("AccCurrent")) << after.out;
  EXPECT_EQ("999", v.at("AccCurrent"));
}

// The one number rule, as for a settings file and the window's edit boxes: MaxSpeed, a 16-bit
// unsigned register, takes each entry of the table or refuses it before anything is sent.
TEST_F(CliE2E, SetTakesTheEntriesOfTheNumberRule) {
  for (const TNumberEntryCase& c : WordEntryCases()) {
    SCOPED_TRACE(std::string("'") + c.Text + "'");
    const long long before = sim.Stat("requests");
    const CliRun r = Cli({"--set", std::string("MaxSpeed=") + c.Text, line.A()});
    if (c.Accepted) {
      EXPECT_EQ(0, r.status) << Stderr();
      EXPECT_EQ(std::vector<long long>{static_cast<long long>(c.Value)}, sim.HoldingRegisters(93, 1));
    } else {
      EXPECT_EQ(2, r.status);
      const std::string err = Stderr();
      const size_t at = err.find(std::string("tag 'MaxSpeed' refuses '") + c.Text + "': ");
      EXPECT_NE(std::string::npos, at) << err;
      EXPECT_NE(std::string::npos, err.find(c.Reason, at)) << err;
      EXPECT_EQ(before, sim.Stat("requests")) << "nothing was sent";
    }
  }
  // Only a block takes a list; one value with a comma is not cut at the comma.
  const CliRun cut = Cli({"--set", "MaxSpeed=1,5", line.A()});
  EXPECT_EQ(2, cut.status);
  EXPECT_NE(std::vector<long long>{1}, sim.HoldingRegisters(93, 1));
}

// The window's interlock: configuration and Save config only in Hi-Z, X8 read at that moment;
// Save config sends the command word alone, whatever the register holds.
TEST_F(CliE2E, ConfigurationOnlyInHiZAndSaveConfigSendsTheWindowsWord) {
  ASSERT_EQ("ok", sim.Command("set hr 0 0").substr(0, 2));  // Y8 (Hi-Z) off, so X8 is 0
  ASSERT_EQ("ok", sim.Command("set hr 104 8197").substr(0, 2));
  for (const char* set : {"StepMode=3", "SaveConfig=1", "MicrostepSpeed=300", "ConfigWord=12293"}) {
    SCOPED_TRACE(set);
    const CliRun r = Cli({"--set", set, line.A()});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, Stderr().find("the controller is not in Hi-Z (X8 is 0); configuration is "
                                               "changed only in Hi-Z"))
        << Stderr();
  }
  EXPECT_EQ(std::vector<long long>{8197}, sim.HoldingRegisters(104, 1));
  EXPECT_EQ(0u, LogCount(" fn=16 ")) << "nothing was written";
  // A write before it that switches Hi-Z on lets it through.
  ASSERT_EQ("ok", sim.Command("set hr 10 1010").substr(0, 2));
  const CliRun r = Cli({"--set", "Y8=1", "--set", "StepMode=3", "--set", "SaveConfig=1", line.A()});
  EXPECT_EQ(0, r.status) << Stderr();
  EXPECT_EQ(3, sim.HoldingRegisters(104, 1).at(0) >> 12);
  EXPECT_EQ(1u, LogCount("st=16 fn=16 addr=10 count=1 values=4")) << "the command word alone";
  EXPECT_EQ(0u, LogCount("fn=3 addr=10 ")) << "the command register is not read first";
}

TEST_F(CliE2E, WatchPrintsChangesUntilInterrupted) {
  TChild cli;
  ASSERT_TRUE(cli.Start({CliPath(), "--line-timeout", "1000", line.A()}, true, dir.Path() + "/cli.err"));
  std::string l;
  bool sawStart = false;
  while (!sawStart && cli.ReadLine(l, 10000)) sawStart = l.rfind("SaveConfig ", 0) == 0;
  ASSERT_TRUE(sawStart) << "the whole state is printed first";
  ASSERT_EQ("ok", sim.Command("set di 9 1").substr(0, 2));
  bool sawChange = false;
  while (!sawChange && cli.ReadLine(l, 10000)) sawChange = l == "X10 1";
  EXPECT_TRUE(sawChange);
  kill(cli.Pid(), SIGINT);
  int status = 0;
  ASSERT_TRUE(cli.Wait(10000, status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(CliE2E, ClearMessagesAndExitCodesForMistakes) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string busyMessage = "Device or resource busy";
  { std::ofstream regular(dir.Path() + "/regular-file"); }
  const Row rows[] = {
      {{"--once", dir.Path() + "/no-such-port"}, 3, dir.Path() + "/no-such-port: no such file"},
      {{"--once", "/dev/null"}, 3, "/dev/null: not a terminal, so not a serial port"},
      {{"--once", dir.Path() + "/regular-file"}, 3, "regular-file: not a terminal, so not a serial port"},
      {{"--set", "noSuchTag=1", line.A()}, 2, "unknown tag 'noSuchTag'"},
      {{"--set", "PosMott=1", line.A()}, 2, "unknown tag 'PosMott'; did you mean 'PosMot'?"},
      {{"--once", "--tags", "Y33", line.A()}, 2, "unknown tag 'Y33'; did you mean 'Y3' or 'Y13'?"},
      // Exact option names only: a prefix is not taken for the option.
      {{"--onc", line.A()}, 2, "unknown option '--onc'; did you mean '--once'?\nTry 'dravolin-cli --help'."},
      // Options that mean nothing together are refused, not ignored.
      {{"--list", "--tags", "X1"}, 2, "--list does not go with --tags"},
      {{"--list", line.A()}, 2, "--list needs no port"},
      {{"--once", "--interval", "100", line.A()}, 2, "--once does not go with --interval"},
      {{"--set", "Y3=1", "--tags", "X1", line.A()}, 2, "--tags needs --once or --watch"},
      {{"--json", "--csv", line.A()}, 2, "--json and --csv exclude each other"},
      {{"--diagnose", line.A(), "--once"}, 2, "--diagnose does not go with --once"},
      {{"--diagnose", line.A(), line.B()}, 2, "--diagnose takes its port as its value (--diagnose PORT)"},
      {{"--baud", "12345", line.A()}, 2, "--baud expects one of 110, 300"},
      {{"--set", "pbOuts_word1_e8=2", line.A()}, 2, "refuses '2': it holds whole numbers from 0 to 1"},
      {{"--set", "plcSpeeds_e1=70000", line.A()},
       2,
       "refuses '70000': it holds whole numbers from 0 to 65535"},
      {{"--set", "plcSpeeds_e1=fast", line.A()}, 2, "refuses 'fast': not a decimal number"},
      // An option given twice would silently take one of its values.
      {{"--station", "3", "--station", "4", "--once", line.A()}, 2, "--station given more than once"},
      {{"--once", "--tags", "X1", "--tags", "X2", line.A()}, 2, "--tags given more than once"},
      {{"--once", "--once", line.A()}, 2, "--once given more than once"},
      {{"--station", "0x10", "--once", line.A()},
       2,
       "--station expects 1 to 247, got '0x10' (hexadecimal is not taken; write the decimal number 16)"},
      {{"--timeout", " 12", "--set", "Y3=1", line.A()}, 2, "(no spaces before or after the number)"},
      {{"--set", "SaveConfig=0", line.A()}, 2, "SaveConfig=1 is the window's Save config"},
      {{"--accept-station", "--once", line.A()}, 2, "--accept-station goes with --compare or --restore"},
      {{"--set", "pbIns_word1_bit3=1", line.A()}, 2, "cannot be written"},
      {{"--bogus", line.A()}, 2, "dravolin-cli: unknown option '--bogus'\nTry 'dravolin-cli --help'.\n"},
      {{}, 2, "dravolin-cli: no port given\nTry 'dravolin-cli --help'.\n"},
  };
  for (const Row& r : rows) {
    const CliRun run = Cli(r.args);
    EXPECT_EQ(r.status, run.status) << r.message;
    EXPECT_NE(std::string::npos, Stderr().find(r.message)) << Stderr();
  }
  // Nothing was written by the refused commands.
  EXPECT_EQ(0, sim.Stat("requests"));

  // A port held by another program: the OS message.
  TComponent owner;
  TDravolinRegisterMap map = CreateDravolinRegisterMap(&owner);
  map.SerialPortDriver1->SetCOMPort(line.A());
  map.SerialPortDriver1->SetActive(true);
  ASSERT_TRUE(map.SerialPortDriver1->Active());
  const CliRun busy = Cli({"--once", line.A()});
  EXPECT_EQ(4, busy.status);
  EXPECT_NE(std::string::npos, Stderr().find(busyMessage)) << Stderr();
  owner.DestroyComponents();
}

// A port is a file argument like any other: a relative path, through a symbolic link, is taken
// from the working directory; the line settings and the station can be given.
TEST_F(CliE2E, RelativePortsAndTheLineSettingsOfTheCommandLine) {
  const std::string relative = std::filesystem::relative(line.A()).string();
  ASSERT_NE('/', relative[0]);
  const CliRun r = Cli({"--once", "--tags", "MaxSpeed", "--station", "16", "--baud", "19200", "--parity",
                        "even", "--stop-bits", "1", relative});
  EXPECT_EQ(0, r.status) << Stderr();
  EXPECT_EQ("MaxSpeed 1000\n", r.out);
  // Another station gets no answer from the controller at 16: the station reached the requests.
  const CliRun other =
      Cli({"--line-timeout", "200", "--once", "--tags", "MaxSpeed", "--station", "17", relative});
  EXPECT_EQ(1, other.status);
  EXPECT_EQ("MaxSpeed - [no value: no answer]\n", other.out);
}

TEST_F(CliE2E, ADeviceThatDoesNotAnswerEndsWithStatus1) {
  ASSERT_EQ("ok", sim.Command("fault drop 1").substr(0, 2));
  // Every failed exchange is followed by a guard of the whole answer window (about 1.3 s with
  // the suite's 1000 ms line time-out), so a shorter line time-out keeps the run short.
  const CliRun r = Cli({"--line-timeout", "200", "--once", "--timeout", "300", line.A()});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, Stderr().find("reading Outputs failed: no answer")) << Stderr();
  const CliRun w = Cli({"--line-timeout", "200", "--timeout", "2000", "--set", "plcSpeeds_e1=5", line.A()});
  EXPECT_EQ(1, w.status);
  // The write went out; with no echo and no read-back nobody knows whether it ran.
  EXPECT_NE(std::string::npos,
            w.out.find("set MaxSpeed=5 not confirmed: no answer, and reading it back failed too"))
      << w.out;
}

TEST_F(CliE2E, OnceAsksEachBlockAtMostOnceMoreOnNoAnswerAndItsStatusSaysWhatItPrinted) {
  struct Case {
    const char* fault;
    int maxRequests;  // seven blocks, each retried once at most, and only when not answered
    int status;
  };
  const Case cases[] = {
      {"exception 1:2", 7, 1},  // a refused read is the controller's last word
      {"drop 2", 14, 0},        // every lost read's retry gets through: every value printed is live
      {"drop 1", 14, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_EQ("ok", sim.Command(std::string("fault ") + c.fault).substr(0, 2));
    const long long before = sim.Stat("requests");
    // A line time-out that leaves a loaded machine time to answer: a retry that comes back late
    // would count as a second loss.
    const CliRun r = Cli({"--line-timeout", "500", "--once", line.A()});
    const long long sent = sim.Stat("requests") - before;
    EXPECT_LE(sent, c.maxRequests);
    EXPECT_GE(sent, 7);
    EXPECT_EQ(c.status, r.status) << r.out << Stderr();
    // The status agrees with what was printed: a block that was not read shows so.
    const bool printedStale =
        r.out.find("stale") != std::string::npos || r.out.find("no value:") != std::string::npos;
    EXPECT_EQ(c.status != 0, printedStale) << r.out;
    ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
  }
}

namespace {

using Json = nlohmann::json;

// Reads the tool's lines until one satisfies `want`; everything read is kept in `seen` for the
// failure message.
bool ReadUntil(TChild& tool, const std::function<bool(const std::string&)>& want, int timeoutMs,
               std::string& seen) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !tool.ReadLine(line, static_cast<int>(left))) return false;
    seen += line + "\n";
    if (want(line)) return true;
  }
}

// A JSON tag line of `tag` that satisfies `check`.
std::function<bool(const std::string&)> JsonTag(const std::string& tag,
                                                std::function<bool(const Json&)> check) {
  return [tag, check](const std::string& line) {
    const Json j = Json::parse(line, nullptr, false);
    return !j.is_discarded() && j.is_object() && j.value("tag", "") == tag && check(j);
  };
}

bool FreshOk(const Json& j) {
  return j.at("status") == "ioOk" && j.at("stale") == false && !j.at("value").is_null();
}

}  // namespace

TEST_F(CliE2E, WindowNamesWriteTheSameRegistersAsComponentNames) {
  ASSERT_EQ("ok", sim.Command("set hr 0 0x0080").substr(0, 2));
  const CliRun r = Cli({"--set", "y3=1", "--set", "MaxSpeed=1234", "--set", "PosPreset=-7", "--set",
                        "StepMode=1", "--json", line.A()});
  ASSERT_EQ(0, r.status) << r.out << Stderr();
  // The output names the tag as --list does, whatever spelling was typed.
  EXPECT_NE(std::string::npos,
            r.out.find(R"({"set":"Y3","component":"pbOuts_word1_e3","value":1,"result":"ioOk"})"))
      << r.out;
  EXPECT_EQ(std::vector<long long>{0x0084}, sim.HoldingRegisters(0, 1)) << "Y3 is bit 2 of the output word";
  EXPECT_EQ(std::vector<long long>{1234}, sim.HoldingRegisters(93, 1));
  EXPECT_NE(std::string::npos, sim.Command("get pos").find("preset=-7"));
  const auto mode = sim.HoldingRegisters(104, 1);
  ASSERT_EQ(1u, mode.size());
  EXPECT_EQ(1, mode[0] >> 12);

  // --tags in any spelling prints under the operator's names, in the order given.
  const CliRun once = Cli({"--once", "--tags", "maxspeed,Y3,x8,plcPosRegs_e2", line.A()});
  ASSERT_EQ(0, once.status) << Stderr();
  // X8 follows Hi-Z (Y8), which was on.
  EXPECT_EQ("MaxSpeed 1234\nY3 1\nX8 1\nPosPreset -7\n", once.out);

  const CliRun unknown = Cli({"--set", "Y17=1", line.A()});
  EXPECT_EQ(2, unknown.status);
  EXPECT_NE(std::string::npos, Stderr().find("unknown tag 'Y17'")) << Stderr();
  const CliRun unknownTag = Cli({"--once", "--tags", "PosMot,Nope", line.A()});
  EXPECT_EQ(2, unknownTag.status);
  EXPECT_NE(std::string::npos, Stderr().find("unknown tag 'Nope'")) << Stderr();
}

TEST_F(CliE2E, CsvHasAHeaderAndARowForEachChange) {
  TChild cli;
  ASSERT_TRUE(
      cli.Start({CliPath(), "--line-timeout", "1000", "--csv", "--tags", "PosMot,X3,Speeds", line.A()}, true,
                dir.Path() + "/cli.err"));
  std::string seen, header;
  ASSERT_TRUE(cli.ReadLine(header, 15000)) << Stderr();
  EXPECT_EQ("time,PosMot,X3,Speeds", header);
  std::string first;
  ASSERT_TRUE(cli.ReadLine(first, 15000)) << Stderr();
  const std::regex row(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d),(-?\d*),(\d*),(.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, row)) << first;
  EXPECT_EQ("2500", m[2].str());
  EXPECT_EQ("0", m[3].str());
  EXPECT_EQ("\"1000,100,500,500\"", m[4].str());

  // Values changed on the controller appear in later rows.
  ASSERT_EQ("ok", sim.Command("set pos mot -777").substr(0, 2));
  EXPECT_TRUE(ReadUntil(
      cli, [&](const std::string& l) { return std::regex_match(l, m, row) && m[2] == "-777"; }, 15000, seen))
      << seen;
  ASSERT_EQ("ok", sim.Command("set di 2 1").substr(0, 2));
  EXPECT_TRUE(ReadUntil(
      cli, [&](const std::string& l) { return std::regex_match(l, m, row) && m[3] == "1"; }, 15000, seen))
      << seen;
  // Time stamps do not go back.
  std::vector<std::string> stamps;
  std::istringstream lines(first + "\n" + seen);
  for (std::string l; std::getline(lines, l);)
    if (std::regex_match(l, m, row)) stamps.push_back(m[1]);
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << seen;
}

TEST_F(CliE2E, ASilentDeviceMakesValuesStaleUntilItAnswersAgain) {
  TChild cli;
  ASSERT_TRUE(cli.Start({CliPath(), "--line-timeout", "200", "--json", "--tags", "Inputs,X1", line.A()}, true,
                        dir.Path() + "/cli.err"));
  std::string seen;
  ASSERT_TRUE(ReadUntil(cli, JsonTag("X1", FreshOk), 15000, seen)) << seen << Stderr();

  ASSERT_EQ("ok", sim.Command("fault drop 1").substr(0, 2));
  // The background reads of the input word fail: its status leaves ioOk and the value, still
  // shown, is flagged.
  EXPECT_TRUE(ReadUntil(cli,
                        JsonTag("Inputs",
                                [](const Json& j) {
                                  return j.at("status") != "ioOk" && j.at("stale") == true &&
                                         j.at("value") == Json::array({0});
                                }),
                        15000, seen))
      << seen;
  EXPECT_TRUE(ReadUntil(cli, JsonTag("X1", [](const Json& j) { return j.at("stale") == true; }), 15000, seen))
      << seen;

  ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
  ASSERT_EQ("ok", sim.Command("set di 0 1").substr(0, 2));
  EXPECT_TRUE(ReadUntil(cli, JsonTag("X1", [](const Json& j) { return FreshOk(j) && j.at("value") == 1; }),
                        20000, seen))
      << seen;
}

TEST_F(CliE2E, ValuesNeverReadAreNullOrADashNeverZero) {
  ASSERT_EQ("ok", sim.Command("fault drop 1").substr(0, 2));
  const std::vector<std::string> args = {
      "--line-timeout", "200", "--once", "--timeout", "300", "--tags", "Inputs,PosMot,MovePlus"};
  std::vector<std::string> jsonArgs = args;
  jsonArgs.insert(jsonArgs.end(), {"--json", line.A()});
  const CliRun json = Cli(jsonArgs);
  EXPECT_EQ(1, json.status) << "a tag could not be read";
  // The failed reads are named, with the chosen tags they leave without a value.
  EXPECT_NE(std::string::npos, Stderr().find("reading Inputs failed: no answer (no value for Inputs)"))
      << Stderr();
  EXPECT_NE(std::string::npos, Stderr().find("reading Positions failed: no answer (no value for PosMot)"))
      << Stderr();
  std::istringstream lines(json.out);
  int n = 0;
  for (std::string l; std::getline(lines, l); ++n) {
    const Json j = Json::parse(l);
    EXPECT_TRUE(j.at("value").is_null()) << l;
    EXPECT_EQ(true, j.at("stale")) << l;
  }
  EXPECT_EQ(3, n) << json.out;

  std::vector<std::string> plainArgs = args;
  plainArgs.push_back(line.A());
  const CliRun plain = Cli(plainArgs);
  EXPECT_EQ(1, plain.status);
  EXPECT_NE(std::string::npos, plain.out.find("Inputs - [no value: no answer]")) << plain.out;
  EXPECT_NE(std::string::npos, plain.out.find("PosMot - [no value: no answer]")) << plain.out;
  EXPECT_NE(std::string::npos, plain.out.find("MovePlus - [no value]")) << plain.out;
}

// The simulator on its own pseudo-terminal (--link): stopping it takes the device away from the
// tool's port, as unplugging an adapter does; starting it again makes the same path work again.
class CliOnLinkedSimulator : public ::testing::Test {
 protected:
  bool StartSim() {
    if (!sim_.Start({SimulatorPath(), "--link", Link()}, true, dir_.Path() + "/sim.err")) return false;
    std::string line;
    while (sim_.ReadLine(line, 5000))
      if (line.rfind("ready", 0) == 0) return true;
    return false;
  }
  std::string Command(const std::string& command) {
    std::string answer;
    if (!sim_.WriteLine(command) || !sim_.ReadLine(answer, 5000)) return "error: no answer";
    return answer;
  }
  std::string Link() const { return dir_.Path() + "/m3"; }
  std::string Stderr() const {
    std::ifstream in(dir_.Path() + "/cli.err");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TTempDir dir_;
  TChild sim_;
};

TEST_F(CliOnLinkedSimulator, ReportsTheLostPortAndGoesOnWhenTheDeviceIsBack) {
  ASSERT_TRUE(StartSim());
  TChild cli;
  ASSERT_TRUE(cli.Start({CliPath(), "--line-timeout", "200", "--json", "--tags", "Inputs,X10", Link()}, true,
                        dir_.Path() + "/cli.err"));
  std::string seen;
  ASSERT_TRUE(ReadUntil(cli, JsonTag("X10", FreshOk), 15000, seen)) << seen << Stderr();

  sim_.Stop();
  auto event = [](const std::string& name) {
    return [name](const std::string& l) {
      const Json j = Json::parse(l, nullptr, false);
      return !j.is_discarded() && j.is_object() && j.value("event", "") == name;
    };
  };
  std::string lostLine;
  ASSERT_TRUE(ReadUntil(
      cli, [&](const std::string& l) { return event("port lost")(l) && (lostLine = l, true); }, 15000, seen))
      << seen;
  const Json lost = Json::parse(lostLine);
  EXPECT_NE(0, lost.at("os_error").get<int>()) << lostLine;
  EXPECT_FALSE(lost.at("message").get<std::string>().empty()) << lostLine;
  // The values say why they are stale: the port is lost, for the system's reason.
  const std::string reason = "port lost: " + lost.at("message").get<std::string>();
  EXPECT_TRUE(ReadUntil(
      cli,
      JsonTag("X10", [&](const Json& j) { return j.at("stale") == true && j.value("reason", "") == reason; }),
      15000, seen))
      << seen;

  ASSERT_TRUE(StartSim());
  EXPECT_TRUE(ReadUntil(cli, event("port reopened"), 15000, seen)) << seen;
  // One loss told for the outage, though its reason changed on the way (hang-up, then the path gone).
  size_t losses = 0;
  for (size_t at = seen.find("\"event\":\"port lost\""); at != std::string::npos;
       at = seen.find("\"event\":\"port lost\"", at + 1))
    ++losses;
  EXPECT_EQ(1u, losses) << seen;
  // Live values again, from the new simulator, without restarting the tool.
  ASSERT_EQ("ok", Command("set di 9 1").substr(0, 2));
  EXPECT_TRUE(ReadUntil(cli, JsonTag("X10", [](const Json& j) { return FreshOk(j) && j.at("value") == 1; }),
                        15000, seen))
      << seen;
  kill(cli.Pid(), SIGINT);
  int status = 0;
  ASSERT_TRUE(cli.Wait(10000, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(CliE2E, IntervalWritesRowsAlsoWithoutChanges) {
  TChild cli;
  ASSERT_TRUE(cli.Start(
      {CliPath(), "--line-timeout", "1000", "--csv", "--tags", "MaxSpeed", "--interval", "50", line.A()},
      true, dir.Path() + "/cli.err"));
  std::string header;
  ASSERT_TRUE(cli.ReadLine(header, 15000)) << Stderr();
  EXPECT_EQ("time,MaxSpeed", header);
  // MaxSpeed is read once and never changes: every row is a sample of the interval.
  std::vector<std::string> stamps;
  for (int i = 0; i < 5; ++i) {
    std::string row;
    ASSERT_TRUE(cli.ReadLine(row, 15000)) << Stderr();
    ASSERT_EQ(row.size(), 29u + 1 + 4) << row;
    EXPECT_EQ(",1000", row.substr(29)) << row;
    stamps.push_back(row.substr(0, 29));
  }
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  EXPECT_EQ(stamps.size(), std::set<std::string>(stamps.begin(), stamps.end()).size())
      << "one row per interval";
  // Only the printed tag's block went out: another block's read would hold its reads up.
  std::ifstream log(dir.Path() + "/requests.log");
  std::set<std::string> requests;
  const std::regex request(R"((st=\d+ fn=\d+ addr=\d+ count=\d+))");
  std::smatch m;
  for (std::string l; std::getline(log, l);)
    if (std::regex_search(l, m, request)) requests.insert(m[1]);
  EXPECT_EQ(1u, requests.size()) << ::testing::PrintToString(requests);
}

// Whatever a fault does to the answers, a value is printed live only as the controller holds it:
// never a zero that was never read, never a value of another register, and once it went stale in
// an outage, not live again before a read of it succeeds. Every register holds a value of its
// own, so a cached zero or a neighbour's value shows.
TEST_F(CliE2E, NoValueIsPrintedLiveUnlessItsOwnLatestReadSucceeded) {
  std::string fill = "set hr 0";
  for (int a = 0; a <= 104; ++a) fill += " " + std::to_string(1000 + a);
  const auto position = [](long long lo) { return (lo + 1) * 65536 + lo; };  // low word first
  const std::map<std::string, long long> expected = {
      {"OutputWord", 1000},       {"CommandWord", 1010},         {"PosMark", position(1087)},
      {"PosMot", position(1089)}, {"PosPreset", position(1091)}, {"MaxSpeed", 1093},
      {"MinSpeed", 1094},         {"Deceleration", 1096},        {"HoldCurrent", 1097},
      {"DecCurrent", 1100},       {"MicrostepSpeed", 1101},      {"ConfigWord", 1104}};
  // A register no expected value comes from, changed to mark a point in the program's output.
  static constexpr const char* kMarkerTag = "Acceleration";  // register 95
  static constexpr long long kMarker = 777;
  struct Case {
    const char* fault;
    std::vector<std::string> mode;
  };
  const std::vector<std::string> changes = {"--json"};
  const std::vector<std::string> interval = {"--json", "--interval", "200"};
  const Case cases[] = {
      {"exception 4", changes},
      {"drop 3", changes},
      {"bad-crc 3", interval},
      {"foreign 4", interval},
      {"late 3:300", changes},
      {"exception 3", interval},
      {"exception 3", {"--csv"}},
      // The positions (and the whole range they share) unanswered at first, the rest answering.
      {"swallow 87:1500", changes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + c.mode.back());
    ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
    ASSERT_EQ("ok", sim.Command(fill).substr(0, 2));
    ASSERT_EQ("ok", sim.Command("set hr 10 1010").substr(0, 2));
    ASSERT_EQ("ok", sim.Command(std::string("fault ") + c.fault).substr(0, 2));
    std::vector<std::string> args = {CliPath(), "--line-timeout", "100"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    args.push_back(line.A());
    TChild cli;
    ASSERT_TRUE(cli.Start(args, true, dir.Path() + "/cli.err"));
    std::string seen;
    std::set<std::string> staleInOutage;
    // Tags not printed live since the changed value came. A sample of the interval shows each tag
    // as it was at that moment, so there every tag seen must come live after the change; a change
    // is printed when it happens, so there the tags whose latest line was not live.
    const bool sampled = std::count(c.mode.begin(), c.mode.end(), "--interval") > 0;
    std::set<std::string> seenTags, notLiveNow, notLiveSinceMark;
    bool outage = false;
    bool marked = false;
    int live = 0;
    std::vector<std::string> header;
    // A CSV cell is empty while its value is not live.
    auto judgeRow = [&](const std::string& text) {
      std::vector<std::string> cells;
      std::string cell;
      bool quoted = false;
      for (char ch : text) {
        if (ch == '"') quoted = !quoted;
        else if (ch == ',' && !quoted) cells.push_back(std::exchange(cell, {}));
        else cell += ch;
      }
      cells.push_back(cell);
      if (header.empty()) {
        header = cells;
        return false;
      }
      for (size_t i = 1; i < cells.size() && i < header.size(); ++i) {
        if (header[i] == kMarkerTag && cells[i] == std::to_string(kMarker)) marked = true;
        const auto it = expected.find(header[i]);
        if (it == expected.end() || cells[i].empty()) continue;
        ++live;
        EXPECT_EQ(std::to_string(it->second), cells[i]) << header[i] << " in " << text;
      }
      return false;
    };
    auto judge = [&](const std::string& text) {
      if (c.mode.front() == "--csv") return judgeRow(text);
      const Json j = Json::parse(text, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("tag")) return false;
      const std::string tag = j.value("tag", "");
      const bool stale = j.value("stale", true);
      // A tag never read (the moves, which are only written) is not waited for.
      const bool neverRead = j.value("status", "") == "ioNone";
      if (!neverRead) seenTags.insert(tag);
      if (outage && stale) staleInOutage.insert(tag);
      if (stale || j["value"].is_null()) {
        if (!neverRead) notLiveNow.insert(tag);
        if (marked && !neverRead) notLiveSinceMark.insert(tag);
        return false;
      }
      notLiveNow.erase(tag);
      notLiveSinceMark.erase(tag);
      EXPECT_FALSE(staleInOutage.count(tag)) << tag << " live again while nothing answers: " << text;
      if (!marked && tag == kMarkerTag && j["value"] == kMarker) {
        marked = true;
        notLiveSinceMark = sampled ? seenTags : notLiveNow;
        notLiveSinceMark.erase(tag);
      }
      const auto it = expected.find(tag);
      if (it == expected.end()) return false;
      ++live;
      EXPECT_TRUE(j["value"].is_number()) << text;
      EXPECT_EQ(it->second, j["value"].get<long long>()) << text;
      return false;
    };
    // Under the fault. The program prints its first lines after a complete first read, which late
    // answers and a slow machine can hold up past the window: then it is watched until a first
    // live value came.
    ReadUntil(cli, judge, 2500, seen);
    const auto until = [&](std::function<bool()> done) {
      return [&judge, done](const std::string& text) {
        judge(text);
        return done();
      };
    };
    if (live == 0) ReadUntil(cli, until([&] { return live > 0; }), 30000, seen);
    // The outage starts after a fence: with the fault off, a value changed in the controller and
    // printed live was read after every answer the fault held back, and every line before it has
    // been judged; and every tag was printed live after it, so none is still stale from the fault. So
    // a tag printed stale from here on went stale in the outage, and a late answer from before it,
    // a read of a tag the fault had made stale, or a line still in the pipe, cannot pass for a read
    // while nothing answers.
    ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
    ASSERT_EQ("ok", sim.Command("set hr 95 " + std::to_string(kMarker)).substr(0, 2));
    ASSERT_TRUE(ReadUntil(cli, until([&] { return marked && notLiveSinceMark.empty(); }), 30000, seen))
        << "the changed value never came, or not every value was live again\n"
        << ::testing::PrintToString(notLiveSinceMark) << "\n"
        << seen;
    ASSERT_EQ("ok", sim.Command("fault drop 1").substr(0, 2));
    outage = true;
    ReadUntil(cli, judge, 1500, seen);
    kill(cli.Pid(), SIGINT);
    int status = 0;
    EXPECT_TRUE(cli.Wait(10000, status));
    EXPECT_GT(live, 0) << "no value came through the fault at all\n" << seen << Stderr();
  }
}

// With every 4th request lost, each write's result agrees with what the controller did, none
// waits out its time-out, and nothing goes out after the program has reported and ended.
TEST_F(CliE2E, OnALossyLineEveryWriteResultAgreesWithTheControllerAndNothingFollowsIt) {
  ASSERT_EQ("ok", sim.Command("fault drop 4").substr(0, 2));
  std::vector<std::string> args = {"--line-timeout", "100", "--timeout", "5000"};
  for (int v = 1; v <= 8; ++v) args.insert(args.end(), {"--set", "MaxSpeed=" + std::to_string(1100 + v)});
  args.push_back(line.A());
  const CliRun r = Cli(args, 60000);
  EXPECT_EQ(std::string::npos, Stderr().find("no result")) << Stderr();
  EXPECT_EQ(std::string::npos, Stderr().find("not sent")) << Stderr();
  const size_t requestsAtEnd = LogCount(" st=16 ");
  // The last value the program reported done is what the controller holds; a write reported
  // failed was not carried out (a later one overwrote it or the register kept the one before).
  std::map<int, std::string> verdict;
  std::istringstream out(r.out);
  for (std::string l; std::getline(out, l);) {
    const std::smatch m = [&] {
      std::smatch s;
      std::regex_search(l, s, std::regex(R"(^set MaxSpeed=(\d+) (ok|failed|not confirmed))"));
      return s;
    }();
    if (!m.empty()) verdict[std::stoi(m[1])] = m[2];
  }
  ASSERT_EQ(8u, verdict.size()) << r.out;
  ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
  const std::string held = sim.Command("get hr 93");
  for (const auto& [value, word] : verdict) {
    const bool executed =
        LogCount("fn=16 addr=93 count=1 values=" + std::to_string(value) + " -> answer") > 0;
    SCOPED_TRACE(std::to_string(value) + " " + word);
    if (word == "ok") {
      EXPECT_TRUE(executed);
    } else if (word == "failed") {
      EXPECT_FALSE(executed);
    }
  }
  bool allDone = true;
  for (const auto& [value, word] : verdict) allDone = allDone && word == "ok";
  EXPECT_EQ(allDone ? 0 : 1, r.status) << r.out;
  if (verdict.rbegin()->second == "ok") {
    EXPECT_EQ("ok " + std::to_string(verdict.rbegin()->first), held);
  }
  // The program has ended: nothing of it reaches the line any more.
  PumpUntil([] { return false; }, 500);
  EXPECT_EQ(requestsAtEnd, LogCount(" st=16 ")) << "requests after the program reported and ended";
}
