// The engine and the controller's register map against the simulated controller, across a
// socat pseudo-terminal pair: two independent Modbus implementations on a real termios line.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/Dispatcher.h"
#include "device/DravolinRegisterMap.h"
#include "tests/e2e/E2ESupport.h"

using namespace e2e;

namespace {

constexpr int32_t kLineTimeoutMs = 1000;

class EngineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    ASSERT_TRUE(line.Start(dir.Path())) << "socat did not start";
    logFile = dir.Path() + "/requests.log";
    ASSERT_TRUE(sim.Start(line.B(), {}, logFile)) << "dravolin-sim did not start";
    map = CreateDravolinRegisterMap(&owner);
    map.SerialPortDriver1->OnCommErrorReading = [this](TIOResult) { ++readErrorEvents; };
    map.SerialPortDriver1->SetCOMPort(line.A());
    // The panel's 40 ms leave a first-part window of 16 ms after the 20 ms pause; sanitizer
    // builds of both peers on a loaded machine need more. What is tested here are the paths.
    map.SerialPortDriver1->SetTimeout(kLineTimeoutMs);
  }

  void TearDown() override {
    owner.DestroyComponents();
    sim.Stop();
    line.Stop();
  }

  void Open() {
    map.SerialPortDriver1->SetActive(true);
    ASSERT_TRUE(map.SerialPortDriver1->Active()) << map.SerialPortDriver1->LastOSErrorMessage();
    ASSERT_EQ(0, map.SerialPortDriver1->LastOSErrorNumber());
  }

  std::string Log() {
    std::ifstream in(logFile);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  int LogCount(const std::string& what) {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  bool Pump(const std::function<bool()>& done, int timeoutMs = 8000) { return PumpUntil(done, timeoutMs); }

  uint32_t Faults(int32_t function, int32_t address) {
    uint32_t faults = 0;
    map.ModBusRTUDriver1->WithStations([&](const TModBusDriver& d) {
      if (const TModBusPLC* st = d.FindStation(16))
        for (const TRegisterRange& r : st->Area(function)->Blocks())
          if (r.AddressStart() <= address && address <= r.AddressEnd()) faults = r.ReadFaults();
    });
    return faults;
  }

  TTempDir dir;
  TLinePair line;
  TSimulator sim;
  std::string logFile;
  TComponent owner;
  TDravolinRegisterMap map;
  int readErrorEvents = 0;
};

}  // namespace

TEST_F(EngineE2E, BackgroundPollingOfInputsOutputsAndPositions) {
  ASSERT_EQ("ok", sim.Command("set pos mot -123456").substr(0, 2));
  ASSERT_EQ("ok", sim.Command("set di 2 1").substr(0, 2));
  ASSERT_EQ("ok", sim.Command("set hr 0 0x0104").substr(0, 2));
  Open();
  ASSERT_TRUE(Pump([&] {
    return map.pbIns->CommReadsOK() > 0 && map.pbOuts->CommReadsOK() > 0 && map.plcPosRegs->CommReadsOK() > 0;
  })) << "background scan delivered nothing";
  EXPECT_EQ(ioOk, map.pbIns->LastASyncReadStatus());
  EXPECT_EQ(4, map.pbIns_word1->GetValue());
  EXPECT_EQ(1, map.pbIns_word1_bit[2]->GetValue());
  EXPECT_EQ(0, map.pbIns_word1_bit[3]->GetValue());
  EXPECT_EQ(0x0104, map.pbOuts_word1->GetValue());
  EXPECT_EQ(1, map.pbOuts_word1_e[2]->GetValue());
  EXPECT_EQ(1, map.pbOuts_word1_e[8]->GetValue());
  EXPECT_EQ(-1500, map.plcPosRegs_e0->GetValue());
  EXPECT_EQ(-123456, map.plcPosRegs_e1->GetValue());
  EXPECT_EQ(10000, map.plcPosRegs_e2->GetValue());

  // The background scan follows the device.
  ASSERT_EQ("ok", sim.Command("set pos mark -7").substr(0, 2));
  ASSERT_EQ("ok", sim.Command("set di 7 1").substr(0, 2));
  EXPECT_TRUE(
      Pump([&] { return map.plcPosRegs_e0->GetValue() == -7 && map.pbIns_word1_bit[7]->GetValue() == 1; }));

  // Only the auto-read ranges went on the line, with the functions of the map.
  EXPECT_GT(LogCount("st=16 fn=2 addr=0 count=16"), 0);
  EXPECT_GT(LogCount("st=16 fn=3 addr=0 count=1"), 0);
  EXPECT_GT(LogCount("st=16 fn=3 addr=87 count=6"), 0);
  EXPECT_EQ(0, LogCount("addr=93"));
  EXPECT_EQ(0, LogCount(" fn=6 ") + LogCount(" fn=16 "));
}

TEST_F(EngineE2E, SynchronousReadsOfTheConfigurationBlocks) {
  ASSERT_EQ("ok", sim.Command("set hr 104 0x3007").substr(0, 2));
  Open();
  for (TPLCBlock* b : {map.plcSpeeds, map.plcCurrents, map.plcStepMode}) {
    b->Read();
    EXPECT_EQ(ioOk, b->LastSyncReadStatus()) << b->Name();
  }
  const std::vector<long long> hr = sim.HoldingRegisters(93, 12);
  ASSERT_EQ(12u, hr.size());
  const TPLCBlockElement* elements[] = {map.plcSpeeds_e1,   map.plcSpeeds_e2,   map.plcSpeeds_e3,
                                        map.plcSpeeds_e4,   map.plcCurrents_e1, map.plcCurrents_e2,
                                        map.plcCurrents_e3, map.plcCurrents_e4, map.plcStepMode_Spd};
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(hr[static_cast<size_t>(i)], elements[i]->GetValue()) << elements[i]->Name();
  EXPECT_EQ(0x3007, map.plcStepMode_Conf->GetValue());
  EXPECT_EQ(3, map.plcStepMode_Conf_bit12->GetValue());
  EXPECT_EQ(1, LogCount("st=16 fn=3 addr=93 count=4")) << Log();
  EXPECT_EQ(1, LogCount("st=16 fn=3 addr=97 count=4"));
  EXPECT_EQ(1, LogCount("st=16 fn=3 addr=101 count=4"));
}

TEST_F(EngineE2E, BitWriteReachesRegisterZeroWithFunction6AndKeepsTheOtherBits) {
  ASSERT_EQ("ok", sim.Command("set hr 0 0x0104").substr(0, 2));
  Open();
  map.pbOuts->Read();
  ASSERT_EQ(0x0104, map.pbOuts_word1->GetValue());
  map.pbOuts_word1_e[7]->SetValue(1);  // Y8, Hi-Z
  EXPECT_EQ(ioOk, map.pbOuts->LastSyncWriteStatus());
  EXPECT_EQ(std::vector<long long>{0x0184}, sim.HoldingRegisters(0, 1));
  EXPECT_EQ(1, LogCount("st=16 fn=6 addr=0 count=1 values=388"));
  map.pbOuts_word1_e[2]->SetValue(0);  // Y3 off
  EXPECT_EQ(ioOk, map.pbOuts->LastSyncWriteStatus());
  EXPECT_EQ(std::vector<long long>{0x0180}, sim.HoldingRegisters(0, 1));
  EXPECT_EQ(0x0180, map.pbOuts_word1->GetValue());
  EXPECT_EQ(2u, map.pbOuts->CommWritesOk());
  // Hi-Z shows on input X8 at the next scan of the inputs.
  EXPECT_TRUE(Pump([&] { return map.pbIns_word1_bit[7]->GetValue() == 1; }));
}

TEST_F(EngineE2E, SteppingModeFieldIsWrittenIntoBits12To15OfTheWordTheDeviceHoldsNow) {
  ASSERT_EQ("ok", sim.Command("set hr 104 0x2ABC").substr(0, 2));
  Open();
  map.plcStepMode->Read();
  ASSERT_EQ(2, map.plcStepMode_Conf_bit12->GetValue());
  // The controller changes the other bits after the panel has read them: the field goes into
  // the word as it is now, read and written in one step.
  ASSERT_EQ("ok", sim.Command("set hr 104 0x2123").substr(0, 2));
  map.plcStepMode_Conf_bit12->SetValue(4);  // "1/16 step"
  EXPECT_EQ(ioOk, map.plcStepMode->LastSyncWriteStatus());
  EXPECT_EQ(std::vector<long long>{0x4123}, sim.HoldingRegisters(104, 1));
  EXPECT_EQ(1, LogCount("st=16 fn=3 addr=104 count=1 ->"));
  EXPECT_EQ(1, LogCount("st=16 fn=16 addr=104 count=1 values=16675"));
  EXPECT_EQ(4, map.plcStepMode_Conf_bit12->GetValue());
  EXPECT_EQ(0x4123, map.plcStepMode_Conf->GetValue());
  map.plcStepMode_Conf_bit12->SetValue(0);  // "Full step"
  EXPECT_EQ(ioOk, map.plcStepMode->LastSyncWriteStatus());
  EXPECT_EQ(std::vector<long long>{0x0123}, sim.HoldingRegisters(104, 1));
}

TEST_F(EngineE2E, BroadcastsToTheIncrementalRegistersExpectNoAnswer) {
  Open();
  map.ptPulseP->SetValue(300);
  map.ptPulseM->SetValue(120);
  ASSERT_TRUE(Pump([&] { return map.ptPulseP->CommWritesOk() == 1 && map.ptPulseM->CommWritesOk() == 1; }));
  EXPECT_EQ(ioOk, map.ptPulseP->LastASyncWriteStatus());
  EXPECT_EQ(ioOk, map.ptPulseM->LastASyncWriteStatus());
  EXPECT_EQ(300, map.ptPulseP->GetValue());
  EXPECT_EQ(0u, map.ptPulseP->CommWriteErrors());
  ASSERT_TRUE(Pump([&] { return sim.Stat("broadcasts") == 2; }, 3000));
  EXPECT_EQ(1, LogCount("st=0 fn=16 addr=81 count=1 values=300"));
  EXPECT_EQ(1, LogCount("st=0 fn=16 addr=82 count=1 values=120"));
  EXPECT_EQ(2, LogCount("-> broadcast, no answer"));
  EXPECT_EQ(0, readErrorEvents);
}

TEST_F(EngineE2E, ExceptionAnswersGiveIllegalRegAddressAndFaultTheRanges) {
  Open();
  ASSERT_TRUE(Pump([&] { return map.pbIns->CommReadsOK() > 0; }));
  ASSERT_EQ("ok", sim.Command("fault exception 1:2").substr(0, 2));
  map.plcSpeeds->Read();
  EXPECT_EQ(ioIllegalRegAddress, map.plcSpeeds->LastSyncReadStatus());
  EXPECT_EQ(1u, map.plcSpeeds->CommReadErrors());
  // The background ranges fail the same way and count their faults.
  const uint32_t faultsBefore = Faults(2, 0);
  ASSERT_TRUE(Pump([&] { return map.pbIns->LastASyncReadStatus() == ioIllegalRegAddress; }));
  EXPECT_GT(Faults(2, 0), faultsBefore);
  EXPECT_GT(map.pbIns->CommReadErrors(), 0u);
  map.pbOuts->Read();
  EXPECT_EQ(ioIllegalRegAddress, map.pbOuts->LastSyncReadStatus());
  // A refused write is reported as such.
  map.pbOuts_word1_e[0]->SetValue(1);
  EXPECT_EQ(ioIllegalRegAddress, map.pbOuts->LastSyncWriteStatus());
  EXPECT_EQ(1u, map.pbOuts->CommWriteErrors());
  ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
  map.plcSpeeds->Read();
  EXPECT_EQ(ioOk, map.plcSpeeds->LastSyncReadStatus());
}

TEST_F(EngineE2E, CrcFaultsGiveCommErrorWithCountersMovingAndValuesKept) {
  Open();
  map.plcSpeeds->Read();
  ASSERT_EQ(ioOk, map.plcSpeeds->LastSyncReadStatus());
  const double speed = map.plcSpeeds_e1->GetValue();
  ASSERT_EQ("ok", sim.Command("set hr 93 777").substr(0, 2));
  ASSERT_EQ("ok", sim.Command("fault bad-crc 1").substr(0, 2));
  for (uint32_t i = 1; i <= 3; ++i) {
    map.plcSpeeds->Read();
    EXPECT_EQ(ioCommError, map.plcSpeeds->LastSyncReadStatus());
    EXPECT_EQ(i, map.plcSpeeds->CommReadErrors());
  }
  EXPECT_EQ(speed, map.plcSpeeds_e1->GetValue()) << "a corrupt answer must not change a value";
  EXPECT_EQ(1u, map.plcSpeeds->CommReadsOK());
  EXPECT_GE(sim.Stat("bad-crc"), 3);
  ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
  map.plcSpeeds->Read();
  EXPECT_EQ(ioOk, map.plcSpeeds->LastSyncReadStatus());
  EXPECT_EQ(777, map.plcSpeeds_e1->GetValue());
}

TEST_F(EngineE2E, DroppedAnswersGiveEmptyPacket) {
  Open();
  ASSERT_EQ("ok", sim.Command("fault drop 1").substr(0, 2));
  map.plcCurrents->Read();
  EXPECT_EQ(ioEmptyPacket, map.plcCurrents->LastSyncReadStatus());
  map.pbOuts_word1_e[0]->SetValue(1);
  EXPECT_EQ(ioEmptyPacket, map.pbOuts->LastSyncWriteStatus());
  EXPECT_EQ(std::vector<long long>{0}, sim.HoldingRegisters(0, 1)) << "a dropped request is not executed";
  // The port reports its read time-outs to the application on the main thread.
  EXPECT_TRUE(Pump([&] { return readErrorEvents >= 2; }, 3000));
  ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
  map.plcCurrents->Read();
  EXPECT_EQ(ioOk, map.plcCurrents->LastSyncReadStatus());
}

TEST_F(EngineE2E, AnswerOfAForeignStationIsDrainedAndGivesCommError) {
  Open();
  ASSERT_EQ("ok", sim.Command("fault foreign 1").substr(0, 2));
  map.plcSpeeds->Read();
  EXPECT_EQ(ioCommError, map.plcSpeeds->LastSyncReadStatus());
  EXPECT_EQ(0u, map.plcSpeeds->CommReadsOK());
  ASSERT_EQ("ok", sim.Command("fault off").substr(0, 2));
  // Nothing of the foreign answer is left on the line: the next exchange is clean at once.
  map.plcSpeeds->Read();
  EXPECT_EQ(ioOk, map.plcSpeeds->LastSyncReadStatus());
  map.plcCurrents->Read();
  EXPECT_EQ(ioOk, map.plcCurrents->LastSyncReadStatus());
}

TEST_F(EngineE2E, EachQueuedWriteGetsExactlyOneResult) {
  // Only the writes go out: after each lost answer the line stays quiet for the longest an
  // answer may be late, and background reads would only stretch the test.
  for (TPLCBlock* b : {map.pbOuts, map.pbIns, map.plcPosRegs}) b->SetAutoRead(false);
  Open();
  // Every third request to the station is dropped: some writes fail, all are answered once.
  ASSERT_EQ("ok", sim.Command("fault drop 3").substr(0, 2));
  TPLCBlockElement* elements[] = {map.plcSpeeds_e1, map.plcSpeeds_e2, map.plcSpeeds_e3, map.plcSpeeds_e4};
  int queued = 0;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 4; ++i, ++queued) elements[i]->SetValue(100 * (round + 1) + i);
  map.ptPulseP->SetValue(10);
  map.ptPulseM->SetValue(20);
  auto results = [&] { return map.plcSpeeds->CommWritesOk() + map.plcSpeeds->CommWriteErrors(); };
  ASSERT_TRUE(Pump([&] { return results() == static_cast<uint32_t>(queued); }, 60000)) << results();
  EXPECT_TRUE(Pump([&] { return map.ptPulseP->CommWritesOk() + map.ptPulseM->CommWritesOk() == 2; }, 5000));
  // No late duplicates: one more write goes through the same queue and the same delivery, so
  // once its result is in, any duplicate of an earlier result would be in too.
  map.ptPulseM->SetValue(21);
  ASSERT_TRUE(
      Pump([&] { return map.ptPulseM->CommWritesOk() + map.ptPulseM->CommWriteErrors() == 2; }, 5000));
  EXPECT_EQ(static_cast<uint32_t>(queued), results());
  EXPECT_EQ(1u, map.ptPulseP->CommWritesOk() + map.ptPulseP->CommWriteErrors());
  EXPECT_GT(map.plcSpeeds->CommWriteErrors(), 0u);
  EXPECT_GT(map.plcSpeeds->CommWritesOk(), 0u);
  EXPECT_EQ(queued, LogCount("st=16 fn=16 addr=9"));
}
