#include "app/ProgramOptions.h"

#include <cstdlib>

const char* ProgramUsage() {
  return "Usage: dravolin-panel [--port PATH]... [--open PATH] [/OCD]\n"
         "\n"
         "The operator panel of the Dravolin M3 stepper-motor controller.\n"
         "\n"
         "  /OCD                  show the over-current flag (Y15) and its captions\n"
         "  --port PATH           offer PATH in the port list besides the system's serial devices\n"
         "                        (for example a simulator's pseudo-terminal); may be repeated\n"
         "  --open PATH           offer PATH and pick it as soon as the window is shown\n"
         "  --screenshot FILE     save a picture of the window (PNG) and end\n"
         "  --screenshot-delay MS wait MS milliseconds after showing before the picture (default 3000)\n"
         "  --report-shown        print \"shown <ms>\" once the window is on screen\n"
         "  -h, --help            this text\n";
}

bool ParseProgramOptions(const std::vector<std::string>& args, TProgramOptions& o, std::string& error) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = a + " expects a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--port") {
      if (!value(v)) return false;
      o.ports.push_back(v);
    } else if (a == "--open") {
      if (!value(o.open)) return false;
      o.ports.push_back(o.open);
    } else if (a == "--screenshot") {
      if (!value(o.screenshot)) return false;
    } else if (a == "--screenshot-delay") {
      if (!value(v)) return false;
      char* end = nullptr;
      const long ms = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || ms < 0 || ms > 600000) {
        error = "--screenshot-delay expects 0 to 600000 ms, got '" + v + "'";
        return false;
      }
      o.screenshotDelayMs = static_cast<int>(ms);
    } else if (a == "--report-shown") {
      o.reportShown = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a.rfind("--", 0) == 0) {
      error = "unknown option " + a;
      return false;
    }
  }
  return true;
}
