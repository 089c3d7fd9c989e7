// The program's own options: --port and --open add ports, "/OCD" and other parameters are left to
// the window, mistakes are refused with a message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ProgramOptions.h"

namespace {

TEST(ProgramOptions, PortsAndParameters) {
  TProgramOptions o;
  std::string error;
  ASSERT_TRUE(ParseProgramOptions({"dravolin-panel", "--port", "/tmp/a", "/OCD", "--port", "/dev/ttyUSB0", "--open",
                                   "/tmp/sim", "--screenshot", "x.png", "--screenshot-delay", "250"},
                                  o, error))
      << error;
  EXPECT_EQ(o.ports, (std::vector<std::string>{"/tmp/a", "/dev/ttyUSB0", "/tmp/sim"}));
  EXPECT_EQ(o.open, "/tmp/sim");
  EXPECT_EQ(o.screenshot, "x.png");
  EXPECT_EQ(o.screenshotDelayMs, 250);
  EXPECT_FALSE(o.help);
}

TEST(ProgramOptions, MistakesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"p", "--port"}, "--port expects a value"},
      {{"p", "--open"}, "--open expects a value"},
      {{"p", "--screenshot-delay", "soon"}, "--screenshot-delay expects 0 to 600000 ms, got 'soon'"},
      {{"p", "--screenshot-delay", "-5"}, "--screenshot-delay expects 0 to 600000 ms, got '-5'"},
      {{"p", "--prot", "/dev/ttyS0"}, "unknown option --prot"},
  };
  for (const Case& c : cases) {
    TProgramOptions o;
    std::string error;
    EXPECT_FALSE(ParseProgramOptions(c.args, o, error)) << c.args[1];
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
