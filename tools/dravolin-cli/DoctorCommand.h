#pragma once
// dravolin-cli --diagnose PORT: the link doctor on the command line.

#include <string>

#include "device/DravolinLine.h"

constexpr int kExitFoundElsewhere = 8;  // the controller answers, but at other settings (printed)
constexpr int kExitNoAnswer = 9;        // it did not answer usably at any setting tried (see verdict)

// Runs every check, printing each as it ends (one JSON object per line with json), the sweep's
// progress, and the verdict. Ctrl+C cancels the sweep; the verdict is still printed. Returns the
// exit status: 0 when the controller answered at the settings in use, kExitFoundElsewhere,
// kExitNoAnswer, 3 when PORT is no serial device, 4 when it cannot be opened (permission, busy).
int RunDiagnose(const std::string& port, const TDravolinLineSettings& line, int lineTimeoutMs, bool json);
