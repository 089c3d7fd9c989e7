/*
 * Filters diagnostic messages by a bit mask and hands those that pass to a replaceable sink, or to
 * standard error when none is set. Parsing a category list builds the whole mask before storing
 * it, and the logging calls test that atomic mask without taking the sink's mutex. Errors skip the
 * test and go straight to the shared output step.
 */
#include "core/Log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

// Must equal the number of TLogCategory values, whose numbers 0 to 3 serve as bit positions.
constexpr int kCategories = 4;
std::atomic<unsigned> g_enabled{0};  // one bit per category

std::mutex g_sinkLock;  // guards g_sink (the sink itself runs outside it)
std::shared_ptr<const TLogSink> g_sink;

unsigned Bit(TLogCategory c) { return 1u << static_cast<unsigned>(c); }

void Emit(TLogCategory c, bool isError, const std::string& text) {
  std::shared_ptr<const TLogSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    // The copied pointer keeps the sink alive if another thread replaces it during the call, and a
    // sink that logs does not deadlock here.
    sink = g_sink;
  }
  if (sink) {
    (*sink)(c, isError, text);
    return;
  }
  const std::string line = std::string(LogCategoryName(c)) + (isError ? ": error: " : ": ") + text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

// Each category needs a case with the nine-character prefix, which SetLogCategories skips to get
// the short name.
const char* LogCategoryName(TLogCategory Category) {
  switch (Category) {
    case TLogCategory::Port: return "dravolin.port";
    case TLogCategory::Exchange: return "dravolin.exchange";
    case TLogCategory::Scan: return "dravolin.scan";
    case TLogCategory::Modbus: return "dravolin.modbus";
  }
  return "dravolin";
}

bool SetLogCategories(const std::string& Names, std::string& Error) {
  unsigned bits = 0;
  size_t from = 0;
  // The <= gives an empty list, or the end of "port,", a round with an empty name, which is
  // refused.
  while (from <= Names.size()) {
    const size_t comma = Names.find(',', from);
    const std::string name =
        Names.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (name == "all") {
      bits = (1u << kCategories) - 1;
    } else if (name == "none") {
      // nothing more
    } else {
      bool known = false;
      for (int i = 0; i < kCategories; ++i) {
        const auto c = static_cast<TLogCategory>(i);
        if (name == LogCategoryName(c) + 9) {  // the name without "dravolin."
          bits |= Bit(c);
          known = true;
        }
      }
      if (!known) {
        Error = "unknown log category '" + name + "' (port, exchange, scan, modbus, all or none)";
        return false;
      }
    }
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  // Reached only when every name was known; "port,scan" stores 1 | 4 = 5.
  g_enabled.store(bits);
  return true;
}

bool SetLogCategoriesFromEnvironment(std::string& Error) {
  const char* value = std::getenv("DRAVOLIN_LOG");
  if (!value) return true;
  if (!SetLogCategories(value, Error)) {
    Error = "DRAVOLIN_LOG: " + Error;
    return false;
  }
  return true;
}

bool LogCategoryEnabled(TLogCategory Category) { return (g_enabled.load() & Bit(Category)) != 0; }

void SetLogSink(TLogSink Sink) {
  auto next = Sink ? std::make_shared<const TLogSink>(std::move(Sink)) : nullptr;
  std::lock_guard<std::mutex> lock(g_sinkLock);
  g_sink = std::move(next);
}

void LogMessage(TLogCategory Category, const std::string& Text) {
  if (LogCategoryEnabled(Category)) Emit(Category, false, Text);
}

void LogError(TLogCategory Category, const std::string& Text) { Emit(Category, true, Text); }
