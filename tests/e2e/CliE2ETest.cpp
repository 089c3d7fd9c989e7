// dravolin-cli against the simulated controller on a socat pseudo-terminal pair.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <sstream>

#include "core/Component.h"
#include "regmap/DravolinRegisterMap.h"
#include "tests/e2e/E2ESupport.h"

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

  // Runs the tool to its end; stderr goes to a file of the test directory.
  CliRun Cli(std::vector<std::string> args, int timeoutMs = 20000) {
    args.insert(args.begin(), {CliPath(), "--line-timeout", "1000"});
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
  // One line per tag of the map.
  TComponent owner;
  const TDravolinRegisterMap map = CreateDravolinRegisterMap(&owner);
  for (TPLCTag* t : map.Tags()) EXPECT_EQ(1u, v.count(t->Name())) << t->Name();
  EXPECT_EQ(map.Tags().size(), v.size());
  owner.DestroyComponents();

  const std::vector<long long> hr = sim.HoldingRegisters(93, 12);
  ASSERT_EQ(12u, hr.size());
  EXPECT_EQ(std::to_string(hr[0]), v.at("plcSpeeds_e1"));
  EXPECT_EQ(std::to_string(hr[3]), v.at("plcSpeeds_e4"));
  EXPECT_EQ(std::to_string(hr[4]), v.at("plcCurrents_e1"));
  EXPECT_EQ(std::to_string(hr[8]), v.at("plcStepMode_Spd"));
  EXPECT_EQ(std::to_string(hr[11] >> 12), v.at("plcStepMode_Conf_bit12"));
  // The positions, signed, as the simulator reports them.
  std::istringstream pos(sim.Command("get pos"));
  std::string ok, mark, mot, preset;
  pos >> ok >> mark >> mot >> preset;
  EXPECT_EQ(mark.substr(5), v.at("plcPosRegs_e0"));
  EXPECT_EQ(mot.substr(4), v.at("plcPosRegs_e1"));
  EXPECT_EQ(preset.substr(7), v.at("plcPosRegs_e2"));
  EXPECT_EQ(v.at("plcPosRegs_e0") + "," + v.at("plcPosRegs_e1") + "," + v.at("plcPosRegs_e2"), v.at("plcPosRegs"));
  EXPECT_EQ('-', v.at("plcPosRegs_e0")[0]) << "the simulator starts with a negative mark";
}

TEST_F(CliE2E, SetChangesTheSimulatorsRegisters) {
  ASSERT_EQ("ok", sim.Command("set hr 0 0x0004").substr(0, 2));
  const CliRun r = Cli({"--json", "--set", "plcSpeeds_e2=123", "--set", "pbOuts_word1_e8=1", "--set",
                     "plcStepMode_Conf_bit12=3", "--set", "plcPosRegs_e2=-42", line.A()});
  ASSERT_EQ(0, r.status) << r.out << Stderr();
  EXPECT_NE(std::string::npos, r.out.find("{\"set\":\"plcSpeeds_e2\",\"value\":\"123\",\"result\":\"ioOk\"}"));
  EXPECT_NE(std::string::npos, r.out.find("{\"set\":\"pbOuts_word1_e8\",\"value\":\"1\",\"result\":\"ioOk\"}"));
  EXPECT_EQ(std::vector<long long>{123}, sim.HoldingRegisters(94, 1));
  EXPECT_EQ(std::vector<long long>{0x0084}, sim.HoldingRegisters(0, 1)) << "the other bits of the word are kept";
  const auto mode = sim.HoldingRegisters(104, 1);
  ASSERT_EQ(1u, mode.size());
  EXPECT_EQ(3, mode[0] >> 12);
  EXPECT_NE(std::string::npos, sim.Command("get pos").find("preset=-42"));

  // --once after a write shows the device's new state.
  const CliRun after = Cli({"--once", "--set", "plcCurrents_e3=999", line.A()});
  ASSERT_EQ(0, after.status) << Stderr();
  EXPECT_NE(std::string::npos, after.out.find("set plcCurrents_e3=999 ioOk\n"));
  const auto v = Values(after.out);
  ASSERT_EQ(1u, v.count("plcCurrents_e3")) << after.out;
  EXPECT_EQ("999", v.at("plcCurrents_e3"));
}

TEST_F(CliE2E, WatchPrintsChangesUntilInterrupted) {
  TChild cli;
  ASSERT_TRUE(cli.Start({CliPath(), "--line-timeout", "1000", line.A()}, true, dir.Path() + "/cli.err"));
  std::string l;
  bool sawStart = false;
  while (!sawStart && cli.ReadLine(l, 10000)) sawStart = l.rfind("plcWConf_e0_bit2 ", 0) == 0;
  ASSERT_TRUE(sawStart) << "the whole state is printed first";
  ASSERT_EQ("ok", sim.Command("set di 9 1").substr(0, 2));
  bool sawChange = false;
  while (!sawChange && cli.ReadLine(l, 10000)) sawChange = l == "pbIns_word1_bit10 1";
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
  const Row rows[] = {
      {{"--once", dir.Path() + "/no-such-port"}, 3, "Serial port does not exists!"},
      {{"--set", "noSuchTag=1", line.A()}, 2, "unknown tag 'noSuchTag'"},
      {{"--set", "pbOuts_word1_e8=2", line.A()}, 2, "refuses 2"},
      {{"--set", "plcSpeeds_e1=70000", line.A()}, 2, "refuses 70000"},
      {{"--set", "plcSpeeds_e1=fast", line.A()}, 2, "is not a number"},
      {{"--set", "pbIns_word1_bit3=1", line.A()}, 2, "cannot be written"},
      {{"--bogus", line.A()}, 2, "unknown option"},
      {{}, 2, "no port given"},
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

TEST_F(CliE2E, ADeviceThatDoesNotAnswerEndsWithStatus1) {
  ASSERT_EQ("ok", sim.Command("fault drop 1").substr(0, 2));
  // Every failed exchange is followed by a guard of the whole answer window (about 1.3 s with
  // the suite's 1000 ms line time-out), so a shorter line time-out keeps the run short.
  const CliRun r = Cli({"--line-timeout", "200", "--once", "--timeout", "300", line.A()});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, Stderr().find("reading pbOuts failed: ioEmptyPacket")) << Stderr();
  const CliRun w = Cli({"--line-timeout", "200", "--timeout", "2000", "--set", "plcSpeeds_e1=5", line.A()});
  EXPECT_EQ(1, w.status);
  EXPECT_NE(std::string::npos, w.out.find("set plcSpeeds_e1=5 ioEmptyPacket")) << w.out;
}
