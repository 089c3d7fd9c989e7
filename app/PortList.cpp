/*
 * Builds the list of serial ports offered to the user from the system's devices, the persistent
 * links in a directory and the ports named on the command line. Paths are resolved to the node
 * they lead to, and that node is the key by which links, device details and duplicates are
 * matched. The device source is shared and replaceable under a lock; building the list itself
 * touches no shared state.
 */
#include "app/PortList.h"

#include <QSerialPortInfo>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace {

class TQtPortInfoSource : public IPortInfoSource {
 public:
  std::vector<TSerialDeviceInfo> Devices() override {
    std::vector<TSerialDeviceInfo> out;
    for (const QSerialPortInfo& p : QSerialPortInfo::availablePorts())
      out.push_back({p.systemLocation().toStdString(), p.description().trimmed().toStdString(),
                     p.manufacturer().trimmed().toStdString(), p.serialNumber().trimmed().toStdString()});
    return out;
  }
};

// Guards g_source, which is both created on demand and replaced.
std::mutex g_sourceLock;
std::shared_ptr<IPortInfoSource> g_source;

// The node a path leads to, or the path itself when it leads nowhere.
std::string Resolved(const std::string& path) {
  // canonical follows symbolic links and needs an existing path; the error_code overload reports a
  // failure instead of throwing.
  std::error_code ec;
  const fs::path p = fs::canonical(path, ec);
  return ec ? path : p.string();
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
  // The length test must come first, because std::equal reads prefix.size() characters of text.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::string ToolTip(const TPortEntry& e, const TSerialDeviceInfo* info) {
  std::string t = e.Name;
  // Shown only when the name is a link or otherwise differs from the node behind it.
  if (e.Device != e.Name) t += "\nDevice: " + e.Device;
  if (info) {
    if (!info->Description.empty()) t += "\nDescription: " + info->Description;
    if (!info->Manufacturer.empty()) t += "\nManufacturer: " + info->Manufacturer;
    if (!info->SerialNumber.empty()) t += "\nSerial number: " + info->SerialNumber;
  }
  if (e.FromCommandLine) t += "\nGiven on the command line";
  if (!e.Present) t += "\nNot present at the moment";
  return t;
}

}  // namespace

std::shared_ptr<IPortInfoSource> SystemPortInfoSource() { return std::make_shared<TQtPortInfoSource>(); }

std::shared_ptr<IPortInfoSource> DefaultPortInfoSource() {
  std::lock_guard<std::mutex> lock(g_sourceLock);
  if (!g_source) g_source = SystemPortInfoSource();
  return g_source;
}

// Passing null makes the next DefaultPortInfoSource call create the system source again; callers
// that already hold the old source keep it alive.
void SetDefaultPortInfoSource(std::shared_ptr<IPortInfoSource> source) {
  std::lock_guard<std::mutex> lock(g_sourceLock);
  g_source = std::move(source);
}

std::string PortDetail(const TSerialDeviceInfo& d) {
  std::string text;
  // Leaves the manufacturer out when the description already starts with it: "Maker" and "USB
  // serial" give "Maker USB serial", but "Maker" and "MAKER cable" give just "MAKER cable".
  if (!d.Manufacturer.empty() && !StartsWithIgnoringCase(d.Description, d.Manufacturer))
    text = d.Manufacturer;
  if (!d.Description.empty()) text += (text.empty() ? "" : " ") + d.Description;
  if (!d.SerialNumber.empty()) text += (text.empty() ? "(" : " (") + d.SerialNumber + ")";
  return text;
}

// Orders digit runs by value, so "COM2" comes before "COM10": after the equal letters the runs
// have 1 and 2 digits, and the shorter one is smaller.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (std::isdigit(ca) && std::isdigit(cb)) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Compare the runs as numbers without converting (they may be long): skip leading
      // zeros, then a longer run is larger, then digit by digit.
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      if (ei - si != ej - sj) return ei - si < ej - sj;
      const int c = a.compare(si, ei - si, b, sj, ej - sj);
      if (c != 0) return c < 0;
      // Equal numbers, such as "07" and "7", are skipped as whole runs, whose lengths may differ.
      i = ei;
      j = ej;
      continue;
    }
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  // Breaks the tie between names that differ only in leading zeros, so that distinct names never
  // compare as equal and the sort order stays fixed.
  return a < b;
}

std::vector<TPortEntry> BuildPortEntries(const std::vector<TSerialDeviceInfo>& devices,
                                         const TPortListSources& sources) {
  // The persistent names, by the node they lead to; the first in natural order when a device
  // has several.
  std::vector<std::string> links;
  std::error_code ec;
  // A missing or unreadable directory sets ec and the loop does not run; the list then simply has
  // no persistent names.
  for (fs::directory_iterator it(sources.byIdDir, ec), end; !ec && it != end; it.increment(ec))
    links.push_back(it->path().string());
  std::sort(links.begin(), links.end(), NaturalLess);
  std::map<std::string, std::string> byId;
  // Dangling links are skipped; emplace keeps the first entry for a node, which is why the links
  // are sorted beforehand.
  for (const std::string& l : links)
    if (Exists(l)) byId.emplace(Resolved(l), l);

  std::map<std::string, const TSerialDeviceInfo*> infoByDevice;
  // The pointers refer into devices, which outlives this map.
  for (const TSerialDeviceInfo& d : devices) infoByDevice.emplace(Resolved(d.Location), &d);

  std::vector<TPortEntry> entries;
  // An absent entry is matched by name alone, since its Device is only the text that was given.
  auto listed = [&entries](const std::string& name, const std::string& device) {
    return std::any_of(entries.begin(), entries.end(), [&](const TPortEntry& e) {
      return e.Name == name || (e.Present && e.Device == device);
    });
  };

  // Command-line ports go first, so they keep the name the user gave, and the same device found by
  // the system is dropped later as already listed.
  for (const std::string& extra : sources.extraPorts) {
    TPortEntry e;
    e.Name = extra;
    e.Present = Exists(extra);
    e.Device = e.Present ? Resolved(extra) : extra;
    if (listed(e.Name, e.Device)) continue;
    e.FromCommandLine = true;
    auto info = infoByDevice.find(e.Device);
    const TSerialDeviceInfo* i = info != infoByDevice.end() ? info->second : nullptr;
    if (i) e.Detail = PortDetail(*i);
    e.ToolTip = ToolTip(e, i);
    entries.push_back(std::move(e));
  }

  std::vector<const TSerialDeviceInfo*> sorted;
  for (const TSerialDeviceInfo& d : devices) sorted.push_back(&d);
  // Sorted by system location, not by the name shown, so a persistent link does not change a
  // device's place.
  std::sort(sorted.begin(), sorted.end(), [](const TSerialDeviceInfo* a, const TSerialDeviceInfo* b) {
    return NaturalLess(a->Location, b->Location);
  });
  for (const TSerialDeviceInfo* d : sorted) {
    TPortEntry e;
    e.Device = Resolved(d->Location);
    auto link = byId.find(e.Device);
    // Prefers the persistent link, and falls back to the system location for a device without one.
    e.Name = link != byId.end() ? link->second : d->Location;
    if (listed(e.Name, e.Device)) continue;
    e.Detail = PortDetail(*d);
    e.ToolTip = ToolTip(e, d);
    entries.push_back(std::move(e));
  }
  return entries;
}
