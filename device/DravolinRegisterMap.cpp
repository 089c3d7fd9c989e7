/*
 * Builds the controller's tag tree from static tables and hands it back as a struct of raw
 * pointers to components created under the given owner. Build works from the bottom up (serial
 * port, driver, blocks, single tags, elements, bit tags), because later steps read pointers that
 * earlier ones stored in the map. Creation runs inside a loading scope, either the caller's or one
 * opened for the call. The remaining functions work on a finished map: they list or look up tags,
 * tell configuration tags from others and send the save command.
 */
#include "device/DravolinRegisterMap.h"

#include <memory>

#include "core/Component.h"

// The position is the value of the 4-bit field, so the order must not change: field value 2 gives
// "1/4 step".
const char* const DravolinStepModeNames[5] = {"Full step", "Half step", "1/4 step", "1/8 step", "1/16 step"};

// One shared text, so that the refusal reads the same wherever a caller reports it.
const char* const kDravolinNotInHiZ =
    "the controller is not in Hi-Z (X8 is 0); configuration is changed only in Hi-Z";

// Climbs from a tag towards its block and compares at each level. For plcStepMode_Conf_bit12 the
// rounds see the bit tag, then plcStepMode_Conf, then plcStepMode, and the third returns true. A
// speed element ends at plcSpeeds, which is neither a bit nor an element, and gives false. A null
// tag or a null parent ends the loop with false.
bool IsDravolinConfiguration(const TDravolinRegisterMap& map, const TPLCTag* tag) {
  // The longest chain built here has three levels; the bound of eight also ends the loop should
  // parents ever form a ring.
  for (int depth = 0; tag && depth < 8; ++depth) {
    if (tag == map.plcStepMode || tag == map.plcWConf) return true;
    if (auto* bit = dynamic_cast<const TTagBit*>(tag)) tag = bit->PLCTag();
    else if (auto* e = dynamic_cast<const TPLCBlockElement*>(tag)) tag = e->PLCBlock();
    else return false;
  }
  return false;
}

TProtocolIOResult WriteDravolinSaveConfig(const TDravolinRegisterMap& map) {
  // One value at offset 0 of the block. The status is taken straight afterwards, since it
  // describes the block's latest synchronous write.
  map.plcWConf->Write(TArrayOfDouble{static_cast<double>(kDravolinSaveConfigWord)}, 1, 0);
  return map.plcWConf->LastSyncWriteStatus();
}

namespace {

// One row per block. The member pointer tells Build which field of the map receives the new block,
// so adding a block takes a field in the struct, a row here and an entry in Tags().
struct BlockSpec {
  TPLCBlock* TDravolinRegisterMap::*member;
  const char* name;
  // The size counts items of the row's type, not registers: plcPosRegs has 3 signed 32-bit items
  // from 87, which fill registers 87..92, so plcSpeeds can begin at 93. A write function of 0
  // means the block has none.
  uint32_t readFn, writeFn, address, size;
  TTagType type;
  bool autoWrite;
  TRefreshTime updateTime;
  uint32_t retries;
  bool syncWrites;
};

// Station 16 for every block. Values in the comments are the classes' own defaults, set here
// anyway where the panel relies on them.
const BlockSpec kBlocks[] = {
    {&TDravolinRegisterMap::pbOuts, "pbOuts", 3, 6, 0, 1, pttWord, true, 1000, 3, true},
    {&TDravolinRegisterMap::pbIns, "pbIns", 2, 0, 0, 1, pttWord, false, 500, 9, false},
    {&TDravolinRegisterMap::plcPosRegs, "plcPosRegs", 3, 16, 87, 3, pttLongInt, true, 1000, 1, false},
    {&TDravolinRegisterMap::plcSpeeds, "plcSpeeds", 3, 16, 93, 4, pttWord, true, 3000, 1, false},
    {&TDravolinRegisterMap::plcCurrents, "plcCurrents", 3, 16, 97, 4, pttWord, true, 3000, 1, false},
    {&TDravolinRegisterMap::plcStepMode, "plcStepMode", 3, 16, 101, 4, pttWord, true, 3000, 1, false},
    {&TDravolinRegisterMap::plcWConf, "plcWConf", 3, 16, 10, 1, pttWord, true, 3000, 1, false},
};

// Blocks scanned in the background; the others are read on demand only.
bool AutoReads(const std::string& name) {
  // The names must match those in kBlocks exactly; a block renamed there but not here would drop
  // out of the background scan.
  return name == "pbOuts" || name == "pbIns" || name == "plcPosRegs";
}

// The block is given as a member pointer too, because the table is constant and the block itself
// exists only once Build has run its block loop.
struct ElementSpec {
  TPLCBlockElement* TDravolinRegisterMap::*member;
  const char* name;
  TPLCBlock* TDravolinRegisterMap::*block;
  uint32_t index;
};

// The index is the zero-based item in the block, whatever number the name ends in: plcSpeeds_e1 is
// item 0 (register 93), and plcPosRegs_e0 is item 0 as well. plcStepMode_Conf is item 3, so it
// lands on register 101 + 3 = 104.
const ElementSpec kElements[] = {
    {&TDravolinRegisterMap::pbOuts_word1, "pbOuts_word1", &TDravolinRegisterMap::pbOuts, 0},
    {&TDravolinRegisterMap::pbIns_word1, "pbIns_word1", &TDravolinRegisterMap::pbIns, 0},
    {&TDravolinRegisterMap::plcPosRegs_e0, "plcPosRegs_e0", &TDravolinRegisterMap::plcPosRegs, 0},
    {&TDravolinRegisterMap::plcPosRegs_e1, "plcPosRegs_e1", &TDravolinRegisterMap::plcPosRegs, 1},
    {&TDravolinRegisterMap::plcPosRegs_e2, "plcPosRegs_e2", &TDravolinRegisterMap::plcPosRegs, 2},
    {&TDravolinRegisterMap::plcSpeeds_e1, "plcSpeeds_e1", &TDravolinRegisterMap::plcSpeeds, 0},
    {&TDravolinRegisterMap::plcSpeeds_e2, "plcSpeeds_e2", &TDravolinRegisterMap::plcSpeeds, 1},
    {&TDravolinRegisterMap::plcSpeeds_e3, "plcSpeeds_e3", &TDravolinRegisterMap::plcSpeeds, 2},
    {&TDravolinRegisterMap::plcSpeeds_e4, "plcSpeeds_e4", &TDravolinRegisterMap::plcSpeeds, 3},
    {&TDravolinRegisterMap::plcCurrents_e1, "plcCurrents_e1", &TDravolinRegisterMap::plcCurrents, 0},
    {&TDravolinRegisterMap::plcCurrents_e2, "plcCurrents_e2", &TDravolinRegisterMap::plcCurrents, 1},
    {&TDravolinRegisterMap::plcCurrents_e3, "plcCurrents_e3", &TDravolinRegisterMap::plcCurrents, 2},
    {&TDravolinRegisterMap::plcCurrents_e4, "plcCurrents_e4", &TDravolinRegisterMap::plcCurrents, 3},
    {&TDravolinRegisterMap::plcStepMode_Spd, "plcStepMode_Spd", &TDravolinRegisterMap::plcStepMode, 0},
    {&TDravolinRegisterMap::plcStepMode_Conf, "plcStepMode_Conf", &TDravolinRegisterMap::plcStepMode, 3},
    {&TDravolinRegisterMap::plcWConf_e0, "plcWConf_e0", &TDravolinRegisterMap::plcWConf, 0},
};

// Every numeric tag of the map stores the same limits: none.
void NoLimits(TPLCNumber* t) {
  t->SetEnableMaxValue(false);
  t->SetEnableMinValue(false);
  t->SetMaxValue(0);
  t->SetMinValue(0);
}

// Shared by the blocks and the two pulse tags. Elements and bit tags get no address here; they
// refer to their parent instead.
void Address(TPLCTag* t, uint32_t station, uint32_t readFn, uint32_t writeFn, uint32_t address,
             TTagType type) {
  t->SetPLCRack(0);
  t->SetPLCSlot(0);
  t->SetMemFile_DB(0);
  t->SetMemSubElement(0);
  t->SetPLCStation(station);
  t->SetMemReadFunction(readFn);
  t->SetMemWriteFunction(writeFn);
  t->SetMemAddress(address);
  t->SetTagType(type);
  t->SetSwapBytes(false);
  t->SetSwapWords(false);
  t->SetSwapDWords(false);
}

// Both bit numbers are zero-based and inclusive: equal values select a single bit, 12 and 15
// select a field of four.
TTagBit* Bit(TComponent* owner, const std::string& name, TPLCTag* parent, TBitRange start, TBitRange end) {
  auto* b = new TTagBit(owner);
  b->SetName(name);
  b->SetPLCTag(parent);
  b->SetStartBit(start);
  b->SetEndBit(end);
  b->SetUseRawValue(false);
  NoLimits(b);
  return b;
}

void Build(TDravolinRegisterMap& m, TComponent* owner) {
  auto* port = new TSerialPortDriver(owner);
  port->SetName("SerialPortDriver1");
  port->SetBaudRate(br19200);
  port->SetDataBits(db8);
  port->SetParidade(spEven);
  port->SetStopBits(sb1);
  port->SetTimeout(40);
  port->SetReadRetries(1);
  port->SetWriteRetries(3);
  port->SetWriteReadDelay(20);
  port->SetActive(false);
  m.SerialPortDriver1 = port;

  auto* driver = new TModBusRTUDriver(owner);
  driver->SetName("ModBusRTUDriver1");
  driver->SetCommunicationPort(port);
  driver->SetReadSomethingAlways(false);
  driver->SetReadOnly(false);
  driver->SetOutputMaxHole(50);
  driver->SetInputMaxHole(50);
  driver->SetRegisterMaxHole(10);
  m.ModBusRTUDriver1 = driver;

  for (const BlockSpec& s : kBlocks) {
    auto* b = new TPLCBlock(owner);
    b->SetName(s.name);
    Address(b, 16, s.readFn, s.writeFn, s.address, s.type);
    b->SetSize(s.size);
    b->SetAutoRead(AutoReads(s.name));
    b->SetAutoWrite(s.autoWrite);
    b->SetUpdateTime(s.updateTime);
    b->SetRetries(s.retries);
    b->SetSyncWrites(s.syncWrites);
    b->SetProtocolDriver(driver);
    // Has to be stored before the element loop, which reads the block back through the same kind
    // of member pointer.
    m.*(s.member) = b;
  }

  const std::pair<TPLCTagNumber * TDravolinRegisterMap::*, const char*> pulses[] = {
      {&TDravolinRegisterMap::ptPulseP, "ptPulseP"}, {&TDravolinRegisterMap::ptPulseM, "ptPulseM"}};
  // The post-increment in the loop hands out 81 and then 82, so the order of the array decides
  // which tag gets which register.
  uint32_t address = 81;
  for (auto [member, name] : pulses) {
    auto* t = new TPLCTagNumber(owner);
    t->SetName(name);
    // Station 0 is the Modbus broadcast address. Slaves do not reply to a broadcast, which is why
    // automatic reading is switched off below.
    Address(t, 0, 3, 16, address++, pttWord);
    t->SetAutoRead(false);
    t->SetAutoWrite(true);
    t->SetUpdateTime(1000);
    t->SetRetries(1);
    t->SetSyncWrites(false);
    NoLimits(t);
    t->SetProtocolDriver(driver);
    m.*member = t;
  }

  for (const ElementSpec& s : kElements) {
    auto* e = new TPLCBlockElement(owner);
    e->SetName(s.name);
    e->SetPLCBlock(m.*(s.block));
    e->SetIndex(s.index);
    NoLimits(e);
    m.*(s.member) = e;
  }

  // Names count from 1 while array index and bit number count from 0: pbOuts_word1_e16 is index 15
  // and bit 15.
  for (TBitRange i = 0; i < 16; ++i)
    m.pbOuts_word1_e[i] = Bit(owner, "pbOuts_word1_e" + std::to_string(i + 1), m.pbOuts_word1, i, i);
  for (TBitRange i = 0; i < 11; ++i)
    m.pbIns_word1_bit[i] = Bit(owner, "pbIns_word1_bit" + std::to_string(i + 1), m.pbIns_word1, i, i);
  m.plcStepMode_Conf_bit12 = Bit(owner, "plcStepMode_Conf_bit12", m.plcStepMode_Conf, 12, 15);
  // The same bit as kDravolinSaveConfigWord (1 << 2); the two must stay in step.
  m.plcWConf_e0_bit2 = Bit(owner, "plcWConf_e0_bit2", m.plcWConf_e0, 2, 2);
}

}  // namespace

TDravolinRegisterMap CreateDravolinRegisterMap(TComponent* owner) {
  TDravolinRegisterMap m;
  // With a scope already open, its owner closes it, so the references between the components are
  // not in effect yet when this returns.
  if (TLoadingScope::Current()) {
    Build(m, owner);
    return m;
  }
  // A scope without a root: only the components created here are loaded, not what the owner
  // already holds.
  TLoadingScope scope(nullptr);
  Build(m, owner);
  // Closed before returning, so that the caller gets a map whose references already work.
  scope.Finish();
  return m;
}

// DravolinSignalNames() promises one entry per tag in this order, so a tag added or moved here
// needs the same change there.
std::vector<TPLCTag*> TDravolinRegisterMap::Tags() const {
  std::vector<TPLCTag*> tags = {
      pbOuts,         pbIns,          plcPosRegs,      plcSpeeds,        plcCurrents,
      plcStepMode,    plcWConf,       ptPulseP,        ptPulseM,         pbOuts_word1,
      pbIns_word1,    plcPosRegs_e0,  plcPosRegs_e1,   plcPosRegs_e2,    plcSpeeds_e1,
      plcSpeeds_e2,   plcSpeeds_e3,   plcSpeeds_e4,    plcCurrents_e1,   plcCurrents_e2,
      plcCurrents_e3, plcCurrents_e4, plcStepMode_Spd, plcStepMode_Conf, plcWConf_e0};
  for (TTagBit* b : pbOuts_word1_e) tags.push_back(b);
  for (TTagBit* b : pbIns_word1_bit) tags.push_back(b);
  tags.push_back(plcStepMode_Conf_bit12);
  tags.push_back(plcWConf_e0_bit2);
  return tags;
}

// Compares the component name exactly, case included. Null entries are skipped, so a map that was
// never built yields nullptr.
TPLCTag* TDravolinRegisterMap::FindTag(const std::string& name) const {
  for (TPLCTag* t : Tags())
    if (t && t->Name() == name) return t;
  return nullptr;
}
