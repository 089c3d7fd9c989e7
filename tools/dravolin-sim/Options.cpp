/*
 * Turns the command line into an Options record and builds the usage text. ParseOptions has the
 * long names checked for exact spelling, then lets getopt_long walk the arguments and hands each
 * result to TakeOption, which checks one value on its own and stores it. CheckTogether runs last,
 * because conflicts and the default foreign station depend on options that may come in any order.
 * A failure ends the parse with false and leaves in the record what was stored so far, so the
 * record counts only after true.
 */
#include "tools/dravolin-sim/Options.h"

#include <getopt.h>

#include "device/CommandLine.h"
#include "tools/dravolin-sim/ControlChannel.h"

namespace dravolin::sim {

namespace {

// Both limits are included. value is also written when the number parses but lies outside the
// range, so it has a meaning only after true.
bool ParseRange(const std::string& text, long long low, long long high, long long& value) {
  return ParseInteger(text, value) && value >= low && value <= high;
}

// Changes rule only after all checks have passed. Without a colon rule.arg keeps what it held, so
// a default has to be set outside this function. 5:20 gives every 5 and arg 20. N = 0 is refused;
// leaving the option out is the way to have no rule.
bool ParseRuleOption(const std::string& name, const std::string& text, bool allowArg, long long argLow,
                     long long argHigh, RuleOption& rule, std::string& error) {
  const auto colon = text.find(':');
  long long every = 0;
  long long arg = 0;
  // With allowArg false a colon alone is enough to fail, so --drop refuses 5: as well as 5:1.
  if (!ParseRange(text.substr(0, colon), 1, 1000000, every) ||
      (colon != std::string::npos &&
       (!allowArg || !ParseRange(text.substr(colon + 1), argLow, argHigh, arg)))) {
    error = "--" + name + " expects " + (allowArg ? "N[:ARG]" : "N") + " with N >= 1, got '" + text + "'";
    return false;
  }
  rule.every = static_cast<unsigned>(every);
  if (colon != std::string::npos) rule.arg = static_cast<int>(arg);
  return true;
}

// The options, by their exact long names.
enum {
  // Starts above the range of character codes, so no long option can be mistaken for 'h', ':' or
  // '?' from getopt_long. The numbers serve only to join the table to the switch, so their order
  // is free.
  kLink = 1000,
  kDevice,
  kStation,
  kBaud,
  kDelay,
  kDrop,
  kException,
  kForeign,
  kBadCrc,
  kLate,
  kControl,
  kLog,
  kVersion,
  kParity,
  kStopBits,
  kLineSettingsCheck,
  kEcho,
  kNoise
};
// The null flag pointer makes getopt_long return the last field of the entry, which TakeOption
// switches on. A new option needs an enum value, an entry here and a case there. The all-zero
// entry ends the table and must stay last.
const option kLongOptions[] = {
    {"link", required_argument, nullptr, kLink},
    {"device", required_argument, nullptr, kDevice},
    {"station", required_argument, nullptr, kStation},
    {"baud", required_argument, nullptr, kBaud},
    {"parity", required_argument, nullptr, kParity},
    {"stop-bits", required_argument, nullptr, kStopBits},
    {"delay", required_argument, nullptr, kDelay},
    {"line-settings-check", no_argument, nullptr, kLineSettingsCheck},
    {"echo", no_argument, nullptr, kEcho},
    {"noise", required_argument, nullptr, kNoise},
    {"drop", required_argument, nullptr, kDrop},
    {"exception", required_argument, nullptr, kException},
    {"foreign", required_argument, nullptr, kForeign},
    {"bad-crc", required_argument, nullptr, kBadCrc},
    {"late", required_argument, nullptr, kLate},
    {"control", required_argument, nullptr, kControl},
    {"log", required_argument, nullptr, kLog},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Takes one option getopt_long returned; false with the reason in `error`.
bool TakeOption(int c, const std::string& arg, char** argv, Options& o, bool& foreignStationGiven,
                std::string& error) {
  // Shared by the numeric cases; each checks its range before it narrows v, so the casts lose
  // nothing.
  long long v = 0;
  switch (c) {
    // Help and version are only noted and the scan goes on, so a bad option after --help still
    // makes the whole parse fail.
    case 'h': o.help = true; return true;
    case kVersion: o.version = true; return true;
    case kLink: o.link = arg; return true;
    case kDevice: o.device = arg; return true;
    case kControl: o.control = arg; return true;
    case kLog: o.log = arg; return true;
    case kStation:
      // Modbus gives single slaves the addresses 1 to 247; 0 is the broadcast address and cannot
      // be a station of its own.
      if (!ParseRange(arg, 1, 247, v)) {
        error = "--station expects 1 to 247, got '" + arg + "'";
        return false;
      }
      o.station = static_cast<int>(v);
      return true;
    case kBaud:
      if (!ParseRange(arg, 50, 4000000, v)) {
        error = "--baud expects 50 to 4000000, got '" + arg + "'";
        return false;
      }
      o.baud = static_cast<unsigned>(v);
      return true;
    case kParity:
      if (arg == "none" || arg == "even" || arg == "odd") {
        // Stored as the usual letter of a line format such as 8E1. The test above lets only three
        // words through, so the last branch can only mean even.
        o.parity = arg == "none" ? 'N' : arg == "odd" ? 'O' : 'E';
        return true;
      }
      error = "--parity expects none, even or odd, got '" + arg + "'";
      return false;
    case kStopBits:
      if (arg != "1" && arg != "2") {
        error = "--stop-bits expects 1 or 2, got '" + arg + "'";
        return false;
      }
      o.stopBits = arg == "2" ? 2 : 1;
      return true;
    case kDelay:
      if (!ParseRange(arg, 0, 60000, v)) {
        error = "--delay expects 0 to 60000 ms, got '" + arg + "'";
        return false;
      }
      o.delayMs = static_cast<unsigned>(v);
      return true;
    case kLineSettingsCheck: o.lineSettingsCheck = true; return true;
    case kEcho: o.echo = true; return true;
    case kNoise:
      if (!ParseRange(arg, 1, 1000000, v)) {
        error = "--noise expects N >= 1, got '" + arg + "'";
        return false;
      }
      o.noiseEvery = static_cast<unsigned>(v);
      return true;
    case kDrop:
      if (!ParseRuleOption("drop", arg, false, 0, 0, o.drop, error)) return false;
      return true;
    case kBadCrc:
      if (!ParseRuleOption("bad-crc", arg, false, 0, 0, o.badCrc, error)) return false;
      return true;
    case kException:
      // Set anew each time, because the rule parser leaves arg alone when no code is given. After
      // --exception 3:5 --exception 4 the rule is every 4th request with code 2, not 5.
      o.exception.arg = 2;
      if (!ParseRuleOption("exception", arg, true, 1, 255, o.exception, error)) return false;
      return true;
    case kLate:
      // The rule parser takes the argument as optional, so the colon that --late cannot do without
      // is demanded here.
      if (arg.find(':') == std::string::npos) {
        error = "--late expects N:MS with N >= 1, got '" + arg + "'";
        return false;
      }
      if (!ParseRuleOption("late", arg, true, 0, 60000, o.late, error)) return false;
      return true;
    case kForeign:
      if (!ParseRuleOption("foreign", arg, true, 0, 255, o.foreign, error)) return false;
      // Follows the last --foreign given. With --foreign 3:20 --foreign 4 the rule still holds 20,
      // but the flag is false again and CheckTogether replaces the 20 by the default.
      foreignStationGiven = arg.find(':') != std::string::npos;
      return true;
    // Comes back for a missing value. optind has already moved on, so the option itself is the
    // word before it.
    case ':': error = std::string("option '") + argv[optind - 1] + "' needs a value"; return false;
    default:
      // For an unknown short option optopt holds its letter; when it is zero, the whole word just
      // read is quoted.
      error = optopt ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                     : std::string("unknown option '") + argv[optind - 1] + "'";
      return false;
  }
  return true;
}

// What the options mean together; false with the reason.
bool CheckTogether(int argc, char** argv, Options& o, bool foreignStationGiven, std::string& error) {
  // getopt_long stops with optind at the first word that is no option. The program takes no such
  // words, so one left over is an error and not silently ignored.
  if (optind < argc) {
    error = std::string("unexpected argument '") + argv[optind] + "'";
    return false;
  }
  // A link points to the own pseudo-terminal, and there is none when a device is served. Giving
  // neither option is allowed.
  if (!o.link.empty() && !o.device.empty()) {
    error = "--link and --device exclude each other";
    return false;
  }
  if (o.lineSettingsCheck && !o.device.empty()) {
    error = "--line-settings-check needs the own pseudo-terminal (a --device has its settings set)";
    return false;
  }
  // every is nonzero only after --foreign was given, so without it the station in the rule is
  // neither filled in nor checked.
  if (o.foreign.every) {
    // Worked out here and not in TakeOption, because --station may follow --foreign: --foreign 5
    // --station 7 gives 8. Station 247 wraps to 1.
    if (!foreignStationGiven) o.foreign.arg = o.station % 247 + 1;
    // An answer carrying our own number would look like a normal one, so the fault would have no
    // effect.
    if (o.foreign.arg == o.station) {
      error = "--foreign needs a station other than our own";
      return false;
    }
  }
  return true;
}

}  // namespace

// The control commands come from HelpText, so they are described in one place for both uses. The
// limits and defaults of the options are plain text here and must be changed together with the
// checks in TakeOption.
std::string UsageText() {
  return std::string(
             "Usage: dravolin-sim [--link PATH | --device PATH] [options]\n"
             "\n"
             "A simulated Dravolin M3 stepper-motor controller: a Modbus RTU slave (station 16)\n"
             "on a serial line. By default it creates its own pseudo-terminal; clients open its path\n"
             "(or the --link symlink). The first line on stdout says what is served, e.g.\n"
             "  ready /tmp/dravolin-m3 -> /dev/pts/5\n"
             "\n"
             "Line:\n"
             "  --link PATH         symlink PATH to the own pseudo-terminal; removed on exit\n"
             "  --device PATH       serve an existing device (socat end, pseudo-terminal, serial port)\n"
             "                      in raw 8E1 mode instead of an own pseudo-terminal\n"
             "  --station N         own station number, 1 to 247 (default 16)\n"
             "  --baud B            pace answers like a line of B baud: 3.5 characters of silence,\n"
             "                      then 11 bit times per character; also the speed set on --device\n"
             "                      (default: no pacing, devices at 19200)\n"
             "  --parity P          parity set on --device: none, even (default) or odd\n"
             "  --stop-bits N       stop bits set on --device: 1 (default) or 2\n"
             "  --line-settings-check\n"
             "                      own pseudo-terminal only: answer only while the client has set\n"
             "                      the line to --baud (default 19200), --parity and --stop-bits;\n"
             "                      otherwise stay silent, like a controller set differently\n"
             "  --echo              send every received byte back at once, before the answer (a\n"
             "                      two-wire RS-485 adapter without echo suppression)\n"
             "  --delay MS          wait MS milliseconds more before every answer\n"
             "\n"
             "Faults (exact: N counts well-formed requests to our station, from 1; broadcasts,\n"
             "other stations and bad frames do not count; each rule counts on its own):\n"
             "  --drop N            no answer to every Nth request, which is not executed either\n"
             "  --exception N[:C]   exception answer with code C (default 2) to every Nth request,\n"
             "                      which is not executed\n"
             "  --foreign N[:S]     the answer to every Nth request carries station S (default the\n"
             "                      next station, 17) and a CRC that fits it; the request is executed\n"
             "  --bad-crc N         the answer to every Nth request has its CRC high byte inverted;\n"
             "                      the request is executed\n"
             "  --late N:MS         the answer to every Nth request comes MS milliseconds late (on top\n"
             "                      of --delay); the request is executed\n"
             "  --noise N           every Nth frame received (any station, good or bad), five bytes\n"
             "                      that make no frame go on the line before the answer\n"
             "  When several rules hit the same request: drop wins, then exception; foreign and\n"
             "  bad-crc may both apply to one answer.\n"
             "\n"
             "Control and log:\n"
             "  --control PATH      also take control commands on a UNIX socket at PATH\n"
             "  --log FILE          log every request as one line (\"-\" = stderr), flushed per line\n"
             "  -h, --help          this text\n"
             "  --version           print the version and exit\n"
             "\n") +
         ControlChannel::HelpText() +
         "\n"
         "The simulator ends on quit, SIGINT or SIGTERM, removing its symlink and socket.\n"
         "\n"
         "Examples:\n"
         "  dravolin-sim --link /tmp/dravolin-m3 &            a controller for the panel or the CLI\n"
         "  dravolin-sim --link /tmp/dravolin-m3 --drop 5     no answer to every 5th request\n"
         "  dravolin-sim --device /dev/ttyUSB1 --baud 9600 --parity none\n"
         "  dravolin-sim --link /tmp/m3 --baud 9600 --parity none --station 7 --line-settings-check\n";
}

// The exact name check has to come before the scan, since getopt_long reports a shortened name as
// the full option and the difference can no longer be seen.
bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
  // Exact names only: getopt_long would take "--dro" for --drop.
  if (!dravolin::cmdline::CheckExactLongOptions(argc, argv, kLongOptions, error)) return false;
  // Keeps getopt_long from printing messages of its own; the reason goes to the caller in error
  // instead.
  opterr = 0;
  // optind is global to the process, so the scan is set to begin right after the program name
  // whatever ran before.
  optind = 1;
  bool foreignStationGiven = false;
  int c;
  // The leading colon in the option string makes a missing value come back as ':' and not as '?',
  // which gives it a message of its own. optarg is null for options without a value, and a
  // std::string must not be built from null.
  while ((c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1)
    if (!TakeOption(c, optarg ? optarg : "", argv, o, foreignStationGiven, error)) return false;
  // Reads optind as the loop left it, so no other getopt call may come in between.
  return CheckTogether(argc, argv, o, foreignStationGiven, error);
}

}  // namespace dravolin::sim
