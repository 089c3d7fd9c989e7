#include "modbus/ModBusDriver.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include "core/Log.h"

#include "comm/CrossThread.h"
#include "core/DateTime.h"
#include "core/Exceptions.h"
#include "modbus/ModBusRTUCodec.h"
#include "protocol/ScanThreads.h"

namespace {

std::mutex g_hookLock;
TModBusDriver::TTagBuilderHook g_tagBuilderHook;

}  // namespace

TPLCMemoryManager* TModBusPLC::Area(int32_t function) const {
  switch (function) {
    case 1: return Coils.get();
    case 2: return DiscreteInputs.get();
    case 3: return HoldingRegisters.get();
    case 4: return InputRegisters.get();
    default: return nullptr;
  }
}

double ReqItemLateness(const TReqItem& item, TDateTime now) {
  if (item.ScanTime == 0) return 0.0;
  return static_cast<double>(MilliSecondsBetween(now, item.LastUpdate)) / static_cast<double>(item.ScanTime);
}

bool ReqItemMoreUrgent(const TReqItem& a, const TReqItem& b, TDateTime now) {
  if (a.IsDue != b.IsDue) return a.IsDue;
  return ReqItemLateness(a, now) > ReqItemLateness(b, now);
}

TModBusDriver::TModBusDriver(TComponent* Owner) : TProtocolDriver(Owner) { SetReadSomethingAlways(true); }

TModBusDriver::~TModBusDriver() {
  // Threads stop and tags leave while the areas still exist.
  Destroying();
  stations_.clear();
}

void TModBusDriver::SetTagBuilderHook(TTagBuilderHook Hook) {
  std::lock_guard lock(g_hookLock);
  g_tagBuilderHook = std::move(Hook);
}

void TModBusDriver::OpenTagEditor(TComponent* OwnerOfNewTags) {
  TTagBuilderHook hook;
  {
    std::lock_guard lock(g_hookLock);
    hook = g_tagBuilderHook;
  }
  if (!hook) {
    TProtocolDriver::OpenTagEditor(OwnerOfNewTags);
    return;
  }
  hook(this, OwnerOfNewTags);
}

// ---------------------------------------------------------------------------------------------
// Hole limits

void TModBusDriver::ApplyHoles() {
  std::lock_guard io(IOLock());
  std::lock_guard tags(TagLock());
  for (auto& st : stations_) {
    st->Coils->SetMaxHole(static_cast<int32_t>(outputMaxHole_));
    st->DiscreteInputs->SetMaxHole(static_cast<int32_t>(inputMaxHole_));
    st->HoldingRegisters->SetMaxHole(static_cast<int32_t>(registerMaxHole_));
    st->InputRegisters->SetMaxHole(static_cast<int32_t>(registerMaxHole_));
  }
}

void TModBusDriver::SetOutputMaxHole(uint32_t Value) {
  if (Value == outputMaxHole_) return;
  outputMaxHole_ = Value;
  ApplyHoles();
}

void TModBusDriver::SetInputMaxHole(uint32_t Value) {
  if (Value == inputMaxHole_) return;
  inputMaxHole_ = Value;
  ApplyHoles();
}

void TModBusDriver::SetRegisterMaxHole(uint32_t Value) {
  if (Value == registerMaxHole_) return;
  registerMaxHole_ = Value;
  ApplyHoles();
}

// ---------------------------------------------------------------------------------------------
// Stations

const TModBusPLC* TModBusDriver::FindStation(int32_t StationNumber) const {
  for (const auto& st : stations_)
    if (st->StationNumber == StationNumber) return st.get();
  return nullptr;
}

TModBusPLC* TModBusDriver::StationRecord(int32_t StationNumber) {
  for (auto& st : stations_)
    if (st->StationNumber == StationNumber) return st.get();
  return nullptr;
}

TModBusPLC* TModBusDriver::AddStation(int32_t StationNumber) {
  auto st = std::make_unique<TModBusPLC>();
  st->StationNumber = StationNumber;
  auto make = [](int32_t maxBlockItems, uint32_t maxHole) {
    auto m = std::make_unique<TPLCMemoryManager>();
    m->SetMaxBlockItems(maxBlockItems);
    m->SetMaxHole(static_cast<int32_t>(maxHole));
    return m;
  };
  st->DiscreteInputs = make(2000, inputMaxHole_);
  st->Coils = make(2000, outputMaxHole_);
  st->HoldingRegisters = make(125, registerMaxHole_);
  st->InputRegisters = make(125, registerMaxHole_);
  stations_.push_back(std::move(st));
  return stations_.back().get();
}

void TModBusDriver::WithStations(const std::function<void(const TModBusDriver&)>& fn) {
  std::lock_guard io(IOLock());
  std::lock_guard tags(TagLock());
  fn(*this);
}

// ---------------------------------------------------------------------------------------------
// Registration

bool TModBusDriver::RecordOf(TComponent* Tag, TTagRec& rec) {
  // Only a tag the driver can scan tells where it lives; anything else is refused.
  auto* scan = dynamic_cast<IScanableTagInterface*>(Tag);
  if (!scan) return false;
  scan->FillTagRec(rec, 0, 0);
  return true;
}

TModBusDriver::TagAddress TModBusDriver::AddressOf(TComponent* Tag) {
  TagAddress a;
  TTagRec rec;
  if (!RecordOf(Tag, rec)) return a;
  a.accepted = true;
  a.station = rec.PLCStation > 255 ? 256 : rec.PLCStation;
  a.address = static_cast<uint32_t>(rec.MemAddress);
  a.readFunction = rec.MemReadFunction > 255 ? 0 : rec.MemReadFunction;
  a.scanTime = static_cast<uint32_t>(rec.UpdateTime);
  // The whole tag in device items (the record of element count 0).
  a.size = static_cast<uint32_t>(std::max(rec.ItemCount, 0));
  return a;
}

void TModBusDriver::RegisterTag(TComponent* Tag, bool /*ScanEnabled*/) {
  const TagAddress a = AddressOf(Tag);
  if (!a.accepted || a.station < 1 || a.station > 255 || OwnsTag(Tag)) {
    // An already listed tag reaches the base only to be refused there.
    TProtocolDriver::RegisterTag(Tag, false);
    return;
  }
  TModBusPLC* st = StationRecord(a.station);
  if (!st) st = AddStation(a.station);
  TPLCMemoryManager* area = st->Area(a.readFunction);
  if (area) area->RegisterAddresses(a.address, a.size, 1, a.scanTime);
  try {
    TProtocolDriver::RegisterTag(Tag, area != nullptr);
  } catch (...) {
    if (area) area->ReleaseAddresses(a.address, a.size, 1);
    throw;
  }
}

void TModBusDriver::UnregisterTag(TComponent* Tag) {
  TagAddress a;
  try {
    a = AddressOf(Tag);
  } catch (const ERangeError&) {
    // An address that does not fit a request record was refused at registration: it entered
    // nothing to release.
  }
  // Only a listed tag entered addresses; releasing for an unlisted one would undo another
  // tag's registration of the same addresses.
  if (a.accepted && a.station >= 1 && a.station <= 255 && a.size > 0 && OwnsTag(Tag)) {
    if (TModBusPLC* st = StationRecord(a.station))
      if (TPLCMemoryManager* area = st->Area(a.readFunction)) area->ReleaseAddresses(a.address, a.size, 1);
  }
  TProtocolDriver::UnregisterTag(Tag);
}

uint8_t TModBusDriver::ItemBits(TComponent* Tag, bool ForWriting, TTagType& ProtocolTagType) {
  int32_t function = 0;
  TTagRec rec;
  try {
    if (RecordOf(Tag, rec)) function = ForWriting ? rec.MemWriteFunction : rec.MemReadFunction;
  } catch (const ERangeError&) {
    // A part of the address beyond the record's range: no request can be made, function 0.
  }
  switch (function) {
    case 1:
    case 2:
    case 5:
    case 15: ProtocolTagType = pttDefault; return 1;
    case 3:
    case 4:
    case 6:
    case 16: ProtocolTagType = pttWord; return 16;
    default: return 16;
  }
}

// ---------------------------------------------------------------------------------------------
// Scan cycle and cached values

void TModBusDriver::ScanCycle(TCrossThread* /*Sender*/, int32_t& NeedSleep) {
  if (DriverDestroying() || IsDestroying()) {
    YieldThread();
    return;
  }
  // Without a ready port every read would fail at once and leave its range due: the loop would
  // spin. Wait instead; opening the port or a queued write wakes the thread early enough.
  if (TCommPortDriver* port = CommunicationPort(); !port || !port->IsReady()) {
    PortNotReady();
    portWasDown_ = true;
    NeedSleep = MaxIdleSleepMs;
    return;
  }
  if (portWasDown_) {
    // The port is back: what failed while it was gone is read again at once, not after the
    // back-off its failures built up.
    portWasDown_ = false;
    for (const auto& st : stations_)
      for (int32_t function = 1; function <= 4; ++function) st->Area(function)->EndBackOff();
  }
  const TDateTime now = Now();
  bool any = false;
  TReqItem best;
  int64_t msToFirstDue = std::numeric_limits<int64_t>::max();
  // Only the most urgent range is read, so a single pass that keeps the best item replaces the
  // sort; every item is judged at the same moment, which keeps the order consistent.
  static const int32_t kFunctions[] = {1, 2, 3, 4};
  for (const auto& st : stations_) {
    for (int32_t function : kFunctions) {
      const TPLCMemoryManager* area = st->Area(function);
      for (const TRegisterRange& range : area->Blocks()) {
        // A range that keeps failing is planned from its last attempt with its back-off, so
        // it cannot stay the most overdue range and starve the others.
        TReqItem item;
        item.LastUpdate = range.ScheduleBase();
        item.StationNumber = st->StationNumber;
        item.FunctionCode = function;
        item.Address = range.AddressStart();
        item.Size = range.Size();
        item.ScanTime = range.ScheduleInterval();
        const int64_t elapsed = MilliSecondsBetween(now, item.LastUpdate);
        item.IsDue = elapsed >= static_cast<int64_t>(item.ScanTime);
        if (!item.IsDue)
          msToFirstDue = std::min<int64_t>(msToFirstDue, static_cast<int64_t>(item.ScanTime) - elapsed);
        // The rule its test guards: a due range first, then the one latest for its interval.
        if (!any || ReqItemMoreUrgent(item, best, now)) {
          best = item;
          any = true;
        }
      }
    }
  }
  if (!any || (!best.IsDue && !ReadSomethingAlways())) {
    // Nothing to read: sleep until the first range falls due; a registration or a queued write
    // wakes the thread earlier.
    NeedSleep = any ? static_cast<int32_t>(std::clamp<int64_t>(msToFirstDue, 1, INT32_MAX - 1))
                    : TScanThread::SleepUntilWoken;
    return;
  }
  TTagRec rec;
  rec.PLCStation = best.StationNumber;
  rec.MemReadFunction = best.FunctionCode;
  rec.MemAddress = best.Address;
  rec.ItemCount = best.Size;
  // The decoder stores the values in the area (or marks the range's fault); the tags get them
  // from there.
  TArrayOfDouble values;
  const TDateTime sent = Now();
  if (PerformRead(rec, values, false) == ioOk)
    if (TModBusPLC* st = StationRecord(rec.PLCStation))
      st->Area(rec.MemReadFunction)
          ->PlanFromSend(static_cast<uint32_t>(rec.MemAddress), static_cast<uint32_t>(rec.ItemCount), sent);
  // The decoder stored the values or marked the fault; the due tags get them now.
  ValuesStored();
}

void TModBusDriver::GetCachedValues(const TTagRec& Tag, TScanReadRec& values) {
  const size_t count = Tag.ItemCount > 0 ? static_cast<size_t>(Tag.ItemCount) : 0;
  if (values.Values.size() < count) values.Values.resize(count);
  std::fill(values.Values.begin(), values.Values.end(), 0.0);
  values.ItemOffset = Tag.ItemOffset;
  values.ElementOffset = Tag.ElementOffset;
  TModBusPLC* st = StationRecord(Tag.PLCStation);
  if (!st) {
    values.ValuesTimeStamp = Now();
    values.QueryResult = ioDriverError;
    values.Values.clear();
    values.GoodQueries = 0;
    values.FailedQueries = 1;
    return;
  }
  if (TPLCMemoryManager* area = st->Area(Tag.MemReadFunction))
    area->FetchValues(static_cast<uint32_t>(Tag.MemAddress), static_cast<uint32_t>(count), 1, values.Values,
                      values.QueryResult, values.ValuesTimeStamp);
  // A station found silent in the exchange under way is silent for its values too, also before
  // its ranges are marked once the exchange has ended.
  if (values.QueryResult == ioOk || values.QueryResult == ioNone)
    if (const TProtocolIOResult silence = SilenceOf(Tag.PLCStation); silence != ioOk)
      values.QueryResult = silence;
  const bool good = values.QueryResult == ioOk;
  values.GoodQueries = good ? 1 : 0;
  values.FailedQueries = good ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Exchanges

namespace {

// Hands the driver's tag lock back while the port works on one request, and takes it again
// afterwards (also when the exchange ends by an exception), so the update thread can fetch
// cached values while this thread waits on the line. The areas change only after the lock is
// back. The port takes no driver lock, so the two never nest the other way round.
class TagLockHandback {
 public:
  explicit TagLockHandback(std::recursive_mutex& lock) : lock_(lock) { lock_.unlock(); }
  ~TagLockHandback() { lock_.lock(); }
  TagLockHandback(const TagLockHandback&) = delete;
  TagLockHandback& operator=(const TagLockHandback&) = delete;

 private:
  std::recursive_mutex& lock_;
};

}  // namespace

uint32_t TModBusDriver::ExpectedAnswerLength(const BYTES& /*Request*/) { return 256; }

TModBusDriver::TExchangeOutcomeResult TModBusDriver::Exchange(const BYTES& request, bool broadcast,
                                                              int32_t station, bool write) {
  TExchangeOutcomeResult out;
  TCommPortDriver* port = CommunicationPort();
  if (!port || !port->IsReady()) {
    out.result = ioNullDriver;
    return out;
  }
  TExchangeRequest req;
  req.DriverID = DriverID();
  req.Peer = static_cast<uint32_t>(std::max(station, 0));
  req.Request = request;
  req.FirstReadLength = broadcast ? 0 : firstReadLength_;
  req.AnswerLength = broadcast ? 0 : ExpectedAnswerLength(request);
  req.DelayBetweenCommands = commandDelay_;
  req.AwaitLateAnswer = write;
  // A station that stops answering is told at once, not after the guard that follows.
  if (!broadcast)
    req.OnOutcome = [this, station](TExchangeOutcome outcome) {
      if (SilentOutcome(outcome) &&
          SetLiveness(station, TLiveness::Silent, ModBusRTU::ResultOfExchange(outcome)) != TLiveness::Silent)
        StationLivenessChanged(station, false, ModBusRTU::ResultOfExchange(outcome));
    };
  const size_t fi = functionIndex_;
  req.RestLength = [this, &request, fi](const BYTES& first) -> int32_t {
    // The answer must come from the station asked, with the function asked or an exception to
    // it (the request's function with bit 7 set; 0x81..0x88 for functions 1 to 8).
    if (fi < 1 || request.size() <= fi || first.size() <= fi || first[fi - 1] != request[fi - 1]) return -1;
    const uint8_t got = first[fi];
    const uint8_t asked = request[fi];
    if (!(got == asked || (got >= 0x81 && got <= 0x88) || got == (asked | 0x80))) return -1;
    return RemainingResponseLength(first);
  };
  req.Classify = [this](const BYTES& rq, const BYTES& answer, TExchangeOutcome outcome, uint8_t& code) {
    return ClassifyAnswer(rq, answer, outcome, code);
  };
  {
    TagLockHandback handback(TagLock());
    out.exchange = port->Transact(req);
  }
  // A short answer goes to the decoder, which judges what arrived (it reports the time-out and
  // marks the ranges). Transact returns no outcome that only a record holds (an exception among
  // them: the decoder reads it from the answer).
  out.result = out.exchange.Outcome == TExchangeOutcome::Short
                   ? ioOk
                   : ModBusRTU::ResultOfExchange(out.exchange.Outcome, 0, broadcast);
  return out;
}

TProtocolIOResult TModBusDriver::DecodeExchange(const BYTES& request, const TExchangeResult& exchange,
                                                TArrayOfDouble& Values) {
  return DecodeAnswer(request, exchange.Answer, exchange.Outcome == TExchangeOutcome::Ok, Values);
}

void TModBusDriver::MarkReadFault(const TTagRec& tagrec, TProtocolIOResult result) {
  if (tagrec.ItemCount <= 0) return;
  if (TModBusPLC* st = StationRecord(tagrec.PLCStation))
    if (TPLCMemoryManager* area = st->Area(tagrec.MemReadFunction))
      area->MarkFault(static_cast<uint32_t>(tagrec.MemAddress), static_cast<uint32_t>(tagrec.ItemCount), 1,
                      result);
}

TModBusDriver::TLiveness TModBusDriver::SetLiveness(int32_t Station, TLiveness State,
                                                    TProtocolIOResult Result) {
  std::lock_guard lock(livenessLock_);
  TLiveness& state = liveness_[Station];
  const TLiveness before = state;
  state = State;
  if (State == TLiveness::Silent) silentResult_[Station] = Result;
  else silentResult_.erase(Station);
  return before;
}

TProtocolIOResult TModBusDriver::SilenceOf(int32_t Station) {
  std::lock_guard lock(livenessLock_);
  const auto it = silentResult_.find(Station);
  return it == silentResult_.end() ? ioOk : it->second;
}

bool TModBusDriver::SilentOutcome(TExchangeOutcome Outcome) {
  switch (Outcome) {
    case TExchangeOutcome::NoAnswer:
    case TExchangeOutcome::DeviceLost:
    case TExchangeOutcome::WriteFailed:
    case TExchangeOutcome::NotReady: return true;
    default: return false;  // an answer, or something answered, though not clearly this station
  }
}

void TModBusDriver::NoteStation(int32_t Station, const TExchangeOutcomeResult& x) {
  const TExchangeOutcome outcome = x.exchange.Outcome;
  if (SilentOutcome(outcome)) {
    // The listeners may have heard of it already, from inside the exchange.
    if (SetLiveness(Station, TLiveness::Silent, ModBusRTU::ResultOfExchange(outcome)) != TLiveness::Silent)
      StationLivenessChanged(Station, false, ModBusRTU::ResultOfExchange(outcome));
    LogMessage(TLogCategory::Modbus, "station " + std::to_string(Station) + " silent: " +
                                         ExchangeOutcomeText(outcome) + "; its values are stale");
    // Every value of the station turns stale, polled or not; the update thread tells the
    // polled tags now.
    if (TModBusPLC* st = StationRecord(Station))
      for (int32_t function = 1; function <= 4; ++function)
        st->Area(function)->MarkAllFailed(ModBusRTU::ResultOfExchange(outcome));
    ValuesStored();
    WakeUpdater();
    return;
  }
  if (outcome != TExchangeOutcome::Ok) return;
  if (SetLiveness(Station, TLiveness::Answering) != TLiveness::Silent) return;
  // Back after an outage: every range is read again as soon as it is due, not after its
  // back-off, and the tags read on demand are read again.
  if (TModBusPLC* st = StationRecord(Station))
    for (int32_t function = 1; function <= 4; ++function) st->Area(function)->EndBackOff();
  LogMessage(TLogCategory::Modbus, "station " + std::to_string(Station) + " answers again");
  StationLivenessChanged(Station, true, ioOk);
}

void TModBusDriver::PortNotReady() {
  std::vector<int32_t> stations;
  {
    std::lock_guard lock(livenessLock_);
    for (const auto& [station, state] : liveness_)
      if (state != TLiveness::Silent) stations.push_back(station);
  }
  TExchangeOutcomeResult closed;
  closed.exchange.Outcome = TExchangeOutcome::NotReady;
  closed.result = ioNullDriver;
  for (int32_t station : stations) NoteStation(station, closed);
}

TProtocolIOResult TModBusDriver::PerformRead(const TTagRec& tagrec, TArrayOfDouble& Values, bool /*Sync*/) {
  Values.clear();
  BYTES request;
  EncodeRequest(tagrec, TArrayOfDouble{}, request);
  const TExchangeOutcomeResult x = Exchange(request, false, tagrec.PLCStation);
  NoteStation(tagrec.PLCStation, x);
  if (x.result == ioNullDriver) return ioNullDriver;
  if (x.exchange.Outcome == TExchangeOutcome::Ok || x.exchange.Outcome == TExchangeOutcome::Short)
    return DecodeExchange(request, x.exchange, Values);
  // No answer, line noise, a lost device or a port held by another driver: the ranges the
  // request covers failed too, so their tags learn of it and their next try backs off.
  MarkReadFault(tagrec, x.result);
  return x.result;
}

TProtocolIOResult TModBusDriver::PerformWrite(const TTagRec& tagrec, const TArrayOfDouble& Values,
                                              bool /*Sync*/) {
  BYTES request;
  EncodeRequest(tagrec, Values, request);
  const bool broadcast = AllowsBroadcast() && tagrec.PLCStation == 0;
  // A request that could not be built is no success, and a broadcast of nothing sends nothing.
  if (broadcast && request.empty()) return ioIllegalRequest;
  if (broadcast) {
    // Nobody answers a broadcast: it is done once its bytes have left the line and the frame
    // gap has passed.
    return Exchange(request, broadcast, tagrec.PLCStation).result;
  }
  // The reservation is held over the write and a read-back, so no other driver's exchange
  // falls between them.
  TCommPortDriver* port = CommunicationPort();
  const TScopedReservation reservation(port && port->IsReady() ? port : nullptr, DriverID());
  if (!reservation.Held()) return ioDriverError;

  const TExchangeOutcomeResult x = Exchange(request, broadcast, tagrec.PLCStation, true);
  NoteStation(tagrec.PLCStation, x);
  TProtocolIOResult result = x.result;
  if (x.exchange.Outcome == TExchangeOutcome::Ok || x.exchange.Outcome == TExchangeOutcome::Short) {
    TArrayOfDouble dropped;
    result = DecodeExchange(request, x.exchange, dropped);
  }
  if (result != ioOk && EchoInDoubt(x.exchange.Outcome, result))
    return ConfirmByReadingBack(tagrec, Values, result);
  return result;
}

bool TModBusDriver::EchoInDoubt(TExchangeOutcome Outcome, TProtocolIOResult Decoded) {
  switch (Outcome) {
    case TExchangeOutcome::NoAnswer:
    case TExchangeOutcome::Rejected:
    case TExchangeOutcome::Doubtful:
    case TExchangeOutcome::Short: return true;
    // A complete answer that did not decode (CRC error, not the echo of this write); an
    // exception answer says the device refused, which is final.
    case TExchangeOutcome::Ok:
      return Decoded == ioCommError || Decoded == ioTimeOut || Decoded == ioEmptyPacket;
    default: return false;  // nothing was sent, or the device is gone
  }
}

TProtocolIOResult TModBusDriver::ConfirmByReadingBack(const TTagRec& tagrec, const TArrayOfDouble& Values,
                                                      TProtocolIOResult WriteResult) {
  const TTagRec rec = ReadRecordFor(tagrec);
  if (rec.MemReadFunction < 1 || rec.MemReadFunction > 4 || Values.empty()) return ioNotConfirmed;
  TTagRec readRec = rec;
  readRec.ItemCount = static_cast<int32_t>(Values.size());
  TArrayOfDouble held;
  const TProtocolIOResult read = PerformRead(readRec, held, true);
  const std::string what = "write to station " + std::to_string(tagrec.PLCStation) + " address " +
                           std::to_string(rec.MemAddress) + " (" + ProtocolIOResultName(WriteResult) + ")";
  if (read != ioOk || held.size() < Values.size()) {
    LogMessage(TLogCategory::Modbus,
               what + " not confirmed: reading it back failed too (" + ProtocolIOResultName(read) + ")");
    return ioNotConfirmed;
  }
  const bool bits = rec.MemReadFunction <= 2;
  for (size_t i = 0; i < Values.size(); ++i) {
    const auto written = static_cast<int64_t>(Values[i]);
    const auto now = static_cast<int64_t>(held[i]);
    const bool same = bits ? ((written != 0) == (now != 0)) : ((written & 0xFFFF) == (now & 0xFFFF));
    if (!same) {
      LogMessage(TLogCategory::Modbus, what + " failed: reading it back found another value");
      return WriteResult;
    }
  }
  LogMessage(TLogCategory::Modbus, what + " confirmed by reading back");
  return ioOk;
}

void TModBusDriver::EncodeRequest(const TTagRec& /*tagrec*/, const TArrayOfDouble& /*Values*/,
                                  BYTES& Request) {
  Request.clear();
}

TProtocolIOResult TModBusDriver::DecodeAnswer(const BYTES& /*Request*/, const BYTES& /*Answer*/,
                                              bool /*Complete*/, TArrayOfDouble& Values) {
  Values.clear();
  return ioDriverError;
}

int32_t TModBusDriver::RemainingResponseLength(const BYTES& /*Header*/) { return 0; }
