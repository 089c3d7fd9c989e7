/*
 * Turns one text line into one action on the simulated device and one answer line. Execute splits
 * the line at white space and picks a handler by the first word; the handlers check the number of
 * words and the ranges themselves. They share only the device, and each one holds its mutex from
 * its first statement to its return, while Execute itself takes no lock. ParseInteger reads the
 * numbers here and also serves the command line options.
 */
#include "tools/dravolin-sim/ControlChannel.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace dravolin::sim {

namespace {

std::string Error(const std::string& message) { return "error: " + message; }

// Keeps the low 16 bits, so the text is 0x and four digits, which fits buf with its terminator: 26
// gives 0x001a.
std::string Hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v & 0xFFFF);
  return buf;
}

// Gives the register number that Position and SetPosition take for a position name; first stays
// untouched when the name is unknown.
bool PositionRegister(const std::string& name, int& first) {
  if (name == "mark") first = reg::PosMark;
  else if (name == "mot") first = reg::PosMot;
  else if (name == "preset") first = reg::PosPreset;
  else return false;
  return true;
}

// "N" or "N:ARG".
bool ParseRule(const std::string& text, long long& every, long long& arg, bool& hasArg) {
  // Without a colon, substr(0, npos) is the whole text and arg stays as the caller set it, so
  // callers look at hasArg before they use it. 5:20 gives every 5 and arg 20; 5: fails, because
  // the empty part after the colon is no integer.
  const auto colon = text.find(':');
  hasArg = colon != std::string::npos;
  // Zero passes here, unlike in the option parser, because N = 0 is how a command turns a single
  // rule off.
  if (!ParseInteger(text.substr(0, colon), every) || every < 0) return false;
  return !hasArg || ParseInteger(text.substr(colon + 1), arg);
}

}  // namespace

// Checks every character before converting, so strtoull never meets the leading blanks, second
// sign or trailing text it would accept. value is written only on success. -0x10 gives -16, and
// 010 gives 10, as there is no octal form.
bool ParseInteger(const std::string& text, long long& value) {
  if (text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  int base = 10;
  if (text.size() > i + 1 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Catches a sign or 0x with no digits after it, for which strtoull would just return 0.
  if (i >= text.size()) return false;
  for (size_t k = i; k < text.size(); ++k) {
    const char c = text[k];
    // isxdigit is undefined for negative char values, hence the cast to unsigned char.
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  // strtoull sets errno on overflow but never clears it, so an old ERANGE would make a good number
  // fail.
  errno = 0;
  const unsigned long long magnitude = std::strtoull(text.c_str() + i, nullptr, base);
  // The cap of 2 to the power 62 lies inside long long, so the cast and the negation below are
  // exact.
  if (errno == ERANGE || magnitude > static_cast<unsigned long long>(1) << 62) return false;
  value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  return true;
}

// Returns a string literal: the pointer stays valid for the whole run and nobody frees it.
const char* ControlChannel::HelpText() {
  return "Control commands (one per line on stdin or the control socket; one answer line each,\n"
         "\"ok ...\" or \"error: ...\"; numbers are decimal, 0x-hexadecimal or negative):\n"
         "  get hr ADDR [COUNT]        holding registers, decimal      -> ok 128 0 ...\n"
         "  get di [INDEX [COUNT]]     discrete inputs (all 16 if none) -> ok 0 0 0 1 ...\n"
         "  get pos                    the three positions, signed     -> ok mark=-1500 mot=2500 "
         "preset=10000\n"
         "  set hr ADDR VALUE...       write holding registers from ADDR on (no controller action)\n"
         "  set di INDEX VALUE...      force discrete inputs (0/1) from INDEX on\n"
         "  set pos mark|mot|preset V  write a signed 32-bit position\n"
         "  fault drop|bad-crc N       fault every Nth request from now on (0 = off)\n"
         "  fault swallow ADDR:MS      no answer to the requests reaching ADDR for MS ms\n"
         "  fault foreign N[:STATION]  answer every Nth request as another station\n"
         "  fault exception N[:CODE]   exception answer to every Nth request\n"
         "  fault delay MS             wait MS before every answer\n"
         "  fault late N:MS            answer every Nth request MS later than the others\n"
         "  fault off                  all faults and the delay off\n"
         "  dump                       the whole map on one line\n"
         "  stats                      request and fault counters\n"
         "  help                       command list on one line\n"
         "  quit                       end the simulator\n";
}

// Only ever sets quit to true, so the caller must start it as false. Extra words after quit, exit
// or help are ignored, while dump and stats with extra words fall through to the unknown command
// answer.
std::string ControlChannel::Execute(const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::vector<std::string> w;
  // Reading with >> also drops the carriage return of a CRLF line end and never yields an empty
  // word, so w[0][0] exists as soon as w is not empty.
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty() || w[0][0] == '#') return {};
  const std::string& cmd = w[0];
  if (cmd == "quit" || cmd == "exit") {
    quit = true;
    return "ok bye";
  }
  // An answer has to stay on one line, so the multi-line HelpText cannot be sent here.
  if (cmd == "help")
    return "ok get hr A [N] | get di [I [N]] | get pos | set hr A V... | set di I V... | "
           "set pos mark|mot|preset V | fault drop|bad-crc|foreign|exception N[:ARG] | fault swallow ADDR:MS "
           "| "
           "fault delay MS | "
           "fault off | dump | stats | quit";
  if (cmd == "get") return Get(w);
  if (cmd == "set") return Set(w);
  if (cmd == "fault") return Fault(w);
  if (cmd == "dump" && w.size() == 1) return Dump();
  if (cmd == "stats" && w.size() == 1) return StatsLine();
  return Error("unknown command '" + line + "' (try help)");
}

std::string ControlChannel::Get(const std::vector<std::string>& w) {
  // One lock covers the whole answer, so no other holder of the mutex can change the device
  // between two reads.
  std::lock_guard lock(device_.mutex);
  if (w.size() == 2 && w[1] == "pos")
    return "ok mark=" + std::to_string(device_.Position(reg::PosMark)) +
           " mot=" + std::to_string(device_.Position(reg::PosMot)) +
           " preset=" + std::to_string(device_.Position(reg::PosPreset));
  if (w.size() < 2 || (w[1] != "hr" && w[1] != "di") || w.size() > 4)
    return Error("usage: get hr ADDR [COUNT] | get di [INDEX [COUNT]] | get pos");
  const bool hr = w[1] == "hr";
  const long long size = hr ? reg::Count : xin::Count;
  long long first = 0;
  // The count when no address is given: all discrete inputs. An address cuts it to 1 unless a
  // count follows, so get di 3 reads one input and get di 3 4 reads inputs 3 to 6.
  long long count = hr ? 1 : xin::Count;
  if (hr && w.size() < 3) return Error("usage: get hr ADDR [COUNT]");
  if (w.size() >= 3) {
    if (!ParseInteger(w[2], first)) return Error("bad address '" + w[2] + "'");
    count = 1;
  }
  if (w.size() == 4 && !ParseInteger(w[3], count)) return Error("bad count '" + w[3] + "'");
  // The range must fit as a whole; it is not cut short. With 16 inputs, get di 14 2 ends at 16 and
  // passes, get di 15 2 ends at 17 and fails.
  if (first < 0 || count < 1 || first + count > size)
    return Error(std::string(hr ? "holding registers" : "discrete inputs") + " exist from 0 to " +
                 std::to_string(size - 1));
  std::string out = "ok";
  for (long long a = first; a < first + count; ++a)
    out += " " +
           std::to_string(hr ? device_.Hr(static_cast<int>(a)) : (device_.Di(static_cast<int>(a)) ? 1 : 0));
  return out;
}

std::string ControlChannel::Set(const std::vector<std::string>& w) {
  std::lock_guard lock(device_.mutex);
  // Must come before the hr and di test below, which answers any other second word with the usage.
  if (w.size() == 4 && w[1] == "pos") {
    int first = 0;
    long long v = 0;
    if (!PositionRegister(w[2], first)) return Error("position is mark, mot or preset");
    // Compared as long long, so the cast to int32_t below cannot change the value.
    if (!ParseInteger(w[3], v) || v < INT32_MIN || v > INT32_MAX)
      return Error("position must be a signed 32-bit number");
    device_.SetPosition(first, static_cast<int32_t>(v));
    return "ok";
  }
  if (w.size() < 4 || (w[1] != "hr" && w[1] != "di"))
    return Error("usage: set hr ADDR VALUE... | set di INDEX VALUE... | set pos mark|mot|preset VALUE");
  const bool hr = w[1] == "hr";
  const long long size = hr ? reg::Count : xin::Count;
  long long first = 0;
  // The words from index 3 on are the values, so w.size() - 3 cells get written and the last of
  // them must exist too: set di 14 1 0 writes inputs 14 and 15.
  if (!ParseInteger(w[2], first) || first < 0 || first + static_cast<long long>(w.size() - 3) > size)
    return Error(std::string(hr ? "holding registers" : "discrete inputs") + " exist from 0 to " +
                 std::to_string(size - 1));
  // All values are checked and collected before the first write, so a bad last word leaves the
  // device as it was.
  std::vector<long long> values;
  for (size_t k = 3; k < w.size(); ++k) {
    long long v = 0;
    // A register takes the signed or the unsigned spelling of the same 16 bits: -1 and 65535 both
    // pass and both store 0xFFFF.
    if (!ParseInteger(w[k], v) || (hr ? (v < -32768 || v > 65535) : (v != 0 && v != 1)))
      return Error("bad value '" + w[k] + "'" + (hr ? " (16-bit)" : " (0 or 1)"));
    values.push_back(v);
  }
  for (size_t k = 0; k < values.size(); ++k) {
    const int a = static_cast<int>(first + static_cast<long long>(k));
    if (hr) device_.SetHr(a, static_cast<uint16_t>(values[k] & 0xFFFF));
    else device_.SetDi(a, values[k] != 0);
  }
  return "ok";
}

std::string ControlChannel::Fault(const std::vector<std::string>& w) {
  std::lock_guard lock(device_.mutex);
  Faults& f = device_.faults;
  if (w.size() == 2 && w[1] == "off") {
    // Puts every member back to its default, the swallow window and the delay included.
    f = Faults{};
    return "ok";
  }
  if (w.size() != 3)
    return Error("usage: fault drop|bad-crc|foreign|exception N[:ARG] | fault delay MS | fault off");
  long long n = 0;
  long long arg = 0;
  bool hasArg = false;
  // swallow and delay come before the general rule parse, because their first number is an address
  // or a time with limits of its own, not an N.
  if (w[1] == "swallow") {
    // fault swallow ADDR:MS: the requests that reach ADDR get no answer for MS ms from now.
    if (!ParseRule(w[2], n, arg, hasArg) || !hasArg || n > 65535 || arg < 0 || arg > 600000)
      return Error("swallow takes ADDR:MS with ADDR 0 to 65535 and MS 0 to 600000");
    f.swallowAddress = static_cast<int>(n);
    // Kept as a point on the steady clock, so setting the system time does not stretch or shorten
    // the window. A new command replaces the old address and end; MS 0 gives a window that is
    // already over.
    f.swallowUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(arg);
    return "ok";
  }
  if (w[1] == "delay") {
    if (!ParseInteger(w[2], n) || n < 0 || n > 60000) return Error("delay is 0 to 60000 ms");
    f.delayMs = static_cast<unsigned>(n);
    return "ok";
  }
  if (!ParseRule(w[2], n, arg, hasArg) || n > 1000000)
    return Error("bad rule '" + w[2] + "' (N or N:ARG, N >= 0)");
  if (w[1] == "drop" || w[1] == "bad-crc") {
    if (hasArg) return Error(w[1] + " takes no argument");
    (w[1] == "drop" ? f.drop : f.badCrc).Set(static_cast<unsigned>(n), 0);
  } else if (w[1] == "exception") {
    if (!hasArg) arg = 2;
    if (arg < 1 || arg > 255) return Error("exception code is 1 to 255");
    f.exception.Set(static_cast<unsigned>(n), static_cast<int>(arg));
  } else if (w[1] == "late") {
    if (!hasArg || arg < 0 || arg > 60000) return Error("late takes N:MS with MS 0 to 60000");
    f.late.Set(static_cast<unsigned>(n), static_cast<int>(arg));
  } else if (w[1] == "foreign") {
    const int own = device_.station;
    // The next station, wrapping within 1 to 247: 16 gives 17 and 247 gives 1.
    if (!hasArg) arg = own % 247 + 1;
    if (arg < 0 || arg > 255 || arg == own)
      return Error("foreign station is 0 to 255 and not " + std::to_string(own));
    f.foreign.Set(static_cast<unsigned>(n), static_cast<int>(arg));
  } else {
    return Error("unknown fault '" + w[1] + "'");
  }
  return "ok";
}

std::string ControlChannel::Dump() {
  std::lock_guard lock(device_.mutex);
  unsigned di = 0;
  // Input i becomes bit i, so inputs 0 and 3 alone print as di=0x0009.
  for (int i = 0; i < xin::Count; ++i) di |= (device_.Di(i) ? 1u : 0u) << i;
  auto hr = [this](int a) { return std::to_string(device_.Hr(a)); };
  // mode repeats the top four bits of the word printed as hr104: 0x3000 there comes with mode=3.
  return "ok hr0=" + Hex4(device_.Hr(reg::Outputs)) + " di=" + Hex4(di) +
         " hr10=" + Hex4(device_.Hr(reg::ConfigCommand)) + " hr81=" + hr(reg::MovePlus) +
         " hr82=" + hr(reg::MoveMinus) + " mark=" + std::to_string(device_.Position(reg::PosMark)) +
         " mot=" + std::to_string(device_.Position(reg::PosMot)) +
         " preset=" + std::to_string(device_.Position(reg::PosPreset)) + " speeds=" + hr(reg::MaxSpeed) +
         "," + hr(reg::MinSpeed) + "," + hr(reg::Acceleration) + "," + hr(reg::Deceleration) +
         " currents=" + hr(reg::CurrentHold) + "," + hr(reg::CurrentRun) + "," + hr(reg::CurrentAcc) + "," +
         hr(reg::CurrentDec) + " hr101=" + hr(101) + " hr102=" + hr(102) + " hr103=" + hr(103) +
         " hr104=" + Hex4(device_.Hr(reg::ConfigWord)) +
         " mode=" + std::to_string(device_.Hr(reg::ConfigWord) >> 12) +
         " pending=" + std::to_string(device_.PendingSteps());
}

std::string ControlChannel::StatsLine() {
  std::lock_guard lock(device_.mutex);
  // A reference and not a copy, so the lock must last until the text is built.
  const Stats& s = device_.stats;
  return "ok requests=" + std::to_string(s.requests) + " answered=" + std::to_string(s.answered) +
         " broadcasts=" + std::to_string(s.broadcasts) + " ignored=" + std::to_string(s.ignored) +
         " bad-frames=" + std::to_string(s.badFrames) + " dropped=" + std::to_string(s.dropped) +
         " bad-crc=" + std::to_string(s.badCrc) + " foreign=" + std::to_string(s.foreign) +
         " exceptions=" + std::to_string(s.exceptions) + " late=" + std::to_string(s.late) +
         " saves=" + std::to_string(s.saves);
}

}  // namespace dravolin::sim
