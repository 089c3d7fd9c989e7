// The settings file: what a backup writes reads back the same, and every fault of a file is
// refused with a message that names it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Component.h"
#include "device/DravolinSettings.h"
#include "tests/support/NumberEntryCases.h"

namespace {

// Checks the way from a settings structure to JSON text and back, without a device. The fixture
// builds the register map, derives the settings items from it, and Sample() fills one value per
// item; most tests then damage the JSON tree or the raw text and pass it to ParseDravolinSettings
// together with those items. Raw text is edited where a tree could not hold the case, such as a
// key given twice or the exact spelling of a number. The last two tests leave JSON out and compare
// the structure with a station and with device values.
class SettingsFile : public ::testing::Test {
 protected:
  // The items are derived from the map, so the map has to be built first. The test framework makes
  // a new fixture for each test, so edits never carry over.
  void SetUp() override {
    map = CreateDravolinRegisterMap(&owner);
    items = DravolinSettingsItems(map);
  }
  void TearDown() override { owner.DestroyComponents(); }

  // A file as a backup of the simulator's start values writes it.
  TDravolinSettingsFile Sample() const {
    TDravolinSettingsFile f;
    f.ProductVersion = "1.1";
    f.Date = "2026-12-15T10:00:00.000+01:00";
    f.Port = "/dev/ttyUSB0";
    f.Station = 16;
    // Matched to the items by position, so the list must have their length and order. Other tests
    // lean on these numbers: 400 may occur only once, 1000 must belong to the first entry, and
    // 0x2005 carries stepping mode 2 in its top four bits.
    const uint32_t values[] = {1000, 100, 500, 500, 400, 1200, 1400, 1400, 200, 0x2005};
    for (size_t i = 0; i < items.size(); ++i)
      f.Values.push_back({items[i].Name, items[i].Register, values[i]});
    return f;
  }

  // Owns the components that map points to; TearDown destroys them, so the pointers hold for the
  // test body only.
  TComponent owner;
  TDravolinRegisterMap map;
  std::vector<TDravolinSettingsItem> items;
};

}  // namespace

TEST_F(SettingsFile, HoldsTheWindowsConfigurationValuesAndNothingElse) {
  std::vector<std::string> names;
  std::vector<uint32_t> registers;
  for (const TDravolinSettingsItem& i : items) {
    names.push_back(i.Name);
    registers.push_back(i.Register);
    EXPECT_EQ(0, i.Low) << i.Name;
    EXPECT_EQ(65535, i.High) << i.Name;
    // Compares the flag with the name test in both directions: a missing flag on these two fails,
    // and so does a flag on another item.
    EXPECT_EQ(i.Name == "MicrostepSpeed" || i.Name == "ConfigWord", i.OnlyInHiZ) << i.Name;
  }
  EXPECT_EQ(
      (std::vector<std::string>{"MaxSpeed", "MinSpeed", "Acceleration", "Deceleration", "HoldCurrent",
                                "RunCurrent", "AccCurrent", "DecCurrent", "MicrostepSpeed", "ConfigWord"}),
      names);
  // Registers 93..101 and 104: the two unused registers of the block are not settings.
  EXPECT_EQ((std::vector<uint32_t>{93, 94, 95, 96, 97, 98, 99, 100, 101, 104}), registers);
}

TEST_F(SettingsFile, WhatIsWrittenReadsBackTheSame) {
  const TDravolinSettingsFile f = Sample();
  const std::string text = DravolinSettingsToJson(f);
  // Read with the plain JSON parser first, so the layout is checked independently of
  // ParseDravolinSettings; a mistake made alike in writing and reading would otherwise cancel out.
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(kDravolinSettingsFormatVersion, j.at("format_version"));
  // The last entry is ConfigWord, as values are written in the items' order; 0x2005 >> 12 is 2,
  // the mode shown as 1/4 step.
  EXPECT_EQ("1/4 step", j.at("values").back().at("step_mode"));
  EXPECT_EQ(104, j.at("values").back().at("register"));

  TDravolinSettingsFile back;
  std::string error;
  ASSERT_TRUE(ParseDravolinSettings(text, items, back, error)) << error;
  EXPECT_EQ(f.ProductVersion, back.ProductVersion);
  EXPECT_EQ(f.Date, back.Date);
  EXPECT_EQ(f.Port, back.Port);
  EXPECT_EQ(f.Station, back.Station);
  // Must stop the test on a mismatch, because the loop below indexes both lists by the size of the
  // first.
  ASSERT_EQ(f.Values.size(), back.Values.size());
  for (size_t i = 0; i < f.Values.size(); ++i) {
    EXPECT_EQ(f.Values[i].Name, back.Values[i].Name);
    EXPECT_EQ(f.Values[i].Register, back.Values[i].Register);
    EXPECT_EQ(f.Values[i].Value, back.Values[i].Value);
  }
}

TEST_F(SettingsFile, EntriesInAnotherOrderAreTakenInTheMapsOrder) {
  auto j = nlohmann::json::parse(DravolinSettingsToJson(Sample()));
  // ConfigWord now comes first in the file. MaxSpeed at the front of the result shows that entries
  // are matched by name, not by position.
  std::reverse(j["values"].begin(), j["values"].end());
  TDravolinSettingsFile back;
  std::string error;
  ASSERT_TRUE(ParseDravolinSettings(j.dump(), items, back, error)) << error;
  EXPECT_EQ("MaxSpeed", back.Values.front().Name);
  EXPECT_EQ(0x2005u, back.Find("ConfigWord")->Value);
}

TEST_F(SettingsFile, RefusesAFileWithAFaultAndNamesIt) {
  const std::string good = DravolinSettingsToJson(Sample());
  using Edit = std::function<void(nlohmann::ordered_json&)>;
  // Returns a reference into the tree, so an assignment by the caller changes j itself; without
  // the explicit return type the lambda would hand back a copy.
  auto entry = [](nlohmann::ordered_json& j, const std::string& name) -> nlohmann::ordered_json& {
    for (auto& e : j["values"])
      if (e["name"] == name) return e;
    // A misspelt name in a case fails the test here instead of leaving the good file unedited.
    throw std::runtime_error("no entry " + name);
  };
  struct Case {
    const char* what;
    Edit edit;            // applied to the good file
    std::string text;     // used instead when not empty
    const char* message;  // a part of the error
  };
  const std::vector<Case> cases = {
      {"a newer format version", [](auto& j) { j["format_version"] = 2; }, "",
       "format version 2 is not known"},
      {"a newer format version with other keys",
       [](auto& j) {
         // With the values gone too, the version has to be judged before the keys; otherwise the
         // message would speak of the missing key.
         j["format_version"] = 2;
         j.erase("values");
       },
       "", "format version 2 is not known"},
      {"no format version", [](auto& j) { j.erase("format_version"); }, "", "'format_version' is missing"},
      {"another file's format", [](auto& j) { j["format"] = "something"; }, "", "not a settings file"},
      {"an unknown name", [&](auto& j) { entry(j, "MaxSpeed")["name"] = "MaxSped"; }, "",
       "unknown name 'MaxSped'; did you mean 'MaxSpeed'?"},
      {"a position is no setting", [&](auto& j) { entry(j, "MaxSpeed")["name"] = "PosMot"; }, "",
       "unknown name 'PosMot'"},
      {"a missing name", [](auto& j) { j["values"].erase(j["values"].begin() + 4); }, "",
       "HoldCurrent is missing"},
      {"a name twice", [](auto& j) { j["values"].push_back(j["values"][0]); }, "", "MaxSpeed is given twice"},
      {"a value above the register's range", [&](auto& j) { entry(j, "RunCurrent")["value"] = 65536; }, "",
       "RunCurrent: value 65536 is outside 0..65535"},
      {"a negative value", [&](auto& j) { entry(j, "MinSpeed")["value"] = -1; }, "",
       "MinSpeed: value -1 is outside 0..65535"},
      {"a fraction", [&](auto& j) { entry(j, "MinSpeed")["value"] = 10.5; }, "",
       "MinSpeed: value is not a whole number"},
      {"a value as text", [&](auto& j) { entry(j, "MinSpeed")["value"] = "10"; }, "",
       "MinSpeed: value is not a number"},
      {"a missing value", [&](auto& j) { entry(j, "Deceleration").erase("value"); }, "",
       "Deceleration: the value is missing"},
      {"another register", [&](auto& j) { entry(j, "ConfigWord")["register"] = 102; }, "",
       "ConfigWord: register 102 is not its register (104)"},
      {"a stepping mode the word does not hold",
       [&](auto& j) { entry(j, "ConfigWord")["step_mode"] = "Full step"; }, "",
       "ConfigWord: step_mode does not match the value (1/4 step)"},
      {"an unknown key", [](auto& j) { j["comment"] = "x"; }, "", "unknown key 'comment'"},
      {"a station out of range", [](auto& j) { j["station"] = 300; }, "", "station 300 is outside 1..247"},
      {"truncated JSON", nullptr, good.substr(0, good.size() / 2), "not valid JSON (truncated or damaged)"},
      {"an empty file", nullptr, " ", "not valid JSON"},
      {"a list instead of an object", nullptr, "[1,2]", "not a settings file"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // A case without an edit must bring its own text, since calling an empty std::function throws.
    // That is why the empty file is written as one blank.
    if (text.empty()) {
      // Parsed afresh for each case, so the edits do not add up.
      auto j = nlohmann::ordered_json::parse(good);
      c.edit(j);
      text = j.dump();
    }
    TDravolinSettingsFile out;
    // Differs from the sample's port, so a parser that fills the result before it finds the fault
    // is noticed.
    out.Port = "untouched";
    std::string error;
    EXPECT_FALSE(ParseDravolinSettings(text, items, out, error)) << c.what;
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.what << ": " << error;
    EXPECT_EQ("untouched", out.Port) << c.what << ": a refused file fills nothing";
  }
}

// The one number rule, as for dravolin-cli --set and the window's edit boxes: HoldCurrent's value
// written as each entry of the table.
TEST_F(SettingsFile, AValueIsTakenByTheNumberRule) {
  const std::string good = DravolinSettingsToJson(Sample());
  // Depends on the writer putting one blank after the colon. The quoted key keeps 1400 from
  // matching, as the digits must follow the blank directly.
  const std::string written = "\"value\": 400";
  ASSERT_EQ(good.find(written), good.rfind(written)) << "HoldCurrent's value is the only 400";
  for (const TNumberEntryCase& c : WordEntryCases()) {
    SCOPED_TRACE(std::string("'") + c.Text + "'");
    std::string text = good;
    // Put in as raw text, because a JSON tree would write the number in its own spelling and the
    // entry under test would be lost.
    text.replace(text.find(written), written.size(), std::string("\"value\": ") + c.Text);
    TDravolinSettingsFile out;
    std::string error;
    const bool ok = ParseDravolinSettings(text, items, out, error);
    // Decided before c.Accepted is looked at: the JSON parser drops the blanks before the number
    // rule sees the entry, so the table's verdict does not apply. Entries with this flag must all
    // spell 12.
    if (c.Spaces) {
      // JSON's own layout around the number.
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(out.Find("HoldCurrent")->Value, 12u);
      continue;
    }
    EXPECT_EQ(ok, c.Accepted) << error;
    if (ok) {
      EXPECT_EQ(out.Find("HoldCurrent")->Value, c.Value);
    } else if (c.Json) {
      // The rule's reason; a fraction and a value out of range in the file's own words.
      const std::string reason = c.Reason;
      // Translates the table's reason into the file's wording. A reason with "whole numbers:"
      // stands for a fraction; one with "whole numbers from" for a range fault, where an entry
      // 65536 would expect "65536 is outside 0..65535". Other reasons must appear unchanged.
      const std::string expected = reason.find("whole numbers:") != std::string::npos
                                       ? "is not a whole number"
                                   : reason.find("whole numbers from") != std::string::npos
                                       ? std::string(c.Text) + " is outside 0..65535"
                                       : reason;
      EXPECT_NE(error.find("HoldCurrent: value "), std::string::npos) << error;
      EXPECT_NE(error.find(expected), std::string::npos) << error;
    } else {
      // An entry that is no JSON number stops in the JSON parser, so the error cannot name
      // HoldCurrent.
      EXPECT_NE(error.find("not valid JSON"), std::string::npos) << error;
    }
  }
}

// What --set refuses, a file may not restore either.
TEST_F(SettingsFile, RefusesWhatTheControllerDoesNotTakeAndKeysGivenTwice) {
  const std::string good = DravolinSettingsToJson(Sample());
  // Edits the text, because a JSON object keeps one value per key and could not hold a key twice.
  // Only the first match is replaced; a missing one is recorded as a failure and the text comes
  // back unchanged.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  // Sets the word and its step_mode together, so the two agree and the refusal must come from the
  // mode itself: 0x77DE is 30686, and its top four bits hold 7.
  auto configWord = [&](uint32_t word, const std::string& mode) {
    auto j = nlohmann::ordered_json::parse(good);
    for (auto& e : j["values"])
      if (e["name"] == "ConfigWord") {
        e["value"] = word;
        e["step_mode"] = mode;
      }
    return j.dump();
  };
  // Entries are counted from 1 in the message: the value 1000 belongs to MaxSpeed, the first one.
  const std::vector<Case> cases = {
      {"stepping mode 7", configWord(0x77DE, "mode 7"),
       "ConfigWord: value 30686 holds stepping mode 7; the controller takes 0 to 4"},
      {"every bit set", configWord(0xFFFF, "mode 15"), "holds stepping mode 15"},
      {"a key twice at the top", with("\"station\": 16,", "\"station\": 3, \"station\": 16,"),
       "the key 'station' is given twice"},
      {"a key twice in an entry", with("\"value\": 1000", "\"value\": 1, \"value\": 1000"),
       "the key 'value' is given twice in entry 1 of \"values\""},
  };
  for (const Case& c : cases) {
    TDravolinSettingsFile out;
    std::string error;
    EXPECT_FALSE(ParseDravolinSettings(c.text, items, out, error)) << c.what;
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.what << ": " << error;
  }
  // MinSpeed 60000 above MaxSpeed 10.
  auto j = nlohmann::ordered_json::parse(good);
  // Each number lies within 0..65535 by itself, so only the comparison between the two entries can
  // refuse the file.
  for (auto& e : j["values"]) {
    if (e["name"] == "MaxSpeed") e["value"] = 10;
    if (e["name"] == "MinSpeed") e["value"] = 60000;
  }
  TDravolinSettingsFile out;
  std::string error;
  EXPECT_FALSE(ParseDravolinSettings(j.dump(), items, out, error));
  EXPECT_EQ(error, "MinSpeed 60000 is above MaxSpeed 10");
  // Moves MinSpeed onto the limit: 10 against 10 must pass, so only a MinSpeed strictly above
  // MaxSpeed is refused.
  for (auto& e : j["values"])
    if (e["name"] == "MinSpeed") e["value"] = 10;
  EXPECT_TRUE(ParseDravolinSettings(j.dump(), items, out, error)) << "equal speeds are taken: " << error;
}

TEST_F(SettingsFile, AFileFromAnotherStationIsToldApart) {
  TDravolinSettingsFile f = Sample();
  // An empty text means that the stations agree; otherwise the result is the message itself.
  EXPECT_EQ(DravolinSettingsStationMismatch(f, 16), "");
  f.Station = 3;
  EXPECT_EQ(DravolinSettingsStationMismatch(f, 16),
            "saved from station 3; the controller in use is station 16");
}

TEST_F(SettingsFile, DifferencesAreTheValuesThatDifferInTheMapsOrder) {
  const TDravolinSettingsFile f = Sample();
  // Device values carry neither name nor register and are matched to the items by position, so
  // index 0 is MaxSpeed and index 9 is ConfigWord.
  std::vector<uint32_t> device = {1000, 100, 500, 500, 400, 1200, 1400, 1400, 200, 0x2005};
  EXPECT_TRUE(CompareDravolinSettings(items, f, device).empty());
  device[0] = 1500;
  // Only the top four bits change, from 2 to 3; the low bits stay 0x005, yet the whole word counts
  // as different.
  device[9] = 0x3005;
  const auto d = CompareDravolinSettings(items, f, device);
  ASSERT_EQ(2u, d.size());
  EXPECT_EQ("MaxSpeed", d[0].Name);
  EXPECT_EQ(1000u, d[0].FileValue);
  EXPECT_EQ(1500u, d[0].DeviceValue);
  EXPECT_EQ("ConfigWord", d[1].Name);
  EXPECT_EQ(104u, d[1].Register);
  EXPECT_EQ("1/8 step", DravolinStepModeText(d[1].DeviceValue));
  // A mode without a name is shown by its number: 0x9000 >> 12 is 9. Showing it is no error,
  // although a file holding a mode above 4 is refused.
  EXPECT_EQ("mode 9", DravolinStepModeText(0x9000));
}
