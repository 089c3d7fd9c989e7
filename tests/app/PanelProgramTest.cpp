// The panel as a program, started as a user starts it: its command line works without a display,
// it never changes its working directory, it finds its pictures from its own location, and a
// missing picture ends it with a message instead of an error box.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dravolin/Version.h"
#include "tests/e2e/E2ESupport.h"
#include "tests/support/Text.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

constexpr int kLimitMs = 60000;  // only a program that hangs runs into it

struct ProgramRun {
  int status = -1;  // exit code; -1 when the program did not end, -2 when a signal ended it
  std::string out, err;
};

// Runs `program` in `dir` with no display unless `offscreen`, and waits for it to end.
ProgramRun RunProgram(const std::string& program, const std::string& dir, const Strings& args,
                      bool offscreen) {
  Strings argv = {"/usr/bin/env",   "-C", dir, "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                  "QT_QPA_PLATFORM"};
  if (offscreen) argv.push_back("QT_QPA_PLATFORM=offscreen");
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string errFile = dir + "/.stderr";
  fs::remove(errFile);
  ProgramRun run;
  TChild child;
  if (!child.Start(argv, true, errFile)) return run;
  child.CloseStdin();
  run.out = child.ReadAll(kLimitMs);
  int status = 0;
  if (child.Wait(kLimitMs, status)) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  std::ifstream in(errFile);
  run.err.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

using testsupport::Contains;

class PanelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    fs::create_directories(work);
  }
  ProgramRun Panel(const Strings& args, bool offscreen = true) {
    return RunProgram(DRAVOLIN_PANEL, work, args, offscreen);
  }

  TTempDir dir;
  // The working directory holds no pictures.
  std::string work = dir.Path() + "/work";
};

TEST_F(PanelProgram, CommandLineWithoutADisplay) {
  struct Case {
    Strings args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: dravolin-panel [OPTION]... [/OCD]", ""},
      {{"--version"}, 0, std::string("dravolin-panel ") + DRAVOLIN_VERSION + "\n", ""},
      {{"/dev/ttyUSB0"}, 2, "", "dravolin-panel: unexpected argument '/dev/ttyUSB0'\n"},
      {{"/ocd"}, 2, "", "in capitals"},
      {{"--port"}, 2, "", "dravolin-panel: option '--port' needs a value\n"},
      {{"-platform", "xcb"}, 2, "", "dravolin-panel: unknown option '--platform'\n"},
      {{"--prot", "x"}, 2, "", "dravolin-panel: unknown option '--prot'; did you mean '--port'?\n"},
      {{}, 1, "", "no display"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = Panel(c.args, false);
    SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(Contains(r.out, c.out)) << r.out;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    // A usage error says what to try, as the other programs do, without the whole usage.
    if (c.status == 2) {
      EXPECT_TRUE(Contains(r.err, "\nTry 'dravolin-panel --help'.\n")) << r.err;
      EXPECT_FALSE(Contains(r.err, "Usage:")) << r.err;
    }
  }
}

// Started from a folder without pictures, the panel finds them beside the program (here: the
// build tree), and a relative picture path is written into the working directory.
TEST_F(PanelProgram, PicturesComeFromTheProgramsFolderAndRelativePathsFromTheWorkingDirectory) {
  const ProgramRun r = Panel({"--screenshot", "shot.png", "--screenshot-delay", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(fs::file_size(work + "/shot.png"), 1000u);
}

// A program whose pictures are nowhere says which one is missing and where it looked, and ends
// by itself (no error box waits for a click). The pictures of the working directory's "images"
// folder are found first, so the one left out is the one named.
TEST_F(PanelProgram, AMissingPictureIsNamedWithTheFoldersSearched) {
  fs::create_directories(dir.Path() + "/bin");
  const std::string program = dir.Path() + "/bin/dravolin-panel";
  fs::copy_file(DRAVOLIN_PANEL, program);
  fs::create_directories(work + "/images");
  for (const auto& f : fs::directory_iterator(std::string(DRAVOLIN_BUILD_DIR) + "/images"))
    if (f.is_regular_file() && f.path().filename() != "gohome-red.ico")
      fs::copy_file(f.path(), work + "/images/" + f.path().filename().string());

  const ProgramRun r = RunProgram(program, work, {}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "File not found!")) << r.err;
  EXPECT_TRUE(Contains(r.err, "\"gohome-red.ico\"")) << r.err;
  const std::string cwd = fs::canonical(work).string();
  EXPECT_TRUE(Contains(r.err, cwd + ", " + cwd + "/images, " + dir.Path() + "/share/dravolin-panel/images"))
      << r.err;
}

// Against the simulated controller: a relative port path is the one in the working directory, and
// the picture of --screenshot waits until every register block has been read; a controller that
// never answers gives the picture at the deadline and status 1.
TEST_F(PanelProgram, PictureOfAPortShowsItsValuesOrSaysItCouldNot) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent controller" : "answering controller");
    const std::string link = work + "/m3";
    Strings simArgs = {DRAVOLIN_SIM, "--link", link};
    if (silent) simArgs.insert(simArgs.end(), {"--drop", "1"});
    TChild sim;
    ASSERT_TRUE(sim.Start(simArgs, true, dir.Path() + "/sim.err"));
    std::string ready;
    ASSERT_TRUE(sim.ReadLine(ready, 10000)) << "simulator did not start";

    fs::remove(work + "/shot.png");
    const ProgramRun r =
        Panel({"--open", "m3", "--screenshot", "shot.png", "--screenshot-delay", silent ? "1500" : "60000"});
    if (silent) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(Contains(r.err, link + ": not every register block was read within 1500 ms")) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(fs::exists(work + "/shot.png"));
    sim.Stop();
  }
}

// --open with a path that is no serial device: the window starts all the same, with the port
// closed, and standard error says why.
TEST_F(PanelProgram, OpenWithABadPathSaysSoAndTheWindowStillStarts) {
  fs::create_directories(work + "/a-directory");
  std::ofstream(work + "/a-file") << "not a device\n";
  const Strings paths = {"missing", "a-file", "a-directory", std::string(5000, 'x')};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path.substr(0, 40));
    fs::remove(work + "/shot.png");
    const ProgramRun r = Panel({"--open", path, "--screenshot", "shot.png", "--screenshot-delay", "300"});
    EXPECT_TRUE(Contains(r.err, "dravolin-panel: --open ")) << r.err.substr(0, 300);
    EXPECT_TRUE(Contains(r.err, ": Port closed")) << r.err.substr(0, 300);
    EXPECT_TRUE(fs::exists(work + "/shot.png")) << "the window did not start";
  }
}

}  // namespace
