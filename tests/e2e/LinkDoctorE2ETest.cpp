// The link doctor against the simulated controller on its own pseudo-terminal: found at other
// settings, passing at the settings in use, an echoing line, a cancelled sweep; and the system
// checks on a pseudo-terminal of the test's own: a user not in the device's group, another
// process holding the port.

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "device/LinkDoctor.h"
#include "tests/e2e/E2ESupport.h"
#include "tests/support/Text.h"

using namespace e2e;
using namespace dravolin::doctor;

namespace {

struct TRun {
  std::vector<TCheck> checks;
  TVerdict verdict;
  const TCheck* Find(const std::string& name) const {
    for (const TCheck& c : checks)
      if (c.Name == name) return &c;
    return nullptr;
  }
};

TRun Diagnose(const std::string& port, const TLineSettings& inUse = {}, bool cancelled = false) {
  TRun run;
  TDoctorOptions o;
  o.Port = port;
  o.InUse = inUse;
  TDoctorEvents events;
  events.CheckDone = [&run](const TCheck& c) { run.checks.push_back(c); };
  const std::atomic<bool> cancel{cancelled};
  run.verdict = RunLinkDoctor(o, events, cancel);
  return run;
}

using testsupport::Contains;

class LinkDoctorE2E : public ::testing::Test {
 protected:
  void TearDown() override { sim.Stop(); }

  // Runs dravolin-cli --diagnose to its end; the exit code, or -1. Its stdout is in out.
  int Cli(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {CliPath(), "--diagnose", Link()};
    argv.insert(argv.end(), args.begin(), args.end());
    TChild cli;
    if (!cli.Start(argv, true)) return -1;
    cli.CloseStdin();
    out = cli.ReadAll(240000);
    int status = 0;
    return cli.Wait(5000, status) && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Link() const { return dir.Path() + "/m3"; }

  TTempDir dir;
  TSimulator sim;
  std::string out;
};

TEST_F(LinkDoctorE2E, FindsTheControllerAtOtherSettingsAndNamesThem) {
  ASSERT_TRUE(sim.StartOwn(
      Link(), {"--baud", "9600", "--parity", "none", "--station", "7", "--line-settings-check"}));
  const int code = Cli({});
  EXPECT_EQ(8, code) << out;
  EXPECT_TRUE(Contains(out, "[FAIL] answer: Nothing came back at 19200 8E1 station 16")) << out;
  EXPECT_TRUE(Contains(out,
                       "verdict: The controller answers at 9600 8N1 station 7, not at the settings in use "
                       "(19200 8E1 station 16)"))
      << out;
  EXPECT_TRUE(Contains(out, "--baud 9600 --parity none --stop-bits 1 --station 7")) << out;
}

TEST_F(LinkDoctorE2E, PassesAtTheSettingsInUse) {
  // The simulator checks the settings, so a pass means the port was set to them.
  ASSERT_TRUE(sim.StartOwn(
      Link(), {"--baud", "38400", "--parity", "odd", "--station", "3", "--line-settings-check"}));
  EXPECT_EQ(0, Cli({"--baud", "38400", "--parity", "odd", "--station", "3"})) << out;
  EXPECT_TRUE(Contains(out, "[pass] answer: The controller answers at 38400 8O1 station 3.")) << out;
  EXPECT_FALSE(Contains(out, "sweep")) << out;
  // JSON: every check and the verdict, one object per line.
  EXPECT_EQ(0, Cli({"--baud", "38400", "--parity", "odd", "--station", "3", "--json"})) << out;
  EXPECT_TRUE(Contains(out, R"({"check":"answer","result":"pass")")) << out;
  EXPECT_TRUE(Contains(out, R"("answered_at_settings_in_use":true)")) << out;
  EXPECT_TRUE(Contains(out, R"("settings":{"baud":38400,"parity":"odd","stop_bits":1,"station":3})")) << out;
}

TEST_F(LinkDoctorE2E, ReportsAnEchoingLine) {
  ASSERT_TRUE(sim.StartOwn(Link(), {"--echo"}));
  const TRun run = Diagnose(Link());
  const TCheck* echo = run.Find("echo");
  ASSERT_NE(nullptr, echo);
  EXPECT_EQ(TCheckResult::Fail, echo->Result) << echo->Finding;
  EXPECT_TRUE(Contains(echo->Finding, "The controller does answer after the echo")) << echo->Finding;
  EXPECT_TRUE(Contains(echo->Fix, "echo suppression")) << echo->Fix;
  EXPECT_FALSE(run.verdict.AnsweredAtSettingsInUse);
  EXPECT_TRUE(Contains(run.verdict.Text, "echoes every request")) << run.verdict.Text;
  EXPECT_EQ(nullptr, run.Find("sweep"));
  // The command line says the link does not work as it is.
  EXPECT_EQ(9, Cli({})) << out;
}

TEST_F(LinkDoctorE2E, NoiseBeforeTheAnswerDoesNotHideIt) {
  ASSERT_TRUE(sim.StartOwn(Link(), {"--noise", "1"}));
  const TRun run = Diagnose(Link());
  EXPECT_TRUE(run.verdict.AnsweredAtSettingsInUse) << run.verdict.Text;
}

TEST_F(LinkDoctorE2E, CtrlCCancelsTheSweepAndStillGivesTheVerdict) {
  // Nothing answers at the settings in use, so the sweep starts; it is interrupted early.
  ASSERT_TRUE(sim.StartOwn(
      Link(), {"--baud", "115200", "--parity", "odd", "--station", "200", "--line-settings-check"}));
  TChild cli;
  ASSERT_TRUE(cli.Start({CliPath(), "--diagnose", Link()}, true));
  cli.CloseStdin();
  std::string line;
  bool sweeping = false;
  while (!sweeping && cli.ReadLine(line, 30000)) sweeping = line.rfind("sweep: ", 0) == 0;
  ASSERT_TRUE(sweeping) << "no progress line of the sweep";
  ASSERT_EQ(0, kill(cli.Pid(), SIGINT));
  const std::string rest = cli.ReadAll(30000);
  int status = 0;
  ASSERT_TRUE(cli.Wait(5000, status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(9, WEXITSTATUS(status)) << rest;
  EXPECT_TRUE(Contains(rest, "[skip] sweep: Cancelled after")) << rest;
  EXPECT_TRUE(Contains(rest, "verdict: The diagnosis was cancelled during the sweep")) << rest;
}

TEST_F(LinkDoctorE2E, TheSweepStopsAtItsTimeLimit) {
  ASSERT_TRUE(sim.StartOwn(
      Link(), {"--baud", "115200", "--parity", "odd", "--station", "200", "--line-settings-check"}));
  TDoctorOptions o;
  o.Port = Link();
  o.SweepLimitSeconds = 0;
  std::vector<TCheck> checks;
  TDoctorEvents events;
  events.CheckDone = [&checks](const TCheck& c) { checks.push_back(c); };
  const std::atomic<bool> cancel{false};
  const TVerdict v = RunLinkDoctor(o, events, cancel);
  EXPECT_FALSE(v.Found);
  EXPECT_FALSE(v.Cancelled);
  EXPECT_EQ(2, v.Attempts) << "only the two tries at the settings in use";
  EXPECT_TRUE(Contains(v.Text, "the sweep stopped at its time limit")) << v.Text;
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ("sweep", checks.back().Name);
  EXPECT_EQ(TCheckResult::Fail, checks.back().Result);
  EXPECT_TRUE(Contains(checks.back().Finding, "time limit of 0 s after 0 of 3704 attempts"))
      << checks.back().Finding;
}

TEST_F(LinkDoctorE2E, TellsWhatCameBackAtTheSettingsInUse) {
  struct Case {
    std::vector<std::string> simOptions;
    TCheckResult result;
    const char* findingHas;
    bool found;  // the controller counts as found (at the settings in use)
  };
  const Case cases[] = {
      {{"--late", "1:300"}, TCheckResult::Fail, "but late: about", true},
      {{"--bad-crc", "1"}, TCheckResult::Fail, "but with a CRC error", false},
      {{"--foreign", "1:9"}, TCheckResult::Fail, "Station 9 answered a request for station 16", false},
      {{"--exception", "1:4"}, TCheckResult::Pass, "refused the test read with exception 4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.findingHas);
    TSimulator one;
    ASSERT_TRUE(one.StartOwn(Link(), c.simOptions));
    TDoctorOptions o;
    o.Port = Link();
    o.SweepLimitSeconds = 0;  // what the line says at the settings in use is all that counts here
    std::vector<TCheck> checks;
    TDoctorEvents events;
    events.CheckDone = [&checks](const TCheck& check) { checks.push_back(check); };
    const std::atomic<bool> cancel{false};
    const TVerdict v = RunLinkDoctor(o, events, cancel);
    one.Stop();
    const TCheck* answer = nullptr;
    for (const TCheck& check : checks)
      if (check.Name == "answer") answer = &check;
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(c.result, answer->Result) << answer->Finding;
    EXPECT_TRUE(Contains(answer->Finding, c.findingHas)) << answer->Finding;
    EXPECT_EQ(c.result == TCheckResult::Pass, v.AnsweredAtSettingsInUse) << v.Text;
    EXPECT_EQ(c.found, v.Found) << v.Text;
  }
}

// A pseudo-terminal of the test's own; both ends closed at the end.
struct TPty {
  int master = -1, slave = -1;
  std::string path;
  bool Open() {
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
    path = name;
    return true;
  }
  ~TPty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
};

// A forked child: killed and reaped at the end, also when a test fails.
struct TForked {
  pid_t pid = -1;
  ~TForked() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Reads what the child writes until it closes the pipe (or the limit passes).
std::string ReadPipe(int fd, int limitMs) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

TEST(LinkDoctorSystemE2E, NamesTheGroupAUserWithoutItLacks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the test gives a terminal to dialout and drops to nobody";
  // getgrnam and getpwnam return static storage: each value is taken before the next call.
  const group* dialout = getgrnam("dialout");
  if (!dialout) GTEST_SKIP() << "no dialout group here";
  const gid_t dialoutGid = dialout->gr_gid;
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody here";
  const uid_t nobodyUid = nobody->pw_uid;
  const group* nogroup = getgrnam("nogroup");
  if (!nogroup) GTEST_SKIP() << "no group nogroup here";
  const gid_t nogroupGid = nogroup->gr_gid;
  TPty pty;
  ASSERT_TRUE(pty.Open());
  ASSERT_EQ(0, chown(pty.path.c_str(), 0, dialoutGid));
  ASSERT_EQ(0, chmod(pty.path.c_str(), 0660));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  TForked child;
  child.pid = fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(nogroupGid) != 0 || setuid(nobodyUid) != 0) _exit(2);
    const TRun run = Diagnose(pty.path);
    const TCheck* p = run.Find("permission");
    const std::string text = (p ? std::string(p->Result == TCheckResult::Fail ? "FAIL" : "other") + "\n" +
                                      p->Finding + "\n" + p->Fix
                                : std::string("none")) +
                             "\nstopped at " + run.verdict.StoppedAt + "\n";
    [[maybe_unused]] ssize_t n = write(fds[1], text.data(), text.size());
    _exit(0);
  }
  close(fds[1]);
  const std::string text = ReadPipe(fds[0], 30000);
  close(fds[0]);
  EXPECT_TRUE(Contains(text, "FAIL\n")) << text;
  EXPECT_TRUE(Contains(text, "is not in dialout")) << text;
  EXPECT_TRUE(Contains(text, "sudo usermod -aG dialout $USER, then log out and in again.")) << text;
  EXPECT_TRUE(Contains(text, "stopped at permission")) << text;
}

TEST(LinkDoctorSystemE2E, NamesAnotherProcessHoldingThePort) {
  TPty pty;
  ASSERT_TRUE(pty.Open());
  int release[2];
  ASSERT_EQ(0, pipe(release));
  TForked holder;
  holder.pid = fork();
  ASSERT_GE(holder.pid, 0);
  if (holder.pid == 0) {
    // Holds the terminal (inherited) until the test closes the pipe.
    close(release[1]);
    char c;
    [[maybe_unused]] ssize_t n = read(release[0], &c, 1);
    _exit(0);
  }
  close(release[0]);
  // Only the child has the terminal's side open now (this process keeps the other side).
  close(pty.slave);
  pty.slave = -1;
  std::ifstream commFile("/proc/" + std::to_string(holder.pid) + "/comm");
  std::string comm;
  std::getline(commFile, comm);
  // Cancelled from the start: the system's checks run, the line is not tried.
  const TRun run = Diagnose(pty.path, {}, true);
  close(release[1]);
  const TCheck* h = run.Find("holders");
  ASSERT_NE(nullptr, h);
  EXPECT_TRUE(Contains(h->Finding, comm + " (pid " + std::to_string(holder.pid) + ")")) << h->Finding;
  // A pseudo-terminal is normally held by its maker: told, not failed.
  EXPECT_EQ(TCheckResult::Info, h->Result);
  EXPECT_TRUE(run.verdict.Cancelled);
  // Without a holder the check passes.
  int status = 0;
  ASSERT_EQ(holder.pid, waitpid(holder.pid, &status, 0));
  holder.pid = -1;
  TPty alone;
  ASSERT_TRUE(alone.Open());
  close(alone.slave);
  alone.slave = -1;
  const TRun free = Diagnose(alone.path, {}, true);
  const TCheck* none = free.Find("holders");
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(TCheckResult::Pass, none->Result) << none->Finding;
}

TEST(LinkDoctorSystemE2E, AMissingPortListsTheSystemsPorts) {
  const TRun run = Diagnose("/dev/ttyDoesNotExist9");
  ASSERT_EQ(1u, run.checks.size());
  EXPECT_EQ("device", run.checks[0].Name);
  EXPECT_EQ(TCheckResult::Fail, run.checks[0].Result);
  EXPECT_TRUE(Contains(run.checks[0].Finding, "/dev/ttyDoesNotExist9 does not exist"))
      << run.checks[0].Finding;
  EXPECT_FALSE(run.checks[0].Fix.empty());
  EXPECT_EQ("device", run.verdict.StoppedAt);
  // A bare name is a name under /dev.
  EXPECT_TRUE(Contains(Diagnose("ttyDoesNotExist9").checks[0].Finding, "/dev/ttyDoesNotExist9"))
      << "bare name";
}

}  // namespace
