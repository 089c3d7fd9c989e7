#pragma once
// dravolin-cli's command line: the options it takes, read into one struct, and the combinations
// it refuses. No port and no map are touched here.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/DravolinLine.h"
#include "tools/dravolin-cli/SettingsCommands.h"

struct TCliOptions {
  bool once = false, json = false, csv = false, list = false, markdown = false, watch = false;
  bool stats = false;
  int timeoutMs = 5000;
  int lineTimeoutMs = 40;
  int intervalMs = 0;
  TDravolinLineSettings line;
  std::vector<std::string> tagNames;                      // --tags, in order
  std::vector<std::pair<std::string, std::string>> sets;  // --set NAME=VALUE as typed, in order
  TSettingsCommand settings;                              // --backup, --compare, --restore
  std::optional<std::string> traceFile;                   // --trace: empty for stderr
  std::optional<std::string> diagnose;                    // --diagnose PORT
  std::vector<std::string> ports;                         // the arguments after the options
  std::set<std::string> given;                            // the options given, by name
};

enum class TCliParse {
  Run,      // the options are in the struct
  Help,     // --help: print the usage text and exit 0
  Version,  // --version
  Refused   // a usage error, in the result's text
};

struct TCliParseResult {
  TCliParse kind = TCliParse::Run;
  std::string error;
};

// Reads argv into `options`. --log switches the log categories it names on at once (a bad name
// is a usage error); everything else only lands in the struct. Options are taken by their exact
// names; one given twice (but --set), a missing value, an unknown option or a combination that
// means nothing is refused with its reason.
TCliParseResult ParseCliOptions(int argc, char** argv, TCliOptions& options);

// A number of an option: whole, within [lo, hi], by the one number rule. Returns "" or what is
// wrong: "--timeout expects milliseconds from 1 to 3600000, got '0x10' (hexadecimal is not
// taken; write the decimal number 16)".
std::string OptionNumber(const std::string& expects, const char* text, double lo, double hi, int& out);
