#pragma once
// --backup, --compare and --restore of dravolin-cli: a controller's settings to a file, the file
// against the device, and the file back onto the device with a read back of every value.

#include <cstdint>
#include <string>

#include "device/DravolinRegisterMap.h"

// Exit codes of these commands beside the tool's own (0 success, 1 a read or write failed or,
// with --compare, the values differ, 2 usage).
constexpr int kExitSettingsFile = 6;    // the settings file cannot be used (see the message)
constexpr int kExitSettingsUnread = 7;  // the controller's settings could not be read; nothing written

struct TSettingsCommand {
  enum TKind { None, Backup, Compare, Restore } Kind = None;
  std::string File;
  bool Yes = false, Save = false, Force = false;
  // The station in use; a file saved from another is refused unless AcceptStation.
  uint32_t Station = 16;
  bool AcceptStation = false;
};

// Before the port is opened: the file of --compare and --restore is read and checked (and its
// station against the one in use), the file
// of --backup must not exist unless --force is given, and --restore without --yes needs a
// terminal to ask on. Returns 0 to go on, else the exit code (the message is printed).
int CheckSettingsCommand(const TSettingsCommand& command, const TDravolinRegisterMap& map);

// Runs the command on the open port; returns the exit code. `port` and `station` go into a
// backup file; `retries` is how often a block that gets no answer is asked again.
int RunSettingsCommand(const TSettingsCommand& command, const TDravolinRegisterMap& map,
                       const std::string& port, uint32_t station, uint32_t retries);
