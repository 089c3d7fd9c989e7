// The link doctor's decisions that are pure functions of what was read: the permission check
// from stat data and the process's groups, and the adapter from a sysfs tree.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "device/LinkDoctor.h"
#include "device/LinkDoctorSystem.h"

namespace fs = std::filesystem;

namespace dravolin::doctor {

namespace {

// The rw bits of one class (shift 6: owner, 3: group, 0: others).
bool ReadWrite(uint32_t mode, int shift) { return ((mode >> shift) & 6u) == 6u; }

// Writes the nine permission bits in the style of ls, without a type letter: 0660 gives rw-rw----.
std::string ModeText(uint32_t mode) {
  std::string t;
  for (int shift : {6, 3, 0}) {
    t += (mode >> shift) & 4u ? 'r' : '-';
    t += (mode >> shift) & 2u ? 'w' : '-';
    t += (mode >> shift) & 1u ? 'x' : '-';
  }
  return t;
}

// A file that is missing or cannot be read gives an empty string, so callers need no check of
// their own for an absent sysfs attribute.
std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

}  // namespace

// The first class that matches decides, as in the kernel: root, then owner, then group, then
// others. The branches must keep this order and must not fall through to a later class: the owner
// of a device with mode 0066 fails here although group and others may read and write it.
TCheck DecidePermission(const TPermissionFacts& f) {
  TCheck c;
  c.Name = "permission";
  const std::string group = f.GroupName.empty() ? "group " + std::to_string(f.Gid) : f.GroupName;
  const std::string user = f.UserName.empty() ? "user " + std::to_string(f.Uid) : f.UserName;
  const std::string node = f.Device + " (" + ModeText(f.Mode) + ", group " + group + ")";
  if (f.Uid == 0) {
    c.Result = TCheckResult::Pass;
    c.Finding = "Running as root: " + node + " may be read and written.";
    return c;
  }
  if (f.OwnerUid == f.Uid) {
    if (ReadWrite(f.Mode, 6)) {
      c.Result = TCheckResult::Pass;
      c.Finding = user + " owns " + node + " and may read and write it.";
    } else {
      c.Result = TCheckResult::Fail;
      c.Finding = user + " owns " + node + " but may not read and write it.";
      c.Fix = "chmod u+rw " + f.Device;
    }
    return c;
  }
  // A process that has the group is judged by the group bits alone; the bits for others count only
  // for a process without it. With mode 0606 a member goes on to the failure below, while a
  // non-member passes.
  const bool hasGroup = std::find(f.Gids.begin(), f.Gids.end(), f.Gid) != f.Gids.end();
  if (hasGroup) {
    if (ReadWrite(f.Mode, 3)) {
      c.Result = TCheckResult::Pass;
      c.Finding = user + " is in " + group + ", which may read and write " + node + ".";
      return c;
    }
  } else if (ReadWrite(f.Mode, 0)) {
    c.Result = TCheckResult::Pass;
    c.Finding = "Everyone may read and write " + node + ".";
    return c;
  }
  c.Result = TCheckResult::Fail;
  if (!ReadWrite(f.Mode, 3)) {
    // Not even the group may: only the owner (usually root) opens it.
    c.Finding = user + " may not read and write " + node + ": only its owner may.";
    c.Fix =
        "Give the device to a group the user is in, e.g. a udev rule with GROUP=\"dialout\", "
        "MODE=\"0660\", then add the user to that group (sudo usermod -aG dialout $USER) and log out "
        "and in again.";
    return c;
  }
  // Here the group bits allow reading and writing and the process lacks the group, because a
  // process that has it returned above. What remains is whether a new login is enough or the user
  // must first be added.
  if (f.ListedInGroup) {
    c.Finding = "The group database lists " + user + " in " + group + ", which may read and write " + node +
                ", but this process does not have the group: a group added with usermod counts only after "
                "logging in again.";
    c.Fix = "Log out and in again (or start a shell with the group: newgrp " + group + ").";
    return c;
  }
  c.Finding = user + " is not in " + group + ", the group that may read and write " + node + ".";
  // usermod takes a group by its number too.
  const std::string groupArg = f.GroupName.empty() ? std::to_string(f.Gid) : f.GroupName;
  c.Fix = "sudo usermod -aG " + groupArg + " $USER, then log out and in again.";
  return c;
}

TAdapterInfo ReadAdapter(const std::string& portPath, const std::string& sysClassTty) {
  TAdapterInfo a;
  std::error_code ec;
  // Links are resolved first because sysfs knows only the kernel name: a by-id link to
  // /dev/ttyUSB0 must be looked up as ttyUSB0.
  const fs::path node = fs::canonical(portPath, ec);
  if (ec) return a;
  a.Name = node.filename().string();
  const fs::path device = fs::path(sysClassTty) / a.Name / "device";
  if (!fs::exists(device, ec)) return a;
  a.Driver = fs::read_symlink(device / "driver", ec).filename().string();
  if (ec) a.Driver.clear();
  // A USB adapter: the USB device (with idVendor) is a few folders above the port.
  const fs::path real = fs::canonical(device, ec);
  if (!ec) {
    // The walk tries the port's own folder and up to three parents. For a port at
    // .../1-2/1-2:1.0/ttyUSB0 the first two folders have no idVendor, and the third, 1-2, is the
    // USB device. The limit keeps the search close to the port.
    fs::path up = real;
    for (int depth = 0; depth < 4 && up.has_relative_path(); ++depth, up = up.parent_path()) {
      if (fs::exists(up / "idVendor", ec)) {
        a.VendorId = FirstLine(up / "idVendor");
        a.ProductId = FirstLine(up / "idProduct");
        a.Product = FirstLine(up / "product");
        break;
      }
    }
  }
  // A known driver name wins over the USB ids, which only tell an unlisted USB driver from a port
  // that is not USB. With neither driver nor ids the kind stays empty, which means unknown.
  const std::string& d = a.Driver;
  if (d == "ftdi_sio") a.Kind = "FTDI";
  else if (d == "cp210x") a.Kind = "CP210x";
  else if (d == "ch341" || d == "ch341-uart" || d == "ch343") a.Kind = "CH34x";
  else if (d == "pl2303") a.Kind = "PL2303";
  else if (d == "cdc_acm") a.Kind = "CDC-ACM";
  else if (!a.VendorId.empty()) a.Kind = "USB serial";
  else if (!d.empty()) a.Kind = "on-board UART";
  if (a.Kind == "FTDI") {
    std::ifstream in(device / "latency_timer");
    int ms = 0;
    if (in >> ms) a.LatencyMs = ms;
  }
  return a;
}

// An unreadable timer is -1 and so gives no advice, just like the best value, 1.
std::string FtdiLatencyText(const TAdapterInfo& a) {
  if (a.Kind != "FTDI" || a.LatencyMs <= 1) return {};
  // The name goes into a command the operator may copy: only a plain kernel device name.
  if (a.Name.empty() ||
      !std::all_of(a.Name.begin(), a.Name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; }))
    return {};
  return "FTDI latency timer of " + a.Name + " is " + std::to_string(a.LatencyMs) +
         " ms (1 ms is best): as root, echo 1 > /sys/bus/usb-serial/devices/" + a.Name +
         "/latency_timer (udev rule: docs/serial-adapters.md)";
}

namespace detail {

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace detail

}  // namespace dravolin::doctor
