#pragma once
// FTDI USB serial adapters hold received bytes for up to their latency timer (16 ms by default)
// before passing them on, which eats into the panel's 40 ms line time-out on every answer. When
// the picked port is such an adapter with its timer above 1 ms, the window says so once, with
// the way to lower it (docs/serial-adapters.md has the udev rule that does it for good).

#include <string>

// The log line for the port at portPath (a device node or a link to one, such as a by-id name),
// or "" when it is no FTDI adapter, its timer is 1 ms or less, or sysfs does not tell.
// sysClassTty is the kernel's tty class folder (a fake tree in tests).
std::string FtdiLatencyAdvice(const std::string& portPath, const std::string& sysClassTty = "/sys/class/tty");
