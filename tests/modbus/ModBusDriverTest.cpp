// The Modbus driver against a scripted port: an in-process slave answers the frames the driver
// writes, with switchable faults. Covers registration, the exchange (header check, drain,
// continuation), decoding into the areas, broadcasts and the hole limits.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "comm/CommPort.h"
#include "core/Component.h"
#include "core/Dispatcher.h"
#include "modbus/ModBusRTUCodec.h"
#include "modbus/ModBusRTUDriver.h"
#include "tags/PLCBlock.h"
#include "tags/PLCTagNumber.h"
#include "tags/TagBit.h"
#include "tests/support/MemoryPort.h"

namespace {

// A small slave of station 16 behind a port that exists only in memory.
class TScriptPort : public testsupport::TMemoryPort {
 public:
  enum Fault { fNone, fDrop, fException, fForeign, fBadCrc, fCut, fNoise, fLate };

  explicit TScriptPort(TComponent* owner) : TMemoryPort(owner) {
    respond = [this](const BYTES& frame) { return Respond(frame); };
  }

  // The slave's state; take Device() to change it while the driver runs.
  std::map<int, uint16_t> regs;
  uint16_t inputs = 0;
  Fault fault = fNone;
  uint8_t exceptionCode = 2;

 private:
  BYTES Respond(const BYTES& frame) {
    if (frame.size() < 4 || frame[0] != 16 || !ModBusRTU::CheckCRC(frame)) return {};
    BYTES answer = Answer(frame);
    switch (fault) {
      case fNone: break;
      case fDrop: answer.clear(); break;
      case fException:
        answer = {16, static_cast<uint8_t>(frame[1] | 0x80), exceptionCode};
        ModBusRTU::AppendCRC(answer);
        break;
      case fForeign:
        answer[0] = 17;
        answer.resize(answer.size() - 2);
        ModBusRTU::AppendCRC(answer);
        break;
      case fBadCrc: answer.back() ^= 0xFF; break;
      case fCut: answer.resize(5); break;
      case fNoise: answer = {0x55, 0xAA, 0x00, 0x13, 0x37, 0x42}; break;
      case fLate:
        // Arrives only once the read waiting for it has given up.
        ReceiveAfterNextRead(answer);
        answer.clear();
        break;
    }
    return answer;
  }

  BYTES Answer(const BYTES& f) {
    const int fn = f[1];
    const int a = (f[2] << 8) | f[3];
    const int q = (f[4] << 8) | f[5];
    BYTES out = {16, static_cast<uint8_t>(fn)};
    if (fn == 3) {
      out.push_back(static_cast<uint8_t>(2 * q));
      for (int i = 0; i < q; ++i) {
        out.push_back(static_cast<uint8_t>(regs[a + i] >> 8));
        out.push_back(static_cast<uint8_t>(regs[a + i] & 0xFF));
      }
    } else if (fn == 2) {
      out.push_back(static_cast<uint8_t>((q + 7) / 8));
      for (int i = 0; i < (q + 7) / 8; ++i) out.push_back(static_cast<uint8_t>((inputs >> (8 * i)) & 0xFF));
    } else if (fn == 6) {
      regs[a] = static_cast<uint16_t>(q);
      out.insert(out.end(), f.begin() + 2, f.begin() + 6);
    } else if (fn == 16) {
      for (int i = 0; i < q; ++i) {
        const auto at = static_cast<size_t>(7 + 2 * i);
        regs[a + i] = static_cast<uint16_t>((f[at] << 8) | f[at + 1]);
      }
      out.insert(out.end(), f.begin() + 2, f.begin() + 6);
    } else {
      out = {16, static_cast<uint8_t>(fn | 0x80), 1};
    }
    ModBusRTU::AppendCRC(out);
    return out;
  }
};

class ModBusDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = new TScriptPort(&owner);
    driver = new TModBusRTUDriver(&owner);
    driver->SetReadSomethingAlways(false);
    driver->SetCommunicationPort(port);
    // One read attempt per part: a late answer then arrives after the read has given up.
    port->SetReadRetries(1);
    port->SetActive(true);
  }
  void TearDown() override { owner.DestroyComponents(); }

  template <class T>
  T* Make(uint32_t station, uint32_t rd, uint32_t wr, uint32_t address, TTagType type, bool autoRead) {
    T* t = new T(&owner);
    t->SetAutoRead(autoRead);
    t->SetUpdateTime(1000000);  // never due on its own: the tests drive every exchange
    t->SetPLCStation(station);
    t->SetMemReadFunction(rd);
    t->SetMemWriteFunction(wr);
    t->SetMemAddress(address);
    t->SetTagType(type);
    t->SetProtocolDriver(driver);
    return t;
  }
  TPLCBlock* Block(uint32_t station, uint32_t rd, uint32_t wr, uint32_t address, uint32_t size, TTagType type,
                   bool autoRead) {
    TPLCBlock* b = Make<TPLCBlock>(station, rd, wr, address, type, autoRead);
    b->SetSize(size);
    return b;
  }

  // (start, end, ReadFaults, ReadSuccess) of the ranges of an area of a station.
  struct RangeInfo {
    int32_t start, end;
    uint32_t faults, success;
    TArrayOfDouble values;
  };
  std::vector<RangeInfo> Ranges(int32_t station, int32_t function) {
    std::vector<RangeInfo> out;
    driver->WithStations([&](const TModBusDriver& d) {
      const TModBusPLC* st = d.FindStation(station);
      if (!st) return;
      for (const TRegisterRange& r : st->Area(function)->Blocks())
        out.push_back({r.AddressStart(), r.AddressEnd(), r.ReadFaults(), r.ReadSuccess(), r.Values()});
    });
    return out;
  }
  bool HasStation(int32_t station) {
    bool has = false;
    driver->WithStations([&](const TModBusDriver& d) { has = d.FindStation(station) != nullptr; });
    return has;
  }

  TComponent owner;
  TScriptPort* port = nullptr;
  TModBusRTUDriver* driver = nullptr;
};

BYTES Frame(BYTES body) {
  ModBusRTU::AppendCRC(body);
  return body;
}

}  // namespace

TEST_F(ModBusDriverTest, RegistrationEntersAddressesByStationAndFunction) {
  TPLCBlock* pos = Block(16, 3, 16, 87, 3, pttLongInt, true);
  TPLCBlock* ins = Block(16, 2, 0, 0, 1, pttWord, true);
  auto* broadcast = Make<TPLCTagNumber>(0, 3, 16, 81, pttWord, true);
  auto* tooHigh = Make<TPLCTagNumber>(256, 3, 16, 81, pttWord, true);
  auto* coilWrite = Make<TPLCTagNumber>(17, 5, 5, 4, pttDefault, true);

  EXPECT_TRUE(pos->IsScanEnabled());
  EXPECT_TRUE(ins->IsScanEnabled());
  auto hr = Ranges(16, 3);
  ASSERT_EQ(1u, hr.size());
  EXPECT_EQ(87, hr[0].start);
  EXPECT_EQ(92, hr[0].end);  // three 32-bit values span six registers
  auto di = Ranges(16, 2);
  ASSERT_EQ(1u, di.size());
  EXPECT_EQ(0, di[0].start);
  EXPECT_EQ(15, di[0].end);  // one 16-bit word of inputs

  for (TPLCTag* t : {static_cast<TPLCTag*>(broadcast), static_cast<TPLCTag*>(tooHigh)}) {
    EXPECT_TRUE(driver->OwnsTag(t));
    EXPECT_FALSE(dynamic_cast<TPLCTagNumber*>(t)->IsScanEnabled());
  }
  EXPECT_FALSE(HasStation(0));
  EXPECT_FALSE(HasStation(256));
  // Read function 5: the station exists, no area holds anything, no scanning.
  EXPECT_TRUE(HasStation(17));
  EXPECT_FALSE(coilWrite->IsScanEnabled());
  for (int f = 1; f <= 4; ++f) EXPECT_TRUE(Ranges(17, f).empty());

  // Leaving the driver releases the addresses; the station record stays.
  pos->SetProtocolDriver(nullptr);
  EXPECT_TRUE(Ranges(16, 3).empty());
  EXPECT_TRUE(HasStation(16));
  EXPECT_EQ(1u, Ranges(16, 2).size());
}

TEST_F(ModBusDriverTest, SynchronousReadSendsTheFrameAndDecodesSignedPositions) {
  TPLCBlock* pos = Block(16, 3, 16, 87, 3, pttLongInt, true);
  {
    std::lock_guard g(port->Device());
    // -2, 100000, -1 as low word first.
    const uint16_t words[] = {0xFFFE, 0xFFFF, 0x86A0, 0x0001, 0xFFFF, 0xFFFF};
    for (int i = 0; i < 6; ++i) port->regs[87 + i] = words[i];
  }
  pos->Read();
  EXPECT_EQ(ioOk, pos->LastSyncReadStatus());
  EXPECT_EQ(-2, pos->ValueAt(0));
  EXPECT_EQ(100000, pos->ValueAt(1));
  EXPECT_EQ(-1, pos->ValueAt(2));
  ASSERT_FALSE(port->Written().empty());
  EXPECT_EQ(Frame({0x10, 0x03, 0x00, 87, 0x00, 0x06}), port->Written().back());
  // The answer went into the holding-register area too (the block's background scan may have
  // read the range as well by now).
  auto hr = Ranges(16, 3);
  ASSERT_EQ(1u, hr.size());
  EXPECT_LE(1u, hr[0].success);
  EXPECT_EQ(0xFFFE, hr[0].values[0]);
  // First part 3 bytes, then the announced 12 + 2.
  EXPECT_EQ(0u, port->PendingInput());
}

TEST_F(ModBusDriverTest, FaultsEndInTheirResultsAndMarkTheRangesTheyConcern) {
  struct Row {
    const char* name;
    TScriptPort::Fault fault;
    TProtocolIOResult result;
    uint32_t faultsAdded;  // on the range of the request: every failed read counts
  };
  const Row rows[] = {
      {"exception 2", TScriptPort::fException, ioIllegalRegAddress, 1},
      {"foreign station, drained", TScriptPort::fForeign, ioCommError, 1},
      {"line noise, drained", TScriptPort::fNoise, ioCommError, 1},
      {"CRC error", TScriptPort::fBadCrc, ioCommError, 1},
      {"no answer", TScriptPort::fDrop, ioEmptyPacket, 1},
      {"answer cut short", TScriptPort::fCut, ioTimeOut, 1},
      {"good", TScriptPort::fNone, ioOk, 0},
  };
  TPLCBlock* speeds = Block(16, 3, 16, 93, 4, pttWord, true);
  {
    std::lock_guard g(port->Device());
    for (int i = 0; i < 4; ++i) port->regs[93 + i] = static_cast<uint16_t>(1000 + i);
  }
  speeds->Read();
  ASSERT_EQ(ioOk, speeds->LastSyncReadStatus());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard g(port->Device());
      port->fault = r.fault;
      for (int i = 0; i < 4; ++i) port->regs[93 + i] = static_cast<uint16_t>(2000 + i);
    }
    const uint32_t faultsBefore = Ranges(16, 3)[0].faults;
    const uint32_t errorsBefore = speeds->CommReadErrors();
    speeds->Read();
    EXPECT_EQ(r.result, speeds->LastSyncReadStatus()) << ProtocolIOResultName(speeds->LastSyncReadStatus());
    EXPECT_EQ(faultsBefore + r.faultsAdded, Ranges(16, 3)[0].faults);
    EXPECT_EQ(0u, port->PendingInput()) << "line not drained";
    if (r.result == ioOk) {
      EXPECT_EQ(2000, speeds->ValueAt(0));
    } else {
      EXPECT_EQ(errorsBefore + 1, speeds->CommReadErrors());
      EXPECT_EQ(1000, speeds->ValueAt(0)) << "a failed read must keep the values";
    }
    std::lock_guard g(port->Device());
    for (int i = 0; i < 4; ++i) port->regs[93 + i] = static_cast<uint16_t>(1000 + i);
    port->fault = TScriptPort::fNone;
  }
}

TEST_F(ModBusDriverTest, EveryExchangeIsRecordedWithItsFateAndCountedForItsStation) {
  struct Row {
    const char* name;
    TScriptPort::Fault fault;
    TExchangeOutcome outcome;
    uint8_t exceptionCode;
    bool answerBytes;  // something of an answer arrived and is in the record
  };
  const Row rows[] = {
      {"good", TScriptPort::fNone, TExchangeOutcome::Ok, 0, true},
      // Thrown away with the input after the failed read: the port does not count it as a late
      // answer, and neither does the record.
      {"late answer", TScriptPort::fLate, TExchangeOutcome::NoAnswer, 0, false},
      {"exception 3", TScriptPort::fException, TExchangeOutcome::Exception, 3, true},
      {"foreign station", TScriptPort::fForeign, TExchangeOutcome::ForeignStation, 0, true},
      {"line noise", TScriptPort::fNoise, TExchangeOutcome::Rejected, 0, true},
      {"CRC error", TScriptPort::fBadCrc, TExchangeOutcome::CrcError, 0, true},
      {"no answer", TScriptPort::fDrop, TExchangeOutcome::NoAnswer, 0, false},
      {"answer cut short", TScriptPort::fCut, TExchangeOutcome::Short, 0, true},
  };
  TPLCBlock* speeds = Block(16, 3, 16, 93, 4, pttWord, false);
  TExchangeLog& log = port->Exchanges();
  uint64_t bytesOut = 0, bytesIn = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard g(port->Device());
      port->fault = r.fault;
      port->exceptionCode = 3;
    }
    const uint64_t before = log.LastSequence();
    const uint64_t txBefore = static_cast<uint64_t>(port->TXBytes());
    const uint64_t rxBefore = static_cast<uint64_t>(port->RXBytes());
    speeds->Read();
    const auto records = log.Since(before);
    ASSERT_EQ(1u, records.size()) << "one record per exchange";
    const TExchangeRecord& rec = records[0];
    EXPECT_EQ(before + 1, rec.Sequence);
    EXPECT_EQ(r.outcome, rec.Outcome) << ExchangeOutcomeName(rec.Outcome);
    EXPECT_EQ(r.exceptionCode, rec.ExceptionCode);
    EXPECT_EQ(16u, rec.Peer);
    EXPECT_EQ(Frame({16, 3, 0, 93, 0, 4}), rec.Request);
    EXPECT_EQ(r.answerBytes, !rec.Answer.empty());
    EXPECT_EQ(static_cast<uint64_t>(port->TXBytes()) - txBefore, rec.BytesOut);
    EXPECT_EQ(static_cast<uint64_t>(port->RXBytes()) - rxBefore, rec.BytesIn);
    EXPECT_EQ(rec.Answer.size(), rec.BytesIn);
    EXPECT_GE(rec.ResponseUs, 0);
    EXPECT_GE(rec.DurationUs, rec.ResponseUs);
    EXPECT_GT(rec.StartUs, 0);
    if (rec.Sequence > 1) {
      EXPECT_GE(rec.SilenceBeforeUs, 0);
    }
    bytesOut += rec.BytesOut;
    bytesIn += rec.BytesIn;
    std::lock_guard g(port->Device());
    port->fault = TScriptPort::fNone;
  }

  const auto stats = log.Statistics();
  ASSERT_EQ(1u, stats.size());
  const TStationStatistics& s = stats[0];
  EXPECT_EQ(16u, s.Station);
  EXPECT_EQ(std::size(rows), s.Requests);
  EXPECT_EQ(1u, s.Answers);
  EXPECT_EQ(2u, s.NoAnswers);
  EXPECT_EQ(1u, s.CrcErrors);
  EXPECT_EQ(1u, s.Foreign);
  EXPECT_EQ(1u, s.Short);
  EXPECT_EQ(1u, s.Garbled);
  EXPECT_EQ(1u, s.Exceptions.at(3));
  EXPECT_EQ(bytesOut, s.BytesOut);
  EXPECT_EQ(bytesIn, s.BytesIn);
  EXPECT_GE(s.MaxUs, s.P99Us);
  EXPECT_GE(s.P99Us, s.MedianUs);
  EXPECT_GE(s.MedianUs, 0);
}

TEST_F(ModBusDriverTest, ALateAnswerIsNotTakenForTheNextRequest) {
  TPLCBlock* speeds = Block(16, 3, 16, 93, 4, pttWord, false);
  TPLCBlock* currents = Block(16, 3, 16, 97, 4, pttWord, false);
  {
    std::lock_guard g(port->Device());
    for (int i = 0; i < 8; ++i) port->regs[93 + i] = static_cast<uint16_t>(100 + i);
    port->fault = TScriptPort::fLate;
  }
  speeds->Read();
  EXPECT_EQ(ioEmptyPacket, speeds->LastSyncReadStatus());
  {
    std::lock_guard g(port->Device());
    port->fault = TScriptPort::fNone;
  }
  // Same function, same size: only the line's history tells the two answers apart.
  currents->Read();
  EXPECT_EQ(ioOk, currents->LastSyncReadStatus());
  EXPECT_EQ(104, currents->ValueAt(0)) << "the late answer of the speeds was taken for the currents";
  speeds->Read();
  EXPECT_EQ(100, speeds->ValueAt(0));
  EXPECT_EQ(0u, port->PendingInput());
}

TEST_F(ModBusDriverTest, WritesEchoIntoTheCacheAndExceptionsToWritesAreDecoded) {
  TPLCBlock* speeds = Block(16, 3, 16, 93, 4, pttWord, true);
  speeds->SetSyncWrites(true);
  // A new range is due at once: its first background read comes first, so that the write's
  // store below is told apart from it (the next read is due only after the update time).
  ASSERT_TRUE(ProcessMessagesUntil(
      [&] {
        const auto r = Ranges(16, 3);
        return !r.empty() && r[0].success >= 1;
      },
      10000));
  const uint32_t storesBefore = Ranges(16, 3)[0].success;
  speeds->SetValueAt(2, 1234);
  EXPECT_EQ(ioOk, speeds->LastSyncWriteStatus());
  EXPECT_EQ(Frame({0x10, 0x10, 0x00, 95, 0x00, 0x01, 0x02, 0x04, 0xD2}), port->Written().back());
  EXPECT_EQ(1234, speeds->ValueAt(2));
  auto hr = Ranges(16, 3);
  ASSERT_EQ(1u, hr.size());
  EXPECT_EQ(1234, hr[0].values[2]) << "the cache follows the write without a read";
  EXPECT_EQ(storesBefore, hr[0].success) << "the echo stores its item, it is no read of the whole range";

  // A refused multiple-register write is the device's exception, not line noise.
  {
    std::lock_guard g(port->Device());
    port->fault = TScriptPort::fException;
    port->exceptionCode = 3;
  }
  speeds->SetValueAt(0, 5);
  EXPECT_EQ(ioIllegalValue, speeds->LastSyncWriteStatus());
  EXPECT_EQ(1u, speeds->CommWriteErrors());

  // Function 6 on a word with bit tags: the other bits are kept.
  {
    std::lock_guard g(port->Device());
    port->fault = TScriptPort::fNone;
    port->regs[0] = 0x0104;
  }
  TPLCBlock* outs = Block(16, 3, 6, 0, 1, pttWord, true);
  outs->SetSyncWrites(true);
  auto* word = new TPLCBlockElement(&owner);
  word->SetPLCBlock(outs);
  auto* hiz = new TTagBit(&owner);
  hiz->SetPLCTag(word);
  hiz->SetStartBit(7);
  hiz->SetEndBit(7);
  outs->Read();
  ASSERT_EQ(0x0104, outs->ValueAt(0));
  hiz->SetValue(1);
  EXPECT_EQ(Frame({0x10, 0x06, 0x00, 0x00, 0x01, 0x84}), port->Written().back());
  EXPECT_EQ(ioOk, outs->LastSyncWriteStatus());
  EXPECT_EQ(1, hiz->GetValue());
}

// A bit merged into the word the device holds says what its read and its write did: a failed
// read sends nothing, so the write carries the read's failure.
TEST_F(ModBusDriverTest, ABitsReadModifyWriteReturnsWhatTheReadAndTheWriteDid) {
  // Not scanned: every frame on the line is the command's.
  TPLCBlock* outs = Block(16, 3, 6, 0, 1, pttWord, false);
  auto* word = new TPLCBlockElement(&owner);
  word->SetPLCBlock(outs);
  auto* bit = new TTagBit(&owner);
  bit->SetPLCTag(word);
  bit->SetStartBit(3);
  bit->SetEndBit(3);
  struct Case {
    TScriptPort::Fault fault;
    TProtocolIOResult read, write;
    uint16_t held;  // the word in the device afterwards
  };
  const Case cases[] = {
      {TScriptPort::fNone, ioOk, ioOk, 0x0109},
      {TScriptPort::fException, ioIllegalRegAddress, ioIllegalRegAddress, 0x0101},
      {TScriptPort::fDrop, ioEmptyPacket, ioEmptyPacket, 0x0101},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard g(port->Device());
      port->regs[0] = 0x0101;
      port->fault = c.fault;
    }
    const size_t sentBefore = port->Written().size();
    const TModifyResult r = bit->ModifyRaw([](double) { return 1; });
    EXPECT_EQ(c.read, r.Read) << c.fault;
    EXPECT_EQ(c.write, r.Write) << c.fault;
    std::lock_guard g(port->Device());
    EXPECT_EQ(c.held, port->regs[0]) << c.fault;
    EXPECT_EQ(sentBefore + (c.read == ioOk ? 2 : 1), port->Written().size()) << c.fault;
  }
  // Without a driver the change is the tag's own: nothing was read or written.
  bit->SetPLCTag(nullptr);
  const TModifyResult local = bit->ModifyRaw([](double) { return 0; });
  EXPECT_EQ(ioNone, local.Read);
  EXPECT_EQ(ioNone, local.Write);
}

TEST_F(ModBusDriverTest, BroadcastWritesWaitForNoAnswer) {
  auto* pulse = Make<TPLCTagNumber>(0, 3, 16, 81, pttWord, false);
  pulse->SetSyncWrites(true);
  const int readsBefore = port->ReadAttempts();
  pulse->SetValue(250);
  EXPECT_EQ(ioOk, pulse->LastSyncWriteStatus());
  EXPECT_EQ(Frame({0x00, 0x10, 0x00, 81, 0x00, 0x01, 0x02, 0x00, 0xFA}), port->Written().back());
  EXPECT_EQ(readsBefore, port->ReadAttempts()) << "a broadcast must not wait for an answer";
  EXPECT_EQ(250, pulse->GetValue());

  // Without a port, or with a closed one, nothing is sent.
  port->SetActive(false);
  pulse->SetValue(3);
  EXPECT_EQ(ioNullDriver, pulse->LastSyncWriteStatus());
}

TEST_F(ModBusDriverTest, HoleLimitsRegroupTheirAreas) {
  for (uint32_t fn : {3u, 4u})
    for (uint32_t a : {0u, 20u}) Make<TPLCTagNumber>(16, fn, 0, a, pttWord, true);
  for (uint32_t a : {0u, 60u}) Make<TPLCTagNumber>(16, 1, 0, a, pttDefault, true);
  EXPECT_EQ(2u, Ranges(16, 3).size());
  EXPECT_EQ(2u, Ranges(16, 4).size());
  EXPECT_EQ(2u, Ranges(16, 1).size());  // 59 holes > 50
  driver->SetRegisterMaxHole(19);
  EXPECT_EQ(1u, Ranges(16, 3).size());
  EXPECT_EQ(1u, Ranges(16, 4).size());
  EXPECT_EQ(2u, Ranges(16, 1).size());
  driver->SetOutputMaxHole(59);
  EXPECT_EQ(1u, Ranges(16, 1).size());
  // Stations registered later take the current limits.
  Make<TPLCTagNumber>(18, 3, 0, 0, pttWord, true);
  Make<TPLCTagNumber>(18, 3, 0, 20, pttWord, true);
  EXPECT_EQ(1u, Ranges(18, 3).size());
}

TEST_F(ModBusDriverTest, ItemBitsFollowTheFunction) {
  struct Row {
    uint32_t rd, wr;
    uint8_t readBits, writeBits;
    TTagType readType, writeType;
  };
  const Row rows[] = {{1, 5, 1, 1, pttDefault, pttDefault}, {2, 15, 1, 1, pttDefault, pttDefault},
                      {3, 6, 16, 16, pttWord, pttWord},     {4, 16, 16, 16, pttWord, pttWord},
                      {3, 15, 16, 1, pttWord, pttDefault},  {7, 9, 16, 16, pttDouble, pttDouble}};
  for (const Row& r : rows) {
    auto* t = Make<TPLCTagNumber>(16, r.rd, r.wr, 0, pttWord, false);
    TTagType type = pttDouble;
    EXPECT_EQ(r.readBits, driver->ItemBits(t, false, type)) << r.rd;
    EXPECT_EQ(r.readType, type);
    type = pttDouble;
    EXPECT_EQ(r.writeBits, driver->ItemBits(t, true, type)) << r.wr;
    EXPECT_EQ(r.writeType, type);
  }
  // Tags outside the accepted classes count as function 0.
  TTagBit bit(&owner);
  TTagType type = pttFloat;
  EXPECT_EQ(16, driver->ItemBits(&bit, false, type));
  EXPECT_EQ(pttFloat, type);
}

TEST_F(ModBusDriverTest, BackgroundScanDeliversValuesOnTheMainThread) {
  {
    std::lock_guard g(port->Device());
    port->inputs = 0x0481;
  }
  TPLCBlock* ins = Block(16, 2, 0, 0, 1, pttWord, true);
  ins->SetUpdateTime(20);
  ASSERT_TRUE(ProcessMessagesUntil([&] { return ins->CommReadsOK() >= 2; }, 5000));
  EXPECT_EQ(0x0481, ins->ValueAt(0));
  EXPECT_EQ(ioOk, ins->LastASyncReadStatus());
  std::lock_guard g(port->Device());
  EXPECT_EQ(Frame({0x10, 0x02, 0x00, 0x00, 0x00, 0x10}), port->Written().back());
}

TEST(ModBusScanOrder, DueBeatsLatenessAndLatenessOrdersTheRest) {
  const TDateTime now = Now();
  const double ms = 1.0 / 86400000.0;
  auto item = [&](bool due, double ageMs, uint32_t scan) {
    TReqItem i;
    i.IsDue = due;
    i.LastUpdate = now - ageMs * ms;
    i.ScanTime = scan;
    return i;
  };
  // Due, barely late, beats a range that is not due but far older relative to its scan time.
  EXPECT_TRUE(ReqItemMoreUrgent(item(true, 500, 500), item(false, 9000, 10000), now));
  EXPECT_FALSE(ReqItemMoreUrgent(item(false, 9000, 10000), item(true, 500, 500), now));
  // Both due: the one later relative to its scan time comes first.
  EXPECT_TRUE(ReqItemMoreUrgent(item(true, 3000, 1000), item(true, 2500, 1000), now));
  EXPECT_TRUE(ReqItemMoreUrgent(item(true, 600, 200), item(true, 2000, 1000), now));
  // Neither due: the one closest to being due.
  EXPECT_TRUE(ReqItemMoreUrgent(item(false, 900, 1000), item(false, 100, 1000), now));
  // Scan time 0: lateness 0, so it loses against any late range of its kind.
  EXPECT_FALSE(ReqItemMoreUrgent(item(true, 5000, 0), item(true, 10, 5), now));
  EXPECT_DOUBLE_EQ(0.0, ReqItemLateness(item(true, 5000, 0), now));
}

// The one mapping from an exchange's outcome (with its exception code) to the tags' result.
TEST(ModBusRTUDriverResults, EveryOutcomeGivesItsResult) {
  using O = TExchangeOutcome;
  struct Case {
    O outcome;
    uint8_t code;
    bool broadcast;
    TProtocolIOResult result;
  };
  const Case cases[] = {
      {O::Ok, 0, false, ioOk},
      {O::Ok, 0, true, ioOk},
      {O::NotReady, 0, false, ioNullDriver},
      {O::Busy, 0, false, ioDriverError},
      {O::WriteFailed, 0, false, ioEmptyPacket},
      // Nothing answers a broadcast: a request that did not leave ran out of time.
      {O::WriteFailed, 0, true, ioTimeOut},
      {O::NoAnswer, 0, false, ioEmptyPacket},
      {O::Short, 0, false, ioTimeOut},
      {O::Rejected, 0, false, ioCommError},
      {O::Doubtful, 0, false, ioCommError},
      {O::DeviceLost, 0, false, ioCommError},
      {O::LateAnswer, 0, false, ioCommError},
      {O::CrcError, 0, false, ioCommError},
      {O::ForeignStation, 0, false, ioCommError},
      {O::Exception, 2, false, ioIllegalRegAddress},
      {O::Exception, 11, false, ioDeviceGatewayFailedToRespond},
      // A code the standard does not number: the answer is no answer this driver understands.
      {O::Exception, 9, false, ioCommError},
      {O::Exception, 0, false, ioCommError},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.result, ModBusRTU::ResultOfExchange(c.outcome, c.code, c.broadcast))
        << ExchangeOutcomeName(c.outcome) << " " << int{c.code} << (c.broadcast ? " broadcast" : "");
}

TEST(ModBusDriverNoPort, ReadsAndWritesWithoutAPortGiveNullDriver) {
  TComponent owner;
  auto* driver = new TModBusRTUDriver(&owner);
  auto* t = new TPLCTagNumber(&owner);
  t->SetAutoRead(false);
  t->SetPLCStation(16);
  t->SetMemReadFunction(3);
  t->SetMemWriteFunction(6);
  t->SetTagType(pttWord);
  t->SetProtocolDriver(driver);
  t->SetSyncWrites(true);
  t->Read();
  EXPECT_EQ(ioNullDriver, t->LastSyncReadStatus());
  t->SetValue(7);
  EXPECT_EQ(ioNullDriver, t->LastSyncWriteStatus());
  owner.DestroyComponents();
}

namespace {

size_t FramesTo(TScriptPort* port, uint8_t station) {
  std::lock_guard g(port->Device());
  size_t n = 0;
  for (const BYTES& f : port->Written()) n += !f.empty() && f[0] == station;
  return n;
}

}  // namespace

// Thirteen one-register tags eleven apart make a span of 133 registers: more than one request
// may carry, so it must not become one range.
TEST_F(ModBusDriverTest, SparseRegistrationsNeverAskForMoreThanOneRequestCarries) {
  std::vector<TPLCTagNumber*> tags;
  {
    std::lock_guard g(port->Device());
    for (int i = 0; i < 13; ++i) port->regs[11 * i] = static_cast<uint16_t>(1000 + i);
  }
  for (int i = 0; i < 13; ++i) {
    auto* t = Make<TPLCTagNumber>(16, 3, 6, static_cast<uint32_t>(11 * i), pttWord, true);
    t->SetUpdateTime(20);
    tags.push_back(t);
  }
  ASSERT_TRUE(ProcessMessagesUntil(
      [&] {
        for (auto* t : tags)
          if (!t->HasValue()) return false;
        return true;
      },
      20000));
  for (int i = 0; i < 13; ++i) EXPECT_EQ(1000 + i, tags[static_cast<size_t>(i)]->GetValue()) << i;
  std::lock_guard g(port->Device());
  for (const BYTES& f : port->Written()) {
    if (f.size() < 6 || f[1] != 3) continue;
    EXPECT_LE((f[4] << 8) | f[5], 125) << "read of " << ((f[4] << 8) | f[5]) << " registers";
  }
}

// A station that never answers keeps failing; its range backs off, so the healthy range goes on
// being read at its own pace instead of waiting behind it for ever.
// Destroying the owner ends the scan before the tags go: unregistering each tag would otherwise
// pause the scan once per tag, and each pause end let another exchange out (one line time-out per
// tag on a silent line).
TEST_F(ModBusDriverTest, DestroyingTheOwnerSendsNothingButTheExchangeUnderWay) {
  driver->SetReadSomethingAlways(true);
  for (uint32_t i = 0; i < 40; ++i) Make<TPLCTagNumber>(16, 3, 6, 200 * i, pttWord, true)->SetUpdateTime(1);
  ASSERT_TRUE(ProcessMessagesUntil([&] { return FramesTo(port, 16) >= 40; }, 10000));
  std::atomic<bool> tearingDown{false};
  std::atomic<int> sentDuringTeardown{0};
  {
    std::lock_guard g(port->Device());  // the scan thread calls it under this lock
    const auto slave = port->respond;
    port->respond = [&, slave](const BYTES& frame) {
      if (tearingDown) ++sentDuringTeardown;
      return slave(frame);
    };
  }
  tearingDown = true;
  owner.DestroyComponents();
  EXPECT_LE(sentDuringTeardown.load(), 1);
}

TEST_F(ModBusDriverTest, ASilentStationBacksOffAndDoesNotStarveTheOthers) {
  TPLCBlock* healthy = Block(16, 3, 16, 0, 2, pttWord, true);
  healthy->SetUpdateTime(20);
  auto* silent = Make<TPLCTagNumber>(17, 3, 6, 0, pttWord, true);
  silent->SetUpdateTime(20);
  ASSERT_TRUE(ProcessMessagesUntil([&] { return healthy->CommReadsOK() >= 30; }, 20000))
      << "healthy reads: " << healthy->CommReadsOK();
  // Its failure reached the tag, which says so.
  ASSERT_TRUE(ProcessMessagesUntil([&] { return silent->CommReadErrors() > 0; }, 20000));
  EXPECT_EQ(ioEmptyPacket, silent->LastReadResult());
  EXPECT_TRUE(silent->IsStale());
  EXPECT_FALSE(healthy->IsStale());
  // Tried again and again, but each time after twice the wait: far fewer attempts than the
  // healthy range's reads.
  const size_t attempts = FramesTo(port, 17);
  EXPECT_GE(attempts, 2u);
  EXPECT_LT(attempts, FramesTo(port, 16) / 2);
}

// Two drivers share one port: a request and its answer are one transaction, so neither driver's
// purge or read can fall between the other's request and answer.
TEST_F(ModBusDriverTest, TwoDriversOnOnePortNeverSpoilEachOthersExchanges) {
  auto* second = new TModBusRTUDriver(&owner);
  second->SetCommunicationPort(port);
  second->SetReadSomethingAlways(true);
  driver->SetReadSomethingAlways(true);
  {
    std::lock_guard g(port->Device());
    for (int i = 0; i < 8; ++i) port->regs[i] = static_cast<uint16_t>(100 + i);
  }
  TPLCBlock* a = Block(16, 3, 16, 0, 8, pttWord, true);
  a->SetUpdateTime(5);
  auto* b = new TPLCBlock(&owner);
  b->SetPLCStation(16);
  b->SetMemReadFunction(3);
  b->SetMemAddress(0);
  b->SetSize(8);
  b->SetTagType(pttWord);
  b->SetUpdateTime(5);
  b->SetProtocolDriver(second);
  ASSERT_TRUE(
      ProcessMessagesUntil([&] { return a->CommReadsOK() >= 100 && b->CommReadsOK() >= 100; }, 20000));
  EXPECT_EQ(0u, a->CommReadErrors());
  EXPECT_EQ(0u, b->CommReadErrors());
  EXPECT_EQ(107, a->ValueAt(7));
  EXPECT_EQ(107, b->ValueAt(7));
}
