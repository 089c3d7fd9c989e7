// The link doctor's checks of a Windows system: whether the port opens and why not. Windows has
// no device permissions, holder list, stable names or adapter data to read the way Linux has;
// those checks say they are not available here.

#include "comm/SerialPort.h"
#include "core/Platform.h"
#include "device/LinkDoctorSystem.h"

// After the engine's headers: windows.h defines INFINITE, which the engine also names.
#include <windows.h>

#include <string>
#include <vector>

namespace dravolin::doctor::detail {

namespace {

// The system's text without its closing full stop: the findings end their own sentences.
std::string SystemMessage(DWORD error) {
  std::string message = OSErrorText(static_cast<int>(error));
  while (!message.empty() && message.back() == '.') message.pop_back();
  return message;
}

}  // namespace

TSystemOutcome RunSystemChecks(const TDoctorOptions& options, const TCheckSink& sink) {
  TSystemOutcome out;
  out.DevicePath = options.Port;
  const std::string device = SerialDevicePath(options.Port);

  sink.Started("device");
  const HANDLE h =
      CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) {
    const std::vector<std::string> ports = SystemSerialPorts();
    const std::string finding = options.Port + " does not exist.";
    const std::string fix = ports.empty()
                                ? "No serial port was found: plug the adapter in (Device Manager "
                                  "lists it under Ports)."
                                : "Use one of the serial ports this system has: " + Joined(ports) + ".";
    sink.Emit("device", TCheckResult::Fail, finding, fix);
    out.StoppedAt = "device";
    out.Reason = finding + " " + fix;
    return out;
  }
  sink.Emit("device", TCheckResult::Pass, options.Port + " exists.");

  sink.Started("permission");
  sink.Emit("permission", TCheckResult::Skipped,
            "Not available on Windows (serial ports have no per-user permissions).");

  sink.Started("holders");
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
    const std::string finding =
        options.Port + " is in use by another program (" + SystemMessage(error) + ").";
    const std::string fix = "Close the program that has the port (a terminal program, another panel).";
    sink.Emit("holders", TCheckResult::Fail, finding + " Which program cannot be told on Windows.", fix);
    out.StoppedAt = "holders";
    out.Reason = finding + " " + fix;
    return out;
  }
  if (error != 0) {
    const std::string finding = options.Port + " does not open: " + SystemMessage(error) + ".";
    sink.Emit("holders", TCheckResult::Fail, finding, "Check the adapter in the Device Manager.");
    out.StoppedAt = "open";
    out.Reason = finding;
    return out;
  }
  sink.Emit("holders", TCheckResult::Pass, options.Port + " opens: no other program holds it.");

  sink.Started("stable name");
  sink.Emit("stable name", TCheckResult::Skipped,
            "Not available on Windows (COM numbers are kept per adapter).");
  sink.Started("adapter");
  sink.Emit("adapter", TCheckResult::Skipped,
            "Not available on Windows (the Device Manager shows the adapter).");
  return out;
}

}  // namespace dravolin::doctor::detail

namespace dravolin::doctor {

// Windows grants a COM port to whoever opens it first: there is no permission to decide.
TCheck CheckPermission(const std::string& port) {
  return TCheck{"permission", TCheckResult::Skipped, port + ": no permission bits on Windows.", {}};
}

}  // namespace dravolin::doctor
