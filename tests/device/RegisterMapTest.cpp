// The controller's register map: every component, every setting of the panel, and the
// references taking effect at the end of loading.

#include <gtest/gtest.h>

#include "core/Component.h"
#include "device/DravolinRegisterMap.h"

namespace {

// Builds the register map on a fresh owner component and compares it with literal expectations.
// The rows of kBlockRows drive one loop over the blocks; single tags, block elements and bit tags
// are checked through the pointers of the returned map. The second test wraps the creation in a
// loading scope of its own to see the references before and after it closes, and the third looks
// at the address ranges the driver formed from the registered blocks. Each test ends by destroying
// the owner's components, so the map's pointers must not be used after that.
struct BlockRow {
  const char* name;
  uint32_t station, readFn, writeFn, address, size;
  TTagType type;
  bool autoRead, autoWrite;
  uint32_t updateTime, retries;
  bool syncWrites;
  // Counted in registers or inputs on the line, not in tags: three pttLongInt values take 3 * 2 =
  // 6 registers, and the one word of pbIns takes 16 discrete inputs.
  int32_t sizeOnProtocol;
};

// The blocks from plcPosRegs to plcStepMode adjoin: 87 plus 6 registers ends at 92, then 93..96,
// 97..100 and 101..104. A changed size therefore runs into the next block.
const BlockRow kBlockRows[] = {
    {"pbOuts", 16, 3, 6, 0, 1, pttWord, true, true, 1000, 3, true, 1},
    {"pbIns", 16, 2, 0, 0, 1, pttWord, true, false, 500, 9, false, 16},
    {"plcPosRegs", 16, 3, 16, 87, 3, pttLongInt, true, true, 1000, 1, false, 6},
    {"plcSpeeds", 16, 3, 16, 93, 4, pttWord, false, true, 3000, 1, false, 4},
    {"plcCurrents", 16, 3, 16, 97, 4, pttWord, false, true, 3000, 1, false, 4},
    {"plcStepMode", 16, 3, 16, 101, 4, pttWord, false, true, 3000, 1, false, 4},
    {"plcWConf", 16, 3, 16, 10, 1, pttWord, false, true, 3000, 1, false, 1},
};

}  // namespace

TEST(RegisterMap, ComponentsAndSettings) {
  TComponent owner;
  TDravolinRegisterMap m = CreateDravolinRegisterMap(&owner);

  TSerialPortDriver* port = m.SerialPortDriver1;
  ASSERT_EQ(port, owner.FindComponent("SerialPortDriver1"));
  EXPECT_EQ(br19200, port->BaudRate());
  EXPECT_EQ(db8, port->DataBits());
  EXPECT_EQ(spEven, port->Paridade());
  EXPECT_EQ(sb1, port->StopBits());
  EXPECT_EQ(40, port->Timeout());
  EXPECT_EQ(1u, port->ReadRetries());
  EXPECT_EQ(3u, port->WriteRetries());
  EXPECT_EQ(20, port->WriteReadDelay());
  // This test names no serial device, so building the map has to leave the port closed.
  EXPECT_FALSE(port->Active());
  EXPECT_EQ("baud=19200 parity=E stop=1 data=8", port->ModeString());

  TModBusRTUDriver* driver = m.ModBusRTUDriver1;
  ASSERT_EQ(driver, owner.FindComponent("ModBusRTUDriver1"));
  // Resolved already, because no outer loading scope is open around the creation here.
  EXPECT_EQ(port, driver->CommunicationPort());
  EXPECT_FALSE(driver->ReadSomethingAlways());
  EXPECT_FALSE(driver->ReadOnly());
  EXPECT_EQ(50u, driver->OutputMaxHole());
  EXPECT_EQ(50u, driver->InputMaxHole());
  EXPECT_EQ(10u, driver->RegisterMaxHole());

  for (const BlockRow& r : kBlockRows) {
    SCOPED_TRACE(r.name);
    // The cast gives null for a missing name and for a component of another type, so the assertion
    // below catches both.
    auto* b = dynamic_cast<TPLCBlock*>(owner.FindComponent(r.name));
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(b, m.FindTag(r.name));
    EXPECT_EQ(r.station, b->PLCStation());
    EXPECT_EQ(r.readFn, b->MemReadFunction());
    EXPECT_EQ(r.writeFn, b->MemWriteFunction());
    EXPECT_EQ(r.address, b->MemAddress());
    EXPECT_EQ(r.size, b->Size());
    EXPECT_EQ(r.type, b->TagType());
    EXPECT_EQ(r.autoRead, b->AutoRead());
    EXPECT_EQ(r.autoWrite, b->AutoWrite());
    EXPECT_EQ(r.updateTime, b->UpdateTime());
    EXPECT_EQ(r.retries, b->Retries());
    EXPECT_EQ(r.syncWrites, b->SyncWrites());
    EXPECT_EQ(r.sizeOnProtocol, b->TagSizeOnProtocol());
    EXPECT_EQ(driver, b->ProtocolDriver());
    // Having a ProtocolDriver is not the same as being registered with it: plcSpeeds refers to the
    // driver but has autoRead false, so the driver must not own it.
    EXPECT_EQ(r.autoRead, driver->OwnsTag(b)) << "only the auto-read blocks are registered";
    EXPECT_EQ(0u, b->PLCRack() + b->PLCSlot() + b->MemFile_DB() + b->MemSubElement());
    EXPECT_FALSE(b->SwapBytes() || b->SwapWords() || b->SwapDWords());
  }

  for (auto [t, address] : {std::pair{m.ptPulseP, 81u}, std::pair{m.ptPulseM, 82u}}) {
    SCOPED_TRACE(t->Name());
    EXPECT_EQ(0u, t->PLCStation());
    EXPECT_EQ(3u, t->MemReadFunction());
    EXPECT_EQ(16u, t->MemWriteFunction());
    EXPECT_EQ(address, t->MemAddress());
    EXPECT_EQ(pttWord, t->TagType());
    EXPECT_FALSE(t->AutoRead());
    EXPECT_TRUE(t->AutoWrite());
    EXPECT_FALSE(t->SyncWrites());
    EXPECT_FALSE(t->EnableMaxValue() || t->EnableMinValue());
    EXPECT_EQ(driver, t->ProtocolDriver());
  }

  // The index counts from 0 inside the block, while the names of the speeds and currents count
  // from 1: plcSpeeds_e4 has index 3, which is register 93 + 3 = 96.
  const std::tuple<TPLCBlockElement*, TPLCBlock*, uint32_t> elements[] = {
      {m.pbOuts_word1, m.pbOuts, 0},          {m.pbIns_word1, m.pbIns, 0},
      {m.plcPosRegs_e0, m.plcPosRegs, 0},     {m.plcPosRegs_e1, m.plcPosRegs, 1},
      {m.plcPosRegs_e2, m.plcPosRegs, 2},     {m.plcSpeeds_e1, m.plcSpeeds, 0},
      {m.plcSpeeds_e4, m.plcSpeeds, 3},       {m.plcCurrents_e1, m.plcCurrents, 0},
      {m.plcCurrents_e4, m.plcCurrents, 3},   {m.plcStepMode_Spd, m.plcStepMode, 0},
      {m.plcStepMode_Conf, m.plcStepMode, 3}, {m.plcWConf_e0, m.plcWConf, 0}};
  for (auto [e, block, index] : elements) {
    SCOPED_TRACE(e->Name());
    EXPECT_EQ(block, e->PLCBlock());
    EXPECT_EQ(index, e->Index());
    EXPECT_FALSE(e->EnableMaxValue() || e->EnableMinValue());
  }

  // Names count from 1 and bits from 0: i = 7 is pbOuts_word1_e8 on bit 7. Equal start and end
  // make the tag one bit wide.
  for (int i = 0; i < 16; ++i) {
    TTagBit* b = m.pbOuts_word1_e[i];
    EXPECT_EQ("pbOuts_word1_e" + std::to_string(i + 1), b->Name());
    EXPECT_EQ(m.pbOuts_word1, b->PLCTag());
    EXPECT_EQ(i, b->StartBit());
    EXPECT_EQ(i, b->EndBit());
    EXPECT_FALSE(b->UseRawValue());
  }
  // The block reads 16 inputs, but only the first 11 have a bit tag.
  for (int i = 0; i < 11; ++i) {
    TTagBit* b = m.pbIns_word1_bit[i];
    EXPECT_EQ("pbIns_word1_bit" + std::to_string(i + 1), b->Name());
    EXPECT_EQ(m.pbIns_word1, b->PLCTag());
    EXPECT_EQ(i, b->StartBit());
    EXPECT_EQ(i, b->EndBit());
  }
  // Four bits wide despite its name: for a word of 0x2005 the bits 12 to 15 hold 2.
  EXPECT_EQ(m.plcStepMode_Conf, m.plcStepMode_Conf_bit12->PLCTag());
  EXPECT_EQ(12, m.plcStepMode_Conf_bit12->StartBit());
  EXPECT_EQ(15, m.plcStepMode_Conf_bit12->EndBit());
  EXPECT_EQ(m.plcWConf_e0, m.plcWConf_e0_bit2->PLCTag());
  EXPECT_EQ(2, m.plcWConf_e0_bit2->StartBit());
  EXPECT_EQ(2, m.plcWConf_e0_bit2->EndBit());

  // 7 blocks, 2 single tags, 16 elements, 29 bit tags; all named components of the owner.
  const auto tags = m.Tags();
  EXPECT_EQ(54u, tags.size());
  for (TPLCTag* t : tags) {
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(t, owner.FindComponent(t->Name()));
    EXPECT_FALSE(t->IsLoading());
  }
  // The 54 tags plus the serial port and the driver. A component added to the owner but left out
  // of Tags() shows up here.
  EXPECT_EQ(56, owner.ComponentCount());
  owner.DestroyComponents();
}

TEST(RegisterMap, ReferencesWaitForTheCallersLoadingScope) {
  TComponent window;
  // Declared outside the scope, so the same pointers can be checked before and after it closes.
  TDravolinRegisterMap m;
  {
    TLoadingScope scope(&window);
    m = CreateDravolinRegisterMap(&window);
    EXPECT_TRUE(m.pbIns->IsLoading());
    EXPECT_EQ(nullptr, m.pbIns->ProtocolDriver()) << "references take effect at the end of loading";
    EXPECT_EQ(nullptr, m.ModBusRTUDriver1->CommunicationPort());
  }
  EXPECT_EQ(m.ModBusRTUDriver1, m.pbIns->ProtocolDriver());
  EXPECT_EQ(m.SerialPortDriver1, m.ModBusRTUDriver1->CommunicationPort());
  EXPECT_EQ(m.pbIns_word1, m.pbIns_word1_bit[7]->PLCTag());
  EXPECT_TRUE(m.ModBusRTUDriver1->OwnsTag(m.plcPosRegs));
  window.DestroyComponents();
}

TEST(RegisterMap, ScannedRangesOfTheMap) {
  TComponent owner;
  TDravolinRegisterMap m = CreateDravolinRegisterMap(&owner);
  std::vector<std::pair<int, int>> hr, di;
  // A failed ASSERT leaves only the lambda, not the test; hr and di then stay empty and the
  // comparisons after the call fail as well.
  m.ModBusRTUDriver1->WithStations([&](const TModBusDriver& d) {
    ASSERT_EQ(1, d.StationCount());
    const TModBusPLC& st = d.Station(0);
    EXPECT_EQ(16, st.StationNumber);
    for (const auto& r : st.HoldingRegisters->Blocks()) hr.push_back({r.AddressStart(), r.AddressEnd()});
    for (const auto& r : st.DiscreteInputs->Blocks()) di.push_back({r.AddressStart(), r.AddressEnd()});
    // The blocks read with function 3 or 2 only, so nothing may land in the coils or the input
    // registers.
    EXPECT_TRUE(st.Coils->Blocks().empty());
    EXPECT_TRUE(st.InputRegisters->Blocks().empty());
  });
  // pbOuts gives 0..0 and plcPosRegs 87..92. The 86 registers between them exceed the
  // RegisterMaxHole of 10, and they stay two ranges. plcSpeeds at 93 would adjoin the second one
  // but is not read automatically, so it must not lengthen it.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 0}, {87, 92}}), hr);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 15}}), di);
  owner.DestroyComponents();
}
