// dravolin-cli's command line, read into TCliOptions.

#include "tools/dravolin-cli/CliOptions.h"

#include <getopt.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "core/Log.h"
#include "core/NumberEntry.h"
#include "device/CommandLine.h"
#include "tools/dravolin-cli/CliOutput.h"

namespace {

using dravolin::cmdline::CheckExactLongOptions;

TCliParseResult Refuse(const std::string& error) { return {TCliParse::Refused, error}; }

// Options that mean nothing together, or nothing in this use, are refused rather than ignored.
std::string RefusedCombination(const std::set<std::string>& given, bool portGiven) {
  // The set holds the names with their leading dashes, as ParseCliOptions stores them, so they are
  // looked up in that form.
  auto has = [&](const char* o) { return given.count(o) != 0; };
  // The rules run from the most exclusive use to single pairs, and the first one broken supplies
  // the message. Later rules may rely on the earlier ones having passed.
  if (has("--list")) {
    for (const std::string& o : given)
      if (o != "--list" && o != "--json" && o != "--markdown") return "--list does not go with " + o;
    if (portGiven) return "--list needs no port";
  }
  if (has("--markdown") && !has("--list")) return "--markdown goes with --list";
  if (has("--diagnose")) {
    // Besides its own few companions, --diagnose takes the line options. Their table holds names
    // without dashes, so substr(2) turns "--baud" into "baud" before the search.
    for (const std::string& o : given)
      if (o != "--diagnose" && o != "--json" && o != "--line-timeout" &&
          std::find(std::begin(kDravolinLineOptions), std::end(kDravolinLineOptions), o.substr(2)) ==
              std::end(kDravolinLineOptions))
        return "--diagnose does not go with " + o;
    // The port is the value of --diagnose, so a free argument would name a second one.
    if (portGiven) return "--diagnose takes its port as its value (--diagnose PORT)";
  }
  const char* settingsCommands[] = {"--backup", "--compare", "--restore"};
  int settingsGiven = 0;
  for (const char* o : settingsCommands) settingsGiven += has(o) ? 1 : 0;
  if (settingsGiven > 1) return "--backup, --compare and --restore exclude each other";
  // With exactly one settings command given, an allow list decides what may stand beside it; a new
  // option is therefore refused here until it is added. Options listed here can still fail the
  // narrower rules below, as --yes does with --backup.
  if (settingsGiven == 1) {
    for (const std::string& o : given)
      if (o != "--backup" && o != "--compare" && o != "--restore" && o != "--yes" && o != "--save" &&
          o != "--force" && o != "--accept-station" && o != "--timeout" && o != "--line-timeout" &&
          std::find(std::begin(kDravolinLineOptions), std::end(kDravolinLineOptions), o.substr(2)) ==
              std::end(kDravolinLineOptions))
        return "--backup, --compare and --restore do not go with " + o;
  }
  for (const char* o : {"--yes", "--save"})
    if (has(o) && !has("--restore")) return std::string(o) + " goes with --restore";
  if (has("--force") && !has("--backup")) return "--force goes with --backup";
  if (has("--accept-station") && !has("--compare") && !has("--restore"))
    return "--accept-station goes with --compare or --restore";
  if (has("--markdown") && has("--json")) return "--markdown and --json exclude each other";
  if (has("--json") && has("--csv")) return "--json and --csv exclude each other";
  if (has("--once")) {
    for (const char* o : {"--watch", "--interval"})
      if (has(o)) return std::string("--once does not go with ") + o + " (--once reads and prints once)";
  }
  if (has("--watch") && !has("--set"))
    return "--watch goes with --set (without --set the program watches anyway)";
  if (has("--csv") && has("--set"))
    return "--csv does not go with --set (a trend has no room for write results)";
  // A bare --set ends with its write results, so options that shape the printing of tags need
  // --once or --watch to have an effect.
  const bool printsAfterSet = has("--once") || has("--watch");
  if (has("--set") && !printsAfterSet) {
    for (const char* o : {"--tags", "--interval"})
      if (has(o)) return std::string("--set prints only its results: ") + o + " needs --once or --watch";
  }
  return {};
}

// The options, by their exact long names.
enum {
  // The codes start above every character code, so they cannot collide with 'h', ':' or '?' from
  // getopt_long. The parse loop also uses kOnce as the lower bound of the options it records, so
  // it has to stay the smallest.
  kOnce = 1000,
  kSet,
  kJson,
  kList,
  kTimeout,
  kWatch,
  kLineTimeout,
  kCsv,
  kTags,
  kInterval,
  kMarkdown,
  kVersion,
  kStation,
  kBaud,
  kParity,
  kStopBits,
  kBackup,
  kCompare,
  kRestore,
  kYes,
  kSave,
  kForce,
  kTrace,
  kStats,
  kLog,
  kDiagnose,
  kAcceptStation
};
// The all-zero row ends the table for getopt_long. --help shares the code 'h' with -h and so is
// not recorded as given. --trace has an optional value, which getopt_long takes only in the form
// --trace=FILE; in "--trace FILE" the second word counts as a port.
const option kLongOptions[] = {{"once", no_argument, nullptr, kOnce},
                               {"set", required_argument, nullptr, kSet},
                               {"json", no_argument, nullptr, kJson},
                               {"csv", no_argument, nullptr, kCsv},
                               {"tags", required_argument, nullptr, kTags},
                               {"interval", required_argument, nullptr, kInterval},
                               {"list", no_argument, nullptr, kList},
                               {"markdown", no_argument, nullptr, kMarkdown},
                               {"timeout", required_argument, nullptr, kTimeout},
                               {"watch", no_argument, nullptr, kWatch},
                               {"line-timeout", required_argument, nullptr, kLineTimeout},
                               {"station", required_argument, nullptr, kStation},
                               {"baud", required_argument, nullptr, kBaud},
                               {"parity", required_argument, nullptr, kParity},
                               {"stop-bits", required_argument, nullptr, kStopBits},
                               {"backup", required_argument, nullptr, kBackup},
                               {"compare", required_argument, nullptr, kCompare},
                               {"restore", required_argument, nullptr, kRestore},
                               {"yes", no_argument, nullptr, kYes},
                               {"save", no_argument, nullptr, kSave},
                               {"force", no_argument, nullptr, kForce},
                               {"accept-station", no_argument, nullptr, kAcceptStation},
                               {"trace", optional_argument, nullptr, kTrace},
                               {"stats", no_argument, nullptr, kStats},
                               {"log", required_argument, nullptr, kLog},
                               {"diagnose", required_argument, nullptr, kDiagnose},
                               {"help", no_argument, nullptr, 'h'},
                               {"version", no_argument, nullptr, kVersion},
                               {nullptr, 0, nullptr, 0}};

}  // namespace

// A number of an option: whole, within [lo, hi], by the one number rule. Returns "" or what is
// wrong: "--timeout expects milliseconds from 1 to 3600000, got '0x10' (hexadecimal is not
// taken; write the decimal number 16)".
std::string OptionNumber(const std::string& expects, const char* text, double lo, double hi, int& out) {
  // `out` is written only on success, so a refused number leaves the earlier value in place. The
  // bounds must fit an int, because the accepted value is cast to one.
  const TNumberEntry e = ParseNumberEntry(text, TNumberItem::WholeFrom(lo, hi));
  if (e.Ok) {
    out = static_cast<int>(e.Value);
    return {};
  }
  std::string error = expects + ", got '" + text + "'";
  // A range fault gets no reason added, since `expects` already names the range: 0 for --timeout
  // gives "--timeout expects milliseconds from 1 to 3600000, got '0'".
  if (e.Fault != TNumberFault::Range) error += " (" + e.Reason + ")";
  return error;
}

namespace {

// Takes one option getopt_long returned into `o`; nothing (a Run result) to go on, else what ends
// the parse.
std::optional<TCliParseResult> TakeOption(int c, char** argv, TCliOptions& o) {
  // The bounds in the message come from the same lo and hi that are checked, so the text cannot
  // drift from the rule.
  auto milliseconds = [](const char* option, const char* text, double lo, double hi, int& out) {
    return OptionNumber(
        std::string(option) + " expects milliseconds from " + FormatNumber(lo) + " to " + FormatNumber(hi),
        text, lo, hi, out);
  };
  // A value's check: "" to go on, else the reason it is refused.
  auto checked = [](const std::string& error) -> std::optional<TCliParseResult> {
    // An empty optional tells the parse loop to go on; a result of any kind, Help and Version
    // included, ends it.
    if (error.empty()) return std::nullopt;
    return Refuse(error);
  };
  std::string error;
  switch (c) {
    case 'h': return TCliParseResult{TCliParse::Help, {}};
    case kVersion: return TCliParseResult{TCliParse::Version, {}};
    case kOnce: o.once = true; return std::nullopt;
    case kJson: o.json = true; return std::nullopt;
    case kCsv: o.csv = true; return std::nullopt;
    case kList: o.list = true; return std::nullopt;
    case kMarkdown: o.markdown = true; return std::nullopt;
    case kWatch: o.watch = true; return std::nullopt;
    // Without =FILE optarg is null, and the empty string stored instead keeps "trace to stderr"
    // apart from an unset optional, which means no trace.
    case kTrace: o.traceFile = optarg ? optarg : ""; return std::nullopt;
    case kStats: o.stats = true; return std::nullopt;
    case kDiagnose: o.diagnose = optarg; return std::nullopt;
    case kLog:
      // The categories stay switched on even if a later argument is refused.
      if (!SetLogCategories(optarg, error)) return Refuse("--log: " + error);
      return std::nullopt;
    // The upper bounds here are an hour for --timeout, a minute for --line-timeout and a day for
    // --interval. Zero is refused for each, so the 0 that intervalMs starts with can only mean
    // that --interval was not given.
    case kTimeout: return checked(milliseconds("--timeout", optarg, 1, 3600000, o.timeoutMs));
    case kLineTimeout: return checked(milliseconds("--line-timeout", optarg, 1, 60000, o.lineTimeoutMs));
    case kInterval: return checked(milliseconds("--interval", optarg, 1, 86400000, o.intervalMs));
    case kStation:
    case kBaud:
    case kParity:
    case kStopBits:
      // The four line options share one parser, which gets the option's name as text, so the code
      // is turned back into its name here.
      return checked(ParseDravolinLineOption(c == kStation  ? "--station"
                                             : c == kBaud   ? "--baud"
                                             : c == kParity ? "--parity"
                                                            : "--stop-bits",
                                             optarg, o.line));
    case kTags: {
      // The list is cut at each comma, and an empty piece is refused: "A,,B" fails at its second
      // piece and "A," at the end, where the piece after the last comma is empty. An empty
      // argument fails at once. Names are not checked against any map here.
      const std::string arg = optarg;
      size_t from = 0;
      for (;;) {
        const size_t comma = arg.find(',', from);
        const std::string name =
            arg.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (name.empty()) return Refuse(std::string("--tags expects NAME,NAME,..., got '") + optarg + "'");
        o.tagNames.push_back(name);
        if (comma == std::string::npos) return std::nullopt;
        from = comma + 1;
      }
    }
    case kBackup:
    case kCompare:
    case kRestore:
      // A second, different settings command overwrites Kind and File here. That does no harm,
      // because RefusedCombination rejects the pair once all options are read.
      o.settings.Kind = c == kBackup    ? TSettingsCommand::Backup
                        : c == kCompare ? TSettingsCommand::Compare
                                        : TSettingsCommand::Restore;
      o.settings.File = optarg;
      return std::nullopt;
    case kYes: o.settings.Yes = true; return std::nullopt;
    case kSave: o.settings.Save = true; return std::nullopt;
    case kForce: o.settings.Force = true; return std::nullopt;
    case kAcceptStation: o.settings.AcceptStation = true; return std::nullopt;
    case kSet: {
      const std::string arg = optarg;
      // The first '=' splits, so "A=1=2" gives the name "A" and the value "1=2". A missing name is
      // refused, but "A=" passes with an empty value, as the value is not judged here.
      const size_t eq = arg.find('=');
      if (eq == std::string::npos || eq == 0)
        return Refuse(std::string("--set expects NAME=VALUE, got '") + optarg + "'");
      o.sets.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
      return std::nullopt;
    }
    // getopt_long has already moved optind past the option that lacks its value, so the option
    // itself is at optind - 1.
    case ':': return Refuse(std::string("option '") + argv[optind - 1] + "' needs a value");
    default:
      // An unknown short option is in optopt; a long one was refused before.
      return Refuse(optopt ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                           : std::string("unknown option '") + argv[optind - 1] + "'");
  }
}

}  // namespace

// The order matters: long names are checked first, then each option is recorded and taken, then
// the ports are collected, and the combinations are judged last, when everything given is known.
// On a refusal `o` may be partly filled, so a caller must look at the result before using it.
TCliParseResult ParseCliOptions(int argc, char** argv, TCliOptions& o) {
  // Starting from the defaults keeps lists such as sets and tagNames from growing over repeated
  // calls.
  o = TCliOptions{};
  optind = 0;  // a fresh scan of this argv (glibc and mingw-w64 start over at 0)
  std::string error;
  // getopt_long would accept an unambiguous abbreviation of a long name, so exact names are
  // enforced before it runs.
  if (!CheckExactLongOptions(argc, argv, kLongOptions, error)) return Refuse(error);
  // This keeps getopt_long from printing its own messages; errors are returned as text instead.
  opterr = 0;
  int c, index = -1;
  // The leading ':' in the option string makes a missing value come back as ':' rather than '?',
  // which lets TakeOption word the two errors differently.
  while ((c = getopt_long(argc, argv, ":h", kLongOptions, &index)) != -1) {
    if (c >= kOnce && index >= 0) {
      // Only --set is meant to be given more than once; any other option given twice would
      // silently take one of its values.
      const std::string name = std::string("--") + kLongOptions[index].name;
      // The check comes before TakeOption, so the second value is never stored.
      if (c != kSet && o.given.count(name)) return Refuse(name + " given more than once");
      o.given.insert(name);
    }
    // getopt_long sets index only for a long option; with -1 restored, a leftover index cannot be
    // taken for the next option's.
    index = -1;
    if (std::optional<TCliParseResult> end = TakeOption(c, argv, o)) return *end;
  }
  // getopt_long moves arguments that are not options behind the options, so a port typed before or
  // between them is found here too.
  for (int i = optind; i < argc; ++i) o.ports.emplace_back(argv[i]);
  error = RefusedCombination(o.given, !o.ports.empty());
  if (!error.empty()) return Refuse(error);
  return {};
}
