#pragma once
// The panel's command line. The window itself looks only at the switch "/OCD"; the options are
// for starting the panel on a given port, for documentation pictures and for measurements.
// Parsing needs no application object and no display, so --help, --version and usage errors
// work anywhere.

#include <string>
#include <vector>

#include "device/DravolinLine.h"

struct TProgramOptions {
  std::vector<std::string> ports;       // --port PATH (repeatable), and the --open port
  std::string open;                     // --open PATH: picked as soon as the window is shown
  std::string screenshot;               // --screenshot FILE
  int screenshotDelayMs = 3000;         // --screenshot-delay MS
  bool reportShown = false;             // --report-shown
  std::string log;                      // --log CATEGORIES, already switched on when parsed
  int lineTimeoutMs = 0;                // --line-timeout MS; 0 keeps the panel's 40
  TDravolinLineSettings line;           // --station, --baud, --parity, --stop-bits
  std::vector<std::string> parameters;  // what the window gets: "/OCD", as often as given
};

enum class TParseOutcome {
  Run,         // start the window with the options
  Help,        // print ProgramUsage() and end with status 0
  Version,     // print ProgramVersion() and end with status 0
  UsageError,  // print the error and "Try 'dravolin-panel --help'." on standard error, status 2
};

// Parses the whole command line (args[0] is the program). Every option takes its value as the next
// argument or after "=" (--port=PATH). The only other argument accepted is "/OCD", exactly so;
// anything else is a usage error with a message in `error`.
TParseOutcome ParseProgramOptions(const std::vector<std::string>& args, TProgramOptions& options,
                                  std::string& error);

// A port given on the command line as the shell means it: a path with a "/" is taken from the
// current directory, and so is a bare name that is a file there; any other bare name stays a
// device name (the serial port takes "ttyUSB0" as /dev/ttyUSB0). Returns an absolute path or the
// name unchanged.
std::string PortFromCommandLine(const std::string& name);

// The text of --help.
std::string ProgramUsage();

// The line of --version: "dravolin-panel <version>".
std::string ProgramVersion();
