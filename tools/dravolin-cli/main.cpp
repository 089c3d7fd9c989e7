// dravolin-cli: the headless front end of the Dravolin M3 panel. It opens a serial port with the
// panel's line settings, loads the controller's register map and prints tag values, or writes
// values through named tags.

#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/Component.h"
#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "dravolin/Version.h"
#include "regmap/DravolinRegisterMap.h"

namespace {

enum ExitCode {
  kExitOk = 0,
  kExitFailed = 1,     // a read or write did not succeed
  kExitUsage = 2,      // bad options, unknown tag, refused value
  kExitBadPort = 3,    // not an acceptable port name
  kExitOpenFailed = 4  // the port could not be opened
};

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

const char* kUsage =
    "Usage: dravolin-cli [options] PORT\n"
    "       dravolin-cli --list\n"
    "\n"
    "The headless front end of the Dravolin M3 panel. Opens PORT (a serial device path such as\n"
    "/dev/ttyUSB0, or a pseudo-terminal) with the panel's settings (19200 baud, 8E1, station 16),\n"
    "loads the controller's register map and, by default, prints every tag once after a first\n"
    "complete read and then every tag whose value changes, one line each (\"name value\"), until\n"
    "interrupted (SIGINT or SIGTERM end it with status 0).\n"
    "Blocks print their values separated by commas.\n"
    "\n"
    "Options:\n"
    "  --once             read every register block once, print every tag, and exit\n"
    "  --set NAME=VALUE   write VALUE through the tag NAME (repeatable, in order) and report the\n"
    "                     result; bit tags write their bits into the word they belong to. A block\n"
    "                     takes VALUE,VALUE,... from its first element. Without --once the\n"
    "                     program exits after the writes unless --watch is given\n"
    "  --watch            after --set, go on printing changes until interrupted\n"
    "  --json             print JSON lines: {\"tag\":NAME,\"value\":V} and\n"
    "                     {\"set\":NAME,\"value\":V,\"result\":R}\n"
    "  --timeout MS       how long to wait for a read or write result (default 5000)\n"
    "  --line-timeout MS  the port's Timeout, base of its read and write limits (default the\n"
    "                     panel's 40; raise it for slow adapters or devices)\n"
    "  --list             print the tag names of the map and exit (no port needed)\n"
    "  -h, --help         this text\n"
    "  --version          print the version and exit\n"
    "\n"
    "Exit status: 0 success; 1 a read or write failed; 2 usage error, unknown tag name or a\n"
    "value the tag refuses; 3 not an acceptable port name; 4 the port could not be opened.\n";

std::string FormatNumber(double v) {
  char buf[64];
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (std::isnan(v))
    std::snprintf(buf, sizeof buf, "%s", "NaN");
  else
    std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string JsonNumber(double v) { return std::isfinite(v) ? FormatNumber(v) : "null"; }

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}

  void Value(TPLCTag* tag) {
    if (auto* b = dynamic_cast<TPLCBlock*>(tag)) {
      std::string text, js;
      for (size_t i = 0; i < b->BlockValues().size(); ++i) {
        text += (i ? "," : "") + FormatNumber(b->BlockValues()[i]);
        js += (i ? "," : "") + JsonNumber(b->BlockValues()[i]);
      }
      Line(tag->Name(), text, "[" + js + "]");
    } else if (auto* n = dynamic_cast<TPLCNumber*>(tag)) {
      Line(tag->Name(), FormatNumber(n->GetValue()), JsonNumber(n->GetValue()));
    }
  }

  void SetResult(const std::string& name, const std::string& value, TProtocolIOResult r) {
    if (json_)
      std::printf("{\"set\":%s,\"value\":%s,\"result\":%s}\n", JsonString(name).c_str(), JsonString(value).c_str(),
                  JsonString(ProtocolIOResultName(r)).c_str());
    else
      std::printf("set %s=%s %s\n", name.c_str(), value.c_str(), ProtocolIOResultName(r));
    std::fflush(stdout);
  }

  // Change handler of the tags (watch mode).
  void Changed(TComponent* sender) {
    if (auto* t = dynamic_cast<TPLCTag*>(sender)) Value(t);
  }

 private:
  void Line(const std::string& name, const std::string& text, const std::string& json) {
    if (json_)
      std::printf("{\"tag\":%s,\"value\":%s}\n", JsonString(name).c_str(), json.c_str());
    else
      std::printf("%s %s\n", name.c_str(), text.c_str());
    std::fflush(stdout);
  }
  bool json_;
};

// Parses a whole number (decimal, 0x-hexadecimal or with a fraction).
bool ParseNumber(const std::string& text, double& v) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  v = std::strtod(text.c_str(), &end);
  return errno == 0 && end && *end == '\0' && std::isfinite(v);
}

// The tag that carries a tag's traffic: the block of an element, the block of a bit tag's word.
TPLCTag* IOTag(TPLCTag* tag) {
  for (int depth = 0; tag && depth < 8; ++depth) {
    if (auto* bit = dynamic_cast<TTagBit*>(tag))
      tag = bit->PLCTag();
    else if (auto* e = dynamic_cast<TPLCBlockElement*>(tag))
      tag = e->PLCBlock();
    else
      return tag;
  }
  return nullptr;
}

// The range of values a tag's device field holds; false for fields without a fixed range.
bool FieldRange(TPLCTag* tag, double& lo, double& hi) {
  if (auto* bit = dynamic_cast<TTagBit*>(tag)) {
    const int width = bit->EndBit() >= bit->StartBit() ? bit->EndBit() - bit->StartBit() + 1 : 0;
    lo = 0;
    hi = std::ldexp(1.0, width) - 1;
    return true;
  }
  TPLCTag* io = IOTag(tag);
  if (!io) return false;
  switch (io->TagType()) {
    case pttByte: lo = 0; hi = 255; return true;
    case pttShortInt: lo = -128; hi = 127; return true;
    case pttWord: lo = 0; hi = 65535; return true;
    case pttSmallInt: lo = -32768; hi = 32767; return true;
    case pttLongInt: lo = -2147483648.0; hi = 2147483647.0; return true;
    case pttDWord: lo = 0; hi = 4294967295.0; return true;
    default: return false;
  }
}

struct SetRequest {
  std::string name, text;
  TPLCTag* tag = nullptr;
  std::vector<double> values;
};

// Checks a --set argument against the map; on a mistake returns an error text.
std::string CheckSet(const TDravolinRegisterMap& map, SetRequest& s) {
  s.tag = map.FindTag(s.name);
  if (!s.tag) return "unknown tag '" + s.name + "' (see --list)";
  TPLCTag* io = IOTag(s.tag);
  if (!io || io->MemWriteFunction() == 0 || !io->AutoWrite())
    return "tag '" + s.name + "' cannot be written (the controller's inputs are read-only)";
  auto* block = dynamic_cast<TPLCBlock*>(s.tag);
  size_t from = 0;
  while (from <= s.text.size()) {
    const size_t comma = s.text.find(',', from);
    const std::string part = s.text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    double v;
    if (!ParseNumber(part, v)) return "value '" + s.text + "' for '" + s.name + "' is not a number";
    s.values.push_back(v);
    if (comma == std::string::npos || !block) break;
    from = comma + 1;
  }
  if (!block && s.values.size() != 1) return "value '" + s.text + "' for '" + s.name + "' is not a number";
  if (block && s.values.size() > block->Size())
    return "block '" + s.name + "' has only " + std::to_string(block->Size()) + " elements";
  double lo, hi;
  if (FieldRange(s.tag, lo, hi))
    for (double v : s.values)
      if (v != std::trunc(v) || v < lo || v > hi)
        return "tag '" + s.name + "' refuses " + FormatNumber(v) + ": it holds whole numbers from " + FormatNumber(lo) +
               " to " + FormatNumber(hi);
  return {};
}

class Cli {
 public:
  Cli(bool json, int timeoutMs) : printer_(json), timeoutMs_(timeoutMs) {}

  TDravolinRegisterMap map;

  bool Pump(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!g_stop) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return done();
      if (ProcessMessagesUntil(done, static_cast<int>(std::min<long long>(left, 100)))) return true;
    }
    return done();
  }

  // Reads one block synchronously, repeating failed reads until `end`.
  TProtocolIOResult ReadBlock(TPLCBlock* b, std::chrono::steady_clock::time_point end) {
    for (;;) {
      b->Read();
      if (b->LastSyncReadStatus() == ioOk || g_stop || std::chrono::steady_clock::now() >= end)
        return b->LastSyncReadStatus();
      ProcessMessagesUntil([] { return false; }, 20);
    }
  }

  // The blocks the panel reads from the device, in the map's order.
  std::vector<TPLCBlock*> ReadableBlocks() const {
    return {map.pbOuts, map.pbIns, map.plcPosRegs, map.plcSpeeds, map.plcCurrents, map.plcStepMode, map.plcWConf};
  }

  // One time-out for the whole read: a silent device ends it after --timeout, not once per block.
  bool ReadAll() {
    bool ok = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    for (TPLCBlock* b : ReadableBlocks()) {
      const TProtocolIOResult r = ReadBlock(b, end);
      if (r != ioOk) {
        std::fprintf(stderr, "dravolin-cli: reading %s failed: %s\n", b->Name().c_str(), ProtocolIOResultName(r));
        ok = false;
      }
    }
    return ok;
  }

  void PrintAll() {
    for (TPLCTag* t : map.Tags()) printer_.Value(t);
  }

  void Watch() {
    for (TPLCTag* t : map.Tags()) t->AddChangeHandler(TTagNotifyHandler(&printer_, &Printer::Changed));
  }

  void Unwatch() {
    for (TPLCTag* t : map.Tags()) t->RemoveHandlersOf(&printer_);
  }

  // Writes through the tag and waits for the result of the write it caused.
  TProtocolIOResult Write(SetRequest& s) {
    TPLCTag* io = IOTag(s.tag);
    const uint64_t before = uint64_t{io->CommWritesOk()} + io->CommWriteErrors();
    if (auto* block = dynamic_cast<TPLCBlock*>(s.tag)) {
      if (block->SyncWrites())
        block->Write(s.values, static_cast<uint32_t>(s.values.size()), 0);
      else
        block->ScanWrite(s.values, static_cast<uint32_t>(s.values.size()), 0);
    } else if (auto* n = dynamic_cast<TPLCNumber*>(s.tag)) {
      n->SetValue(s.values[0]);
    }
    auto done = [&] { return uint64_t{io->CommWritesOk()} + io->CommWriteErrors() != before; };
    if (!Pump(done, timeoutMs_)) {
      std::fprintf(stderr, "dravolin-cli: no result for %s within %d ms\n", s.name.c_str(), timeoutMs_);
      return ioTimeOut;
    }
    return io->SyncWrites() ? io->LastSyncWriteStatus() : io->LastASyncWriteStatus();
  }

  Printer printer_;
  int timeoutMs_;
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  bool once = false, json = false, list = false, watch = false;
  int timeoutMs = 5000;
  int lineTimeoutMs = 40;
  std::vector<SetRequest> sets;

  enum { kOnce = 1000, kSet, kJson, kList, kTimeout, kWatch, kLineTimeout, kVersion };
  static const option longOptions[] = {
      {"once", no_argument, nullptr, kOnce},          {"set", required_argument, nullptr, kSet},
      {"json", no_argument, nullptr, kJson},          {"list", no_argument, nullptr, kList},
      {"timeout", required_argument, nullptr, kTimeout}, {"watch", no_argument, nullptr, kWatch},
      {"line-timeout", required_argument, nullptr, kLineTimeout},
      {"help", no_argument, nullptr, 'h'},            {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":h", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'h': std::fputs(kUsage, stdout); return kExitOk;
      case kVersion: std::printf("dravolin-cli %s\n", DRAVOLIN_VERSION); return kExitOk;
      case kOnce: once = true; break;
      case kJson: json = true; break;
      case kList: list = true; break;
      case kWatch: watch = true; break;
      case kTimeout: {
        double v;
        if (!ParseNumber(optarg, v) || v < 1 || v > 3600000) {
          std::fprintf(stderr, "dravolin-cli: --timeout expects milliseconds, got '%s'\n", optarg);
          return kExitUsage;
        }
        timeoutMs = static_cast<int>(v);
        break;
      }
      case kLineTimeout: {
        double v;
        if (!ParseNumber(optarg, v) || v < 1 || v > 60000 || v != std::trunc(v)) {
          std::fprintf(stderr, "dravolin-cli: --line-timeout expects milliseconds, got '%s'\n", optarg);
          return kExitUsage;
        }
        lineTimeoutMs = static_cast<int>(v);
        break;
      }
      case kSet: {
        const std::string arg = optarg;
        const size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) {
          std::fprintf(stderr, "dravolin-cli: --set expects NAME=VALUE, got '%s'\n", optarg);
          return kExitUsage;
        }
        sets.push_back({arg.substr(0, eq), arg.substr(eq + 1), nullptr, {}});
        break;
      }
      case ':':
        std::fprintf(stderr, "dravolin-cli: option '%s' needs a value\n", argv[optind - 1]);
        return kExitUsage;
      default:
        std::fprintf(stderr, "dravolin-cli: unknown option '%s' (see --help)\n", argv[optind - 1]);
        return kExitUsage;
    }
  }

  TComponent owner;
  Cli cli(json, timeoutMs);
  cli.map = CreateDravolinRegisterMap(&owner);
  struct Cleanup {
    TComponent& owner;
    Cli& cli;
    ~Cleanup() {
      cli.Unwatch();
      owner.DestroyComponents();
    }
  } cleanup{owner, cli};

  if (list) {
    for (TPLCTag* t : cli.map.Tags()) {
      if (json)
        std::printf("{\"tag\":%s}\n", JsonString(t->Name()).c_str());
      else
        std::printf("%s\n", t->Name().c_str());
    }
    return kExitOk;
  }
  if (optind != argc - 1) {
    std::fprintf(stderr, optind >= argc ? "dravolin-cli: no port given (see --help)\n"
                                        : "dravolin-cli: one port only (see --help)\n");
    return kExitUsage;
  }
  const std::string portName = argv[optind];

  // Every write is checked against the map before the device is touched.
  for (SetRequest& s : sets) {
    const std::string error = CheckSet(cli.map, s);
    if (!error.empty()) {
      std::fprintf(stderr, "dravolin-cli: %s\n", error.c_str());
      return kExitUsage;
    }
  }

  TSerialPortDriver* port = cli.map.SerialPortDriver1;
  port->SetTimeout(lineTimeoutMs);
  try {
    port->SetCOMPort(portName);
  } catch (const Exception& e) {
    std::fprintf(stderr, "dravolin-cli: %s\n", e.what());
    return kExitBadPort;
  }
  if (port->COMPort().empty()) {
    std::fprintf(stderr, "dravolin-cli: no port given (see --help)\n");
    return kExitBadPort;
  }
  port->SetActive(true);
  if (!port->Active() || port->LastOSErrorNumber() != 0) {
    std::fprintf(stderr, "dravolin-cli: cannot open %s: %s (OS error %d)\n", portName.c_str(),
                 port->LastOSErrorMessage().c_str(), port->LastOSErrorNumber());
    return kExitOpenFailed;
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const bool watching = !once && (sets.empty() || watch);

  int status = kExitOk;
  // A first complete read: the auto-read blocks as well as the configuration blocks the panel
  // reads after opening. Bit writes merge into the words read here.
  if (!cli.ReadAll()) status = kExitFailed;
  for (SetRequest& s : sets) {
    if (g_stop) break;
    TProtocolIOResult r;
    try {
      r = cli.Write(s);
    } catch (const Exception& e) {
      std::fprintf(stderr, "dravolin-cli: tag '%s' refuses %s: %s\n", s.name.c_str(), s.text.c_str(), e.what());
      return kExitUsage;
    }
    cli.printer_.SetResult(s.name, s.text, r);
    if (r != ioOk) status = kExitFailed;
  }
  if (once) {
    if (!sets.empty() && !cli.ReadAll()) status = kExitFailed;
    cli.PrintAll();
    return status;
  }
  if (!watching) return status;
  // The whole state once, then every change.
  cli.PrintAll();
  cli.Watch();
  while (!g_stop) cli.Pump([] { return g_stop != 0; }, 1000);
  return kExitOk;
}
