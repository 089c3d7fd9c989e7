#include "device/DravolinNames.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "tags/Conversions.h"

namespace {

// In the order of TDravolinRegisterMap::Tags(). The window's names where the window has one
// (the Y and X numbers, the labels of the position and speed boxes), otherwise a name in the
// same style for what the register holds. Y9 is a bit of the output word that the controller
// gives no function and the window does not show.
const std::vector<TDravolinSignalName> kNames = {
    {"pbOuts", "Outputs", "output and command word"},
    {"pbIns", "Inputs", "input word"},
    {"plcPosRegs", "Positions", "PosMark, PosMot, PosPreset"},
    {"plcSpeeds", "Speeds", "Max speed, Min speed, Acceleration, Deceleration"},
    {"plcCurrents", "Currents", "Hold, Run, Acceleration, Deceleration currents"},
    {"plcStepMode", "ConfigRegisters", "Max Microstep speed, two unused registers, configuration word"},
    {"plcWConf", "CommandRegister", "configuration command word"},
    {"ptPulseP", "MovePlus", "Incremental + (steps, broadcast)"},
    {"ptPulseM", "MoveMinus", "Incremental - (steps, broadcast)"},
    {"pbOuts_word1", "OutputWord", "output and command word Y1..Y16"},
    {"pbIns_word1", "InputWord", "input word X1..X11"},
    {"plcPosRegs_e0", "PosMark", "mark position (steps)"},
    {"plcPosRegs_e1", "PosMot", "motor position (steps)"},
    {"plcPosRegs_e2", "PosPreset", "preset position (steps)"},
    {"plcSpeeds_e1", "MaxSpeed", "Max speed (steps/s)"},
    {"plcSpeeds_e2", "MinSpeed", "Min speed (steps/s)"},
    {"plcSpeeds_e3", "Acceleration", "Acceleration (steps/s2)"},
    {"plcSpeeds_e4", "Deceleration", "Deceleration (steps/s2)"},
    {"plcCurrents_e1", "HoldCurrent", "Hold current (mA)"},
    {"plcCurrents_e2", "RunCurrent", "Run current (mA)"},
    {"plcCurrents_e3", "AccCurrent", "Acceleration current (mA)"},
    {"plcCurrents_e4", "DecCurrent", "Deceleration current (mA)"},
    {"plcStepMode_Spd", "MicrostepSpeed", "Max Microstep speed (steps/s)"},
    {"plcStepMode_Conf", "ConfigWord", "configuration word"},
    {"plcWConf_e0", "CommandWord", "configuration command word"},
    {"pbOuts_word1_e1", "Y1", "Run+"},
    {"pbOuts_word1_e2", "Y2", "Run-"},
    {"pbOuts_word1_e3", "Y3", "Stop"},
    {"pbOuts_word1_e4", "Y4", "GoHome"},
    {"pbOuts_word1_e5", "Y5", "Step/Dir"},
    {"pbOuts_word1_e6", "Y6", "GoSwitch"},
    {"pbOuts_word1_e7", "Y7", "RelSwitch"},
    {"pbOuts_word1_e8", "Y8", "Hi-Z"},
    {"pbOuts_word1_e9", "Y9", "unused"},
    {"pbOuts_word1_e10", "Y10", "GO sw-"},
    {"pbOuts_word1_e11", "Y11", "SWRzero"},
    {"pbOuts_word1_e12", "Y12", "ThWarning"},
    {"pbOuts_word1_e13", "Y13", "ValimDrop"},
    {"pbOuts_word1_e14", "Y14", "GateLOW"},
    {"pbOuts_word1_e15", "Y15", "OVRcurr"},
    {"pbOuts_word1_e16", "Y16", "ThShutDn"},
    {"pbIns_word1_bit1", "X1", "switch"},
    {"pbIns_word1_bit2", "X2", "Input"},
    {"pbIns_word1_bit3", "X3", "Input"},
    {"pbIns_word1_bit4", "X4", "Run"},
    {"pbIns_word1_bit5", "X5", "Stop"},
    {"pbIns_word1_bit6", "X6", "Run+"},
    {"pbIns_word1_bit7", "X7", "Run-"},
    {"pbIns_word1_bit8", "X8", "Hi Z"},
    {"pbIns_word1_bit9", "X9", "Busy"},
    {"pbIns_word1_bit10", "X10", "Home"},
    {"pbIns_word1_bit11", "X11", "Mark"},
    {"plcStepMode_Conf_bit12", "StepMode", "Stepping mode (0 Full step .. 4 1/16 step)"},
    {"plcWConf_e0_bit2", "SaveConfig", "Save config"},
};

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const TDravolinSignalName* Entry(const std::string& tagName) {
  for (const TDravolinSignalName& n : kNames)
    if (tagName == n.Tag) return &n;
  return nullptr;
}

// Bits of one element of a tag type on the device; the default type is one register.
uint32_t TypeBits(TTagType t) {
  const uint32_t bits = TagTypeBits(t);
  return bits == 0 ? 16 : bits;
}

// Bits one Modbus item of a function carries: coils and discrete inputs one, registers sixteen.
uint32_t ItemBits(uint32_t function) {
  return function == 1 || function == 2 || function == 5 || function == 15 ? 1 : 16;
}

// A device type in plain words.
std::string TypeWords(TTagType t) {
  switch (t) {
    case pttShortInt: return "8-bit signed";
    case pttByte: return "8-bit unsigned";
    case pttSmallInt: return "16-bit signed";
    case pttLongInt: return "32-bit signed";
    case pttDWord: return "32-bit unsigned";
    case pttFloat: return "32-bit float";
    case pttInt64: return "64-bit signed";
    case pttQWord: return "64-bit unsigned";
    case pttDouble: return "64-bit float";
    case pttDefault:
    case pttWord: break;
  }
  return "16-bit unsigned";
}

const char* AreaOf(uint32_t function) {
  switch (function) {
    case 1:
    case 5:
    case 15: return "coil";
    case 2: return "discrete input";
    case 4: return "input register";
    default: return "holding register";
  }
}

}  // namespace

const std::vector<TDravolinSignalName>& DravolinSignalNames() { return kNames; }

std::string DravolinAliasOf(const std::string& tagName) {
  const TDravolinSignalName* n = Entry(tagName);
  return n ? n->Alias : "";
}

std::string DravolinCaptionOf(const std::string& tagName) {
  const TDravolinSignalName* n = Entry(tagName);
  return n ? n->Caption : "";
}

TPLCTag* ResolveDravolinTag(const TDravolinRegisterMap& map, const std::string& name) {
  if (name.empty()) return nullptr;
  for (TPLCTag* t : map.Tags())
    if (t && t->Name() == name) return t;
  for (TPLCTag* t : map.Tags()) {
    if (!t) continue;
    if (SameIgnoringCase(t->Name(), name) || SameIgnoringCase(DravolinAliasOf(t->Name()), name)) return t;
  }
  return nullptr;
}

std::string TDravolinTagInfo::AddressText() const {
  std::string text = Area;
  if (First == Last) {
    text += " " + std::to_string(First);
  } else {
    text += "s " + std::to_string(First) + ".." + std::to_string(Last);
  }
  if (BitFirst >= 0) {
    text += BitFirst == BitLast ? " bit " + std::to_string(BitFirst)
                                : " bits " + std::to_string(BitFirst) + ".." + std::to_string(BitLast);
  }
  return text;
}

std::string TDravolinTagInfo::AccessText() const {
  if (Readable && Writable) return "read/write";
  if (Readable) return "read only";
  if (Writable) return "write only";
  return "none";
}

std::string TDravolinTagInfo::FunctionText() const {
  auto fn = [](bool used, uint32_t f) { return used && f ? std::to_string(f) : std::string("-"); };
  return fn(Readable, ReadFunction) + "/" + fn(Writable, WriteFunction);
}

std::vector<TDravolinTagInfo> DescribeDravolinTags(const TDravolinRegisterMap& map) {
  std::vector<TDravolinTagInfo> out;
  for (TPLCTag* tag : map.Tags()) {
    if (!tag) continue;
    TDravolinTagInfo info;
    info.Tag = tag->Name();
    info.Alias = DravolinAliasOf(info.Tag);
    info.Caption = DravolinCaptionOf(info.Tag);

    // Walk from the tag to the tag that carries its traffic: bit field -> element -> block.
    auto* bit = dynamic_cast<TTagBit*>(tag);
    TPLCTag* word = bit ? bit->PLCTag() : tag;
    auto* element = dynamic_cast<TPLCBlockElement*>(word);
    TPLCTag* io = element ? static_cast<TPLCTag*>(element->PLCBlock()) : word;
    if (!io) continue;

    info.Station = io->PLCStation();
    info.ReadFunction = io->MemReadFunction();
    info.WriteFunction = io->MemWriteFunction();
    const uint32_t function = info.ReadFunction ? info.ReadFunction : info.WriteFunction;
    info.Area = AreaOf(function);
    const uint32_t itemsPerElement = std::max<uint32_t>(1, TypeBits(io->TagType()) / ItemBits(function));
    uint32_t first = io->MemAddress();
    uint32_t elements = io->Size();
    if (element) {
      first += element->Index() * itemsPerElement;
      elements = 1;
    }
    info.First = first;
    info.Last = first + elements * itemsPerElement - 1;
    info.Type = TypeWords(io->TagType());
    if (bit) {
      const int from = bit->StartBit(), to = bit->EndBit();
      if (ItemBits(function) == 1) {
        // A bit of a word packed from single inputs is one input.
        info.First = first + static_cast<uint32_t>(from);
        info.Last = first + static_cast<uint32_t>(to);
      } else {
        info.First = first + static_cast<uint32_t>(from) / 16;
        info.Last = first + static_cast<uint32_t>(to) / 16;
        info.BitFirst = from % 16;
        info.BitLast = to % 16;
      }
      info.Type = from == to ? "bit" : std::to_string(to - from + 1) + "-bit field";
    }
    // Station 0 is the broadcast address: it can be written, never read.
    info.Readable = info.ReadFunction != 0 && info.Station != 0;
    info.Writable = info.WriteFunction != 0 && io->AutoWrite();
    out.push_back(std::move(info));
  }
  return out;
}

std::string DravolinRegisterMapMarkdown(const TDravolinRegisterMap& map) {
  std::ostringstream md;
  md << "# Dravolin M3 register map\n"
        "\n"
        "<!-- Generated from the register map module (device/) by `dravolin-cli --list --markdown`.\n"
        "     Do not edit by hand: a test fails when this file and the module disagree. -->\n"
        "\n"
        "Every tag of the panel's register map, by the name the window gives its signal and by its\n"
        "component name. Both names work with `dravolin-cli` (`--set`, `--tags`), without regard to\n"
        "case. The line settings are 19200 baud, 8 data bits, even parity, 1 stop bit; the\n"
        "controller is station 16, and station 0 is the Modbus broadcast address (written, never\n"
        "read). Functions are the Modbus function codes used to read and to write (`-` = none).\n"
        "Positions are signed 32-bit values over two registers, the lower address holding the low\n"
        "word.\n"
        "\n"
        "| Name | Tag | Meaning | Station | Address | Functions (read/write) | Type | Access |\n"
        "|---|---|---|---|---|---|---|---|\n";
  for (const TDravolinTagInfo& t : DescribeDravolinTags(map)) {
    md << "| `" << t.Alias << "` | `" << t.Tag << "` | " << (t.Caption.empty() ? "(not shown)" : t.Caption)
       << " | " << t.Station << " | " << t.AddressText() << " | " << t.FunctionText() << " | " << t.Type
       << " | " << t.AccessText() << " |\n";
  }
  md << "\n"
        "## Stepping mode values\n"
        "\n"
        "`StepMode` (bits 12..15 of holding register 104):\n"
        "\n"
        "| Value | Mode |\n"
        "|---|---|\n";
  for (int i = 0; i < 5; ++i) md << "| " << i << " | " << DravolinStepModeNames[i] << " |\n";
  md << "\n"
        "Bits of a word are written by reading the word and writing it back with the bit changed;\n"
        "a block takes its values in element order.\n";
  return md.str();
}
