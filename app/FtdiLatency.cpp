#include "app/FtdiLatency.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

std::string FtdiLatencyAdvice(const std::string& portPath, const std::string& sysClassTty) {
  std::error_code ec;
  const fs::path node = fs::canonical(portPath, ec);
  if (ec) return {};
  const std::string name = node.filename().string();
  // The name goes into a command the operator may copy: only a plain kernel device name.
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; }))
    return {};
  // /sys/class/tty/ttyUSB0/device is the USB serial port; ftdi_sio gives it latency_timer.
  const fs::path device = fs::path(sysClassTty) / name / "device";
  const fs::path driver = fs::read_symlink(device / "driver", ec);
  if (ec || driver.filename() != "ftdi_sio") return {};
  std::ifstream in(device / "latency_timer");
  int ms = 0;
  if (!(in >> ms) || ms <= 1) return {};
  return "FTDI latency timer of " + name + " is " + std::to_string(ms) +
         " ms (1 ms is best): as root, echo 1 > /sys/bus/usb-serial/devices/" + name +
         "/latency_timer (udev rule: docs/serial-adapters.md)";
}
