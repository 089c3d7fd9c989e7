// dravolin-cli: the headless front end of the Dravolin M3 panel. It opens a serial port with the
// panel's line settings, loads the controller's register map and prints tag values (plain
// lines, JSON lines or CSV rows), or writes values through named tags. Tags are named by their
// component names or by the window's names of their signals (see --list).

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Component.h"
#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "core/Log.h"
#include "core/NumberEntry.h"
#include "device/CommandLine.h"
#include "device/DravolinLine.h"
#include "device/DravolinNames.h"
#include "device/DravolinRegisterMap.h"
#include "device/LinkDoctor.h"
#include "dravolin/Version.h"
#include "tools/dravolin-cli/CliOptions.h"
#include "tools/dravolin-cli/CliOutput.h"
#include "tools/dravolin-cli/Console.h"
#include "tools/dravolin-cli/DoctorCommand.h"
#include "tools/dravolin-cli/LinkTrace.h"
#include "tools/dravolin-cli/SettingsCommands.h"

namespace {

enum ExitCode {
  kExitOk = 0,
  kExitFailed = 1,      // a read or write did not succeed
  kExitUsage = 2,       // bad options, unknown tag, refused value
  kExitBadPort = 3,     // not an acceptable port name
  kExitOpenFailed = 4,  // the port could not be opened
  kExitBackground = 5   // a background thread of the engine failed
};

// Set by a signal handler (POSIX) or the console's handler thread (Windows): lock-free, so both
// may set it.
std::atomic<int> g_stop{0};
// Set on the main thread when the engine reports a failed background thread.
bool g_backgroundFailed = false;

void OnStopRequest() { g_stop = 1; }

bool Ending() { return g_stop != 0 || g_backgroundFailed; }

const char* kUsage =
    "Usage: dravolin-cli [options] PORT\n"
    "       dravolin-cli --list [--json | --markdown]\n"
    "       dravolin-cli --diagnose PORT [line options] [--json]\n"
    "\n"
    "The headless front end of the Dravolin M3 panel. Opens PORT (a serial device such as\n"
    "/dev/ttyUSB0 or /dev/serial/by-id/..., a pseudo-terminal, or a relative path or link to one)\n"
    "with the controller's settings (19200 baud, 8E1, station 16, unless changed below), loads\n"
    "the controller's register map and, by default, prints every tag once after a first complete\n"
    "read and then every tag whose value or read status changes, one line each, until\n"
    "interrupted (SIGINT or SIGTERM end it with status 0).\n"
    "\n"
    "Tags are named as --list shows them first: the window's names of the signals (X1..X11,\n"
    "Y1..Y16, PosMot, PosPreset, MaxSpeed, StepMode, ...). Component names (pbOuts_word1_e3, ...)\n"
    "are accepted too, without regard to case; the output always uses the first name.\n"
    "\n"
    "A plain line is \"NAME VALUE\"; block values are separated by commas. A value whose latest\n"
    "read failed is followed by the reason, \"[stale: no answer]\"; a tag the device never\n"
    "delivered a value for shows \"-\" and \"[no value: REASON]\". While the device is gone the\n"
    "port is reopened once a second; \"port lost: REASON (OS error N)\" and \"port reopened\"\n"
    "say so.\n"
    "\n"
    "What to do:\n"
    "  --once             read each register block the tags need once (a block that gets no\n"
    "                     answer is asked again as often as the port retries reads; an exception\n"
    "                     answer is final), print the tags, and exit\n"
    "  --set NAME=VALUE   write VALUE through the tag NAME (repeatable, in order) and report the\n"
    "                     result; a bit tag reads the word it belongs to and writes it back with\n"
    "                     only its bits changed (if that read fails, nothing is written). A block\n"
    "                     takes VALUE,VALUE,... from its first element. Without --once the\n"
    "                     program exits after the writes unless --watch is given. As in the\n"
    "                     window, configuration (MicrostepSpeed, ConfigWord, StepMode, the\n"
    "                     command register, SaveConfig) is written only in Hi-Z: X8 is read\n"
    "                     right before and must be 1. SaveConfig=1 sends the window's Save\n"
    "                     config, the command word 4 (register 10 is not read first)\n"
    "  --watch            after --set, go on printing changes until interrupted\n"
    "  --list             print every tag with both names, address, functions, type and access,\n"
    "                     and exit (no port needed)\n"
    "  --diagnose PORT    the link doctor: check PORT step by step (device, permission, other\n"
    "                     programs holding it, stable name, adapter), then the line at the\n"
    "                     settings in use (the line options below): echo, answer, late answer.\n"
    "                     When the controller does not answer there, try baud 9600 to 115200 with\n"
    "                     parity even, none and odd, and stations 1 to 247, likely ones first,\n"
    "                     for at most 5 minutes (Ctrl+C stops the sweep). Prints \"[pass] NAME:\n"
    "                     ...\" or \"[FAIL] NAME: ...  fix: ...\" per check and ends with one verdict\n"
    "\n"
    "Settings (speeds, currents, Max Microstep speed, configuration word; never positions, the\n"
    "output word or the command register). A file is checked as --set checks values: each\n"
    "value within its register, stepping mode 0 to 4, MinSpeed not above MaxSpeed, no key twice,\n"
    "and saved from the station in use:\n"
    "  --backup FILE      read them all fresh and write FILE (JSON); nothing is written if a value\n"
    "                     cannot be read; an existing FILE is kept unless --force is given\n"
    "  --compare FILE     print NAME FILE DEVICE for each value that differs; status 0 when the\n"
    "                     controller holds the file's values, 1 when they differ\n"
    "  --restore FILE     show the differences, ask (on a terminal; else --yes is needed), write\n"
    "                     what differs, read each value back and report it as \"written and\n"
    "                     verified\" or \"not written: REASON\". Max Microstep speed and the\n"
    "                     configuration word are written only in Hi-Z (X8 = 1), as in the window.\n"
    "                     A failure stops the restore; running it again finishes it\n"
    "  --yes              with --restore: write without asking\n"
    "  --save             with --restore: then store the settings in the controller (Save\n"
    "                     config; only in Hi-Z)\n"
    "  --force            with --backup: replace FILE\n"
    "  --accept-station   with --compare or --restore: use a file saved from another station\n"
    "                     than the one in use (refused without it)\n"
    "\n"
    "What to print:\n"
    "  --tags A,B,...     print only these tags, in this order (also with --once and --csv)\n"
    "  --interval MS      print the chosen tags every MS milliseconds instead of at each change,\n"
    "                     and read them every MS milliseconds (without it: at least every second)\n"
    "  --json             JSON lines: {\"tag\":NAME,\"component\":COMPONENT,\"value\":V,\n"
    "                     \"status\":\"ioOk\",\"stale\":false} (V a number, an array for a block, or\n"
    "                     null when never read; \"reason\" in words after a failed read), and\n"
    "                     {\"set\":NAME,...,\"result\":R}, {\"event\":\"port lost\",...}; with --list:\n"
    "                     one object per tag (name, tag, caption, station, area, first, last,\n"
    "                     bits, read_function, write_function, type, access)\n"
    "  --csv              CSV for a trend: a header \"time,NAME,...\" and one row per sample with\n"
    "                     an ISO 8601 time stamp (local time with its UTC offset); a cell is empty\n"
    "                     while its value is not fresh. Port events go to stderr\n"
    "  --markdown         with --list: the register map document (register-map.md)\n"
    "  --trace[=FILE]     one line per exchange on the line to stderr (or FILE): time, station,\n"
    "                     function, address, count, values, CRC, response time, outcome and\n"
    "                     both frames in hex\n"
    "  --log CATEGORIES   diagnostics of the engine on stderr, by category: port, exchange,\n"
    "                     scan, modbus (comma-separated), all or none; the environment variable\n"
    "                     DRAVOLIN_LOG does the same. Errors of background threads are always\n"
    "                     printed, with their category\n"
    "  --stats            the link statistics per station on stderr when the program ends (and on\n"
    "                     SIGUSR1 while it runs): requests, answers, no answers, CRC errors,\n"
    "                     foreign answers, exceptions by code, bytes, response times (median,\n"
    "                     95%, 99%, max) and a histogram; one JSON object with --json\n"
    "\n"
    "The line:\n"
    "  --station N        the controller's station, 1 to 247 (default 16)\n"
    "  --baud B           110, 300, 600, 1200, 2400, 4800, 9600, 19200 (default), 38400, 57600,\n"
    "                     115200, 230400, 460800 or 921600\n"
    "  --parity P         none, even (default) or odd\n"
    "  --stop-bits N      1 (default) or 2\n"
    "  --timeout MS       how long to wait for a write's result (default 5000)\n"
    "  --line-timeout MS  the port's Timeout, base of its read and write limits (default the\n"
    "                     panel's 40; raise it for slow adapters or devices)\n"
    "\n"
    "  -h, --help         this text\n"
    "  --version          print the version and exit\n"
    "\n"
    "Numbers (of --set, the options and a settings file) are written in decimal as they are\n"
    "meant: digits with a leading minus for a negative number and, for a fraction, a point with\n"
    "digits on both sides. Refused, with the reason: thousands separators (12,000), a decimal\n"
    "comma (1,5), hexadecimal (0x10), an exponent (1e3), a plus sign, leading zeros, spaces, a\n"
    "point for a whole number (5.0), more digits than the item holds (never rounded), and -0\n"
    "for an item that holds no negative numbers.\n"
    "\n"
    "Options are taken only by their exact names, and once each (only --set may be repeated).\n"
    "Options that mean nothing together (--list with anything but --json or --markdown, --once with\n"
    "--interval or --watch, --json with --csv, --csv with --set, --watch without --set, --backup,\n"
    "--compare or --restore with anything but the line options, --yes, --save or --force,\n"
    "--diagnose with anything but the line options, --line-timeout and --json) are refused.\n"
    "\n"
    "Examples:\n"
    "  dravolin-cli --once /dev/ttyUSB0                      every value once\n"
    "  dravolin-cli --once --tags PosMot,X3 /dev/ttyUSB0     two values once\n"
    "  dravolin-cli --set Y3=1 /dev/ttyUSB0                  Stop (Y3) on\n"
    "  dravolin-cli --set MaxSpeed=1200 --once --tags MaxSpeed /dev/ttyUSB0\n"
    "  dravolin-cli --csv --tags PosMot --interval 200 /dev/ttyUSB0 > trend.csv\n"
    "  dravolin-cli --station 3 --baud 9600 --parity none --once /dev/ttyUSB0\n"
    "  dravolin-cli --list --json                            the register map for scripts\n"
    "  dravolin-cli --backup m3.json /dev/ttyUSB0            the settings to a file\n"
    "  dravolin-cli --restore m3.json --yes --save /dev/ttyUSB0\n"
    "  dravolin-cli --diagnose /dev/ttyUSB0                  why the controller does not answer\n"
    "\n"
    "Exit status: 0 success; 1 a read or write failed (with --once: a printed value was not read or\n"
    "is stale; stderr names the block); 2 usage error, unknown tag name or a value the tag refuses;\n"
    "3 PORT is not a serial port (no such file, not a terminal); 4 the port could not be opened\n"
    "(busy; permission denied, with the link doctor's permission advice); 5 a background thread of\n"
    "the engine failed (its error is printed on stderr); 6 the settings file cannot be used\n"
    "(missing, refused with the reason, saved from another station without --accept-station, or it\n"
    "exists and --force is not given); 7 the controller's settings could not be read (nothing\n"
    "written); 8 (--diagnose) the controller answers, but at other settings than those in use (the\n"
    "verdict names them); 9 (--diagnose) it did not answer usably at any setting tried (silent,\n"
    "echo, late answers, cancelled). With --compare, 1 means the values differ; with --restore, that\n"
    "a value was not written and verified. With --diagnose, 3 means PORT is missing or no serial\n"
    "device, 4 that this user may not open it or another program holds it.\n";

// The name an operator knows for a tag (the one --list shows first), whatever spelling was typed.
std::string OperatorName(const TPLCTag* tag) {
  if (!tag) return {};
  const std::string alias = DravolinAliasOf(tag->Name());
  return alias.empty() ? tag->Name() : alias;
}

// The tag that carries a tag's traffic: the block of an element, the block of a bit tag's word.
TPLCTag* IOTag(TPLCTag* tag) {
  for (int depth = 0; tag && depth < 8; ++depth) {
    if (auto* bit = dynamic_cast<TTagBit*>(tag)) tag = bit->PLCTag();
    else if (auto* e = dynamic_cast<TPLCBlockElement*>(tag)) tag = e->PLCBlock();
    else return tag;
  }
  return nullptr;
}

// The range of values a tag's device field holds; false for fields without a fixed range.
bool FieldRange(const TDravolinRegisterMap& map, TPLCTag* tag, double& lo, double& hi) {
  if (tag == map.plcStepMode_Conf_bit12) {
    // An enumeration: the stepping modes the map documents, not every value of the 4 bits.
    lo = 0;
    hi = static_cast<double>(std::size(DravolinStepModeNames) - 1);
    return true;
  }
  if (auto* bit = dynamic_cast<TTagBit*>(tag)) {
    const int width = bit->EndBit() >= bit->StartBit() ? bit->EndBit() - bit->StartBit() + 1 : 0;
    lo = 0;
    hi = std::ldexp(1.0, width) - 1;
    return true;
  }
  TPLCTag* io = IOTag(tag);
  if (!io) return false;
  switch (io->TagType()) {
    case pttByte:
      lo = 0;
      hi = 255;
      return true;
    case pttShortInt:
      lo = -128;
      hi = 127;
      return true;
    case pttWord:
      lo = 0;
      hi = 65535;
      return true;
    case pttSmallInt:
      lo = -32768;
      hi = 32767;
      return true;
    case pttLongInt:
      lo = -2147483648.0;
      hi = 2147483647.0;
      return true;
    case pttDWord:
      lo = 0;
      hi = 4294967295.0;
      return true;
    default: return false;
  }
}

struct SetRequest {
  std::string name, text;  // as typed
  TPLCTag* tag = nullptr;
  std::vector<double> values;
  std::string Name() const { return OperatorName(tag); }
};

std::string UnknownTag(const std::string& name);

// What the item behind a tag takes: whole numbers within its device field, or fractions with
// the digits its device type keeps.
TNumberItem ItemOf(const TDravolinRegisterMap& map, TPLCTag* tag) {
  double lo, hi;
  if (FieldRange(map, tag, lo, hi)) return TNumberItem::WholeFrom(lo, hi);
  TPLCTag* io = IOTag(tag);
  return TNumberItem::Fraction(-std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity(),
                               io && io->TagType() == pttFloat ? 6 : 15);
}

// Checks a --set argument against the map; on a mistake returns an error text.
std::string CheckSet(const TDravolinRegisterMap& map, SetRequest& s) {
  s.tag = ResolveDravolinTag(map, s.name);
  if (!s.tag) return UnknownTag(s.name);
  TPLCTag* io = IOTag(s.tag);
  if (!io || io->MemWriteFunction() == 0 || !io->AutoWrite())
    return "tag '" + s.name + "' cannot be written (the controller's inputs are read-only)";
  auto* block = dynamic_cast<TPLCBlock*>(s.tag);
  const TNumberItem item = ItemOf(map, s.tag);
  // Only a block takes a list: for one value a comma is part of the number (and refused there).
  std::vector<std::string> parts;
  if (block) {
    size_t from = 0;
    for (;;) {
      const size_t comma = s.text.find(',', from);
      parts.push_back(s.text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  } else {
    parts.push_back(s.text);
  }
  if (block && parts.size() > block->Size())
    return "block '" + s.name + "' has only " + std::to_string(block->Size()) + " elements";
  for (const std::string& part : parts) {
    const TNumberEntry e = ParseNumberEntry(part, item);
    if (!e.Ok) return "tag '" + s.name + "' refuses '" + part + "': " + e.Reason;
    s.values.push_back(e.Value);
  }
  if (s.tag == map.plcWConf_e0_bit2 && s.values[0] != 1)
    return "tag '" + s.name + "' refuses '" + s.text +
           "': SaveConfig=1 is the window's Save config; there is no other value to send";
  return {};
}

enum class TOutput { Plain, Json, Csv };

// A tag chosen for output, under its operator name.
struct TWatched {
  std::string name;
  TPLCTag* tag = nullptr;
  TTagState last;
  bool printed = false;
};

class Cli {
 public:
  Cli(TOutput output, int timeoutMs) : output_(output), timeoutMs_(timeoutMs) {}

  TDravolinRegisterMap map;
  std::vector<TWatched> watched;
  bool chosen = false;  // --tags gave the watched tags

  bool Pump(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Ending()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return done();
      if (ProcessMessagesUntil([&] { return done() || Ending(); },
                               static_cast<int>(std::min<long long>(left, 100))))
        return done();
    }
    return done();
  }

  // Reads one block synchronously: one request, and at most `retries` more while the device
  // does not answer. An answer that refuses the read (an exception) is the device's last word.
  TProtocolIOResult ReadBlock(TPLCBlock* b, uint32_t retries) {
    for (uint32_t attempt = 0;; ++attempt) {
      b->Read();
      const TProtocolIOResult r = b->LastSyncReadStatus();
      if (r == ioOk || Ending() || attempt >= retries || !NoAnswer(r)) return r;
    }
  }

  static bool NoAnswer(TProtocolIOResult r) {
    return r == ioEmptyPacket || r == ioTimeOut || r == ioCommError || r == ioDriverError;
  }

  // The chosen tags are read at least every `periodMs` by the engine's scan, the blocks read
  // on demand only included.
  void ScanChosenEvery(uint32_t periodMs, bool exactly) {
    for (TPLCBlock* b : BlocksToRead()) {
      const TRefreshTime t = exactly ? periodMs : std::min<TRefreshTime>(b->UpdateTime(), periodMs);
      b->SetUpdateTime(t);
      b->SetAutoRead(true);
    }
  }

  // How many reads of each of the chosen tags' blocks have reached the tags so far (good or
  // failed), and whether every block has had one since the counts `since`.
  std::vector<uint64_t> ReadCounts() const {
    std::vector<uint64_t> counts;
    for (TPLCBlock* b : BlocksToRead()) counts.push_back(uint64_t{b->CommReadsOK()} + b->CommReadErrors());
    return counts;
  }
  bool AllReadSince(const std::vector<uint64_t>& since) const {
    const std::vector<uint64_t> now = ReadCounts();
    for (size_t i = 0; i < now.size() && i < since.size(); ++i)
      if (now[i] == since[i]) return false;
    return true;
  }

  // Only what the program asks for goes out: no background scan.
  void StopScanning() {
    for (TPLCBlock* b : {map.pbOuts, map.pbIns, map.plcPosRegs, map.plcSpeeds, map.plcCurrents,
                         map.plcStepMode, map.plcWConf})
      b->SetAutoRead(false);
  }

  // Whether every chosen tag that can be read shows a live value (a broadcast tag, station 0,
  // is written only: nothing answers it).
  bool AllLive() const {
    for (const TWatched& w : watched) {
      if (const TPLCTag* io = IOTag(w.tag); io && io->PLCStation() == 0) continue;
      const TTagState state = Capture(w.tag);
      if (!state.HasValue || state.Stale) return false;
    }
    return true;
  }

  // The blocks the chosen tags need, in the map's order. Broadcast tags (station 0) are never
  // read: nothing answers a broadcast.
  std::vector<TPLCBlock*> BlocksToRead() const {
    std::set<TPLCTag*> needed;
    for (const TWatched& w : watched) needed.insert(IOTag(w.tag));
    std::vector<TPLCBlock*> blocks;
    for (TPLCBlock* b : {map.pbOuts, map.pbIns, map.plcPosRegs, map.plcSpeeds, map.plcCurrents,
                         map.plcStepMode, map.plcWConf})
      if (needed.count(b)) blocks.push_back(b);
    return blocks;
  }

  // Every block the chosen tags need, each with at most `retries` retries on no answer.
  bool ReadAll(uint32_t retries) {
    bool ok = true;
    for (TPLCBlock* b : BlocksToRead()) {
      if (Ending()) break;
      const TProtocolIOResult r = ReadBlock(b, retries);
      if (r != ioOk) {
        // The chosen tags that depend on the block.
        std::string names;
        if (chosen)
          for (const TWatched& w : watched)
            if (IOTag(w.tag) == b) names += (names.empty() ? " (no value for " : ", ") + w.name;
        if (!names.empty()) names += ")";
        TTagState state;
        state.Status = r;
        state.PortLost = lostMessage_;
        std::fprintf(stderr, "dravolin-cli: reading %s failed: %s%s\n", OperatorName(b).c_str(),
                     StatusWords(state).c_str(), names.c_str());
        ok = false;
      }
    }
    return ok;
  }

  void Emit(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void PrintTag(TWatched& w, const TTagState& state) {
    w.last = state;
    w.printed = true;
    Emit(output_ == TOutput::Json ? JsonTagLine(w.name, w.tag->Name(), state) : PlainTagLine(w.name, state));
  }

  void CsvHeaderLine() {
    std::vector<std::string> names;
    for (const TWatched& w : watched) names.push_back(w.name);
    Emit(CsvHeader(names));
  }

  void CsvSample() {
    std::vector<TTagState> states;
    for (TWatched& w : watched) {
      w.last = Capture(w.tag);
      w.printed = true;
      states.push_back(w.last);
    }
    Emit(CsvRow(Iso8601(std::chrono::system_clock::now()), states));
  }

  // A tag's state, with the port's reason while the device is gone.
  TTagState Capture(TPLCTag* tag) const {
    TTagState state = CaptureTagState(tag);
    state.PortLost = lostMessage_;
    return state;
  }

  // Every chosen tag now, whatever it printed before.
  // The chosen tags read from no block (broadcast only: written, never read).
  void PrintUnread() {
    const std::vector<TPLCBlock*> blocks = BlocksToRead();
    for (TWatched& w : watched)
      if (std::find(blocks.begin(), blocks.end(), IOTag(w.tag)) == blocks.end()) PrintTag(w, Capture(w.tag));
  }

  // The chosen tags whose values come from block b (plain and JSON lines).
  void PrintBlock(const TPLCBlock* b) {
    for (TWatched& w : watched)
      if (IOTag(w.tag) == b) PrintTag(w, Capture(w.tag));
  }

  void PrintAll() {
    if (output_ == TOutput::Csv) {
      CsvSample();
      return;
    }
    for (TWatched& w : watched) PrintTag(w, Capture(w.tag));
  }

  // The chosen tags whose value or status differs from what was printed last. A read failure
  // changes no value, so no change event tells of it: the status is compared here, after every
  // turn of the message loop.
  void PrintChanges() {
    if (output_ == TOutput::Csv) {
      bool changed = false;
      for (const TWatched& w : watched) changed = changed || !w.printed || Capture(w.tag) != w.last;
      if (changed) CsvSample();
      return;
    }
    for (TWatched& w : watched) {
      const TTagState state = Capture(w.tag);
      if (!w.printed || state != w.last) PrintTag(w, state);
    }
  }

  // Change handler of the tags: a value is printed as it arrives, so two changes delivered in one
  // turn of the loop give two lines.
  void Changed(TComponent* sender) {
    if (output_ == TOutput::Csv) return;
    for (TWatched& w : watched) {
      if (static_cast<TComponent*>(w.tag) != sender) continue;
      const TTagState state = Capture(w.tag);
      if (!w.printed || state != w.last) PrintTag(w, state);
    }
  }

  void Watch() {
    for (TWatched& w : watched) w.tag->AddChangeHandler(TTagNotifyHandler(this, &Cli::Changed));
  }

  void Unwatch() {
    for (TPLCTag* t : map.Tags()) t->RemoveHandlersOf(this);
  }

  // The port's loss and return, in the output stream (on stderr beside CSV).
  void PortEvent(bool lost) {
    TSerialPortDriver* port = map.SerialPortDriver1;
    if (!lost && !lostReported_) return;  // the first opening is no return
    const int error = port->LastOSErrorNumber();
    const std::string message = port->LastOSErrorMessage();
    // One line per outage: a later reason (the path gone after the hang-up) shows in the stale
    // values' reason, not as another loss.
    const bool again = lost && lostReported_;
    lostReported_ = lost;
    lostMessage_ = lost ? message : std::string();
    if (again) return;
    if (output_ == TOutput::Json) Emit(JsonPortEvent(lost, error, message));
    else if (output_ == TOutput::Plain) Emit(PlainPortEvent(lost, error, message));
    else std::fprintf(stderr, "dravolin-cli: %s\n", PlainPortEvent(lost, error, message).c_str());
  }

  // Writes through the tag and waits for the result of the write it caused. A bit or field is
  // merged into the word as the device holds it at that moment (read and written in one step,
  // synchronously); a failed read writes nothing and is the result.
  TProtocolIOResult Write(SetRequest& s) {
    // Save config sends the window's command word, not the word the register holds with bit 2 set.
    if (s.tag == map.plcWConf_e0_bit2) return WriteDravolinSaveConfig(map);
    TPLCTag* io = IOTag(s.tag);
    const bool merged = dynamic_cast<TTagBit*>(s.tag) != nullptr;
    const uint64_t before = uint64_t{io->CommWritesOk()} + io->CommWriteErrors();
    if (auto* block = dynamic_cast<TPLCBlock*>(s.tag)) {
      if (block->SyncWrites()) block->Write(s.values, static_cast<uint32_t>(s.values.size()), 0);
      else block->ScanWrite(s.values, static_cast<uint32_t>(s.values.size()), 0);
    } else if (auto* n = dynamic_cast<TPLCNumber*>(s.tag)) {
      n->SetValue(s.values[0]);
    }
    auto done = [&] { return uint64_t{io->CommWritesOk()} + io->CommWriteErrors() != before; };
    if (!Pump(done, timeoutMs_)) {
      // A write still queued is taken back, so nothing goes out after its result was printed;
      // one already on the line is waited for: its exchange (and read-back) ends by itself.
      TTagRec rec;
      io->FillTagRec(rec, 0, 0);
      if (io->ProtocolDriver() && io->ProtocolDriver()->WithdrawQueuedWrites(rec) > 0 && !done()) {
        std::fprintf(stderr, "dravolin-cli: %s not sent: the line gave it no turn within %d ms\n",
                     s.Name().c_str(), timeoutMs_);
        return ioDriverError;
      }
      while (!done() && !Ending()) Pump(done, 1000);
      if (!done()) return ioNotConfirmed;
    }
    return merged || io->SyncWrites() ? io->LastSyncWriteStatus() : io->LastASyncWriteStatus();
  }

  void SetResult(const SetRequest& s, TProtocolIOResult r) {
    const bool block = dynamic_cast<TPLCBlock*>(s.tag) != nullptr;
    Emit(output_ == TOutput::Json ? JsonSetLine(s.Name(), s.tag->Name(), s.values, block, r)
                                  : PlainSetLine(s.Name(), s.values, r));
  }

 private:
  TOutput output_;
  int timeoutMs_;
  bool lostReported_ = false;
  std::string lostMessage_;  // the system's reason while the port is lost
};

int Usage(const std::string& message) {
  std::fputs(dravolin::cmdline::UsageError("dravolin-cli", message).c_str(), stderr);
  return kExitUsage;
}

// Every name a tag answers to: the operator's names and the component names.
std::vector<std::string> AllTagNames() {
  std::vector<std::string> names;
  for (const TDravolinSignalName& n : DravolinSignalNames()) names.push_back(n.Alias);
  for (const TDravolinSignalName& n : DravolinSignalNames()) names.push_back(n.Tag);
  return names;
}

std::string UnknownTag(const std::string& name) {
  return "unknown tag '" + name + "'" + dravolin::cmdline::DidYouMean(name, AllTagNames()) +
         " ('dravolin-cli --list' shows every tag)";
}

// A port as the shell means it: a path with a "/" is taken from the working directory, and so is
// a bare name that is a file there; any other bare name stays a device name (the serial port
// takes "ttyUSB0" as /dev/ttyUSB0). A symbolic link is kept as given, so that the port reopens the
// link's device when it comes back.
std::string PortPath(const std::string& name) {
  namespace fs = std::filesystem;
  if (name.empty() || name[0] == '/') return name;
  std::error_code ec;
  if (name.find('/') == std::string::npos && !fs::exists(fs::symlink_status(name, ec))) return name;
  return (fs::current_path(ec) / name).lexically_normal().string();
}

// Why a port is not a serial port, in words, or "" when it is one. `typed` is the name as given,
// `name` as PortPath resolved it.
std::string CheckPortPath(const std::string& typed, const std::string& name) {
  int error = 0;
  if (IsSerialPortName(name, &error)) return {};
  const std::string path = typed.find('/') == std::string::npos ? SerialDevicePath(name) : typed;
  switch (error) {
    case ENOENT: return path + ": no such file";
    case ENOTTY: return path + ": not a terminal, so not a serial port";
    case EACCES: return path + ": permission denied";
    default: return path + ": " + std::strerror(error);
  }
}

// Why the port did not open, in words; the user can do something about a missing permission.
std::string OpenFailure(const std::string& port, int osError, const std::string& message) {
  if (osError == EACCES || osError == EPERM) {
    // The link doctor's decision from the device's owner, group and mode and the user's groups.
    const dravolin::doctor::TCheck c = dravolin::doctor::CheckPermission(port);
    if (c.Result == dravolin::doctor::TCheckResult::Fail)
      return "permission denied: " + c.Finding + " Fix: " + c.Fix;
    return "permission denied (OS error " + std::to_string(osError) + ")";
  }
  return message + " (OS error " + std::to_string(osError) + ")";
}

// --list: both names, address, functions, type and access of every tag.
void PrintList(const TDravolinRegisterMap& map, bool json, bool markdown) {
  if (markdown) {
    std::fputs(DravolinRegisterMapMarkdown(map).c_str(), stdout);
    return;
  }
  const std::vector<TDravolinTagInfo> infos = DescribeDravolinTags(map);
  if (json) {
    for (const TDravolinTagInfo& t : infos) {
      nlohmann::ordered_json j;
      j["name"] = t.Alias;
      j["tag"] = t.Tag;
      j["caption"] = t.Caption;
      j["station"] = t.Station;
      j["area"] = t.Area;
      j["first"] = t.First;
      j["last"] = t.Last;
      if (t.BitFirst >= 0) j["bits"] = {t.BitFirst, t.BitLast};
      j["read_function"] = t.ReadFunction;
      j["write_function"] = t.WriteFunction;
      j["type"] = t.Type;
      j["access"] = t.AccessText();
      std::printf("%s\n", j.dump().c_str());
    }
    return;
  }
  const std::vector<std::string> header = {"NAME",   "TAG",  "STATION", "ADDRESS",
                                           "FN R/W", "TYPE", "ACCESS",  "MEANING"};
  std::vector<std::vector<std::string>> rows = {header};
  for (const TDravolinTagInfo& t : infos)
    rows.push_back({t.Alias, t.Tag, std::to_string(t.Station), t.AddressText(), t.FunctionText(), t.Type,
                    t.AccessText(), t.Caption});
  std::vector<size_t> width(header.size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace

namespace {

// Every name and every write is checked against the map before the device is touched: the
// chosen tags (all without --tags) go into the watch list, the writes get their tags and values.
// Returns kExitOk or kExitUsage (the message is printed).
int ChooseTags(Cli& cli, const TCliOptions& o, std::vector<SetRequest>& sets) {
  if (o.tagNames.empty()) {
    for (TPLCTag* t : cli.map.Tags()) cli.watched.push_back({OperatorName(t), t, {}, false});
  } else {
    cli.chosen = true;
    for (const std::string& name : o.tagNames) {
      TPLCTag* t = ResolveDravolinTag(cli.map, name);
      if (!t) {
        std::fprintf(stderr, "dravolin-cli: %s\n", UnknownTag(name).c_str());
        return kExitUsage;
      }
      cli.watched.push_back({OperatorName(t), t, {}, false});
    }
  }
  for (const auto& [name, text] : o.sets) {
    SetRequest& s = sets.emplace_back(SetRequest{name, text, nullptr, {}});
    const std::string error = CheckSet(cli.map, s);
    if (!error.empty()) {
      std::fprintf(stderr, "dravolin-cli: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  return kExitOk;
}

// Sets the port up with the line options and opens it, what is scanned settled first so that no
// request goes out that the program did not ask for. Returns kExitOk or the exit code (the
// message is printed).
int OpenPort(Cli& cli, TCliLinkTrace& link, const TCliOptions& o, bool watching, std::string& portName) {
  // A port path is a file argument like any other: relative to the working directory.
  const std::string& typed = o.ports.at(0);
  portName = PortPath(typed);
  const std::string error = CheckPortPath(typed, portName);
  if (!error.empty()) {
    std::fprintf(stderr, "dravolin-cli: %s\n", error.c_str());
    return kExitBadPort;
  }
  TSerialPortDriver* port = cli.map.SerialPortDriver1;
  port->SetTimeout(o.lineTimeoutMs);
  ApplyDravolinLineSettings(cli.map, o.line);
  try {
    port->SetCOMPort(portName);
  } catch (const Exception& e) {
    std::fprintf(stderr, "dravolin-cli: %s\n", e.what());
    return kExitBadPort;
  }
  // The error itself is printed by the log sink, with its category.
  SetBackgroundErrorHandler([](const std::string&) { g_backgroundFailed = true; });
  // A device that goes away (an adapter unplugged, the simulator restarted) is reopened by the
  // port; the output says when it went and when it came back.
  port->SetAutoReconnect(true);
  port->OnCommPortDisconnected = [&cli](TComponent*) { cli.PortEvent(true); };
  port->OnCommPortOpened = [&cli](TComponent*) { cli.PortEvent(false); };
  // The settings commands send only their own requests, from the first one on.
  cli.StopScanning();
  if (watching) {
    // What is printed is read at the output interval (or every second), blocks that the panel
    // reads on demand only included, so a value shown live is one the device has just given.
    // Nothing else is read: another block's read would only hold the printed ones up.
    cli.ScanChosenEvery(o.intervalMs > 0 ? static_cast<uint32_t>(o.intervalMs) : 1000, o.intervalMs > 0);
  }
  link.Attach(port);
  port->SetActive(true);
  if (!port->Active() || port->LastOSErrorNumber() != 0) {
    std::fprintf(stderr, "dravolin-cli: cannot open %s: %s\n", portName.c_str(),
                 OpenFailure(port->COMPort(), port->LastOSErrorNumber(), port->LastOSErrorMessage()).c_str());
    return kExitOpenFailed;
  }
  return kExitOk;
}

// The --set writes in order, each reported; a configuration write only in Hi-Z, as X8 reads at
// that moment (a write before it may have switched Hi-Z). A failed write makes `status`
// kExitFailed; a write that cannot be made at all ends the program with the code returned.
std::optional<int> RunSets(Cli& cli, std::vector<SetRequest>& sets, uint32_t retries, int& status) {
  for (SetRequest& s : sets) {
    if (Ending()) break;
    if (IsDravolinConfiguration(cli.map, s.tag)) {
      const TProtocolIOResult hiZ = cli.ReadBlock(cli.map.pbIns, retries);
      if (hiZ != ioOk) {
        std::fprintf(stderr, "dravolin-cli: %s not written: X8 (Hi-Z) could not be read: %s\n",
                     s.Name().c_str(), TechnicianWords(hiZ).c_str());
        return kExitFailed;
      }
      if (cli.map.pbIns_word1_bit[7]->GetValue() != 1) {
        std::fprintf(stderr, "dravolin-cli: %s refuses %s: %s\n", s.Name().c_str(), s.text.c_str(),
                     kDravolinNotInHiZ);
        return kExitUsage;
      }
    }
    TProtocolIOResult r;
    try {
      r = cli.Write(s);
    } catch (const Exception& e) {
      std::fprintf(stderr, "dravolin-cli: %s refuses %s: %s\n", s.Name().c_str(), s.text.c_str(), e.what());
      return kExitUsage;
    }
    cli.SetResult(s, r);
    if (r != ioOk) status = kExitFailed;
  }
  return std::nullopt;
}

// --interval with plain or JSON lines: each block's tags are printed as soon as that block has
// been read again (the reads run every interval), so a change is out right after the read that
// saw it, whatever other blocks are printed. A block whose read does not come (a lost port) is
// printed as it stands half an interval after it was due. Tags that are never read (broadcast
// only) come with the first block's lines.
void PrintEachBlockAfterItsRead(Cli& cli, int intervalMs) {
  const auto interval = std::chrono::milliseconds(intervalMs);
  const std::vector<TPLCBlock*> blocks = cli.BlocksToRead();
  std::vector<uint64_t> printed = cli.ReadCounts();
  std::vector<std::chrono::steady_clock::time_point> last(blocks.size(), std::chrono::steady_clock::now());
  auto ready = [&](size_t i, std::chrono::steady_clock::time_point now) {
    const bool read = cli.ReadCounts()[i] != printed[i];
    return (read && now >= last[i] + interval / 2) || now >= last[i] + interval + interval / 2;
  };
  auto anyReady = [&] {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < blocks.size(); ++i)
      if (ready(i, now)) return true;
    return false;
  };
  while (!Ending()) {
    ProcessMessagesUntil([&] { return Ending() || anyReady(); },
                         static_cast<int>(std::min<int64_t>(intervalMs, 200)));
    if (Ending()) break;
    const auto now = std::chrono::steady_clock::now();
    const std::vector<uint64_t> counts = cli.ReadCounts();
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (!ready(i, now)) continue;
      if (i == 0) cli.PrintUnread();
      cli.PrintBlock(blocks[i]);
      printed[i] = counts[i];
      last[i] = now;
    }
  }
}

// --interval with CSV, or with nothing to read: a sample is printed as soon as every block it
// shows has been read again (the reads run every interval), so a change is out one read after
// it happened, not up to an interval later on a grid of its own. A read that does not come (a
// lost port) does not hold the output up: half an interval after the sample was due it is
// printed as it stands.
void PrintSamplesAfterTheirReads(Cli& cli, int intervalMs) {
  const auto interval = std::chrono::milliseconds(intervalMs);
  auto due = std::chrono::steady_clock::now() + interval;
  std::vector<uint64_t> printed = cli.ReadCounts();
  // Tags that are never read (broadcast only) are printed on the interval's grid.
  const bool followReads = !printed.empty();
  while (!Ending()) {
    // Never two samples within half an interval (a read on demand between two scans).
    const auto earliest = due - interval / 2;
    const auto late = followReads ? due + interval / 2 : due;
    auto sampled = [&] {
      return followReads && std::chrono::steady_clock::now() >= earliest && cli.AllReadSince(printed);
    };
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(late - std::chrono::steady_clock::now());
    ProcessMessagesUntil([&] { return Ending() || sampled(); },
                         static_cast<int>(std::clamp<int64_t>(left.count(), 1, 200)));
    if (Ending()) break;
    const auto now = std::chrono::steady_clock::now();
    if (!sampled() && now < late) continue;
    cli.PrintAll();
    printed = cli.ReadCounts();
    // The next sample is due an interval after this one, in step with the reads; a stalled
    // loop does not catch up in a burst.
    due = followReads ? now + interval : std::max(due + interval, now);
  }
}

// Without --interval: every change as it comes.
void PrintChanges(Cli& cli) {
  cli.Watch();
  while (!Ending())
    ProcessMessagesUntil(
        [&] {
          cli.PrintChanges();
          return Ending();
        },
        1000);
}

// Everything that needs the map: --list, then, with a port, the settings commands, the writes,
// --once and watching.
int RunWithMap(const TCliOptions& o) {
  TComponent owner;
  Cli cli(o.csv ? TOutput::Csv : o.json ? TOutput::Json : TOutput::Plain, o.timeoutMs);
  cli.map = CreateDravolinRegisterMap(&owner);
  struct Cleanup {
    TComponent& owner;
    Cli& cli;
    ~Cleanup() {
      SetBackgroundErrorHandler({});
      cli.Unwatch();
      owner.DestroyComponents();
    }
  } cleanup{owner, cli};
  // Ends before the components do: the statistics are read from the port.
  TCliLinkTrace link;
  std::string error;
  if (o.traceFile && !link.TraceTo(*o.traceFile, error)) return Usage(error);
  if (o.stats) link.PrintStatisticsAtEnd(o.json);

  if (o.list) {
    PrintList(cli.map, o.json, o.markdown);
    return kExitOk;
  }
  if (o.ports.empty()) return Usage("no port given");
  if (o.ports.size() > 1) return Usage("one port only, got '" + o.ports[0] + "' and '" + o.ports[1] + "'");

  std::vector<SetRequest> sets;
  if (const int refused = ChooseTags(cli, o, sets); refused != kExitOk) return refused;
  // A settings file is checked before the port is touched, against the station in use.
  TSettingsCommand settings = o.settings;
  settings.Station = o.line.Station != 0 ? o.line.Station : cli.map.pbOuts->PLCStation();
  if (const int refused = CheckSettingsCommand(settings, cli.map); refused != kExitOk) return refused;

  const bool watching = settings.Kind == TSettingsCommand::None && !o.once && (sets.empty() || o.watch);
  std::string portName;
  if (const int failed = OpenPort(cli, link, o, watching, portName); failed != kExitOk) return failed;
  TSerialPortDriver* port = cli.map.SerialPortDriver1;
  CatchStopRequests(OnStopRequest);
  if (settings.Kind != TSettingsCommand::None)
    return RunSettingsCommand(settings, cli.map, portName, cli.map.pbOuts->PLCStation(), port->ReadRetries());

  // The port's read attempts per request: --once retries a block that got no answer as often.
  const uint32_t retries = port->ReadRetries();
  // A first complete read before the first output.
  if (watching) cli.ReadAll(retries);
  int status = kExitOk;
  if (const std::optional<int> ended = RunSets(cli, sets, retries, status)) return *ended;
  if (g_backgroundFailed) return kExitBackground;
  if (o.once) {
    cli.ReadAll(retries);
    if (o.csv) cli.CsvHeaderLine();
    cli.PrintAll();
    // The status says what was printed: a value not read, or stale, is a failure; a retry that
    // succeeded is not.
    if (g_backgroundFailed) return kExitBackground;
    return cli.AllLive() ? status : kExitFailed;
  }
  if (!watching) return status;
  // The whole state once, then every change (or every --interval).
  if (o.csv) cli.CsvHeaderLine();
  cli.PrintAll();
  if (o.intervalMs > 0 && !o.csv && !cli.BlocksToRead().empty())
    PrintEachBlockAfterItsRead(cli, o.intervalMs);
  else if (o.intervalMs > 0) PrintSamplesAfterTheirReads(cli, o.intervalMs);
  else PrintChanges(cli);
  return g_backgroundFailed ? kExitBackground : kExitOk;
}

int RunCli(int argc, char** argv) {
  LineBufferedOutput();
  // The environment first: --log overrides it.
  std::string error;
  if (!SetLogCategoriesFromEnvironment(error)) return Usage(error);
  // Diagnostics on stderr, under the program's name and the category.
  SetLogSink([](TLogCategory category, bool isError, const std::string& text) {
    const std::string message = std::string("dravolin-cli: ") + LogCategoryName(category) +
                                (isError ? ": error: " : ": ") + text + "\n";
    std::fputs(message.c_str(), stderr);
  });
  TCliOptions o;
  const TCliParseResult parsed = ParseCliOptions(argc, argv, o);
  switch (parsed.kind) {
    case TCliParse::Help: std::fputs(kUsage, stdout); return kExitOk;
    case TCliParse::Version: std::printf("dravolin-cli %s\n", DRAVOLIN_VERSION); return kExitOk;
    case TCliParse::Refused: return Usage(parsed.error);
    case TCliParse::Run: break;
  }
  if (o.diagnose) {
    if (o.diagnose->empty()) return Usage("--diagnose needs a port");
    return RunDiagnose(PortPath(*o.diagnose), o.line, o.lineTimeoutMs, o.json);
  }
  return RunWithMap(o);
}

}  // namespace

int main(int argc, char** argv) {
  // An error nothing above expected ends the program with its text, not with an abort.
  try {
    return RunCli(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dravolin-cli: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "dravolin-cli: unknown error\n");
  }
  return kExitFailed;
}
