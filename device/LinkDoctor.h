#pragma once
// The link doctor: checks a serial port and the line behind it step by step (the device, its
// permissions and holders, its stable name and adapter, then the line itself) and ends with one
// verdict: what is wrong and what to do, or the settings at which the controller answers.
// Used by `dravolin-cli --diagnose PORT` and by the window's Tools -> Diagnose link.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dravolin::doctor {

struct TLineSettings {
  uint32_t Baud = 19200;
  char Parity = 'E';  // 'E', 'N' or 'O'
  int StopBits = 1;
  int Station = 16;
};

enum class TCheckResult { Pass, Fail, Info, Skipped };

// The words of a check's result, in one place: the tag of dravolin-cli's lines ("[FAIL]",
// "[skip]"; in lower case, its JSON value, which scripts read) and the window's words, which have
// room to say "skipped".
struct TCheckResultWords {
  TCheckResult Result;
  const char* Tag;
  const char* Words;
};
const TCheckResultWords& WordsFor(TCheckResult Result);

// One finished check as it is shown: a short name, what was found and, on a failure, the fix in
// plain words.
struct TCheck {
  std::string Name;  // e.g. "device", "permission", "holders", "stable name", "adapter", "echo", "answer"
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
  // The check that stopped the run before the line could be tried ("device", "permission",
  // "holders" or "open"); empty when the line was tried.
  std::string StoppedAt;
  int Attempts = 0;  // requests sent on the line, the sweep's included
};

struct TDoctorOptions {
  std::string Port;             // as the user gave it (a path, a by-id link, ttyUSB0, COM3)
  TLineSettings InUse;          // the settings the panel/CLI would use
  int SweepLimitSeconds = 300;  // the settings sweep and station scan stop after this
  // The port's Timeout for the check at the settings in use (the panel's line time-out).
  int LineTimeoutMs = 40;
  // The kernel's tty class folder, where the adapter is looked up (a fake tree in tests).
  std::string SysClassTty = "/sys/class/tty";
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

// --- the parts, for tests and for the window ------------------------------------------------

// "19200 8E1", "9600 8N1": the settings as an operator reads them (station not included).
std::string SettingsText(const TLineSettings& s);
bool operator==(const TLineSettings& a, const TLineSettings& b);

// What the permission check decides from: the device's stat data, the process's identity and
// the group database.
struct TPermissionFacts {
  std::string Device;          // the device node, as named in the texts
  uint32_t Mode = 0;           // st_mode (only the permission bits are looked at)
  uint32_t OwnerUid = 0;       // st_uid
  uint32_t Gid = 0;            // st_gid
  std::string GroupName;       // name of Gid ("" when the group database does not know it)
  uint32_t Uid = 0;            // effective user id of the process
  std::string UserName;        // its name ("" when unknown)
  std::vector<uint32_t> Gids;  // effective group id and supplementary groups of the process
  bool ListedInGroup = false;  // the group database lists the user as a member of Gid
};
// Pass when this process may read and write the device; otherwise Fail with the fix (the group
// to join, or logging in again when the group database lists the user but the process does not
// have the group yet).
TCheck DecidePermission(const TPermissionFacts& facts);
// The same decision for a port as this process would open it (a path, a link or a kernel name):
// what the panel and the CLI advise when opening it was refused. Skipped when the device is
// not there (or on Windows).
TCheck CheckPermission(const std::string& port);

// A serial adapter as sysfs describes it.
struct TAdapterInfo {
  std::string Name;       // kernel name of the device ("ttyUSB0")
  std::string Kind;       // "FTDI", "CP210x", "CH34x", "PL2303", "CDC-ACM", "on-board UART",
                          // "pseudo-terminal", "USB serial" (another driver) or "" (unknown)
  std::string Driver;     // the kernel driver ("ftdi_sio"), "" when none
  std::string VendorId;   // USB idVendor ("0403"), "" when not USB
  std::string ProductId;  // USB idProduct
  std::string Product;    // USB product string
  int LatencyMs = -1;     // FTDI latency timer; -1 when not readable
};
// Reads the adapter behind portPath (a device node or a link to one) from sysClassTty.
// A device with no entry there gives an empty Kind (a pseudo-terminal is told apart by the
// caller, which knows the device numbers).
TAdapterInfo ReadAdapter(const std::string& portPath, const std::string& sysClassTty = "/sys/class/tty");
// The advice for an FTDI adapter whose latency timer is above 1 ms, "" otherwise (or when the
// device name is not a plain kernel name, since it goes into a command).
std::string FtdiLatencyText(const TAdapterInfo& adapter);

// What came back for one read request on the line.
enum class TReplyKind {
  Nothing,       // no byte
  Answer,        // a valid answer of the station asked
  Exception,     // a valid exception answer of the station asked (the station is there)
  OtherStation,  // a valid answer of another station
  CrcError,      // a frame of the right shape whose CRC is wrong
  Garbage        // bytes that make no frame
};
struct TReply {
  TReplyKind Kind = TReplyKind::Nothing;
  bool Echo = false;      // the request itself came back first
  int Station = 0;        // of an answer (OtherStation: the station that answered)
  int ExceptionCode = 0;  // of an Exception
  size_t Bytes = 0;       // bytes received, the echo included
};
// Classifies the bytes received after `request` (a read of holding registers of one station).
TReply ClassifyReply(const std::vector<uint8_t>& request, const std::vector<uint8_t>& received);
// The read request the doctor sends: function 3, one register (the output word, register 0,
// which every Dravolin answers).
std::vector<uint8_t> ProbeRequest(int station);

// The order of the sweep: settings, most likely first, the settings in use leading.
std::vector<TLineSettings> SweepSettings(const TLineSettings& inUse);

}  // namespace dravolin::doctor
