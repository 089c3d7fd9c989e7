// The link doctor's checks of a Linux system: the device node, its permissions, who else holds
// it, its stable names and the adapter behind it.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "comm/SerialPort.h"
#include "device/LinkDoctorSystem.h"

namespace fs = std::filesystem;

namespace dravolin::doctor::detail {

namespace {

// Goes by the device number and not by the path, so a pseudo-terminal reached through a link with
// another name is recognised too.
bool IsPty(const struct stat& st) {
  const unsigned maj = major(st.st_rdev);
  return (maj >= 136 && maj <= 143) || maj == 3;
}

// Gives "?" when the name cannot be read, for instance because the process has ended since its pid
// was found.
std::string Comm(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "?" : name;
}

// Other processes with the device open: their fds are links to a node with the same st_rdev.
std::vector<std::string> ProcessesHolding(dev_t rdev) {
  std::vector<std::string> holders;
  // This process is left out because RunSystemChecks still has its own probe descriptor open on
  // the device while it asks for the holders.
  const std::string self = std::to_string(getpid());
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == self) continue;
    // The fd folder of another user's process is usually unreadable without root. The error code
    // then leaves this loop empty and the process is passed over, so an empty result means that no
    // holder could be seen.
    std::error_code fdEc;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
      struct stat st {};
      if (stat(fd.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
        holders.push_back(Comm(pid) + " (pid " + pid + ")");
        // One match is enough: a process is named once, however many descriptors it has on the
        // device.
        break;
      }
    }
  }
  return holders;
}

// The UUCP lock file of the device and the process it names ("" when none).
std::string UucpLock(const std::string& name, bool& stale) {
  // Stays false when there is no lock file, so the caller can tell "no lock" from "lock left
  // behind". The first file that opens decides; the second folder is then not looked at.
  stale = false;
  for (const char* dir : {"/var/lock", "/run/lock"}) {
    const std::string file = std::string(dir) + "/LCK.." + name;
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long pid = 0;
    // Four bytes alone do not prove the binary form: the text "123" with its newline is also four
    // bytes long. The first character settles it, since a text pid starts with a digit or with
    // padding blanks.
    if (text.size() == 4 && !std::isdigit(static_cast<unsigned char>(text[0])) && text[0] != ' ') {
      int32_t binary = 0;  // the old binary form
      std::memcpy(&binary, text.data(), 4);
      pid = binary;
    } else {
      // strtol skips the padding blanks and stops at the newline. Text without a number gives 0,
      // which is reported as a lock with no pid in it.
      pid = std::strtol(text.c_str(), nullptr, 10);
    }
    // Signal 0 delivers nothing and only tests whether the process exists; EPERM means that it
    // exists but belongs to someone else. The pid must be above 0 because kill takes 0 and
    // negative numbers as process groups.
    const bool alive = pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    stale = !alive;
    return file + (pid > 0 ? " names pid " + std::to_string(pid) +
                                 (alive ? " (" + Comm(std::to_string(pid)) + ")" : " (no such process)")
                           : " (no pid in it)");
  }
  return {};
}

// Finds the links by where they lead, so node must already be canonical. A missing folder adds no
// names. Sorting puts the by-id names ahead of the by-path ones.
std::vector<std::string> StableNames(const fs::path& node) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const char* dir : {"/dev/serial/by-id", "/dev/serial/by-path"}) {
    for (const auto& link : fs::directory_iterator(dir, ec)) {
      std::error_code e;
      if (fs::canonical(link.path(), e) == node && !e) names.push_back(link.path().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TPermissionFacts PermissionFactsOf(const std::string& device, const struct stat& st) {
  TPermissionFacts facts;
  facts.Device = device;
  facts.Mode = st.st_mode;
  facts.OwnerUid = st.st_uid;
  facts.Gid = st.st_gid;
  if (const group* g = getgrgid(st.st_gid)) facts.GroupName = g->gr_name;
  // The effective ids are taken, here and for the group below, because the kernel checks these
  // when a file is opened.
  facts.Uid = geteuid();
  const passwd* pw = getpwuid(facts.Uid);
  if (pw) facts.UserName = pw->pw_name;
  // getgroups need not include the effective group, so it is added separately. A duplicate does no
  // harm, as the list is only searched.
  facts.Gids.push_back(getegid());
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> gids(static_cast<size_t>(n));
    // The result is negative if the call fails, for example because groups were added since the
    // count was taken; the loop then adds none.
    const int got = getgroups(n, gids.data());
    for (int i = 0; i < got; ++i) facts.Gids.push_back(gids[static_cast<size_t>(i)]);
  }
  if (pw) {
    // A user's primary group comes from the passwd entry and is often missing from the group's
    // member list, so both places are checked.
    if (pw->pw_gid == st.st_gid) facts.ListedInGroup = true;
    if (const group* g = getgrgid(st.st_gid))
      for (char** m = g->gr_mem; m && *m; ++m)
        if (facts.UserName == *m) facts.ListedInGroup = true;
  }
  return facts;
}

namespace {

// 4. Whether the port has a name that stays the same across plug-ins, and whether it was used.
void CheckStableName(const std::string& path, const fs::path& node, bool pty, const TCheckSink& sink) {
  sink.Started("stable name");
  const std::vector<std::string> stable = StableNames(node);
  // The name as the user gave it is judged, not the resolved node: a by-id link also ends at
  // ttyUSB0, but whoever used the link needs no advice to change.
  const std::string typed = fs::path(path).filename().string();
  const bool numbered = typed.rfind("ttyUSB", 0) == 0 || typed.rfind("ttyACM", 0) == 0;
  if (stable.empty()) {
    sink.Emit(
        "stable name", TCheckResult::Info,
        "No name under /dev/serial for " + node.string() + (pty ? " (a pseudo-terminal has none)." : "."));
  } else if (numbered && path.rfind("/dev/serial/", 0) != 0) {
    std::string byId;
    for (const std::string& s : stable)
      if (s.find("/by-id/") != std::string::npos) byId = s;
    sink.Emit("stable name", TCheckResult::Info,
              "Stable names: " + Joined(stable) + ". The number of " + typed +
                  " can change at the next plug-in" + (byId.empty() ? "." : ": use " + byId + " instead."));
  } else {
    sink.Emit("stable name", TCheckResult::Pass, "Stable names: " + Joined(stable) + ".");
  }
}

// 5. The adapter behind the port, as sysfs describes it, with the FTDI latency advice.
void CheckAdapter(const fs::path& node, bool pty, const TDoctorOptions& options, const TCheckSink& sink) {
  sink.Started("adapter");
  const TAdapterInfo a = ReadAdapter(node.string(), options.SysClassTty);
  // Asked before the empty kind, because a pseudo-terminal normally has no adapter in sysfs either
  // and would get the vaguer message.
  if (pty) {
    sink.Emit("adapter", TCheckResult::Info, node.string() + " is a pseudo-terminal: no adapter behind it.");
  } else if (a.Kind.empty()) {
    sink.Emit("adapter", TCheckResult::Info,
              "sysfs does not describe the device behind " + node.string() + ".");
  } else {
    std::string text = a.Kind + " adapter";
    if (!a.Driver.empty()) text += ", driver " + a.Driver;
    if (!a.VendorId.empty()) text += ", USB " + a.VendorId + ":" + a.ProductId;
    if (!a.Product.empty()) text += " \"" + a.Product + "\"";
    text += ".";
    if (a.LatencyMs >= 0) text += " Latency timer " + std::to_string(a.LatencyMs) + " ms.";
    const std::string advice = FtdiLatencyText(a);
    if (!advice.empty()) text += " " + advice + ".";
    sink.Emit("adapter", TCheckResult::Info, text);
  }
}

}  // namespace

TSystemOutcome RunSystemChecks(const TDoctorOptions& options, const TCheckSink& sink) {
  TSystemOutcome out;
  // Only records why the run stopped; it does not leave the function, so each use must be followed
  // by a return. StoppedAt left empty tells the caller that the line can be tried.
  auto stop = [&](const std::string& at, const std::string& finding, const std::string& fix) {
    out.StoppedAt = at;
    out.Reason = finding + (fix.empty() ? "" : " " + fix);
  };
  // Only a bare name such as ttyUSB0 is turned into a device path; anything with a slash is used
  // as given.
  const std::string path =
      options.Port.find('/') == std::string::npos ? SerialDevicePath(options.Port) : options.Port;
  out.DevicePath = path;

  // 1. The device.
  sink.Started("device");
  std::error_code ec;
  const fs::path node = fs::canonical(path, ec);
  struct stat st {};
  // A link whose target is gone fails in canonical and is reported as not existing, as happens to
  // a by-id name that outlives its adapter.
  if (ec || stat(node.c_str(), &st) != 0) {
    const std::vector<std::string> ports = SystemSerialPorts();
    const std::string finding = path + " does not exist.";
    const std::string fix = ports.empty()
                                ? "No serial port was found on this system: plug the adapter in "
                                  "(dmesg tells whether the kernel saw it)."
                                : "Use one of the serial ports this system has: " + Joined(ports) + ".";
    sink.Emit("device", TCheckResult::Fail, finding, fix);
    stop("device", finding, fix);
    return out;
  }
  const std::string shown = node.string() == path ? path : path + " (" + node.string() + ")";
  if (!S_ISCHR(st.st_mode)) {
    const std::string finding = shown + " is not a character device, so not a serial port.";
    sink.Emit("device", TCheckResult::Fail, finding, "Name the serial device, e.g. /dev/ttyUSB0.");
    stop("device", finding, "Name the serial device, e.g. /dev/ttyUSB0.");
    return out;
  }
  const bool pty = IsPty(st);
  // Whether it is a terminal: needs an open descriptor, which needs the permission; without it
  // the permission check tells why.
  int probe = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // errno is saved at once because later calls may overwrite it; the holders check still needs it
  // to recognise EBUSY.
  const int openError = probe < 0 ? errno : 0;
  if (probe >= 0) {
    termios t{};
    // A character device need not be a terminal: /dev/null gets this far and is turned away here.
    if (tcgetattr(probe, &t) != 0) {
      close(probe);
      const std::string finding = shown + " is not a terminal, so not a serial port.";
      sink.Emit("device", TCheckResult::Fail, finding, "Name the serial device, e.g. /dev/ttyUSB0.");
      stop("device", finding, "Name the serial device, e.g. /dev/ttyUSB0.");
      return out;
    }
    sink.Emit("device", TCheckResult::Pass,
              shown + " is a terminal device" + (pty ? " (a pseudo-terminal)." : "."));
  } else {
    // A refused open is not a failure yet. The permission check explains missing rights and the
    // holders check explains EBUSY, so the run goes on to them.
    sink.Emit("device", TCheckResult::Pass,
              shown + " is a character device (not opened yet: " + std::strerror(openError) + ").");
  }

  // 2. Permission.
  sink.Started("permission");
  const TCheck permission = DecidePermission(PermissionFactsOf(node.string(), st));
  sink.Done(permission);
  if (permission.Result == TCheckResult::Fail) {
    if (probe >= 0) close(probe);
    stop("permission", permission.Finding, permission.Fix);
    return out;
  }

  // 3. Holders.
  sink.Started("holders");
  const std::vector<std::string> holders = ProcessesHolding(st.st_rdev);
  bool staleLock = false;
  // Lock files carry the kernel name, so the resolved node is used and not the link the user may
  // have typed.
  const std::string lock = UucpLock(node.filename().string(), staleLock);
  std::string busy;
  if (probe < 0 && openError == EBUSY) busy = "it is opened in exclusive mode by another program";
  if (probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    busy = "another program holds its lock (a Dravolin panel or dravolin-cli)";
  // Closing also releases the lock that the flock call above took if the port was free; kept open,
  // it would make the port look busy to the next program that tries the lock.
  if (probe >= 0) close(probe);
  std::string finding;
  if (!holders.empty()) finding += "Open in " + Joined(holders) + ". ";
  if (!lock.empty()) finding += "Lock file " + lock + (staleLock ? ", left behind" : "") + ". ";
  if (!busy.empty()) finding += "The port is busy: " + busy + ". ";
  if (finding.empty()) {
    sink.Emit("holders", TCheckResult::Pass, "No other process holds " + node.string() + ".");
  } else if (pty && busy.empty()) {
    // A pseudo-terminal is normally held by the program that made it (a simulator, socat).
    sink.Emit("holders", TCheckResult::Info,
              finding + "A pseudo-terminal is normally held by the program that made it.");
  } else if (busy.empty() && holders.empty() && staleLock) {
    sink.Emit("holders", TCheckResult::Info, finding + "No process has the port: the lock file can go.");
  } else {
    const std::string fix = "Close the program that has the port (" +
                            (holders.empty() ? std::string("see above") : Joined(holders)) +
                            "), e.g. a terminal program, ModemManager or another panel.";
    sink.Emit("holders", TCheckResult::Fail, finding, fix);
    // A holder that is merely listed is reported as a failure, but the run goes on, because the
    // port may still open. Only exclusive mode or a held lock stops it.
    if (!busy.empty()) {
      stop("holders", finding, fix);
      return out;
    }
  }

  CheckStableName(path, node, pty, sink);
  CheckAdapter(node, pty, options, sink);
  return out;
}

}  // namespace dravolin::doctor::detail

namespace dravolin::doctor {

// Decides from the stat data without opening the port, so it gives the same answer while another
// program has the port open.
TCheck CheckPermission(const std::string& port) {
  std::error_code ec;
  const std::string path = SerialDevicePath(port);
  const fs::path node = fs::canonical(path, ec);
  struct stat st {};
  if (ec || stat(node.c_str(), &st) != 0)
    return TCheck{"permission", TCheckResult::Skipped, path + ": not found.", {}};
  return DecidePermission(detail::PermissionFactsOf(node.string(), st));
}

}  // namespace dravolin::doctor
