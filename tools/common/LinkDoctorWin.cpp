// The link doctor's checks of a Windows system: whether the port opens and why not. Windows has
// no device permissions, holder list, stable names or adapter data to read the way Linux has;
// those checks say they are not available here.

#include <windows.h>

#include <string>
#include <vector>

#include "comm/SerialPort.h"
#include "tools/common/LinkDoctorSystem.h"

namespace dravolin::doctor::detail {

namespace {

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// The text comes without its closing period and line break, so that a caller can set it inside a
// sentence: "Access is denied." plus CR LF becomes "Access is denied". An error the system has no
// text for gives "error N".
std::string SystemMessage(DWORD error) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the function takes the address of the pointer, hence the cast, and
  // allocates the text itself; it must go back through LocalFree. IGNORE_INSERTS leaves
  // placeholders such as %1 as they are, since no arguments are passed for them.
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n && text ? std::string(text, n) : "error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message;
}

}  // namespace

// One attempt to open the port supplies the answer for every check here: its error code is sorted
// into missing, in use, other failure or none. Each check is announced through Started before its
// result is emitted, and the first failure ends the run with StoppedAt and Reason set.
TSystemOutcome RunSystemChecks(const TDoctorOptions& options, const TCheckSink& sink) {
  TSystemOutcome out;
  auto emit = [&](const std::string& name, TCheckResult r, const std::string& finding,
                  const std::string& fix = {}) {
    sink.Done(TCheck{name, r, finding, fix});
  };
  out.DevicePath = options.Port;
  const std::string device = SerialDevicePath(options.Port);

  sink.Started("device");
  // Share mode 0 asks for the port exclusively, which Windows requires for serial ports, so the
  // open fails while another program has it.
  const HANDLE h =
      CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The error is read right after the open, because a later API call may overwrite it. 0 stands
  // for a port that opened.
  const DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  // The handle is closed at once so that this probe does not itself keep the port busy.
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // These codes mean that the name leads to no device. Any other error still passes "device" and
  // is judged under "holders" below.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) {
    const std::vector<std::string> ports = SystemSerialPorts();
    const std::string finding = options.Port + " does not exist.";
    const std::string fix = ports.empty()
                                ? "No serial port was found: plug the adapter in (Device Manager "
                                  "lists it under Ports)."
                                : "Use one of the serial ports this system has: " + Joined(ports) + ".";
    emit("device", TCheckResult::Fail, finding, fix);
    out.StoppedAt = "device";
    out.Reason = finding + " " + fix;
    return out;
  }
  emit("device", TCheckResult::Pass, options.Port + " exists.");

  sink.Started("permission");
  emit("permission", TCheckResult::Skipped,
       "Not available on Windows (serial ports have no per-user permissions).");

  sink.Started("holders");
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
    const std::string finding =
        options.Port + " is in use by another program (" + SystemMessage(error) + ").";
    const std::string fix = "Close the program that has the port (a terminal program, another panel).";
    emit("holders", TCheckResult::Fail, finding + " Which program cannot be told on Windows.", fix);
    out.StoppedAt = "holders";
    out.Reason = finding + " " + fix;
    return out;
  }
  // What is left is a port that exists and is not reported as in use but still does not open. It
  // is shown under the "holders" check, while StoppedAt says "open" to tell the two cases apart.
  if (error != 0) {
    const std::string finding = options.Port + " does not open: " + SystemMessage(error) + ".";
    emit("holders", TCheckResult::Fail, finding, "Check the adapter in the Device Manager.");
    out.StoppedAt = "open";
    out.Reason = finding;
    return out;
  }
  emit("holders", TCheckResult::Pass, options.Port + " opens: no other program holds it.");

  sink.Started("stable name");
  emit("stable name", TCheckResult::Skipped, "Not available on Windows (COM numbers are kept per adapter).");
  sink.Started("adapter");
  emit("adapter", TCheckResult::Skipped, "Not available on Windows (the Device Manager shows the adapter).");
  return out;
}

}  // namespace dravolin::doctor::detail
