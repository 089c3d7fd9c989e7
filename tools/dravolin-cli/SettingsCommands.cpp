/*
 * Backs up a controller's settings to a file, compares the two, or writes a file's values back,
 * and turns each result into messages and an exit status. CheckSettingsCommand tests what can be
 * tested without the controller: paths, the file's content, and whether someone can confirm.
 * RunSettingsCommand then loads the file again, unless it is making a backup, and hands over to
 * the function for the command. Errors go to stderr through Say, results to stdout.
 */
#include "tools/dravolin-cli/SettingsCommands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "device/DravolinSettings.h"
#include "dravolin/Version.h"
#include "tools/dravolin-cli/CliOutput.h"
#include "tools/dravolin-cli/Console.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitOk = 0;
// Covers more than errors: differences found by a comparison and a restore that was not confirmed
// end with it too.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Hands the code back, so a caller can report and leave in one statement: return Say(code, text).
int Say(int code, const std::string& message) {
  std::fprintf(stderr, "dravolin-cli: %s\n", message.c_str());
  return code;
}

// The file's text, or false with the system's reason.
bool ReadText(const std::string& path, std::string& text, std::string& error) {
  // With an error_code these calls return false instead of throwing, so a path that cannot be
  // examined ends in an ordinary message.
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    error = path + ": no such file";
    return false;
  }
  // Tested separately because on some systems a folder can be opened as a stream, and the failure
  // would only show up later as odd content.
  if (fs::is_directory(path, ec)) {
    error = path + ": is a folder, not a settings file";
    return false;
  }
  // Binary mode keeps Windows from translating line ends, so the parser gets the bytes as they are
  // stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  std::ostringstream s;
  // An empty file sets the fail bit of s, not an error here: text becomes empty and the parser has
  // to judge it.
  s << in.rdbuf();
  text = s.str();
  return true;
}

// Both commands that read a file come through here, so neither uses values that did not parse or
// that belong to another station without --accept-station.
bool LoadFile(const TSettingsCommand& command, const std::vector<TDravolinSettingsItem>& items,
              TDravolinSettingsFile& file, std::string& error) {
  std::string text;
  if (!ReadText(command.File, text, error)) return false;
  std::string why;
  if (!ParseDravolinSettings(text, items, file, why)) {
    error = command.File + ": refused, nothing written: " + why;
    return false;
  }
  // An empty string means the stations agree; otherwise it holds the words for the message.
  const std::string other = DravolinSettingsStationMismatch(file, command.Station);
  if (!other.empty() && !command.AcceptStation) {
    error =
        command.File + ": refused, nothing written: " + other + " (give --accept-station to use it anyway)";
    return false;
  }
  return true;
}

std::string ValueText(const std::string& name, uint32_t value) {
  std::string text = std::to_string(value);
  if (name == "ConfigWord") text += " (" + DravolinStepModeText(value) + ")";
  return text;
}

// NAME FILE DEVICE, in aligned columns.
void PrintDifferences(const std::vector<TDravolinSettingsDifference>& differences) {
  // The header is an ordinary row, so its words count towards the column widths as well.
  std::vector<std::vector<std::string>> rows = {{"NAME", "FILE", "DEVICE"}};
  for (const TDravolinSettingsDifference& d : differences)
    rows.push_back({d.Name, ValueText(d.Name, d.FileValue), ValueText(d.Name, d.DeviceValue)});
  size_t w0 = 0, w1 = 0;
  for (const auto& r : rows) {
    w0 = std::max(w0, r[0].size());
    w1 = std::max(w1, r[1].size());
  }
  // Each width is the longest entry, so the subtraction cannot go below zero and at least two
  // spaces remain. With "ConfigWord" (10) as the longest name, "NAME" (4) is followed by 10 - 4 +
  // 2 = 8 spaces.
  for (const auto& r : rows)
    std::printf("%s%s%s%s%s\n", r[0].c_str(), std::string(w0 - r[0].size() + 2, ' ').c_str(), r[1].c_str(),
                std::string(w1 - r[1].size() + 2, ' ').c_str(), r[2].c_str());
}

// Asks on the terminal; true for yes.
bool Confirm(size_t count) {
  // Restore gets here with a count of 0 only when --save was given, so the question is then about
  // saving alone.
  if (count == 0) std::printf("Store the settings in the controller (Save config)? [y/N] ");
  else std::printf("Write %zu value%s to the controller? [y/N] ", count, count == 1 ? "" : "s");
  std::fflush(stdout);
  std::string answer;
  // End of input counts as no, as does any answer outside the four below, including an empty line.
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

// All values are read before the file is touched, so a failed read leaves an earlier backup as it
// was.
int Backup(const TSettingsCommand& command, const std::vector<TDravolinSettingsItem>& items,
           const std::string& port, uint32_t station, uint32_t retries) {
  std::vector<uint32_t> values;
  std::string error;
  if (!ReadDravolinSettings(items, retries, TechnicianWords, values, error))
    return Say(kExitSettingsUnread, error + "; no file written");
  TDravolinSettingsFile file;
  file.ProductVersion = DRAVOLIN_VERSION;
  file.Date = Iso8601(std::chrono::system_clock::now());
  file.Port = port;
  file.Station = station;
  // Pairs by index: values has to hold one entry for each item, in the order of items.
  for (size_t i = 0; i < items.size(); ++i)
    file.Values.push_back({items[i].Name, items[i].Register, values[i]});
  if (!WriteFileAtomically(command.File, DravolinSettingsToJson(file), command.Force, error))
    return Say(kExitSettingsFile, error);
  std::printf("%zu values written to %s\n", file.Values.size(), command.File.c_str());
  return kExitOk;
}

// Returns 0 for equal and 1 for different, while a failed read has its own code, so a script can
// tell the three apart.
int Compare(const TDravolinSettingsFile& file, const std::vector<TDravolinSettingsItem>& items,
            uint32_t retries) {
  std::vector<uint32_t> values;
  std::string error;
  if (!ReadDravolinSettings(items, retries, TechnicianWords, values, error))
    return Say(kExitSettingsUnread, error);
  const auto differences = CompareDravolinSettings(items, file, values);
  if (differences.empty()) {
    std::printf("the controller holds the file's %zu values\n", items.size());
    return kExitOk;
  }
  PrintDifferences(differences);
  return kExitFailed;
}

// Reads and shows the differences first, so the operator confirms a known list. Only after that
// does RestoreDravolinSettings write, and its report supplies the lines and the exit status.
int Restore(const TSettingsCommand& command, const TDravolinRegisterMap& map,
            const TDravolinSettingsFile& file, const std::vector<TDravolinSettingsItem>& items,
            uint32_t retries) {
  std::vector<uint32_t> values;
  std::string error;
  if (!ReadDravolinSettings(items, retries, TechnicianWords, values, error))
    return Say(kExitSettingsUnread, error + "; nothing written");
  const auto differences = CompareDravolinSettings(items, file, values);
  if (differences.empty()) {
    std::printf("the controller holds the file's %zu values; nothing to write\n", items.size());
  } else {
    PrintDifferences(differences);
  }
  // Equal values alone end the command, but with a save requested it goes on: the controller may
  // hold the right values without having stored them.
  if (differences.empty() && !command.Save) return kExitOk;
  if (!command.Yes && !Confirm(differences.size())) {
    std::printf("not confirmed; nothing written\n");
    return kExitFailed;
  }

  const TDravolinRestoreReport report =
      RestoreDravolinSettings(map, items, file, retries, TechnicianWords, command.Save);
  // The restore reports a read of its own, which can fail even though the one above succeeded.
  if (!report.ReadOk) return Say(kExitSettingsUnread, report.ReadError + "; nothing written");
  size_t written = 0;
  for (const TDravolinRestoreOutcome& o : report.Outcomes) {
    std::printf("%s %s -> %s: %s\n", o.Name.c_str(), ValueText(o.Name, o.DeviceValue).c_str(),
                ValueText(o.Name, o.FileValue).c_str(), o.Text().c_str());
    // Only verified values count as written: 5 outcomes with 3 verified are reported as 3 written
    // and 2 not written.
    if (o.Verified) ++written;
  }
  const size_t notWritten = report.Outcomes.size() - written;
  if (report.Complete()) {
    // Silent without outcomes, since the line about nothing to write has already been printed.
    if (!report.Outcomes.empty()) std::printf("restore complete: %zu written and verified\n", written);
  } else if (report.Stopped) {
    std::printf("restore stopped: %zu written and verified, %zu not written; run it again to finish\n",
                written, notWritten);
  } else {
    std::printf("restore incomplete: %zu written and verified, %zu not written\n", written, notWritten);
  }
  if (report.SaveAsked) {
    // An unconfirmed save is worded apart from a refused one, because the controller may have
    // carried it out.
    if (report.Saved) std::printf("configuration saved in the controller\n");
    else if (report.SaveUnconfirmed) std::printf("configuration save %s\n", report.SaveReason.c_str());
    else std::printf("configuration not saved: %s\n", report.SaveReason.c_str());
  }
  // Success needs a complete restore and, if a save was asked for, a confirmed one; an unconfirmed
  // save gives 1.
  return report.Complete() && (!report.SaveAsked || report.Saved) ? kExitOk : kExitFailed;
}

}  // namespace

// Needs no port, so a wrong path or a refused file can be reported before the controller is
// contacted.
int CheckSettingsCommand(const TSettingsCommand& command, const TDravolinRegisterMap& map) {
  std::string error;
  switch (command.Kind) {
    case TSettingsCommand::None: return kExitOk;
    case TSettingsCommand::Backup: {
      std::error_code ec;
      // symlink_status does not follow links, so a link whose target is gone still counts as
      // existing and needs --force.
      if (!command.Force && fs::exists(fs::symlink_status(command.File, ec)))
        return Say(kExitSettingsFile, command.File + ": exists (give --force to replace it)");
      // A bare file name has an empty parent, meaning the current folder, and skips the test.
      const fs::path parent = fs::path(command.File).parent_path();
      if (!parent.empty() && !fs::is_directory(parent, ec))
        return Say(kExitSettingsFile, command.File + ": the folder " + parent.string() + " does not exist");
      return kExitOk;
    }
    case TSettingsCommand::Compare:
    case TSettingsCommand::Restore: {
      TDravolinSettingsFile file;
      if (!LoadFile(command, DravolinSettingsItems(map), file, error)) return Say(kExitSettingsFile, error);
      // Without a terminal the question would meet end of input or unrelated piped data, so the
      // command is refused up front.
      if (command.Kind == TSettingsCommand::Restore && !command.Yes && !InputIsTerminal())
        return Say(kExitUsage,
                   "--restore asks before it writes: give --yes when no one can answer (standard "
                   "input is not a terminal)");
      return kExitOk;
    }
  }
  return kExitOk;
}

// Every kind other than Backup and Compare ends in Restore, so a caller must not pass None.
int RunSettingsCommand(const TSettingsCommand& command, const TDravolinRegisterMap& map,
                       const std::string& port, uint32_t station, uint32_t retries) {
  const std::vector<TDravolinSettingsItem> items = DravolinSettingsItems(map);
  if (command.Kind == TSettingsCommand::Backup) return Backup(command, items, port, station, retries);
  TDravolinSettingsFile file;
  std::string error;
  // Read again: the file may have changed since it was checked.
  if (!LoadFile(command, items, file, error)) return Say(kExitSettingsFile, error);
  if (command.Kind == TSettingsCommand::Compare) return Compare(file, items, retries);
  return Restore(command, map, file, items, retries);
}
