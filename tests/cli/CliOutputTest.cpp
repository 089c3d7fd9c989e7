// What dravolin-cli prints for a tag's state: never-read values are null or "-", stale values
// are marked, numbers stay numbers, names are escaped by the JSON library, CSV cells are quoted
// where they must be, and time stamps are ISO 8601 with their UTC offset.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "tests/support/SystemHooks.h"
#include "tools/dravolin-cli/CliOutput.h"

namespace {

using Json = nlohmann::json;

TTagState Fresh(std::vector<double> values, bool block = false) {
  TTagState s;
  s.Block = block;
  s.Values = std::move(values);
  s.HasValue = true;
  s.Stale = false;
  s.Status = ioOk;
  return s;
}

TTagState Stale(std::vector<double> values, TProtocolIOResult status, bool block = false) {
  TTagState s = Fresh(std::move(values), block);
  s.Stale = true;
  s.Status = status;
  return s;
}

TTagState Lost(TTagState s) {
  s.PortLost = "Input/output error";
  return s;
}

TTagState NeverRead(TProtocolIOResult status, bool block = false) {
  TTagState s;
  s.Block = block;
  s.Values = block ? std::vector<double>{0, 0} : std::vector<double>{0};
  s.Status = status;
  return s;
}

TEST(CliOutput, TagLinesInBothForms) {
  struct Row {
    TTagState state;
    const char* plain;
    const char* json;
  };
  const Row rows[] = {
      {Fresh({2500}), "PosMot 2500",
       R"({"tag":"PosMot","component":"plcPosRegs_e1","value":2500,"status":"ioOk","stale":false})"},
      {Fresh({-1500}), "PosMot -1500",
       R"({"tag":"PosMot","component":"plcPosRegs_e1","value":-1500,"status":"ioOk","stale":false})"},
      {Fresh({0.25}), "PosMot 0.25",
       R"({"tag":"PosMot","component":"plcPosRegs_e1","value":0.25,"status":"ioOk","stale":false})"},
      {Fresh({1000, 100}, true), "PosMot 1000,100",
       R"({"tag":"PosMot","component":"plcPosRegs_e1","value":[1000,100],"status":"ioOk","stale":false})"},
      // A value whose latest read failed keeps the value and says why in plain words; JSON keeps
      // the code for scripts beside the words.
      {Stale({2500}, ioEmptyPacket), "PosMot 2500 [stale: no answer]",
       R"({"tag":"PosMot","component":"plcPosRegs_e1","value":2500,"status":"ioEmptyPacket","stale":true,"reason":"no answer"})"},
      {Stale({7, 8}, ioIllegalRegAddress, true), "PosMot 7,8 [stale: exception 2: illegal data address]",
       R"({"tag":"PosMot","component":"plcPosRegs_e1","value":[7,8],"status":"ioIllegalRegAddress","stale":true,"reason":"exception 2: illegal data address"})"},
      // Never delivered by the device: no number at all, whatever the tag holds.
      {NeverRead(ioNone), "PosMot - [no value]",
       R"({"tag":"PosMot","component":"plcPosRegs_e1","value":null,"status":"ioNone","stale":true})"},
      {NeverRead(ioCommError), "PosMot - [no value: bad answer (CRC error, garbled, or the device was lost)]",
       R"j({"tag":"PosMot","component":"plcPosRegs_e1","value":null,"status":"ioCommError","stale":true,"reason":"bad answer (CRC error, garbled, or the device was lost)"})j"},
      {NeverRead(ioEmptyPacket, true), "PosMot - [no value: no answer]",
       R"({"tag":"PosMot","component":"plcPosRegs_e1","value":null,"status":"ioEmptyPacket","stale":true,"reason":"no answer"})"},
      // While the device is gone, that is the reason.
      {Lost(Stale({5}, ioCommError)), "PosMot 5 [stale: port lost: Input/output error]",
       R"({"tag":"PosMot","component":"plcPosRegs_e1","value":5,"status":"ioCommError","stale":true,"reason":"port lost: Input/output error"})"},
      // JSON has no NaN: the number becomes null, the plain form spells it out.
      {Fresh({std::nan("")}), "PosMot NaN",
       R"({"tag":"PosMot","component":"plcPosRegs_e1","value":null,"status":"ioOk","stale":false})"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.plain, PlainTagLine("PosMot", r.state));
    EXPECT_EQ(r.json, JsonTagLine("PosMot", "plcPosRegs_e1", r.state));
  }
}

// No result-code name reaches a reader of the plain output: every result has words of its own.
TEST(CliOutput, EveryResultHasPlainWords) {
  for (int r = ioNone; r <= ioReadOnlyProtocol; ++r) {
    const auto result = static_cast<TProtocolIOResult>(r);
    const std::string words = TechnicianWords(result);
    EXPECT_FALSE(words.empty()) << ProtocolIOResultName(result);
    EXPECT_EQ(std::string::npos, words.find(ProtocolIOResultName(result))) << words;
    EXPECT_NE(0u, words.rfind("io", 0)) << words;
  }
}

TEST(CliOutput, JsonEscapesEveryNameThroughTheLibrary) {
  const std::string name = std::string("a\"b\\c\n\t\x01\x1f") + "\xc3\xa9";  // quote, backslash, controls, é
  const std::string line = JsonTagLine(name, "c", Fresh({1}));
  for (char c : line) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control character in " << line;
  EXPECT_NE(std::string::npos, line.find("\\u0001")) << line;
  EXPECT_NE(std::string::npos, line.find("\\n")) << line;
  const Json parsed = Json::parse(line);
  EXPECT_EQ(name, parsed.at("tag").get<std::string>());
  EXPECT_EQ(1, parsed.at("value").get<int>());

  // Bytes that are not UTF-8 are replaced, not a reason to fail.
  const Json invalid = Json::parse(JsonTagLine("bad\xff", "c", Fresh({1})));
  EXPECT_EQ(0u, invalid.at("tag").get<std::string>().find("bad"));
}

TEST(CliOutput, SetResultsCarryNumbers) {
  EXPECT_EQ(R"({"set":"Y3","component":"pbOuts_word1_e3","value":1,"result":"ioOk"})",
            JsonSetLine("Y3", "pbOuts_word1_e3", {1}, false, ioOk));
  EXPECT_EQ(
      R"({"set":"Speeds","component":"plcSpeeds","value":[1200,150],"result":"ioEmptyPacket","reason":"no answer"})",
      JsonSetLine("Speeds", "plcSpeeds", {1200, 150}, true, ioEmptyPacket));
  EXPECT_EQ(R"({"set":"PosPreset","component":"plcPosRegs_e2","value":-42,"result":"ioOk"})",
            JsonSetLine("PosPreset", "plcPosRegs_e2", {-42}, false, ioOk));
  EXPECT_EQ("set Speeds=1200,150 ok", PlainSetLine("Speeds", {1200, 150}, ioOk));
  EXPECT_EQ("set MaxSpeed=5 failed: exception 3: illegal data value",
            PlainSetLine("MaxSpeed", {5}, ioIllegalValue));
  // A write that went out without a word on its fate is not called failed.
  EXPECT_EQ("set MaxSpeed=5 not confirmed: no answer, and reading it back failed too",
            PlainSetLine("MaxSpeed", {5}, ioNotConfirmed));
  EXPECT_EQ("ioNotConfirmed", Json::parse(JsonSetLine("MaxSpeed", "plcSpeeds_e1", {5}, false, ioNotConfirmed))
                                  .at("result")
                                  .get<std::string>());
}

TEST(CliOutput, PortEvents) {
  EXPECT_EQ("port lost: Input/output error (OS error 5)", PlainPortEvent(true, 5, "Input/output error"));
  EXPECT_EQ("port reopened", PlainPortEvent(false, 0, ""));
  const Json lost = Json::parse(JsonPortEvent(true, 2, "No such file or directory"));
  EXPECT_EQ("port lost", lost.at("event"));
  EXPECT_EQ(2, lost.at("os_error"));
  EXPECT_EQ("No such file or directory", lost.at("message"));
  EXPECT_EQ(R"({"event":"port reopened"})", JsonPortEvent(false, 0, ""));
}

TEST(CliOutput, CsvKeepsOnlyFreshValues) {
  EXPECT_EQ("time,PosMot,X3", CsvHeader({"PosMot", "X3"}));
  EXPECT_EQ("time,\"a,b\",\"say \"\"hi\"\"\"", CsvHeader({"a,b", "say \"hi\""}));
  const std::string t = "2025-03-07T14:05:09.250+01:00";
  EXPECT_EQ(t + ",2500,0", CsvRow(t, {Fresh({2500}), Fresh({0})}));
  // A block's values share one quoted cell; stale and never-read values leave their cell empty.
  EXPECT_EQ(t + ",\"1000,100\",,",
            CsvRow(t, {Fresh({1000, 100}, true), Stale({5}, ioEmptyPacket), NeverRead(ioNone)}));
}

TEST(CliOutput, TimeStampsAreIso8601WithTheLocalOffset) {
  const char* savedTz = std::getenv("TZ");
  const std::string saved = savedTz ? savedTz : "";
  struct Row {
    const char* tz;
    const char* expected;
  };
  // 2025-03-07 13:05:09.250 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741352709250LL));
  const Row rows[] = {
      {"UTC0", "2025-03-07T13:05:09.250+00:00"},
      {"CET-1", "2025-03-07T14:05:09.250+01:00"},
      {"EST5", "2025-03-07T08:05:09.250-05:00"},
      {"IST-5:30", "2025-03-07T18:35:09.250+05:30"},
  };
  for (const Row& r : rows) {
    testsupport::SetEnvironment("TZ", r.tz);
    testsupport::ReloadTimeZone();
    EXPECT_EQ(r.expected, Iso8601(t)) << r.tz;
  }
  // Milliseconds are those of the time point, also just before a whole second.
  testsupport::SetEnvironment("TZ", "UTC0");
  testsupport::ReloadTimeZone();
  EXPECT_EQ("2025-03-07T13:05:08.999+00:00", Iso8601(t - std::chrono::milliseconds(251)));
  testsupport::SetEnvironment("TZ", savedTz ? saved.c_str() : nullptr);
  testsupport::ReloadTimeZone();
}

TEST(CliOutput, StatesCompareValueAndStatus) {
  EXPECT_EQ(Fresh({1}), Fresh({1}));
  EXPECT_NE(Fresh({1}), Fresh({2}));
  EXPECT_NE(Fresh({1}), Stale({1}, ioEmptyPacket));
  EXPECT_NE(Stale({1}, ioEmptyPacket), Stale({1}, ioCommError));
  EXPECT_NE(Stale({1}, ioCommError), Lost(Stale({1}, ioCommError)));
  EXPECT_NE(NeverRead(ioNone), Fresh({0}));
  // A NaN that stays NaN is no change.
  EXPECT_EQ(Fresh({std::nan("")}), Fresh({std::nan("")}));
}

}  // namespace
