// The window's names of the register map's tags, what each tag addresses, and the register map
// document that is generated from them.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/Component.h"
#include "device/DravolinNames.h"
#include "device/DravolinRegisterMap.h"

namespace {

class DravolinNames : public ::testing::Test {
 protected:
  // Releases the tags before the members are destroyed; the map holds pointers to them and is not
  // used after this.
  void TearDown() override { owner.DestroyComponents(); }
  TComponent owner;
  // Must stay below owner: members are initialised in the order they are declared, and this
  // initialiser hands the owner's address to the function that builds the map.
  TDravolinRegisterMap map = CreateDravolinRegisterMap(&owner);
};

TEST_F(DravolinNames, WindowNamesResolveToTheSameTagAsComponentNames) {
  struct Row {
    const char* name;
    const char* tag;
  };
  // Window names, component names and whole blocks (pbIns) share one lookup that ignores case. The
  // numbers in window names count from 1.
  const Row rows[] = {
      {"Y3", "pbOuts_word1_e3"},
      {"y3", "pbOuts_word1_e3"},
      {"Y16", "pbOuts_word1_e16"},
      {"Y1", "pbOuts_word1_e1"},
      {"X1", "pbIns_word1_bit1"},
      {"x8", "pbIns_word1_bit8"},
      {"X11", "pbIns_word1_bit11"},
      {"PosMot", "plcPosRegs_e1"},
      {"POSMOT", "plcPosRegs_e1"},
      {"PosPreset", "plcPosRegs_e2"},
      {"PosMark", "plcPosRegs_e0"},
      {"MaxSpeed", "plcSpeeds_e1"},
      {"minspeed", "plcSpeeds_e2"},
      {"RunCurrent", "plcCurrents_e2"},
      {"StepMode", "plcStepMode_Conf_bit12"},
      {"MicrostepSpeed", "plcStepMode_Spd"},
      {"MovePlus", "ptPulseP"},
      {"SaveConfig", "plcWConf_e0_bit2"},
      {"pbOuts_word1_e3", "pbOuts_word1_e3"},
      {"PBOUTS_WORD1_E3", "pbOuts_word1_e3"},
      {"pbIns", "pbIns"},
  };
  for (const Row& r : rows) {
    TPLCTag* t = ResolveDravolinTag(map, r.name);
    // Stops at a null result, because the comparison below would also hold if both lookups found
    // nothing.
    ASSERT_NE(nullptr, t) << r.name;
    EXPECT_EQ(map.FindTag(r.tag), t) << r.name;
  }
  // The near misses matter here: Y17 and X0 lie just outside the numbered names, X12 follows the
  // last X that has a name, and a trailing space is not trimmed away.
  for (const char* unknown : {"", "Y17", "X0", "X12", "Y", "PosMot ", "pbOuts_word1_e17", "Stop"})
    EXPECT_EQ(nullptr, ResolveDravolinTag(map, unknown)) << "'" << unknown << "'";
}

TEST_F(DravolinNames, EveryTagHasOneNameOfItsOwnAndAMeaning) {
  const std::vector<TPLCTag*> tags = map.Tags();
  // The loop indexes both lists with one counter, so equal lengths are a precondition. It also
  // makes the order part of the rule: entry i of the names must belong to tag i of the map.
  ASSERT_EQ(tags.size(), DravolinSignalNames().size());
  std::set<std::string> seen;
  for (size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(tags[i]->Name(), DravolinSignalNames()[i].Tag);
    const std::string alias = DravolinAliasOf(tags[i]->Name());
    ASSERT_FALSE(alias.empty()) << tags[i]->Name();
    // Every tag says what it holds, also one the window does not show (Y9: "unused").
    EXPECT_FALSE(DravolinCaptionOf(tags[i]->Name()).empty()) << alias << " has no meaning text";
    // Names are compared in lower case because the lookup ignores case: two aliases that differ
    // only in capitals would be one name to it.
    std::string lower;
    for (char c : alias) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The insertion reports false when the name is already in the set, which is how a duplicate
    // shows.
    EXPECT_TRUE(seen.insert(lower).second) << "two tags are called " << alias;
    // A window name never names another tag's component.
    EXPECT_EQ(tags[i], ResolveDravolinTag(map, alias)) << alias;
  }
}

TEST_F(DravolinNames, AddressesFunctionsTypesAndAccessComeFromTheTags) {
  struct Row {
    const char* alias;
    uint32_t station;
    const char* address;
    const char* functions;
    const char* type;
    const char* access;
  };
  // Addresses count from 0 while the names count from 1, so Y3 is bit 2 and X8 is discrete input
  // 7. A 32-bit tag takes two registers: plcPosRegs starts at 87, so its element 1, PosMot, is at
  // 89..90. The functions are given as read/write, with a dash for a direction the tag does not
  // have.
  const Row rows[] = {
      {"Y3", 16, "holding register 0 bit 2", "3/6", "bit", "read/write"},
      {"Y16", 16, "holding register 0 bit 15", "3/6", "bit", "read/write"},
      {"X8", 16, "discrete input 7", "2/-", "bit", "read only"},
      {"Inputs", 16, "discrete inputs 0..15", "2/-", "16-bit unsigned", "read only"},
      {"PosMot", 16, "holding registers 89..90", "3/16", "32-bit signed", "read/write"},
      {"Positions", 16, "holding registers 87..92", "3/16", "32-bit signed", "read/write"},
      {"MaxSpeed", 16, "holding register 93", "3/16", "16-bit unsigned", "read/write"},
      {"DecCurrent", 16, "holding register 100", "3/16", "16-bit unsigned", "read/write"},
      {"StepMode", 16, "holding register 104 bits 12..15", "3/16", "4-bit field", "read/write"},
      {"SaveConfig", 16, "holding register 10 bit 2", "3/16", "bit", "read/write"},
      {"MovePlus", 0, "holding register 81", "-/16", "16-bit unsigned", "write only"},
      {"MoveMinus", 0, "holding register 82", "-/16", "16-bit unsigned", "write only"},
  };
  const std::vector<TDravolinTagInfo> infos = DescribeDravolinTags(map);
  ASSERT_EQ(map.Tags().size(), infos.size());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.alias);
    auto it = std::find_if(infos.begin(), infos.end(),
                           [&](const TDravolinTagInfo& i) { return i.Alias == r.alias; });
    // The row's alias must have been found before the iterator is used; reading through the end
    // iterator would be undefined.
    ASSERT_NE(infos.end(), it);
    EXPECT_EQ(r.station, it->Station);
    EXPECT_EQ(r.address, it->AddressText());
    EXPECT_EQ(r.functions, it->FunctionText());
    EXPECT_EQ(r.type, it->Type);
    EXPECT_EQ(r.access, it->AccessText());
  }
}

// docs/register-map.md is the module's document; after a change to the map, regenerate it with
//   dravolin-cli --list --markdown > docs/register-map.md
TEST_F(DravolinNames, TheRegisterMapDocumentMatchesTheModule) {
  const std::string path = std::string(DRAVOLIN_SOURCE_DIR) + "/docs/register-map.md";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path;
  std::stringstream file;
  file << in.rdbuf();
  const std::string expected = DravolinRegisterMapMarkdown(map);
  // The whole texts are compared first, and the walk below serves only to make the failure
  // readable.
  if (file.str() == expected) return;
  // Name the first line that differs.
  std::istringstream a(file.str()), b(expected);
  std::string la, lb;
  int line = 1;
  while (true) {
    // Both streams are read in every round, even when one has ended, so that they stay at the same
    // line. The counter starts at 1 and moves on only after an equal pair, so at the break it
    // names the line that differs.
    const bool ga = static_cast<bool>(std::getline(a, la)), gb = static_cast<bool>(std::getline(b, lb));
    if (!ga && !gb) break;
    if (!ga || !gb || la != lb) break;
    ++line;
  }
  ADD_FAILURE() << path << " and the register map module disagree at line " << line << ":\n  file:   " << la
                << "\n  module: " << lb
                << "\nregenerate it with: dravolin-cli --list --markdown > docs/register-map.md";
}

TEST_F(DravolinNames, TheDocumentFollowsAChangedMap) {
  // The document is built from the tags, not from a copy of their settings.
  const std::string before = DravolinRegisterMapMarkdown(map);
  // Moves the whole block, not the element. MaxSpeed is the block's first register, so its row
  // must go from 93 to 193 although the element itself was never touched.
  map.plcSpeeds->SetMemAddress(193);
  const std::string after = DravolinRegisterMapMarkdown(map);
  EXPECT_NE(before, after);
  EXPECT_NE(std::string::npos,
            after.find("| `MaxSpeed` | `plcSpeeds_e1` | Max speed (steps/s) | 16 | holding register 193 |"))
      << after;
}

}  // namespace
