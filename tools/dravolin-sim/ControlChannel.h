#pragma once

#include <string>

#include "tools/dravolin-sim/SimDevice.h"

namespace dravolin::sim {

// The line-based control language of the simulator, shared by stdin and the control socket.
// Every command gets exactly one answer line, "ok ..." or "error: ...".
class ControlChannel {
 public:
  explicit ControlChannel(SimDevice& device) : device_(device) {}

  // Runs one command line. Blank lines and lines starting with '#' give no answer (empty result).
  // Sets quit when the command asks the simulator to end.
  std::string Execute(const std::string& line, bool& quit);

  // The command summary printed by --help.
  static const char* HelpText();

 private:
  std::string Get(const std::vector<std::string>& w);
  std::string Set(const std::vector<std::string>& w);
  std::string Fault(const std::vector<std::string>& w);
  std::string Dump();
  std::string StatsLine();

  SimDevice& device_;
};

// Parses a whole decimal, 0x-hexadecimal or negative decimal integer.
bool ParseInteger(const std::string& text, long long& value);

}  // namespace dravolin::sim
