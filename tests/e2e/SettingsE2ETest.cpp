// dravolin-cli --backup, --compare and --restore against the simulated controller: a backup, a
// change on the device, the comparison, the restore with its read back, a restore stopped by a
// fault and finished by a second run, and files that are refused before anything is sent.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/E2ESupport.h"
#include "tests/support/Text.h"

using namespace e2e;

namespace {

// The default status of -1 also stays when the tool can't be started at all, so a run that failed
// to happen never looks like exit code 0.
struct CliResult {
  int status = -1;  // exit code, or -1 when the tool did not end by itself
  std::string out, err;
};

// Gives each test its own directory, line pair and simulator. The simulator sits on end B and the
// tool opens end A. Each Cli() call is a new process, so two runs in one test share only what the
// simulated registers and the files on disk hold.
class SettingsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line has to exist before the simulator can open its end. A failed ASSERT here leaves
    // SetUp, and gtest then skips the test body.
    ASSERT_TRUE(line.Start(dir.Path()));
    ASSERT_TRUE(sim.Start(line.B(), {}, Log()));
    file = dir.Path() + "/m3.json";
  }
  void TearDown() override {
    // The simulator is stopped first because it still uses the line. This also runs when a test
    // ended early on an ASSERT.
    sim.Stop();
    line.Stop();
  }

  std::string Log() const { return dir.Path() + "/requests.log"; }

  // Callers pass only the command and its options. For example {"--backup", file} becomes the
  // tool's path, --line-timeout 1000, --backup, the file, and the port as the last argument.
  CliResult Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {CliPath(), "--line-timeout", "1000"});
    args.push_back(line.A());
    TChild cli;
    CliResult r;
    const std::string err = dir.Path() + "/cli.err";
    // Calls in one test reuse this name; removing the file keeps messages of an earlier run out of
    // r.err.
    std::filesystem::remove(err);
    if (!cli.Start(args, true, err)) return r;
    // With its input closed the tool can't wait for an answer to a question, which the check
    // without --yes relies on.
    cli.CloseStdin();
    // The output is drained before the wait, since a process blocked on a full pipe would not
    // exit.
    r.out = cli.ReadAll(30000);
    int status = 0;
    // Only a normal exit sets the status; a timeout or a death by signal leaves -1. The output and
    // messages are returned either way for the failure text.
    if (cli.Wait(2000, status) && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.err = Text(err);
    return r;
  }

  // A file that can't be opened gives an empty string, not an error. Writes() then returns an
  // empty list, while parsing the text as JSON throws.
  static std::string Text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The register writes (function 16 or 6) the simulator executed and answered, from its request
  // log, as "ADDR=VALUES".
  std::vector<std::string> Writes() const {
    std::vector<std::string> writes;
    std::istringstream in(Text(Log()));
    // A line containing "st=16 fn=6 addr=93 count=1 values=1000 -> answer" becomes "93=1000". A
    // write that got an exception lacks "-> answer" and is left out. Several registers written by
    // one request stay one entry, with their values separated by commas.
    const std::regex write(R"(st=16 fn=(6|16) addr=(\d+) count=\d+ values=([\d,]+) -> answer)");
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, write)) writes.push_back(m[2].str() + "=" + m[3].str());
    }
    return writes;
  }

  // Returns -1 when the read doesn't give exactly one value. No 16-bit register can hold that, so
  // a failed read can't equal an expected value.
  long long Hr(int address) {
    const auto v = sim.HoldingRegisters(address, 1);
    return v.size() == 1 ? v[0] : -1;
  }

  // Discrete input 7 is the one the tool's messages call X8. The ASSERT leaves only this helper,
  // so the test goes on after a failure here.
  void HiZ(bool on) {
    ASSERT_EQ("ok", sim.Command(std::string("set di 7 ") + (on ? "1" : "0")).substr(0, 2));
  }

  // Members are destroyed in reverse order, so the directory outlives the line and the simulator
  // that were given paths in it.
  TTempDir dir;
  TLinePair line;
  TSimulator sim;
  std::string file;
};

using testsupport::Contains;

}  // namespace

TEST_F(SettingsE2E, BackupCompareAndRestoreBringTheDeviceBackToTheFile) {
  // The backup doesn't need Hi-Z, but the restore further down writes ConfigWord, which is refused
  // outside it.
  HiZ(true);
  CliResult r = Cli({"--backup", file});
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const auto j = nlohmann::json::parse(Text(file));
  EXPECT_EQ(1, j.at("format_version"));
  EXPECT_EQ(16, j.at("station"));
  EXPECT_EQ(line.A(), j.at("port"));
  // Keyed by name, so a name saved twice would leave fewer than the ten entries checked below.
  std::map<std::string, long long> saved;
  for (const auto& e : j.at("values")) {
    saved[e.at("name")] = e.at("value");
    EXPECT_EQ(Hr(e.at("register")), e.at("value")) << e.dump();
  }
  EXPECT_EQ(10u, saved.size());
  EXPECT_EQ(0x2005, saved.at("ConfigWord"));
  EXPECT_TRUE(Writes().empty()) << "a backup only reads";

  // An existing file is kept without --force.
  r = Cli({"--backup", file});
  EXPECT_EQ(6, r.status);
  EXPECT_TRUE(Contains(r.err, "exists (give --force to replace it)")) << r.err;
  // Replaced while the device is still unchanged, so the file keeps the original values for the
  // comparison.
  EXPECT_EQ(0, Cli({"--backup", file, "--force"}).status);

  ASSERT_EQ("ok", sim.Command("set hr 93 1500").substr(0, 2));
  ASSERT_EQ("ok", sim.Command("set hr 98 900").substr(0, 2));
  // 0x3005 is 12293 and the saved 0x2005 is 8197. Only the top hex digit differs, which moves the
  // step from 1/4 to 1/8.
  ASSERT_EQ("ok", sim.Command("set hr 104 0x3005").substr(0, 2));
  r = Cli({"--compare", file});
  // Exit code 1 means that differences were found; a comparison without any ends with 0.
  EXPECT_EQ(1, r.status) << r.err;
  // Matched against the whole output, so a row for any of the seven equal values would fail the
  // test.
  const std::regex rows(R"(^NAME +FILE +DEVICE
MaxSpeed +1000 +1500
RunCurrent +1200 +900
ConfigWord +8197 \(1/4 step\) +12293 \(1/8 step\)
$)");
  EXPECT_TRUE(std::regex_match(r.out, rows)) << r.out;

  r = Cli({"--restore", file, "--yes"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "MaxSpeed 1500 -> 1000: written and verified")) << r.out;
  EXPECT_TRUE(Contains(r.out, "RunCurrent 900 -> 1200: written and verified")) << r.out;
  EXPECT_TRUE(Contains(r.out, "ConfigWord 12293 (1/8 step) -> 8197 (1/4 step): written and verified"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "restore complete: 3 written and verified")) << r.out;
  EXPECT_EQ(1000, Hr(93));
  EXPECT_EQ(1200, Hr(98));
  EXPECT_EQ(0x2005, Hr(104));
  // Only what differed was written, each value alone.
  EXPECT_EQ((std::vector<std::string>{"93=1000", "98=1200", "104=8197"}), Writes());

  r = Cli({"--compare", file});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "the controller holds the file's 10 values")) << r.out;
}

TEST_F(SettingsE2E, OutsideHiZTheConfigurationIsNotWrittenNorSaved) {
  HiZ(true);
  ASSERT_EQ(0, Cli({"--backup", file}).status);
  HiZ(false);
  // MaxSpeed can be written in any state, while registers 101 and 104 need Hi-Z. One run therefore
  // meets both kinds.
  ASSERT_EQ("ok", sim.Command("set hr 93 1500").substr(0, 2));
  ASSERT_EQ("ok", sim.Command("set hr 101 300").substr(0, 2));
  ASSERT_EQ("ok", sim.Command("set hr 104 0x0005").substr(0, 2));
  const CliResult r = Cli({"--restore", file, "--yes", "--save"});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "MaxSpeed 1500 -> 1000: written and verified")) << r.out;
  EXPECT_TRUE(
      Contains(r.out, "MicrostepSpeed 300 -> 200: not written: the controller is not in Hi-Z (X8 is 0)"))
      << r.out;
  EXPECT_TRUE(Contains(
      r.out, "ConfigWord 5 (Full step) -> 8197 (1/4 step): not written: the controller is not in Hi-Z"))
      << r.out;
  // A value held back by the device's state doesn't end the run: the other values are still tried,
  // and 1 written plus 2 not written account for the three changes.
  EXPECT_TRUE(Contains(r.out, "restore incomplete: 1 written and verified, 2 not written")) << r.out;
  EXPECT_TRUE(Contains(r.out, "configuration not saved: the restore is not complete")) << r.out;
  EXPECT_EQ(1000, Hr(93));
  EXPECT_EQ(300, Hr(101));
  EXPECT_EQ(0x0005, Hr(104));
  // A save now would store a mix of restored and changed settings, so --save is dropped when
  // anything is left unwritten.
  EXPECT_EQ(0, sim.Stat("saves"));
  EXPECT_EQ((std::vector<std::string>{"93=1000"}), Writes());

  // In Hi-Z the rest follows, and --save stores the settings.
  HiZ(true);
  const CliResult again = Cli({"--restore", file, "--yes", "--save"});
  EXPECT_EQ(0, again.status) << again.out << again.err;
  // MaxSpeed already matches after the first run, so only two of the three differences remain.
  EXPECT_TRUE(Contains(again.out, "restore complete: 2 written and verified")) << again.out;
  EXPECT_TRUE(Contains(again.out, "configuration saved in the controller")) << again.out;
  EXPECT_EQ(200, Hr(101));
  EXPECT_EQ(0x2005, Hr(104));
  EXPECT_EQ(1, sim.Stat("saves"));
}

TEST_F(SettingsE2E, ARestoreStoppedByAFaultListsWhatWasWrittenAndASecondRunFinishesIt) {
  HiZ(true);
  ASSERT_EQ(0, Cli({"--backup", file}).status);
  ASSERT_EQ("ok", sim.Command("set hr 93 1500").substr(0, 2));
  ASSERT_EQ("ok", sim.Command("set hr 94 150").substr(0, 2));
  ASSERT_EQ("ok", sim.Command("set hr 97 450").substr(0, 2));
  ASSERT_EQ("ok", sim.Command("set hr 104 0x4005").substr(0, 2));
  // The restore's requests: the three blocks read for the differences shown, read again right
  // before writing (4..6), MaxSpeed written (7) and read back (8); the write of MinSpeed is the
  // ninth and gets an exception.
  ASSERT_EQ("ok", sim.Command("fault exception 9:4").substr(0, 2));
  CliResult r = Cli({"--restore", file, "--yes"});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "MaxSpeed 1500 -> 1000: written and verified")) << r.out;
  EXPECT_TRUE(Contains(r.out, "MinSpeed 150 -> 100: not written: exception 4")) << r.out;
  EXPECT_TRUE(Contains(r.out, "the controller still holds 150")) << r.out;
  // Unlike a value that needs Hi-Z, a fault ends the run, and the values after it are listed
  // without being tried.
  EXPECT_TRUE(Contains(r.out, "HoldCurrent 450 -> 400: not written: not attempted")) << r.out;
  EXPECT_TRUE(Contains(r.out, "ConfigWord 16389 (1/16 step) -> 8197 (1/4 step): not written: not attempted"))
      << r.out;
  EXPECT_TRUE(
      Contains(r.out, "restore stopped: 1 written and verified, 3 not written; run it again to finish"))
      << r.out;
  EXPECT_EQ(1000, Hr(93));
  EXPECT_EQ(150, Hr(94));
  EXPECT_EQ(450, Hr(97));
  EXPECT_EQ(0x4005, Hr(104));

  ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
  r = Cli({"--restore", file, "--yes"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_FALSE(Contains(r.out, "MaxSpeed")) << "already restored: " << r.out;
  EXPECT_TRUE(Contains(r.out, "restore complete: 3 written and verified")) << r.out;
  EXPECT_EQ(100, Hr(94));
  EXPECT_EQ(400, Hr(97));
  EXPECT_EQ(0x2005, Hr(104));
  // The log spans both runs: 93 comes from the first and the other three from the second.
  EXPECT_EQ((std::vector<std::string>{"93=1000", "94=100", "97=400", "104=8197"}), Writes())
      << "each value written once (the refused write was not executed)";
}

TEST_F(SettingsE2E, BadFilesAreRefusedBeforeAnythingIsSent) {
  HiZ(true);
  ASSERT_EQ(0, Cli({"--backup", file}).status);
  const std::string good = Text(file);
  // Taken after the backup, whose own requests would otherwise be counted.
  const long long requestsBefore = sim.Stat("requests");
  // Each edit starts from a fresh parse of the good file, so a case carries just one defect.
  auto edited = [&](const std::function<void(nlohmann::ordered_json&)>& edit) {
    auto j = nlohmann::ordered_json::parse(good);
    edit(j);
    return j.dump(2);
  };
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"wrong version", edited([](auto& j) { j["format_version"] = 7; }), "format version 7 is not known"},
      {"unknown name", edited([](auto& j) { j["values"][1]["name"] = "MinSpeeed"; }),
       "unknown name 'MinSpeeed'"},
      {"out of range", edited([](auto& j) { j["values"][0]["value"] = 70000; }),
       "MaxSpeed: value 70000 is outside 0..65535"},
      {"truncated JSON", good.substr(0, good.size() - 20), "not valid JSON (truncated or damaged)"},
  };
  for (const Case& c : cases) {
    const std::string bad = dir.Path() + "/bad.json";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool reads it.
    std::ofstream(bad) << c.text;
    for (const char* command : {"--restore", "--compare"}) {
      std::vector<std::string> args = {command, bad};
      // Without --yes the restore could be refused for the missing confirmation, with exit code 2,
      // instead of for the file.
      if (std::string(command) == "--restore") args.push_back("--yes");
      const CliResult r = Cli(args);
      EXPECT_EQ(6, r.status) << c.what << " " << command;
      EXPECT_TRUE(Contains(r.err, bad + ": refused, nothing written: ")) << c.what << ": " << r.err;
      EXPECT_TRUE(Contains(r.err, c.message)) << c.what << ": " << r.err;
    }
  }
  EXPECT_EQ(requestsBefore, sim.Stat("requests")) << "no request went out for a refused file";

  // No one to ask, no --yes: refused before the port is opened.
  const CliResult asked = Cli({"--restore", file});
  EXPECT_EQ(2, asked.status);
  EXPECT_TRUE(Contains(asked.err, "give --yes")) << asked.err;
  EXPECT_EQ(requestsBefore, sim.Stat("requests"));
}

TEST_F(SettingsE2E, ABackupOfASilentDeviceWritesNoFile) {
  ASSERT_EQ("ok", sim.Command("fault drop 1").substr(0, 2));
  const CliResult r = Cli({"--backup", file});
  // Exit code 7 is for a device that doesn't answer, apart from the 6 for a file that is refused.
  EXPECT_EQ(7, r.status) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "reading Speeds failed: no answer; no file written")) << r.err;
  // This test made no earlier backup, so a file found here could only come from the failed run.
  EXPECT_FALSE(std::filesystem::exists(file));
  // Nor a temporary file beside it.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find("m3.json")) << entry.path();
}

// A file saved from another station belongs to another controller: refused before the port is
// touched, unless --accept-station says to use it anyway.
TEST_F(SettingsE2E, AFileFromAnotherStationIsRefusedUnlessAccepted) {
  ASSERT_EQ(0, Cli({"--backup", file}).status);
  auto j = nlohmann::ordered_json::parse(Text(file));
  // Only the station changes; the values still match the device, which the accepted comparison
  // below depends on.
  j["station"] = 3;
  {
    // The inner block closes the stream, so the edited file is complete before the tool opens it.
    std::ofstream out(file);
    out << j.dump(2) << "\n";
  }
  const long long before = sim.Stat("requests");
  for (const char* command : {"--compare", "--restore"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command, file};
    if (std::string(command) == "--restore") args.push_back("--yes");
    const CliResult r = Cli(args);
    EXPECT_EQ(6, r.status);
    EXPECT_TRUE(
        Contains(r.err,
                 "refused, nothing written: saved from station 3; the controller in use is station 16 "
                 "(give --accept-station to use it anyway)"))
        << r.err;
  }
  EXPECT_EQ(before, sim.Stat("requests")) << "nothing was sent";
  const CliResult accepted = Cli({"--compare", file, "--accept-station"});
  // Exit code 0 shows that the differing station, once accepted, doesn't count as a difference.
  EXPECT_EQ(0, accepted.status) << accepted.err;
  EXPECT_TRUE(Contains(accepted.out, "the controller holds the file's 10 values")) << accepted.out;
}
