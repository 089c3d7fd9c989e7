#pragma once
// The program's own command-line options. The window looks only at the switch "/OCD"; these are
// for starting the panel on a given port and for documentation and measurements.

#include <string>
#include <vector>

struct TProgramOptions {
  std::vector<std::string> ports;  // --port PATH (repeatable), and the --open port
  std::string open;                // --open PATH: picked as soon as the window is shown
  std::string screenshot;          // --screenshot FILE
  int screenshotDelayMs = 3000;    // --screenshot-delay MS
  bool reportShown = false;        // --report-shown
  bool help = false;               // -h, --help
};

// Parses the whole command line (args[0] is the program). Parameters that are no option (such as
// "/OCD") are left to the window. Returns false with a message for a missing value, a bad delay
// or an unknown "--" option.
bool ParseProgramOptions(const std::vector<std::string>& args, TProgramOptions& options, std::string& error);

// The text of --help.
const char* ProgramUsage();
