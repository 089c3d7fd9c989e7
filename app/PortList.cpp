#include "app/PortList.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool IsCharDevice(const fs::path& p) {
  std::error_code ec;
  return fs::is_character_file(p, ec);  // follows symbolic links
}

// An 8250-style port node exists for every configured line whether or not a UART answers
// there; serial_core reports the detected chip in sysfs, 0 meaning none.
bool HasUart(const fs::path& sysTty, const std::string& name) {
  std::ifstream in(sysTty / name / "type");
  int type = 0;
  if (!(in >> type)) return false;
  return type != 0;
}

std::vector<std::string> NodesWithPrefix(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; }))
      continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(), NaturalLess);
  return names;
}

}  // namespace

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
      i = ei;
      j = ej;
      continue;
    }
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;
}

std::vector<std::string> ListSerialPorts(const TPortListSources& sources) {
  std::vector<std::string> ports;
  auto add = [&ports](const std::string& name) {
    if (std::find(ports.begin(), ports.end(), name) == ports.end()) ports.push_back(name);
  };

  // Asked for by name: always offered, so that a port that is missing right now still says why
  // when it is picked.
  for (const std::string& extra : sources.extraPorts) add(extra);

  const fs::path dev(sources.devDir);
  for (const std::string& name : NodesWithPrefix(dev, "ttyS"))
    if (HasUart(sources.sysTtyDir, name) && IsCharDevice(dev / name)) add((dev / name).string());
  for (const char* prefix : {"ttyUSB", "ttyACM", "ttyAMA"})
    for (const std::string& name : NodesWithPrefix(dev, prefix))
      if (IsCharDevice(dev / name)) add((dev / name).string());

  std::vector<std::string> byId;
  std::error_code ec;
  for (fs::directory_iterator it(dev / "serial" / "by-id", ec), end; !ec && it != end; it.increment(ec))
    if (IsCharDevice(it->path())) byId.push_back(it->path().string());
  std::sort(byId.begin(), byId.end(), NaturalLess);
  for (const std::string& p : byId) add(p);
  return ports;
}
