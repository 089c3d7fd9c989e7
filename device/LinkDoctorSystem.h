#pragma once
// The link doctor's checks of the system (device, permission, holders, stable name, adapter):
// LinkDoctorPosix.cpp on Linux, LinkDoctorWin.cpp on Windows. The line checks are portable
// (LinkDoctor.cpp).

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <functional>
#include <string>
#include <vector>

#include "device/LinkDoctor.h"

namespace dravolin::doctor::detail {

struct TCheckSink {
  std::function<void(const std::string& name)> Started;
  std::function<void(const TCheck&)> Done;

  void Emit(const std::string& name, TCheckResult result, const std::string& finding,
            const std::string& fix = {}) const {
    Done(TCheck{name, result, finding, fix});
  }
};

// "a, b, c": the items of a finding.
std::string Joined(const std::vector<std::string>& items);

struct TSystemOutcome {
  std::string DevicePath;  // the path the port is opened by
  std::string StoppedAt;   // the check that makes trying the line pointless; "" to go on
  std::string Reason;      // with StoppedAt: its finding and fix, for the verdict
};

TSystemOutcome RunSystemChecks(const TDoctorOptions& options, const TCheckSink& sink);

#ifndef _WIN32
// The permission check's facts of a device node (its stat data) and of this process.
TPermissionFacts PermissionFactsOf(const std::string& device, const struct stat& st);
#endif

}  // namespace dravolin::doctor::detail
