// dravolin-cli's command line read into its options: what each command line gives, and the
// refusals that the end-to-end table (which runs the program) does not reach.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/dravolin-cli/CliOptions.h"

namespace {

using Args = std::vector<std::string>;

// Runs the parser on the arguments as main would receive them. The program name is put in front
// here, so the test rows list only what a user types after it: {"q"} becomes an argc of 2. The
// options land in the caller's object, which lets a test parse twice into the same one.
TCliParseResult Parse(const Args& args, TCliOptions& o) {
  std::vector<std::string> storage = {"dravolin-cli"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of storage, so storage must be complete before this loop
  // and outlive the call. The loop variable has to be a reference: pointers into copies would
  // dangle.
  for (std::string& s : storage) argv.push_back(s.data());
  // As in main, argv[argc] is a null pointer. The count passed on comes from storage and leaves
  // this entry out.
  argv.push_back(nullptr);
  return ParseCliOptions(static_cast<int>(storage.size()), argv.data(), o);
}

TEST(CliOptions, EachCommandLineGivesItsOptions) {
  struct Case {
    const char* what;
    Args args;
    // A plain function pointer, so the lambdas in the table capture nothing and judge only the
    // options handed to them. It returns void because ASSERT_ macros may be used only in such
    // functions.
    void (*check)(const TCliOptions&);
  };
  const Case cases[] = {
      {"nothing but a port",
       {"/dev/ttyUSB0"},
       [](const TCliOptions& o) {
         EXPECT_EQ((std::vector<std::string>{"/dev/ttyUSB0"}), o.ports);
         EXPECT_FALSE(o.once || o.json || o.csv || o.list || o.watch || o.stats);
         EXPECT_EQ(5000, o.timeoutMs);
         EXPECT_EQ(40, o.lineTimeoutMs);
         EXPECT_EQ(0, o.intervalMs);
         EXPECT_FALSE(o.traceFile || o.diagnose);
         EXPECT_EQ(TSettingsCommand::None, o.settings.Kind);
       }},
      {"writes in order, a value with '=' kept whole",
       {"--set", "MaxSpeed=900", "--set", "Y3=1", "--set", "A=b=c", "p"},
       [](const TCliOptions& o) {
         // Only the first '=' separates name from value: "A=b=c" gives "A" and "b=c". A vector of
         // pairs also pins the order in which the writes were given.
         const std::vector<std::pair<std::string, std::string>> want = {
             {"MaxSpeed", "900"}, {"Y3", "1"}, {"A", "b=c"}};
         EXPECT_EQ(want, o.sets);
       }},
      {"tags, times and the line",
       {"--once", "--tags", "X1,PosMot", "--timeout", "250", "--line-timeout", "100", "--station", "17",
        "--baud", "9600", "--parity", "none", "--stop-bits", "2", "p"},
       [](const TCliOptions& o) {
         EXPECT_TRUE(o.once);
         EXPECT_EQ((std::vector<std::string>{"X1", "PosMot"}), o.tagNames);
         EXPECT_EQ(250, o.timeoutMs);
         EXPECT_EQ(100, o.lineTimeoutMs);
         EXPECT_EQ(17u, o.line.Station);
         EXPECT_TRUE(o.given.count("--baud") && o.given.count("--parity") && o.given.count("--stop-bits"));
       }},
      {"CSV every interval",
       {"--csv", "--tags", "PosMot", "--interval", "200", "p"},
       [](const TCliOptions& o) {
         EXPECT_TRUE(o.csv);
         EXPECT_EQ(200, o.intervalMs);
       }},
      {"a trace to stderr and statistics",
       {"--trace", "--stats", "p"},
       [](const TCliOptions& o) {
         // The assertion comes before the dereference below. When it fails it leaves this lambda
         // only, and the loop goes on with the next row.
         ASSERT_TRUE(o.traceFile);
         // A bare --trace gives a present but empty file name, unlike no --trace at all, where
         // traceFile tests false. The "p" after it is not taken as the file.
         EXPECT_EQ("", *o.traceFile);
         EXPECT_TRUE(o.stats);
       }},
      {"a trace to a file",
       {"--trace=t.log", "p"},
       [](const TCliOptions& o) {
         ASSERT_TRUE(o.traceFile);
         EXPECT_EQ("t.log", *o.traceFile);
       }},
      {"a restore",
       {"--restore", "m3.json", "--yes", "--save", "--accept-station", "p"},
       [](const TCliOptions& o) {
         EXPECT_EQ(TSettingsCommand::Restore, o.settings.Kind);
         EXPECT_EQ("m3.json", o.settings.File);
         EXPECT_TRUE(o.settings.Yes && o.settings.Save && o.settings.AcceptStation);
         EXPECT_FALSE(o.settings.Force);
       }},
      {"a backup over a file",
       {"--backup", "m3.json", "--force", "p"},
       [](const TCliOptions& o) {
         EXPECT_EQ(TSettingsCommand::Backup, o.settings.Kind);
         EXPECT_TRUE(o.settings.Force);
       }},
      {"the doctor",
       {"--diagnose", "/dev/ttyS0", "--json"},
       [](const TCliOptions& o) {
         ASSERT_TRUE(o.diagnose);
         EXPECT_EQ("/dev/ttyS0", *o.diagnose);
         // The device named after --diagnose is kept apart from the ports, which stay empty.
         EXPECT_TRUE(o.ports.empty());
       }},
      {"the map as Markdown",
       {"--list", "--markdown"},
       [](const TCliOptions& o) { EXPECT_TRUE(o.list && o.markdown && o.ports.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TCliOptions o;
    const TCliParseResult r = Parse(c.args, o);
    // A row that does not parse ends the whole test here, since its options would mean nothing to
    // the check.
    ASSERT_EQ(TCliParse::Run, r.kind) << r.error;
    c.check(o);
  }
  // A second parse starts from nothing: no option of the first one is left over.
  TCliOptions o;
  ASSERT_EQ(TCliParse::Run, Parse({"--once", "--tags", "X1", "p"}, o).kind);
  // The same object goes in again on purpose: --once and --tags from the line above must be gone,
  // and "q" must replace "p" instead of joining it.
  ASSERT_EQ(TCliParse::Run, Parse({"q"}, o).kind);
  EXPECT_FALSE(o.once);
  EXPECT_TRUE(o.tagNames.empty());
  EXPECT_EQ((std::vector<std::string>{"q"}), o.ports);
}

TEST(CliOptions, HelpVersionAndRefusals) {
  struct Case {
    Args args;
    TCliParse kind;
    // Left empty in a refusal, it asks only for a reason that starts with "--log: ".
    std::string error;  // the whole reason, for refusals
  };
  const Case cases[] = {
      {{"--help", "--json", "--csv"}, TCliParse::Help, ""},
      {{"-h"}, TCliParse::Help, ""},
      {{"--version"}, TCliParse::Version, ""},
      {{"--set", "MaxSpeed", "p"}, TCliParse::Refused, "--set expects NAME=VALUE, got 'MaxSpeed'"},
      {{"--set", "=5", "p"}, TCliParse::Refused, "--set expects NAME=VALUE, got '=5'"},
      {{"--once", "--tags", "X1,,X2", "p"}, TCliParse::Refused, "--tags expects NAME,NAME,..., got 'X1,,X2'"},
      {{"--timeout"}, TCliParse::Refused, "option '--timeout' needs a value"},
      {{"-x", "p"}, TCliParse::Refused, "unknown option '-x'"},
      {{"--interval", "0", "p"},
       TCliParse::Refused,
       "--interval expects milliseconds from 1 to 86400000, got '0'"},
      {{"--markdown", "p"}, TCliParse::Refused, "--markdown goes with --list"},
      {{"--list", "--markdown", "--json"}, TCliParse::Refused, "--markdown and --json exclude each other"},
      {{"--backup", "a", "--compare", "b", "p"},
       TCliParse::Refused,
       "--backup, --compare and --restore exclude each other"},
      {{"--backup", "a", "--once", "p"},
       TCliParse::Refused,
       "--backup, --compare and --restore do not go with --once"},
      {{"--save", "p"}, TCliParse::Refused, "--save goes with --restore"},
      {{"--force", "p"}, TCliParse::Refused, "--force goes with --backup"},
      {{"--watch", "p"},
       TCliParse::Refused,
       "--watch goes with --set (without --set the program watches anyway)"},
      {{"--csv", "--set", "Y3=1", "p"},
       TCliParse::Refused,
       "--csv does not go with --set (a trend has no room for write results)"},
      {{"--log", "ports", "p"}, TCliParse::Refused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TCliOptions o;
    const TCliParseResult r = Parse(c.args, o);
    EXPECT_EQ(c.kind, r.kind) << r.error;
    // Help and version have no reason to compare, so the kind alone decides those rows.
    if (c.kind != TCliParse::Refused) continue;
    // rfind with position 0 can match only at the start, so a result of 0 means the reason begins
    // with the prefix; the rest of the text is left open.
    if (c.error.empty()) EXPECT_EQ(0u, r.error.rfind("--log: ", 0)) << r.error;
    else EXPECT_EQ(c.error, r.error);
  }
}

}  // namespace
