// What the engine tells on a bad line, against the simulated controller: a silent device, one
// range that keeps failing, late answers and a device that goes away and comes back. Every tag
// must say what happened to it, the healthy ranges must keep their pace, and no answer may be
// taken for the answer to another request.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/Dispatcher.h"
#include "device/DravolinRegisterMap.h"
#include "tags/PLCTagNumber.h"
#include "tests/e2e/E2ESupport.h"

using namespace e2e;

namespace {

class LineTruthE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.Path().empty()); }

  void TearDown() override {
    owner.DestroyComponents();
    sim.Stop();
    line.Stop();
  }

  // The simulator behind a socat pair; the map's port on the other end with the given line
  // time-out (the panel's 40 ms where the timing is what is tested).
  void StartOnLine(const std::vector<std::string>& simOptions, int32_t lineTimeoutMs) {
    ASSERT_TRUE(line.Start(dir.Path())) << "socat did not start";
    ASSERT_TRUE(sim.Start(line.B(), simOptions, LogFile())) << "dravolin-sim did not start";
    CreateMap(line.A(), lineTimeoutMs);
  }

  std::string LogFile() const { return dir.Path() + "/requests.log"; }
  // The simulator's request log lines that contain `what`.
  std::vector<std::string> LogLines(const std::string& what) {
    std::ifstream in(LogFile());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
      if (l.find(what) != std::string::npos) lines.push_back(l);
    return lines;
  }

  void CreateMap(const std::string& path, int32_t lineTimeoutMs) {
    map = CreateDravolinRegisterMap(&owner);
    map.SerialPortDriver1->SetCOMPort(path);
    map.SerialPortDriver1->SetTimeout(lineTimeoutMs);
  }

  void Open() {
    map.SerialPortDriver1->SetActive(true);
    ASSERT_TRUE(map.SerialPortDriver1->Active()) << map.SerialPortDriver1->LastOSErrorMessage();
  }

  std::vector<TPLCBlock*> Background() const { return {map.pbOuts, map.pbIns, map.plcPosRegs}; }

  bool AllFresh() const {
    for (TPLCBlock* b : Background())
      if (b->IsStale() || b->LastReadResult() != ioOk) return false;
    return true;
  }

  // ReadSuccess of every range of station 16, by (function, start address).
  std::map<std::pair<int, int>, uint32_t> RangeReads() {
    std::map<std::pair<int, int>, uint32_t> reads;
    map.ModBusRTUDriver1->WithStations([&](const TModBusDriver& d) {
      if (const TModBusPLC* st = d.FindStation(16))
        for (int fn = 1; fn <= 4; ++fn)
          for (const TRegisterRange& r : st->Area(fn)->Blocks())
            reads[{fn, r.AddressStart()}] = r.ReadSuccess();
    });
    return reads;
  }

  // Faults and consecutive faults of the range holding (station, function, address).
  std::pair<uint32_t, uint32_t> RangeFaults(int32_t station, int32_t fn, int32_t address) {
    std::pair<uint32_t, uint32_t> f{0, 0};
    map.ModBusRTUDriver1->WithStations([&](const TModBusDriver& d) {
      if (const TModBusPLC* st = d.FindStation(station))
        for (const TRegisterRange& r : st->Area(fn)->Blocks())
          if (r.AddressStart() <= address && address <= r.AddressEnd())
            f = {r.ReadFaults(), r.ConsecutiveFaults()};
    });
    return f;
  }

  bool Pump(const std::function<bool()>& done, int timeoutMs) { return PumpUntil(done, timeoutMs); }
  void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
  }

  TTempDir dir;
  TLinePair line;
  TSimulator sim;
  TComponent owner;
  TDravolinRegisterMap map;
};

TEST_F(LineTruthE2E, SilentDeviceMakesEveryBackgroundTagStaleUntilItAnswersAgain) {
  StartOnLine({}, 200);
  Open();
  ASSERT_TRUE(Pump([&] { return AllFresh(); }, 10000));
  std::map<TPLCBlock*, uint32_t> errorsBefore;
  for (TPLCBlock* b : Background()) errorsBefore[b] = b->CommReadErrors();
  ASSERT_EQ("ok", sim.Command("fault drop 1").substr(0, 2));
  ASSERT_TRUE(Pump(
      [&] {
        for (TPLCBlock* b : Background())
          if (!b->IsStale() || b->LastReadResult() != ioEmptyPacket || b->CommReadErrors() == errorsBefore[b])
            return false;
        return true;
      },
      15000));
  // The value is kept and still says when it was last good; elements and bit fields follow.
  EXPECT_TRUE(map.pbIns->HasValue());
  const TDateTime goodBefore = map.pbIns->LastGoodRead();
  EXPECT_GT(goodBefore, 0);
  EXPECT_TRUE(map.plcPosRegs_e0->IsStale());
  EXPECT_TRUE(map.pbIns_word1_bit[7]->IsStale());
  EXPECT_EQ(ioEmptyPacket, map.pbIns_word1_bit[7]->LastReadResult());

  ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
  EXPECT_TRUE(Pump([&] { return AllFresh(); }, 15000));
  EXPECT_FALSE(map.pbIns_word1_bit[7]->IsStale());
  EXPECT_GT(map.pbIns->LastGoodRead(), goodBefore);
}

TEST_F(LineTruthE2E, DeviceSilentFromTheStartDeliversItsFailureInsteadOfNothing) {
  StartOnLine({"--drop", "1"}, 200);
  Open();
  ASSERT_TRUE(Pump(
      [&] {
        for (TPLCBlock* b : Background())
          if (b->LastReadResult() != ioEmptyPacket || b->CommReadErrors() == 0) return false;
        return true;
      },
      15000));
  for (TPLCBlock* b : Background()) {
    SCOPED_TRACE(b->Name());
    EXPECT_FALSE(b->HasValue());
    EXPECT_TRUE(b->IsStale());
    EXPECT_EQ(0u, b->CommReadsOK());
  }
}

TEST_F(LineTruthE2E, OneFailingRangeDoesNotStarveTheOthers) {
  struct Row {
    const char* name;
    uint32_t station;
    uint32_t address;
    TProtocolIOResult result;
  };
  const Row rows[] = {
      {"register the device refuses", 16, 500, ioIllegalRegAddress},
      {"station that never answers", 17, 0, ioEmptyPacket},
  };
  StartOnLine({}, 100);
  // Fast healthy ranges, so that a window holds enough reads to compare paces.
  for (TPLCBlock* b : Background()) b->SetUpdateTime(100);
  Open();
  ASSERT_TRUE(Pump([&] { return AllFresh(); }, 10000));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The healthy pace first, then the same window with the failing tag in, once its back-off
    // has grown to its limit.
    constexpr int kWindowMs = 4000;
    auto before = RangeReads();
    PumpFor(kWindowMs);
    auto after = RangeReads();
    std::map<std::pair<int, int>, uint32_t> healthy;
    for (const auto& [key, n] : after) healthy[key] = n - before[key];

    auto* bad = new TPLCTagNumber(&owner);
    bad->SetName("bad");
    bad->SetPLCStation(row.station);
    bad->SetMemReadFunction(3);
    bad->SetMemWriteFunction(6);
    bad->SetMemAddress(row.address);
    bad->SetUpdateTime(200);
    bad->SetProtocolDriver(map.ModBusRTUDriver1);
    ASSERT_TRUE(Pump(
        [&] {
          return RangeFaults(static_cast<int32_t>(row.station), 3, static_cast<int32_t>(row.address))
                     .second >= 4;
        },
        20000));
    EXPECT_EQ(row.result, bad->LastReadResult()) << ProtocolIOResultName(bad->LastReadResult());
    EXPECT_TRUE(bad->IsStale());

    const uint32_t badFaultsBefore =
        RangeFaults(static_cast<int32_t>(row.station), 3, static_cast<int32_t>(row.address)).first;
    before = RangeReads();
    PumpFor(kWindowMs);
    after = RangeReads();
    for (const auto& [key, n] : healthy) {
      SCOPED_TRACE(testing::Message() << "function " << key.first << " at " << key.second);
      const uint32_t withBad = after[key] - before[key];
      // A range that starved the others (tried at every turn, each try costing its whole
      // guard time) takes them under half their pace; the margin above that is for a machine
      // whose load changes between the two windows.
      EXPECT_GE(withBad * 10, n * 6) << "healthy " << n << ", with a failing range " << withBad;
      std::printf("%s: range fn %d at %d read %u times in %d ms alone, %u with the failing range\n", row.name,
                  key.first, key.second, n, kWindowMs, withBad);
    }
    // The failing range is still tried, at its back-off pace: about once per retry interval.
    const uint32_t badAttempts =
        RangeFaults(static_cast<int32_t>(row.station), 3, static_cast<int32_t>(row.address)).first -
        badFaultsBefore;
    EXPECT_GE(badAttempts, 1u);
    EXPECT_LE(badAttempts, kWindowMs / TRegisterRange::MaxRetryIntervalMs + 2);
    delete bad;
  }
}

TEST_F(LineTruthE2E, TwoDriversOnOnePortNeverSpoilEachOthersExchanges) {
  // A long line time-out: on a loaded machine a healthy exchange must not time out here, the
  // point is that no exchange of one driver falls between request and answer of the other.
  StartOnLine({}, 1000);
  auto* second = new TModBusRTUDriver(&owner);
  second->SetCommunicationPort(map.SerialPortDriver1);
  second->SetReadSomethingAlways(true);
  map.ModBusRTUDriver1->SetReadSomethingAlways(true);
  auto* mirror = new TPLCTagNumber(&owner);
  mirror->SetPLCStation(16);
  mirror->SetMemReadFunction(3);
  mirror->SetMemAddress(87);
  mirror->SetUpdateTime(50);
  mirror->SetProtocolDriver(second);
  Open();
  ASSERT_TRUE(Pump([&] { return mirror->CommReadsOK() >= 40 && map.plcPosRegs->CommReadsOK() >= 4; }, 30000))
      << mirror->CommReadsOK() << " " << map.plcPosRegs->CommReadsOK();
  // On a failure, the exchanges that did not end well say what went wrong on the line.
  std::string failed;
  for (const TExchangeRecord& r : map.SerialPortDriver1->Exchanges().Since(0))
    if (r.Outcome != TExchangeOutcome::Ok) failed += ExchangeLogLine(r) + "\n";
  EXPECT_EQ(0u, mirror->CommReadErrors()) << ProtocolIOResultName(mirror->LastReadResult()) << "\n" << failed;
  for (TPLCBlock* b : Background())
    EXPECT_EQ(0u, b->CommReadErrors())
        << b->Name() << " " << ProtocolIOResultName(b->LastReadResult()) << "\n"
        << failed;
}

TEST_F(LineTruthE2E, LateAnswersNeverPassForTheAnswerToAnotherRequest) {
  // Speeds, currents and stepping mode are three reads of the same shape: a late answer to one
  // has the station, function and byte count of the next. Up to a second late, every answer
  // late and every second one.
  const char* const rules[] = {"1:60", "1:200", "1:500", "1:1000", "2:200", "2:1000"};
  StartOnLine({}, 40);
  std::vector<long long> expected;
  for (int i = 0; i < 12; ++i) expected.push_back(1000 + 11 * i);
  std::string set = "set hr 93";
  for (long long v : expected) set += " " + std::to_string(v);
  ASSERT_EQ("ok", sim.Command(set).substr(0, 2));
  Open();
  const std::vector<TPLCBlock*> blocks = {map.plcSpeeds, map.plcCurrents, map.plcStepMode};
  for (const char* rule : rules) {
    SCOPED_TRACE(rule);
    ASSERT_EQ("ok", sim.Command(std::string("fault late ") + rule).substr(0, 2));
    int good = 0;
    for (int round = 0; round < 3; ++round) {
      for (size_t k = 0; k < blocks.size(); ++k) {
        TPLCBlock* b = blocks[k];
        b->Read();
        if (b->LastSyncReadStatus() != ioOk) continue;
        ++good;
        for (size_t i = 0; i < 4; ++i)
          EXPECT_EQ(expected[4 * k + i], static_cast<long long>(b->BlockValues()[i]))
              << b->Name() << " element " << i << " holds another register's value";
      }
    }
    // With every second answer late the others get through.
    if (std::string(rule).rfind("2:", 0) == 0) {
      EXPECT_GT(good, 0);
    }
    ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
  }
}

TEST_F(LineTruthE2E, DeviceThatVanishesAndReturnsAtTheSamePathIsUsedAgain) {
  const std::string link = dir.Path() + "/m3";
  ASSERT_TRUE(sim.StartOwn(link)) << "dravolin-sim did not start";
  CreateMap(link, 200);
  int lost = 0, back = 0;
  map.SerialPortDriver1->OnCommPortDisconnected = [&](TComponent*) { ++lost; };
  map.SerialPortDriver1->OnCommPortOpened = [&](TComponent*) { ++back; };
  map.SerialPortDriver1->SetAutoReconnect(true);
  Open();
  ASSERT_TRUE(Pump([&] { return AllFresh(); }, 10000));
  // A block read on demand only, once.
  map.plcSpeeds->Read();
  ASSERT_EQ(ioOk, map.plcSpeeds->LastSyncReadStatus());
  const uint32_t speedReads = map.plcSpeeds->CommReadsOK();

  sim.Stop();  // the device and its path go away
  ASSERT_TRUE(Pump([&] { return lost >= 1 && map.SerialPortDriver1->DeviceLost(); }, 10000));
  EXPECT_NE(0, map.SerialPortDriver1->LastOSErrorNumber());
  EXPECT_TRUE(Pump(
      [&] {
        for (TPLCBlock* b : Background())
          if (!b->IsStale()) return false;
        return map.plcSpeeds->IsStale();
      },
      10000));
  const TDateTime goodBefore = map.pbIns->LastGoodRead();

  ASSERT_TRUE(sim.StartOwn(link)) << "dravolin-sim did not start again";
  ASSERT_TRUE(Pump([&] { return back >= 2 && !map.SerialPortDriver1->DeviceLost(); }, 10000));
  EXPECT_EQ(0, map.SerialPortDriver1->LastOSErrorNumber());
  EXPECT_TRUE(Pump([&] { return AllFresh() && map.pbIns->LastGoodRead() > goodBefore; }, 15000));
  // What was read once is read again, and live.
  EXPECT_TRUE(
      Pump([&] { return !map.plcSpeeds->IsStale() && map.plcSpeeds->CommReadsOK() > speedReads; }, 15000));
}

TEST_F(LineTruthE2E, ALateEchoIsNeverTakenForTheSuccessOfALaterWrite) {
  // Function 16 echoes carry no value: a late echo of one write has the shape of the next's.
  // Every second echo late and every third write lost; a write reported done must have been
  // carried out by the controller.
  const char* const lateRules[] = {"2:150", "1:150", "2:500"};
  StartOnLine({}, 40);
  for (TPLCBlock* b : Background()) b->SetAutoRead(false);
  Open();
  int value = 5000;
  for (const char* late : lateRules) {
    SCOPED_TRACE(late);
    ASSERT_EQ("ok", sim.Command(std::string("fault late ") + late).substr(0, 2));
    ASSERT_EQ("ok", sim.Command("fault drop 3").substr(0, 2));
    int ok = 0, lost = 0;
    for (int i = 0; i < 9; ++i) {
      ++value;
      const uint32_t before = map.plcSpeeds->CommWritesOk() + map.plcSpeeds->CommWriteErrors();
      map.plcSpeeds_e1->SetValue(value);
      ASSERT_TRUE(Pump(
          [&] { return map.plcSpeeds->CommWritesOk() + map.plcSpeeds->CommWriteErrors() > before; }, 20000));
      const std::string write = "fn=16 addr=93 count=1 values=" + std::to_string(value) + " ->";
      const bool executed = !LogLines(write + " answer").empty();
      if (map.plcSpeeds->LastASyncWriteStatus() == ioOk) {
        ++ok;
        EXPECT_TRUE(executed) << value << " reported done, but the controller never carried it out";
      }
      if (!LogLines(write + " dropped").empty()) ++lost;
    }
    EXPECT_GT(ok, 0);
    EXPECT_GT(lost, 0);
    ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
  }
}

TEST_F(LineTruthE2E, ABitOrFieldIsWrittenIntoTheWordTheDeviceHoldsOrNotAtAll) {
  struct Field {
    const char* name;
    TTagBit* TDravolinRegisterMap::*bit;  // null: one of the output word's bits
    int outputBit;
    double value;
    int reg;
    long long deviceWord, written;
  };
  const Field fields[] = {
      {"Y5", nullptr, 4, 1, 0, 111, 127},
      {"StepMode", &TDravolinRegisterMap::plcStepMode_Conf_bit12, 0, 2, 104, 2014, 10206},
      {"SaveConfig", &TDravolinRegisterMap::plcWConf_e0_bit2, 0, 1, 10, 1010, 1014},
  };
  struct Fault {
    const char* rule;
    TProtocolIOResult result;
  };
  const Fault faults[] = {
      {"drop 1", ioEmptyPacket}, {"exception 1:4", ioPLCError}, {"bad-crc 1", ioCommError}};
  StartOnLine({}, 40);
  // Only the writes' own requests go out.
  for (TPLCBlock* b : Background()) b->SetAutoRead(false);
  Open();
  auto tagOf = [&](const Field& f) { return f.bit ? map.*(f.bit) : map.pbOuts_word1_e[f.outputBit]; };
  auto blockOf = [&](const Field& f) -> TPLCBlock* {
    return f.reg == 0 ? map.pbOuts : f.reg == 10 ? map.plcWConf : map.plcStepMode;
  };
  for (const Fault& fault : faults) {
    for (const Field& f : fields) {
      SCOPED_TRACE(std::string(f.name) + " while every read " + fault.rule);
      ASSERT_EQ(
          "ok",
          sim.Command("set hr " + std::to_string(f.reg) + " " + std::to_string(f.deviceWord)).substr(0, 2));
      ASSERT_EQ("ok", sim.Command(std::string("fault ") + fault.rule).substr(0, 2));
      const size_t writesBefore = LogLines("fn=16").size() + LogLines("fn=6").size();
      tagOf(f)->SetValue(f.value);
      EXPECT_EQ(fault.result, blockOf(f)->LastSyncWriteStatus())
          << ProtocolIOResultName(blockOf(f)->LastSyncWriteStatus());
      ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
      EXPECT_EQ(writesBefore, LogLines("fn=16").size() + LogLines("fn=6").size()) << "something was written";
      EXPECT_EQ(std::vector<long long>{f.deviceWord}, sim.HoldingRegisters(f.reg, 1));
    }
  }
  // The controller changes the word after the panel has read it: the field goes into the word
  // as it is at the moment of writing, every other bit as the controller reported it.
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ("ok", sim.Command("set hr " + std::to_string(f.reg) + " 0").substr(0, 2));
    blockOf(f)->Read();
    ASSERT_EQ(ioOk, blockOf(f)->LastSyncReadStatus());
    ASSERT_EQ(
        "ok",
        sim.Command("set hr " + std::to_string(f.reg) + " " + std::to_string(f.deviceWord)).substr(0, 2));
    tagOf(f)->SetValue(f.value);
    EXPECT_EQ(ioOk, blockOf(f)->LastSyncWriteStatus());
    EXPECT_EQ(
        1u,
        LogLines("addr=" + std::to_string(f.reg) + " count=1 values=" + std::to_string(f.written)).size());
    EXPECT_EQ(f.value, tagOf(f)->GetValue());
  }
}

TEST_F(LineTruthE2E, ValuesReadOnceGoStaleWhenTheStationFallsSilentAndAreReadAgainOnItsReturn) {
  StartOnLine({}, 40);
  Open();
  ASSERT_TRUE(Pump([&] { return AllFresh(); }, 10000));
  const std::vector<TPLCBlock*> once = {map.plcSpeeds, map.plcCurrents, map.plcStepMode, map.plcWConf};
  for (TPLCBlock* b : once) {
    b->Read();
    ASSERT_EQ(ioOk, b->LastSyncReadStatus()) << b->Name();
  }
  ASSERT_EQ("ok", sim.Command("fault drop 1").substr(0, 2));
  ASSERT_TRUE(Pump(
      [&] {
        for (TPLCBlock* b : once)
          if (!b->IsStale()) return false;
        return !AllFresh();
      },
      10000));
  // The values stay on show, marked; elements and fields follow their block.
  EXPECT_TRUE(map.plcSpeeds->HasValue());
  EXPECT_TRUE(map.plcStepMode_Conf_bit12->IsStale());
  std::map<TPLCBlock*, uint32_t> readsBefore;
  for (TPLCBlock* b : once) readsBefore[b] = b->CommReadsOK();

  ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
  EXPECT_TRUE(Pump(
      [&] {
        for (TPLCBlock* b : once)
          if (b->IsStale() || b->CommReadsOK() == readsBefore[b]) return false;
        return AllFresh();
      },
      15000));
  EXPECT_FALSE(map.plcStepMode_Conf_bit12->IsStale());
}

}  // namespace

namespace {

// A write whose answer went wrong is judged by what the controller holds: a read of the item
// right after it, with nothing else on the line. The background reads are off, so the fault
// rules count exactly this test's requests: a read first (#1), then the write (#2) and, when
// its answer was in doubt, the read-back (#3).
TEST_F(LineTruthE2E, AWriteWhoseAnswerWentWrongIsJudgedByReadingItBack) {
  struct Case {
    const char* rule;            // set before the first read
    TProtocolIOResult expected;  // the write's result
    long long held;              // what the controller holds afterwards
    size_t readBacks;            // reads of register 93 after the write
  };
  const Case cases[] = {
      {"fault off", ioOk, 1234, 0},
      // Executed, echo garbled, read back well: done.
      {"fault bad-crc 2", ioOk, 1234, 1},
      // Executed, echo late within the wait for late answers: the read-back confirms it.
      {"fault late 2:300", ioOk, 1234, 1},
      // Not executed (dropped), read back well: the controller holds the old value.
      {"fault drop 2", ioEmptyPacket, 1000, 1},
      // Executed, but neither the echo nor the read-back came through: not known.
      {"fault bad-crc 1", ioNotConfirmed, 1234, 1},
      // Refused by the controller: final, nothing to read back.
      {"fault exception 2:3", ioIllegalValue, 1000, 0},
  };
  StartOnLine({}, 40);
  for (TPLCBlock* b : Background()) b->SetAutoRead(false);
  map.plcSpeeds->SetSyncWrites(true);
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
    ASSERT_EQ("ok", sim.Command("set hr 93 1000").substr(0, 2));
    // Whatever is still on its way from the case before has arrived and been thrown away.
    map.plcSpeeds->Read();
    const size_t before = LogLines("fn=3 addr=93").size();
    ASSERT_EQ("ok", sim.Command(c.rule).substr(0, 2));
    map.plcSpeeds->Read();
    map.plcSpeeds_e1->SetValue(1234);
    EXPECT_EQ(c.expected, map.plcSpeeds->LastSyncWriteStatus())
        << ProtocolIOResultName(map.plcSpeeds->LastSyncWriteStatus());
    ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
    EXPECT_EQ("ok " + std::to_string(c.held), sim.Command("get hr 93"));
    // The read made before the write is one of the lines counted.
    EXPECT_EQ(before + 1 + c.readBacks, LogLines("fn=3 addr=93").size());
  }
}

}  // namespace
