// The panel's command line: one table of command lines and what each one gives.
#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/LogCategories.h"
#include "app/ProgramOptions.h"
#include "core/Log.h"

namespace {

using Args = std::vector<std::string>;
using Strings = std::vector<std::string>;

// Rows are filled by position, so the order of the fields is part of the table: a new field
// belongs at the end, with a default, or the existing rows shift. A usage-error row has to spell
// out every field before its message. The expected options are compared for rows that end in Run;
// for Help, Version and UsageError they are ignored.
struct Case {
  const char* what;
  Args args;  // without the program name
  TParseOutcome outcome;
  Strings ports = {};
  Strings parameters = {};
  // The port to open is expected in ports as well: "--open=/tmp/m3" on its own gives ports
  // {"/tmp/m3"} and open "/tmp/m3".
  std::string open = {};
  std::string screenshot = {};
  // Expected delay when the option is not given; an explicit 0 is a valid value and must come out
  // as 0, not as this default.
  int delayMs = 3000;
  bool reportShown = false;
  std::string error = {};  // a part of the message, for usage errors
  // 0 stands for "not given". The option itself accepts 1 to 60000, so a given value cannot be
  // mistaken for it. It comes after the message, so a Run row that sets it passes {} for the error
  // first.
  int lineTimeoutMs = 0;
};

const std::vector<Case>& Cases() {
  using enum TParseOutcome;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<Case> cases = {
      {"nothing", {}, Run},
      {"every option",
       {"--port", "/tmp/a", "/OCD", "--port=/dev/ttyUSB0", "--open", "sim", "--screenshot", "x.png",
        "--screenshot-delay", "250", "--report-shown"},
       Run,
       {"/tmp/a", "/dev/ttyUSB0", "sim"},
       {"/OCD"},
       "sim",
       "x.png",
       250,
       true},
      {"values after =",
       {"--open=/tmp/m3", "--screenshot=shot.png", "--screenshot-delay=0"},
       Run,
       {"/tmp/m3"},
       {},
       "/tmp/m3",
       "shot.png",
       0},
      {"a port path that looks like an option", {"--port", "--open"}, Run, {"--open"}},
      {"one dash long option", {"-port", "/dev/ttyS1"}, Run, {"/dev/ttyS1"}},
      {"/OCD twice and after --", {"/OCD", "--", "/OCD"}, Run, {}, {"/OCD", "/OCD"}},
      {"help", {"--help"}, Help},
      {"short help", {"-h"}, Help},
      {"help beats a stray argument", {"/dev/ttyUSB0", "--help"}, Help},
      {"version", {"--version"}, Version},

      {"/ocd is not the switch",
       {"/ocd"},
       UsageError,
       {},
       {},
       {},
       {},
       3000,
       false,
       "unexpected argument '/ocd' (the over-current switch is \"/OCD\", in capitals)"},
      {"OCD without the slash",
       {"OCD"},
       UsageError,
       {},
       {},
       {},
       {},
       3000,
       false,
       "unexpected argument 'OCD'"},
      {"a port without --port",
       {"/dev/ttyUSB0"},
       UsageError,
       {},
       {},
       {},
       {},
       3000,
       false,
       "unexpected argument '/dev/ttyUSB0'"},
      {"an unknown option", {"--prot", "/dev/ttyS0"}, UsageError, {}, {}, {}, {}, 3000, false, "prot"},
      {"Qt's own options are not taken",
       {"-platform", "offscreen"},
       UsageError,
       {},
       {},
       {},
       {},
       3000,
       false,
       "platform"},
      {"--port without a value", {"--port"}, UsageError, {}, {}, {}, {}, 3000, false, "port"},
      {"--port= with nothing",
       {"--port="},
       UsageError,
       {},
       {},
       {},
       {},
       3000,
       false,
       "--port expects a non-empty value"},
      {"a switch with a value",
       {"--report-shown=yes"},
       UsageError,
       {},
       {},
       {},
       {},
       3000,
       false,
       "report-shown"},
      {"a delay that is no number",
       {"--screenshot-delay", "soon"},
       UsageError,
       {},
       {},
       {},
       {},
       3000,
       false,
       "--screenshot-delay expects 0 to 600000 ms, got 'soon'"},
      {"a negative delay",
       {"--screenshot-delay=-5"},
       UsageError,
       {},
       {},
       {},
       {},
       3000,
       false,
       "--screenshot-delay expects 0 to 600000 ms, got '-5'"},
      {"two ports to open",
       {"--open", "a", "--open", "b"},
       UsageError,
       {},
       {},
       {},
       {},
       3000,
       false,
       "--open given more than once"},
      {"a longer line time-out", {"--line-timeout", "120"}, Run, {}, {}, {}, {}, 3000, false, {}, 120},
      {"line time-out after =", {"--line-timeout=1000"}, Run, {}, {}, {}, {}, 3000, false, {}, 1000},
      {"a line time-out of 0",
       {"--line-timeout", "0"},
       UsageError,
       {},
       {},
       {},
       {},
       3000,
       false,
       "--line-timeout expects 1 to 60000 ms, got '0'"},
      {"a line time-out that is no number",
       {"--line-timeout=slow"},
       UsageError,
       {},
       {},
       {},
       {},
       3000,
       false,
       "--line-timeout expects 1 to 60000 ms, got 'slow'"},
  };
  return cases;
}

TEST(ProgramOptions, CommandLinesAndTheirOutcome) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    // The parser takes the whole command line, program name first; without it the first real
    // argument would stand in its place.
    Args args = {"dravolin-panel"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Fresh for each row, so an option set by one command line cannot show up in the next.
    TProgramOptions o;
    std::string error;
    const TParseOutcome outcome = ParseProgramOptions(args, o, error);
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome)) << error;
    if (c.outcome == TParseOutcome::UsageError) {
      // A part of the message is enough. An empty text would be found in any message, so a
      // usage-error row without one would check nothing beyond the outcome.
      EXPECT_NE(error.find(c.error), std::string::npos) << "message: " << error;
      continue;
    }
    // Help and Version must leave the message empty too, even where a stray argument stands before
    // --help.
    EXPECT_EQ(error, "");
    if (c.outcome != TParseOutcome::Run) continue;
    EXPECT_EQ(o.ports, c.ports);
    EXPECT_EQ(o.parameters, c.parameters);
    EXPECT_EQ(o.open, c.open);
    EXPECT_EQ(o.screenshot, c.screenshot);
    EXPECT_EQ(o.screenshotDelayMs, c.delayMs);
    EXPECT_EQ(o.reportShown, c.reportShown);
    EXPECT_EQ(o.lineTimeoutMs, c.lineTimeoutMs);
  }
}

// A port path means what it means in the shell; a bare name that is no file here stays a device
// name for the serial port.
TEST(ProgramOptions, PortsAreTakenAsTheShellMeansThem) {
  namespace fs = std::filesystem;
  // A writable array, because mkdtemp puts the folder's real name over the X's.
  char pattern[] = "/tmp/dravolin-ports.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // Links are resolved here because the expected paths are compared as text: if /tmp were a link,
  // the current folder could be reported under another name than the pattern's.
  const fs::path dir = fs::canonical(pattern);
  std::ofstream(dir / "m3").put('x');
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process. From here to the restore the checks are
  // EXPECTs, which carry on after a failure, so the old folder is always set again.
  fs::current_path(dir);

  // "m3" exists here and becomes a full path, while "ttyUSB0" does not and stays a bare name. With
  // a slash in it a name is taken as a path whether or not it exists: "sub/../m3" gives dir/m3
  // although there is no "sub", and "../elsewhere/m3" is made absolute too. Empty stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"ttyUSB0", "ttyUSB0"},
      {"m3", (dir / "m3").string()},
      {"./m3", (dir / "m3").string()},
      {"sub/../m3", (dir / "m3").string()},
      {"../elsewhere/m3", (dir.parent_path() / "elsewhere/m3").string()},
      {"", ""},
  };
  for (const auto& [given, port] : cases) EXPECT_EQ(PortFromCommandLine(given), port) << given;

  // Back out before the folder is removed, or later tests would run in a current folder that no
  // longer exists.
  fs::current_path(before);
  fs::remove_all(dir);
}

// The controller's line settings and station, shared with dravolin-cli: taken when valid, refused
// with the programs' wording otherwise; nothing given keeps the controller's own (all zero).
TEST(ProgramOptions, LineSettingsOfTheController) {
  struct Row {
    Args args;
    uint32_t station, baud;
    // 'N' or 'O' in these rows, from the words none and odd; the zero character, not the digit
    // '0', when the option is not given.
    char parity;
    int stopBits;
    std::string error;  // a part of the message; "" when accepted
  };
  // In refused rows the four values are fillers and are not compared. "--stat" shows that a
  // shortened option name is refused with a suggestion rather than completed to --station.
  const Row rows[] = {
      {{}, 0, 0, 0, 0, ""},
      {{"--station", "3", "--baud", "9600", "--parity", "none", "--stop-bits", "2"}, 3, 9600, 'N', 2, ""},
      {{"--parity=odd"}, 0, 0, 'O', 0, ""},
      {{"--station", "248"}, 0, 0, 0, 0, "--station expects 1 to 247, got '248'"},
      {{"--baud", "1234"}, 0, 0, 0, 0, "--baud expects one of 110, 300, 600"},
      {{"--parity", "mark"}, 0, 0, 0, 0, "--parity expects none, even or odd, got 'mark'"},
      {{"--stop-bits", "1.5"}, 0, 0, 0, 0, "--stop-bits expects 1 or 2, got '1.5'"},
      {{"--station", "3", "--station", "4"}, 0, 0, 0, 0, "--station given more than once"},
      {{"--stat", "3"}, 0, 0, 0, 0, "unknown option '--stat'; did you mean '--station'?"},
  };
  for (const Row& r : rows) {
    Args args = {"dravolin-panel"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    TProgramOptions o;
    std::string error;
    const TParseOutcome outcome = ParseProgramOptions(args, o, error);
    // Names the row in failure messages; the first row has no arguments, so args[0] must not be
    // read there.
    const std::string what = r.args.empty() ? "(none)" : r.args[0];
    // An empty message marks a row that must be accepted.
    if (r.error.empty()) {
      EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(TParseOutcome::Run)) << what << ": " << error;
      EXPECT_EQ(o.line.Station, r.station) << what;
      EXPECT_EQ(o.line.Baud, r.baud) << what;
      EXPECT_EQ(o.line.Parity, r.parity) << what;
      EXPECT_EQ(o.line.StopBits, r.stopBits) << what;
    } else {
      EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(TParseOutcome::UsageError)) << what;
      EXPECT_NE(error.find(r.error), std::string::npos) << what << ": " << error;
    }
  }
}

TEST(ProgramOptions, LogCategoriesAreSwitchedOnByTheOption) {
  struct Row {
    Args args;
    // Expected state of the two categories after parsing; not compared in refused rows.
    bool port, exchange;
    std::string error;  // a part of the message; "" when accepted
  };
  const Row rows[] = {
      {{"--log", "port"}, true, false, ""},
      {{"--log=exchange,port"}, true, true, ""},
      {{"--log", "all"}, true, true, ""},
      {{"--log", "none"}, false, false, ""},
      {{"--log", "ports"}, false, false, "--log: unknown log category 'ports'"},
      {{"--log", "port", "--log", "scan"}, false, false, "--log given more than once"},
  };
  for (const Row& r : rows) {
    Args args = {"dravolin-panel"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    std::string error;
    // The categories are global and outlast a row. Without this reset, "--log port" could pass or
    // fail on what an earlier row left switched on.
    ASSERT_TRUE(SetLogCategories("none", error));
    TProgramOptions o;
    const TParseOutcome outcome = ParseProgramOptions(args, o, error);
    const std::string what = r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : "");
    if (r.error.empty()) {
      EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(TParseOutcome::Run)) << what << ": " << error;
      // Parsing itself switches the categories, so the result is read from the log module and not
      // from the options.
      EXPECT_EQ(r.port, LogCategoryEnabled(TLogCategory::Port)) << what;
      EXPECT_EQ(r.exchange, LogCategoryEnabled(TLogCategory::Exchange)) << what;
    } else {
      EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(TParseOutcome::UsageError)) << what;
      EXPECT_NE(error.find(r.error), std::string::npos) << what << ": " << error;
    }
  }
  std::string error;
  // Leaves the categories off for the tests that follow.
  SetLogCategories("none", error);
}

// What the window's message handler receives of the engine's log.
std::vector<std::pair<std::string, std::string>> g_qtMessages;
// Qt takes a plain function as its handler, which cannot carry state, hence the global list. A
// warning gets "!" after its category, so one string tells both: an error in the scan category is
// stored as "dravolin.scan!". The category pointer may be null and is then stored as empty text.
void CaptureQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  g_qtMessages.emplace_back(
      std::string(context.category ? context.category : "") + (type == QtWarningMsg ? "!" : ""),
      text.toStdString());
}

// Only the modbus category is switched on. The port message must therefore be dropped, while the
// scan error must come through, as a warning, although its category is off.
TEST(ProgramOptions, TheEnginesLogReachesQtUnderItsCategory) {
  std::string error;
  ASSERT_TRUE(SetLogCategories("modbus", error));
  RouteEngineLogToQt();
  // Installed just around the three messages and put back before the comparison, so that Qt's
  // other output goes where it did before.
  const QtMessageHandler before = qInstallMessageHandler(CaptureQtMessage);
  LogMessage(TLogCategory::Modbus, "station 16 answers again");
  LogMessage(TLogCategory::Port, "not switched on");
  LogError(TLogCategory::Scan, "The scan thread stopped: x");
  qInstallMessageHandler(before);
  // The sink is global like the categories; an empty one ends the routing to Qt set up above.
  SetLogSink({});
  SetLogCategories("none", error);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"dravolin.modbus", "station 16 answers again"}, {"dravolin.scan!", "The scan thread stopped: x"}};
  // Compares the whole list, so an extra message, such as the port one, fails the test just as a
  // missing one does, and the order counts too.
  EXPECT_EQ(expected, g_qtMessages);
}

}  // namespace
