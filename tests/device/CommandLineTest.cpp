// The command line the three programs share: exact long options with suggestions, nearest names
// for misspelt tags, and the one form of a usage error.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/CommandLine.h"

namespace {

using namespace dravolin::cmdline;

TEST(CommandLine, NearestNamesAreThoseAtTheSmallestShortDistance) {
  const std::vector<std::string> tags = {"PosMot", "PosMark", "PosPreset", "Y1",
                                         "Y3",     "Y13",     "X3",        "MaxSpeed"};
  struct Row {
    const char* typed;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"PosMott", {"PosMot"}},
      {"posmot", {"PosMot"}},  // case is no distance
      {"Y33", {"Y3", "Y13"}},
      {"MaxSped", {"MaxSpeed"}},
      {"Pos", {"PosMot", "PosMark", "PosPreset"}},  // the start of a name
      {"Q", {}},                                    // a short name gets no far-fetched guess
      {"Velocity", {}},
      {"", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(r.expected, NearestNames(r.typed, tags)) << r.typed;
  EXPECT_EQ("; did you mean 'Y3' or 'Y13'?", DidYouMean("Y33", tags));
  EXPECT_EQ("; did you mean 'PosMot'?", DidYouMean("PosMott", tags));
  EXPECT_EQ("", DidYouMean("Velocity", tags));
}

TEST(CommandLine, LongOptionsOnlyByTheirExactNames) {
  static const option options[] = {{"once", no_argument, nullptr, 1},
                                   {"set", required_argument, nullptr, 2},
                                   {"interval", required_argument, nullptr, 3},
                                   {nullptr, 0, nullptr, 0}};
  struct Row {
    std::vector<std::string> args;
    const char* error;  // "" when accepted
  };
  const Row rows[] = {
      {{"--once", "PORT"}, ""},
      {{"--set", "Y3=1", "--interval=200", "PORT"}, ""},
      // The value of an option is not an option, even when it looks like one.
      {{"--set", "--bogus", "PORT"}, ""},
      {{"--onc", "PORT"}, "unknown option '--onc'; did you mean '--once'?"},
      {{"--inter=5", "PORT"}, "unknown option '--inter'; did you mean '--interval'?"},
      {{"--intervall", "5"}, "unknown option '--intervall'; did you mean '--interval'?"},
      {{"--bogus"}, "unknown option '--bogus'"},
      // After "--" nothing is an option.
      {{"--", "--onc"}, ""},
  };
  for (const Row& r : rows) {
    std::vector<std::string> storage = {"prog"};
    storage.insert(storage.end(), r.args.begin(), r.args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string error;
    const bool ok = CheckExactLongOptions(static_cast<int>(storage.size()), argv.data(), options, error);
    EXPECT_EQ(std::string(r.error).empty(), ok) << r.args[0];
    EXPECT_EQ(r.error, error) << r.args[0];
  }
}

TEST(CommandLine, UsageErrorsHaveOneForm) {
  EXPECT_EQ("dravolin-cli: unknown option '--onc'\nTry 'dravolin-cli --help'.\n",
            UsageError("dravolin-cli", "unknown option '--onc'"));
}

}  // namespace
