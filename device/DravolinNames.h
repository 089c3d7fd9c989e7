#pragma once
// The names an operator knows for the register map's tags: the window's signal names (X1..X11,
// Y1..Y16, PosMot, MaxSpeed, ...) beside the component names (pbIns_word1_bit8,
// plcSpeeds_e1, ...), what each tag addresses on the controller, and the register map as a
// Markdown document. The addresses, functions and types are read from the tags the map
// creates, so the document and the command-line listing follow the map.

#include <cstdint>
#include <string>
#include <vector>

#include "device/DravolinRegisterMap.h"

struct TDravolinSignalName {
  const char* Tag;      // component name, e.g. "pbOuts_word1_e3"
  const char* Alias;    // the window's name, e.g. "Y3"
  const char* Caption;  // what the window shows for it, e.g. "Stop", or what it holds ("unused")
};

// One entry per tag of the map, in the map's order (TDravolinRegisterMap::Tags()).
const std::vector<TDravolinSignalName>& DravolinSignalNames();

// The window's name of a tag ("" for a name that is not a tag of the map).
std::string DravolinAliasOf(const std::string& tagName);
// The window's caption of a tag ("Stop" for pbOuts_word1_e3, "unused" for pbOuts_word1_e9; ""
// for a name that is not a tag of the map).
std::string DravolinCaptionOf(const std::string& tagName);

// The tag named by its component name or by its window name. Both are compared without regard
// to case ("y3", "posmot" and "PBOUTS" all resolve). nullptr for anything else.
TPLCTag* ResolveDravolinTag(const TDravolinRegisterMap& map, const std::string& name);

// What one tag addresses on the controller.
struct TDravolinTagInfo {
  std::string Tag, Alias, Caption;
  uint32_t Station = 0;
  std::string Area;                 // "holding register", "discrete input", "coil", "input register"
  uint32_t First = 0, Last = 0;     // item addresses of the tag (registers or inputs)
  int BitFirst = -1, BitLast = -1;  // bits within the register; -1 when the tag is whole items
  uint32_t ReadFunction = 0, WriteFunction = 0;  // Modbus function codes, 0 = none
  std::string Type;  // the device type: "16-bit unsigned", "32-bit signed", "bit", "4-bit field"
  bool Readable = false, Writable = false;

  // "holding register 0 bit 2", "holding registers 87..92", "discrete input 7"
  std::string AddressText() const;
  // "read/write", "read only", "write only"
  std::string AccessText() const;
  // The functions used to read and to write: "3/6", "2/-", "-/16" (a broadcast tag is never read)
  std::string FunctionText() const;
};

std::vector<TDravolinTagInfo> DescribeDravolinTags(const TDravolinRegisterMap& map);

// The register map as a Markdown document (docs/register-map.md holds its output).
std::string DravolinRegisterMapMarkdown(const TDravolinRegisterMap& map);
