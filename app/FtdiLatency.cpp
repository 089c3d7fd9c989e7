#include "app/FtdiLatency.h"

#include "device/LinkDoctor.h"

// The adapter is read the way the link doctor reads it; only the advice is the window's.
std::string FtdiLatencyAdvice(const std::string& portPath, const std::string& sysClassTty) {
  return dravolin::doctor::FtdiLatencyText(dravolin::doctor::ReadAdapter(portPath, sysClassTty));
}
