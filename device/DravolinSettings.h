#pragma once
// A controller's settings kept in a file: the configuration values the window shows (speeds,
// currents, Max Microstep speed, the configuration word with the stepping mode), read from the
// device, written as JSON, read back strictly, compared with the device and restored with a read
// back of every written value. Positions, the output word and the command register are never
// part of it. Shared by dravolin-cli and the panel; no Qt here.
//
// Device operations run on the main thread (tags live there) and are synchronous: each one is a
// request of the engine's driver, as the window's own reads after opening a port are.

#include <cstdint>
#include <string>
#include <vector>

#include "device/DravolinRegisterMap.h"

// The version of the file format this program writes and reads.
constexpr int kDravolinSettingsFormatVersion = 1;
// The value of the file's "format" key.
extern const char* const kDravolinSettingsFormat;

// One configuration value of the map, under the operator's name.
struct TDravolinSettingsItem {
  std::string Name;                     // "MaxSpeed", ..., "ConfigWord"
  TPLCBlockElement* Element = nullptr;  // the register's element in its block
  uint32_t Register = 0;                // holding register
  double Low = 0, High = 0;             // what the register holds
  // Written only while the controller is in high impedance (input X8 = 1), as the window allows
  // its configuration group only then: Max Microstep speed and the configuration word.
  bool OnlyInHiZ = false;
};

// The configuration values of the map, in the map's order.
std::vector<TDravolinSettingsItem> DravolinSettingsItems(const TDravolinRegisterMap& map);

struct TDravolinSettingsValue {
  std::string Name;
  uint32_t Register = 0;
  uint32_t Value = 0;  // the register's raw value
};

struct TDravolinSettingsFile {
  int FormatVersion = kDravolinSettingsFormatVersion;
  std::string ProductVersion;
  std::string Date;  // ISO 8601, local time with its offset
  std::string Port;
  uint32_t Station = 16;
  // One per item of DravolinSettingsItems, in that order.
  std::vector<TDravolinSettingsValue> Values;

  // The value of that name; nullptr when there is none.
  const TDravolinSettingsValue* Find(const std::string& name) const;
};

// The stepping mode within a configuration word, in words ("1/4 step"; "mode N" for a field
// value without a name).
std::string DravolinStepModeText(uint32_t configWord);

// The file's text (pretty-printed JSON, ending with a newline).
std::string DravolinSettingsToJson(const TDravolinSettingsFile& file);

// Reads a settings file's text strictly: the format and its version, every key once (a key given
// twice in one object is refused), every name of `items` exactly once and nothing else, each
// register as the map has it, each number written as the one number rule takes it
// (core/NumberEntry.h) and a whole number within its register's range, the stepping mode of the
// configuration word one the controller knows (0 to 4), MinSpeed not above MaxSpeed. On a fault
// returns false with a message that names it.
bool ParseDravolinSettings(const std::string& text, const std::vector<TDravolinSettingsItem>& items,
                           TDravolinSettingsFile& out, std::string& error);

// A file saved from another station than `station` (the one in use) belongs to another
// controller: returns why it is not used ("saved from station 3; the controller in use is
// station 16"), or "" when the stations agree.
std::string DravolinSettingsStationMismatch(const TDravolinSettingsFile& file, uint32_t station);

// Writes `text` to a temporary file beside `path`, flushes it to the disk and renames it over
// `path`: a reader finds the old file or the whole new one, never a part. Without `replace` an
// existing file is kept. On failure returns false with "PATH: REASON" in `error`.
bool WriteFileAtomically(const std::string& path, const std::string& text, bool replace, std::string& error);

// --- the device -------------------------------------------------------------------------------

// A device result in the caller's words ("no answer", "exception 2: illegal data address").
using TDravolinResultWords = std::string (*)(TProtocolIOResult);

// Reads the three configuration blocks fresh (a block that gets no answer is asked again up to
// `retries` times; an exception is final). Fills `values` (raw, one per item) only when every
// block was read; otherwise returns false with the reason, naming the block.
bool ReadDravolinSettings(const std::vector<TDravolinSettingsItem>& items, uint32_t retries,
                          TDravolinResultWords words, std::vector<uint32_t>& values, std::string& error);

struct TDravolinSettingsDifference {
  std::string Name;
  uint32_t Register = 0;
  uint32_t FileValue = 0, DeviceValue = 0;
};

// The values where the file and the device (raw, one per item) differ, in the items' order.
std::vector<TDravolinSettingsDifference> CompareDravolinSettings(
    const std::vector<TDravolinSettingsItem>& items, const TDravolinSettingsFile& file,
    const std::vector<uint32_t>& device);

struct TDravolinRestoreOutcome {
  std::string Name;
  uint32_t Register = 0;
  uint32_t FileValue = 0, DeviceValue = 0;  // the device's value before the restore
  bool Verified = false;                    // written, read back and found equal
  std::string Reason;                       // why not, when not verified
  // "written and verified" or "not written: REASON"
  std::string Text() const;
};

struct TDravolinRestoreReport {
  // False when nothing could be written because the device's values could not be read fresh.
  bool ReadOk = false;
  std::string ReadError;
  // One per difference found, in order.
  std::vector<TDravolinRestoreOutcome> Outcomes;
  // A write or its read back failed: the restore stopped there.
  bool Stopped = false;
  // The Save config command: asked for, sent with success, or why not.
  bool SaveAsked = false, Saved = false;
  // The save went out but whether the controller stored the settings is not known: its answer
  // was lost and the command word reads back with the save bit cleared, as it does after a save.
  bool SaveUnconfirmed = false;
  std::string SaveReason;

  // Every difference was written and verified (true when nothing differed).
  bool Complete() const;
};

// Writes every value of `file` that differs from the device's, in the items' order: reads the
// device fresh first (a failure writes nothing); a value that only high impedance allows is not
// written while X8 is 0 (read fresh before the first such write); every write is read back. A
// failed write or read back stops the restore; the values after it are reported as not
// written. With `save`, after a complete restore, the Save config command stores the settings in
// the controller (only in high impedance, as the window's button).
TDravolinRestoreReport RestoreDravolinSettings(const TDravolinRegisterMap& map,
                                               const std::vector<TDravolinSettingsItem>& items,
                                               const TDravolinSettingsFile& file, uint32_t retries,
                                               TDravolinResultWords words, bool save);
