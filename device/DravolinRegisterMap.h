#pragma once
// The register map of the Dravolin M3 as the panel uses it: the serial port, the Modbus RTU
// driver, the seven register blocks, the two single tags, the block elements and the bit tags,
// with every setting of the panel. The window and the headless tools create it with one call;
// events are wired on the returned pointers afterwards, e.g.
//   map.pbIns->OnValueChangeLast = ...; map.plcPosRegs->OnUpdate = ...;
//   map.SerialPortDriver1->OnCommErrorReading = ...;

#include <string>
#include <vector>

#include "comm/SerialPort.h"
#include "modbus/ModBusRTUDriver.h"
#include "tags/PLCBlock.h"
#include "tags/PLCTagNumber.h"
#include "tags/TagBit.h"

struct TDravolinRegisterMap {
  TSerialPortDriver* SerialPortDriver1 = nullptr;
  TModBusRTUDriver* ModBusRTUDriver1 = nullptr;

  // Register blocks.
  TPLCBlock* pbOuts = nullptr;       // HR 0, output and command word (fn 3 / 6, synchronous writes)
  TPLCBlock* pbIns = nullptr;        // DI 0..15, input word (fn 2)
  TPLCBlock* plcPosRegs = nullptr;   // HR 87..92, three signed 32-bit positions
  TPLCBlock* plcSpeeds = nullptr;    // HR 93..96
  TPLCBlock* plcCurrents = nullptr;  // HR 97..100
  TPLCBlock* plcStepMode = nullptr;  // HR 101..104
  TPLCBlock* plcWConf = nullptr;     // HR 10, configuration command word
  // Single tags, station 0 (broadcast): incremental moves.
  TPLCTagNumber* ptPulseP = nullptr;  // HR 81
  TPLCTagNumber* ptPulseM = nullptr;  // HR 82

  // Block elements.
  TPLCBlockElement* pbOuts_word1 = nullptr;
  TPLCBlockElement* pbIns_word1 = nullptr;
  TPLCBlockElement* plcPosRegs_e0 = nullptr;  // PosMark
  TPLCBlockElement* plcPosRegs_e1 = nullptr;  // PosMot
  TPLCBlockElement* plcPosRegs_e2 = nullptr;  // PosPreset
  TPLCBlockElement* plcSpeeds_e1 = nullptr;
  TPLCBlockElement* plcSpeeds_e2 = nullptr;
  TPLCBlockElement* plcSpeeds_e3 = nullptr;
  TPLCBlockElement* plcSpeeds_e4 = nullptr;
  TPLCBlockElement* plcCurrents_e1 = nullptr;
  TPLCBlockElement* plcCurrents_e2 = nullptr;
  TPLCBlockElement* plcCurrents_e3 = nullptr;
  TPLCBlockElement* plcCurrents_e4 = nullptr;
  TPLCBlockElement* plcStepMode_Spd = nullptr;
  TPLCBlockElement* plcStepMode_Conf = nullptr;
  TPLCBlockElement* plcWConf_e0 = nullptr;

  // Bit tags: pbOuts_word1_e1..e16 are bits 0..15 of the output word (index 0 = e1),
  // pbIns_word1_bit1..bit11 bits 0..10 of the input word (index 0 = bit1).
  TTagBit* pbOuts_word1_e[16] = {};
  TTagBit* pbIns_word1_bit[11] = {};
  TTagBit* plcStepMode_Conf_bit12 = nullptr;  // bits 12..15 of HR 104: stepping mode
  TTagBit* plcWConf_e0_bit2 = nullptr;        // bit 2 of HR 10: save configuration

  // Every tag of the map in creation order: blocks, single tags, elements, bit tags.
  std::vector<TPLCTag*> Tags() const;
  // The tag of that component name, or nullptr.
  TPLCTag* FindTag(const std::string& name) const;
};

// The texts of the stepping-mode field values 0..4.
extern const char* const DravolinStepModeNames[5];

// The controller takes configuration (Max Microstep speed, the configuration word with the
// stepping mode, the Save config command) only in high impedance, input X8 = 1: the window
// enables its configuration group only then, and every other way in keeps the same rule.
extern const char* const kDravolinNotInHiZ;  // why a configuration write is refused

// Whether writing through `tag` changes the configuration: the configuration registers
// (plcStepMode with its elements and the stepping-mode field) and the command register.
bool IsDravolinConfiguration(const TDravolinRegisterMap& map, const TPLCTag* tag);

// The command word of Save config: bit 2 alone. The command register is written with it and
// never read first, so no other command bit found there is sent again.
constexpr uint32_t kDravolinSaveConfigWord = 1u << 2;

// Save config as the window's button sends it: the command word written to holding register 10
// (function 16), synchronously. Returns the write's result.
TProtocolIOResult WriteDravolinSaveConfig(const TDravolinRegisterMap& map);

// Creates every component of the map, owned by `owner`, named as on the panel's window. The
// components are created in a loading scope, so their references (the driver's port, the tags'
// driver, the elements' block, the bit tags' parent) take effect in their end-of-loading step:
// if the caller has a scope open (a window creating its whole description), that scope runs the
// steps when it closes; otherwise this call opens its own scope and closes it before returning.
// The port is not opened.
TDravolinRegisterMap CreateDravolinRegisterMap(TComponent* owner);
