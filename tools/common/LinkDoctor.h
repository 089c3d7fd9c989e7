#pragma once
// The link doctor: checks a serial port and the line behind it step by step (the device, its
// permissions and holders, its stable name and adapter, then the line itself) and ends with one
// verdict: what is wrong and what to do, or the settings at which the controller answers.
// Used by `dravolin-cli --diagnose PORT` and by the window's Tools -> Diagnose link.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace dravolin::doctor {

struct TLineSettings {
  uint32_t Baud = 19200;
  char Parity = 'E';  // 'E', 'N' or 'O'
  int StopBits = 1;
  int Station = 16;
};

enum class TCheckResult { Pass, Fail, Info, Skipped };

// One finished check as it is shown: a short name, what was found and, on a failure, the fix in
// plain words.
struct TCheck {
  std::string Name;     // e.g. "device", "permission", "holders", "stable name", "adapter", "echo", "answer"
  TCheckResult Result = TCheckResult::Info;
  std::string Finding;  // what was found, one or two sentences
  std::string Fix;      // on Fail: what to do; otherwise empty
};

struct TVerdict {
  bool AnsweredAtSettingsInUse = false;  // the CLI exits 0 exactly then
  bool Found = false;                    // the controller answered, at Settings
  TLineSettings Settings;                // where it answered (when Found)
  bool Cancelled = false;                // the run was cancelled before it could decide
  std::string Text;                      // the verdict in plain words, one short paragraph
};

struct TDoctorOptions {
  std::string Port;        // as the user gave it (a path, a by-id link, ttyUSB0, COM3)
  TLineSettings InUse;     // the settings the panel/CLI would use
  int SweepLimitSeconds = 300;  // the settings sweep and station scan stop after this
};

struct TDoctorEvents {
  std::function<void(const std::string& name)> CheckStarted;  // optional
  std::function<void(const TCheck&)> CheckDone;               // optional
  // Progress of the sweep/scan: what is being tried ("38400 8N1 station 12"), attempts done,
  // attempts planned. Optional.
  std::function<void(const std::string& what, int done, int total)> Progress;
};

// Runs every check in order on the calling thread and returns the verdict. Callbacks run on the
// calling thread. Setting cancel (from any thread: Ctrl+C, a Cancel button) ends the run at the
// next attempt with Cancelled set. Never throws.
TVerdict RunLinkDoctor(const TDoctorOptions& options, const TDoctorEvents& events,
                       const std::atomic<bool>& cancel);

}  // namespace dravolin::doctor
