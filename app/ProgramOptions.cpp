/*
 * Turns the argument list into TProgramOptions and writes the texts of --help and --version. The
 * toolkit's parser only splits the arguments; ranges, repeats, empty values and the wording of
 * most errors are handled here. Parsing runs in a fixed order: syntax, then --help and --version,
 * then other arguments, then the values. It stops at the first fault, and options stored before
 * that fault stay in the caller's structure, so the structure is meant for use only when the
 * outcome is Run.
 */
#include "app/ProgramOptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

#include "core/Log.h"
#include "core/NumberEntry.h"
#include "device/CommandLine.h"
#include "dravolin/Version.h"

namespace {

// Starts with a slash, not a dash, so the parser hands it back among the positional arguments and
// it has no entry in the option table.
const char* const kOcdSwitch = "/OCD";

// Names are stored without dashes: a name of one letter is shown with one dash, a longer one with
// two. The description serves only as text: a default or range quoted in it has to be kept equal
// to the one the code applies.
struct OptionEntry {
  QStringList names;
  const char* valueName;  // nullptr for a switch
  const char* description;
};

// One table for the parser and the help text, so that the two never disagree.
const std::vector<OptionEntry>& Options() {
  static const std::vector<OptionEntry> options = {
      {{QStringLiteral("port")},
       "PATH",
       "offer PATH in the port list besides the system's serial devices (for example a simulator's "
       "pseudo-terminal); may be repeated"},
      {{QStringLiteral("open")}, "PATH", "offer PATH and pick it as soon as the window is shown"},
      {{QStringLiteral("screenshot")},
       "FILE",
       "save a picture of the window (PNG) and end; with --open, once every register block has been "
       "read from the port"},
      {{QStringLiteral("screenshot-delay")},
       "MS",
       "without --open, wait MS milliseconds after showing before the picture; with --open, wait at most "
       "MS milliseconds for the reads (default 3000)"},
      {{QStringLiteral("line-timeout")},
       "MS",
       "the port's Timeout, base of its read and write limits (default 40); raise it for slow adapters "
       "or devices"},
      {{QStringLiteral("station")}, "N", "the controller's station, 1 to 247 (default 16)"},
      {{QStringLiteral("baud")},
       "B",
       "the baud rate: 110, 300, 600, 1200, 2400, 4800, 9600, 19200 (default), 38400, 57600, 115200, "
       "230400, 460800 or 921600"},
      {{QStringLiteral("parity")}, "P", "none, even (default) or odd"},
      {{QStringLiteral("stop-bits")}, "N", "1 (default) or 2"},
      {{QStringLiteral("log")},
       "CATEGORIES",
       "diagnostics of the engine on standard error, by category: port, exchange, scan, modbus "
       "(comma-separated), all or none; the environment variable DRAVOLIN_LOG does the same"},
      {{QStringLiteral("report-shown")}, nullptr, "print \"shown <ms>\" once the window is on screen"},
      {{QStringLiteral("h"), QStringLiteral("help")}, nullptr, "show this text and end"},
      {{QStringLiteral("version")}, nullptr, "show the version and end"},
  };
  return options;
}

// Wraps `text` into lines of at most `width` characters, each but the first indented by `indent`.
std::string Wrap(const std::string& text, size_t indent, size_t width) {
  // Greedy wrapping at spaces. `line` collects words until the next would not fit, then moves to
  // `out`. A word too long for a whole line is not split but gets a line of its own.
  std::string out, line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    // The indent counts towards the width. With indent 25 and width 95, a line of 60 characters
    // takes a word of 9 (25+60+1+9 = 95), while a word of 10 makes 96 and starts a new line.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return out + line;
}

}  // namespace

std::string PortFromCommandLine(const std::string& name) {
  // An absolute path is returned exactly as typed, without cleaning. The empty name has to leave
  // here too, before name[0] counts as a character of it.
  if (name.empty() || name[0] == '/') return name;
  const QString path = QString::fromLocal8Bit(name.c_str());
  // The existence test looks in the current directory, so "ttyUSB0" stays a device name unless a
  // file of that name lies there. A name with a slash is made absolute whether or not it exists.
  if (name.find('/') == std::string::npos && !QFileInfo::exists(path)) return name;
  // Cleaning works on the text alone: "./pty" in /tmp becomes /tmp/pty, and symbolic links are not
  // resolved.
  return QDir::cleanPath(QDir::current().absoluteFilePath(path)).toLocal8Bit().toStdString();
}

std::string ProgramVersion() { return std::string("dravolin-panel ") + DRAVOLIN_VERSION; }

std::string ProgramUsage() {
  constexpr size_t kColumn = 25;
  std::string text =
      "Usage: dravolin-panel [OPTION]... [/OCD]\n"
      "\n"
      "The operator panel of the Dravolin M3 stepper-motor controller.\n"
      "\n"
      "  /OCD                   show the over-current flag (Y15) and its captions (exactly so,\n"
      "                         in capitals)\n";
  // "/OCD" is not in the table, so its lines are written by hand above and need the same column of
  // 25.
  for (const OptionEntry& o : Options()) {
    std::string names;
    for (const QString& n : o.names) {
      if (!names.empty()) names += ", ";
      names += (n.size() == 1 ? "-" : "--") + n.toStdString();
    }
    if (o.valueName) names += std::string(" ") + o.valueName;
    std::string line = "  " + names;
    // A name part of up to 23 characters keeps its description on the same line with at least two
    // spaces between: "  --screenshot-delay MS" is exactly 23. From 24 on, the description starts
    // on the next line, at the same column.
    line += line.size() + 1 < kColumn ? std::string(kColumn - line.size(), ' ')
                                      : "\n" + std::string(kColumn, ' ');
    text += line + Wrap(o.description, kColumn, 95) + "\n";
  }
  text +=
      "\n"
      "An option's value follows it as the next argument or after \"=\" (--port=/dev/ttyUSB0).\n"
      "Relative paths are taken from the current directory. Options are taken only by their exact\n"
      "names.\n"
      "\n"
      "Examples:\n"
      "  dravolin-panel --open /dev/ttyUSB0                 pick the USB adapter at once\n"
      "  dravolin-panel --open /dev/ttyUSB0 --station 3     a controller at station 3\n"
      "  dravolin-panel --open /tmp/dravolin-m3 /OCD        the simulator's line (see dravolin-sim),\n"
      "                                                     with the over-current flag\n"
      "\n"
      "Exit status: 0 the window was closed, or --help or --version; 1 the window could not be\n"
      "loaded, no display, or the picture of --screenshot failed; 2 usage error.\n";
  return text;
}

TParseOutcome ParseProgramOptions(const std::vector<std::string>& args, TProgramOptions& o,
                                  std::string& error) {
  QCommandLineParser parser;
  // "-port" is the long option "port", not -p -o -r -t.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  for (const OptionEntry& entry : Options()) {
    QCommandLineOption option(entry.names, QString::fromUtf8(entry.description));
    // The value name is what makes the parser demand a value; an option without one is a plain
    // switch.
    if (entry.valueName) option.setValueName(QString::fromLatin1(entry.valueName));
    parser.addOption(option);
  }

  QStringList arguments;
  for (const std::string& a : args)
    arguments << QString::fromLocal8Bit(a.data(), static_cast<qsizetype>(a.size()));
  // The parser skips the first element as the program's name, so it must not get an empty list.
  if (arguments.isEmpty()) arguments << QStringLiteral("dravolin-panel");
  // parse() only reports, while process() would print and end the program by itself and needs an
  // application object.
  if (!parser.parse(arguments)) {
    // The programs' one wording: "unknown option '--prot'; did you mean '--port'?" and "option
    // '--port' needs a value", not the toolkit's sentences.
    const QStringList unknown = parser.unknownOptionNames();
    // An unknown name is reported before a missing value when the command line has both faults.
    // The parser gives names without dashes, so they are put back by length: "-prot" is quoted as
    // "--prot".
    if (!unknown.isEmpty()) {
      const std::string name = (unknown.first().size() == 1 ? "-" : "--") + unknown.first().toStdString();
      std::vector<std::string> names;
      for (const OptionEntry& entry : Options())
        for (const QString& n : entry.names)
          if (n.size() > 1) names.push_back("--" + n.toStdString());
      error = "unknown option '" + name + "'" + dravolin::cmdline::DidYouMean(name, names);
    } else if (const QString text = parser.errorText();
               text.startsWith(QLatin1String("Missing value after "))) {
      // The prefix is 20 characters long. "Missing value after '--port'." leaves "'--port'." and,
      // without the full stop, "'--port'". A message worded differently goes to the branch below
      // and is passed on as it is.
      QString option = text.mid(20);
      if (option.endsWith(QLatin1Char('.'))) option.chop(1);
      error = "option " + option.toStdString() + " needs a value";
    } else {
      error = text.toStdString();
    }
    return TParseOutcome::UsageError;
  }

  // Both come before the checks of values, so "--help --station 999" still shows the help, but
  // after the syntax check, so an unknown option beside --help is a usage error. With both given,
  // help wins.
  if (parser.isSet(QStringLiteral("help"))) return TParseOutcome::Help;
  if (parser.isSet(QStringLiteral("version"))) return TParseOutcome::Version;

  for (const QString& p : parser.positionalArguments()) {
    if (p == QLatin1String(kOcdSwitch)) {
      o.parameters.push_back(kOcdSwitch);
      continue;
    }
    error = "unexpected argument '" + p.toStdString() + "'";
    // "/ocd" is refused like any other stray argument; only the message differs, to tell the
    // operator about the capitals.
    if (p.compare(QLatin1String(kOcdSwitch), Qt::CaseInsensitive) == 0)
      error += " (the over-current switch is \"/OCD\", in capitals)";
    return TParseOutcome::UsageError;
  }
  // The parser's value() would quietly take the last of several, so a repeat is refused here.
  // "port" is left out because it may be repeated.
  for (const char* once : {"open", "screenshot", "screenshot-delay", "line-timeout", "station", "baud",
                           "parity", "stop-bits", "log"}) {
    if (parser.values(QString::fromLatin1(once)).size() > 1) {
      error = std::string("--") + once + " given more than once";
      return TParseOutcome::UsageError;
    }
  }

  for (const char* path : {"port", "open", "screenshot"}) {
    for (const QString& v : parser.values(QString::fromLatin1(path))) {
      // "--open=" gives an empty value. Stored, it would look the same as the option not being
      // given, since empty is the default of both `open` and `screenshot`.
      if (v.isEmpty()) {
        error = std::string("--") + path + " expects a non-empty value";
        return TParseOutcome::UsageError;
      }
    }
  }

  // Paths are stored as typed, in the local 8-bit encoding; PortFromCommandLine is not applied
  // here.
  for (const QString& p : parser.values(QStringLiteral("port")))
    o.ports.push_back(p.toLocal8Bit().toStdString());
  // The --open port goes after all --port ones whatever their order on the command line: "--open A
  // --port B" gives B, A.
  if (parser.isSet(QStringLiteral("open"))) {
    o.open = parser.value(QStringLiteral("open")).toLocal8Bit().toStdString();
    o.ports.push_back(o.open);
  }
  o.screenshot = parser.value(QStringLiteral("screenshot")).toLocal8Bit().toStdString();
  // A number of milliseconds within [low, high], when the option is given.
  auto milliseconds = [&](const char* name, int low, int high, int& out) {
    const QString key = QString::fromLatin1(name);
    // An option not given leaves `out` alone, so the default from TProgramOptions stands.
    if (!parser.isSet(key)) return true;
    const std::string v = parser.value(key).toStdString();
    // The one number rule of every entry point (core/NumberEntry.h).
    const TNumberEntry e = ParseNumberEntry(v, TNumberItem::WholeFrom(low, high));
    if (!e.Ok) {
      // The message already names the range, so the reason is added only for other faults, such as
      // text that is no number.
      error = std::string("--") + name + " expects " + std::to_string(low) + " to " + std::to_string(high) +
              " ms, got '" + v + "'" +
              (e.Fault == TNumberFault::Range ? std::string() : " (" + e.Reason + ")");
      return false;
    }
    out = static_cast<int>(e.Value);
    return true;
  };
  // The lower limit of the line time-out is 1 because 0 in lineTimeoutMs means that the panel
  // keeps its own value.
  if (!milliseconds("screenshot-delay", 0, 600000, o.screenshotDelayMs) ||
      !milliseconds("line-timeout", 1, 60000, o.lineTimeoutMs))
    return TParseOutcome::UsageError;
  for (const char* name : kDravolinLineOptions) {
    const QString key = QString::fromLatin1(name);
    if (!parser.isSet(key)) continue;
    // An empty text means the value was accepted and stored in o.line.
    error = ParseDravolinLineOption(name, parser.value(key).toStdString(), o.line);
    if (!error.empty()) return TParseOutcome::UsageError;
  }
  if (parser.isSet(QStringLiteral("log"))) {
    o.log = parser.value(QStringLiteral("log")).toStdString();
    std::string why;
    // The categories take effect at once, not when the window starts. This comes after the other
    // checks, so a command line refused for another reason switches nothing on.
    if (!SetLogCategories(o.log, why)) {
      error = "--log: " + why;
      return TParseOutcome::UsageError;
    }
  }
  o.reportShown = parser.isSet(QStringLiteral("report-shown"));
  return TParseOutcome::Run;
}
