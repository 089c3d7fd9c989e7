#include "modbus/ModBusDriver.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "comm/CrossThread.h"
#include "core/DateTime.h"
#include "tags/PLCBlock.h"
#include "tags/PLCString.h"
#include "tags/PLCTagNumber.h"

namespace {

std::mutex g_hookLock;
TModBusDriver::TTagBuilderHook g_tagBuilderHook;

// A run of line noise longer than this is not a stray answer any more but a device that never
// falls silent; the drain then gives up instead of blocking the driver for ever.
constexpr uint32_t kMaxDrainBytes = 65536;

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

TModBusDriver::TagAddress TModBusDriver::AddressOf(TComponent* Tag) {
  TagAddress a;
  uint32_t size = 0;
  TPLCTag* tag = nullptr;
  if (auto* n = dynamic_cast<TPLCTagNumber*>(Tag)) {
    tag = n;
    size = static_cast<uint32_t>(std::max(n->TagSizeOnProtocol(), 0));
  } else if (auto* b = dynamic_cast<TPLCBlock*>(Tag)) {
    tag = b;
    size = static_cast<uint32_t>(std::max(b->TagSizeOnProtocol(), 0));
  } else if (auto* s = dynamic_cast<TPLCString*>(Tag)) {
    tag = s;
    size = s->Size();
  }
  if (!tag) return a;
  a.accepted = true;
  a.station = tag->PLCStation() > 255 ? 256 : static_cast<int32_t>(tag->PLCStation());
  a.address = tag->MemAddress();
  a.readFunction = tag->MemReadFunction() > 255 ? 0 : static_cast<int32_t>(tag->MemReadFunction());
  a.scanTime = tag->UpdateTime();
  a.size = size;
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
  const TagAddress a = AddressOf(Tag);
  // Only a listed tag entered addresses; releasing for an unlisted one would undo another
  // tag's registration of the same addresses.
  if (a.accepted && a.station >= 1 && a.station <= 255 && a.size > 0 && OwnsTag(Tag)) {
    if (TModBusPLC* st = StationRecord(a.station))
      if (TPLCMemoryManager* area = st->Area(a.readFunction)) area->ReleaseAddresses(a.address, a.size, 1);
  }
  TProtocolDriver::UnregisterTag(Tag);
}

uint8_t TModBusDriver::ItemBits(TComponent* Tag, bool ForWriting, TTagType& ProtocolTagType) {
  uint32_t function = 0;
  TPLCTag* tag = nullptr;
  if (auto* n = dynamic_cast<TPLCTagNumber*>(Tag))
    tag = n;
  else if (auto* b = dynamic_cast<TPLCBlock*>(Tag))
    tag = b;
  else if (auto* s = dynamic_cast<TPLCString*>(Tag))
    tag = s;
  if (tag) function = ForWriting ? tag->MemWriteFunction() : tag->MemReadFunction();
  switch (function) {
    case 1: case 2: case 5: case 15:
      ProtocolTagType = pttDefault;
      return 1;
    case 3: case 4: case 6: case 16:
      ProtocolTagType = pttWord;
      return 16;
    default:
      return 16;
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
    NeedSleep = MaxIdleSleepMs;
    return;
  }
  const TDateTime now = Now();
  bool any = false;
  TReqItem best;
  double bestLateness = 0;
  int64_t msToFirstDue = std::numeric_limits<int64_t>::max();
  // Only the most urgent range is read, so a single pass that keeps the best item replaces the
  // sort; every item is judged at the same moment, which keeps the order consistent.
  static const int32_t kFunctions[] = {1, 2, 3, 4};
  for (const auto& st : stations_) {
    for (int32_t function : kFunctions) {
      const TPLCMemoryManager* area = st->Area(function);
      for (const TRegisterRange& range : area->Blocks()) {
        TReqItem item;
        item.LastUpdate = range.LastUpdate();
        item.StationNumber = st->StationNumber;
        item.FunctionCode = function;
        item.Address = range.AddressStart();
        item.Size = range.Size();
        item.ScanTime = range.ScanTime();
        const int64_t elapsed = MilliSecondsBetween(now, item.LastUpdate);
        item.IsDue = elapsed >= static_cast<int64_t>(item.ScanTime);
        if (!item.IsDue) msToFirstDue = std::min<int64_t>(msToFirstDue, static_cast<int64_t>(item.ScanTime) - elapsed);
        const double lateness = ReqItemLateness(item, now);
        if (!any || (item.IsDue && !best.IsDue) || (item.IsDue == best.IsDue && lateness > bestLateness)) {
          best = item;
          bestLateness = lateness;
          any = true;
        }
      }
    }
  }
  if (!any || (!best.IsDue && !ReadSomethingAlways())) {
    // Nothing to read: sleep until the first range falls due (queued writes wake the thread).
    NeedSleep = any ? static_cast<int32_t>(std::clamp<int64_t>(msToFirstDue, 1, MaxIdleSleepMs)) : MaxIdleSleepMs;
    return;
  }
  TTagRec rec;
  rec.PLCStation = best.StationNumber;
  rec.MemReadFunction = best.FunctionCode;
  rec.MemAddress = best.Address;
  rec.ItemCount = best.Size;
  struct ScanFlag {
    bool& flag;
    explicit ScanFlag(bool& f) : flag(f) { flag = true; }
    ~ScanFlag() { flag = false; }
  } scanning(scanInProgress_);
  TArrayOfDouble values;
  PerformRead(rec, values, false);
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
  const bool good = values.QueryResult == ioOk;
  values.GoodQueries = good ? 1 : 0;
  values.FailedQueries = good ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Exchanges

namespace {

// Holds the port's reservation for one request and its answer, released on every way out.
class PortReservation {
 public:
  PortReservation(TCommPortDriver* port, uint32_t id) : port_(port), id_(id) { port_->Lock(id_); }
  ~PortReservation() { port_->Unlock(id_); }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

 private:
  TCommPortDriver* port_;
  uint32_t id_;
};

// Hands the driver's tag lock back while a scan read waits on the line, and takes it again
// afterwards, also when the exchange ends by an exception.
class TagLockHandback {
 public:
  explicit TagLockHandback(std::recursive_mutex& lock) : lock_(lock) {}
  ~TagLockHandback() {
    if (released_) lock_.lock();
  }
  void Release(TComponent*) {
    if (!released_) {
      lock_.unlock();
      released_ = true;
    }
  }
  void Retake(TComponent*) {
    if (released_) {
      lock_.lock();
      released_ = false;
    }
  }

 private:
  std::recursive_mutex& lock_;
  bool released_ = false;
};

}  // namespace

void TModBusDriver::DrainPort(TCommPortDriver* port) {
  for (uint32_t drained = 0; drained < kMaxDrainBytes; ++drained) {
    TIOPacket noise;
    if (port->ExecuteIO(iocRead, 0, BYTES{}, 1, DriverID(), 0, &noise) == 0 || noise.BytesReceived == 0) return;
  }
}

bool TModBusDriver::Exchange(TCommPortDriver* port, const BYTES& request, TIOPacket& packet,
                             const TPortNotifyEvent& before, const std::function<void()>& afterFirstPart,
                             TProtocolIOResult& result) {
  // Whatever is still waiting in the input (a late answer to an earlier request that timed out)
  // must not pass for the answer to this one.
  port->PurgeInput();
  const uint32_t id = port->ExecuteIO(iocWriteRead, static_cast<uint32_t>(request.size()), request, firstReadLength_,
                                      DriverID(), commandDelay_, &packet, before);
  // The tag lock handed back by `before` is taken again once the port has released its own
  // I/O lock: taking it inside the port's lock would order the two locks both ways.
  if (afterFirstPart) afterFirstPart();
  if (id == 0 || packet.ReadResult != iorOK) {
    result = ioEmptyPacket;
    return false;
  }
  packet.ReadBuffer.resize(std::min<size_t>(packet.ReadBuffer.size(), packet.BytesReceived));
  const int32_t remaining = RemainingResponseLength(packet.ReadBuffer);

  // The answer must come from the station asked, with the function asked or an exception to it.
  const size_t fi = functionIndex_;
  bool accepted = fi >= 1 && request.size() > fi && packet.ReadBuffer.size() > fi &&
                  packet.ReadBuffer[fi - 1] == request[fi - 1];
  if (accepted) {
    const uint8_t got = packet.ReadBuffer[fi];
    const uint8_t asked = request[fi];
    // Exception answers carry the request's function with bit 7 set: 0x81..0x88 for functions
    // 1 to 8, and the multiple writes (15, 16) are refused the same way.
    accepted = got == asked || (got >= 0x81 && got <= 0x88) || got == (asked | 0x80);
  }
  if (!accepted) {
    DrainPort(port);
    result = ioCommError;
    return false;
  }

  if (remaining > 0) {
    TIOPacket rest;
    if (port->ExecuteIO(iocRead, 0, BYTES{}, static_cast<uint32_t>(remaining), DriverID(), 0, &rest) != 0) {
      const size_t got = std::min<size_t>(rest.ReadBuffer.size(), rest.BytesReceived);
      packet.ReadBuffer.insert(packet.ReadBuffer.end(), rest.ReadBuffer.begin(),
                               rest.ReadBuffer.begin() + static_cast<long>(got));
      packet.BytesReceived += static_cast<uint32_t>(got);
      if (rest.ReadResult != iorOK) packet.ReadResult = rest.ReadResult;
    }
  }
  return true;
}

TProtocolIOResult TModBusDriver::PerformRead(const TTagRec& tagrec, TArrayOfDouble& Values, bool /*Sync*/) {
  Values.clear();
  BYTES request;
  EncodeRequest(tagrec, TArrayOfDouble{}, request);
  TCommPortDriver* port = CommunicationPort();
  if (!port || !port->IsReady()) return ioNullDriver;

  TagLockHandback handback(TagLock());
  TPortNotifyEvent before;
  std::function<void()> after;
  if (scanInProgress_) {
    before = [&handback](TComponent* s) { handback.Release(s); };
    after = [&handback] { handback.Retake(nullptr); };
  }
  PortReservation reservation(port, DriverID());
  TIOPacket packet;
  TProtocolIOResult result = ioNone;
  if (Exchange(port, request, packet, before, after, result)) result = DecodeResponse(packet, Values);
  return result;
}

TProtocolIOResult TModBusDriver::PerformWrite(const TTagRec& tagrec, const TArrayOfDouble& Values, bool /*Sync*/) {
  BYTES request;
  EncodeRequest(tagrec, Values, request);
  TCommPortDriver* port = CommunicationPort();
  if (!port || !port->IsReady()) return ioNullDriver;

  PortReservation reservation(port, DriverID());
  TIOPacket packet;
  if (AllowsBroadcast() && tagrec.PLCStation == 0) {
    // Nobody answers a broadcast: the write is done once the bytes are on the line. A request
    // that could not be built, or a port that did nothing, is no success.
    if (request.empty()) return ioIllegalRequest;
    if (port->ExecuteIO(iocWrite, static_cast<uint32_t>(request.size()), request, 0, DriverID(), 0, &packet) == 0)
      return ioNullDriver;
    switch (packet.WriteResult) {
      case iorOK: return ioOk;
      case iorTimeOut: return ioTimeOut;
      case iorNone: return ioNone;
      case iorNotReady:
      case iorPortError:
      default: return ioDriverError;
    }
  }
  TProtocolIOResult result = ioNone;
  TArrayOfDouble dropped;
  if (Exchange(port, request, packet, {}, {}, result)) result = DecodeResponse(packet, dropped);
  return result;
}

void TModBusDriver::EncodeRequest(const TTagRec& /*tagrec*/, const TArrayOfDouble& /*Values*/, BYTES& Request) {
  Request.clear();
}

TProtocolIOResult TModBusDriver::DecodeResponse(TIOPacket& /*Packet*/, TArrayOfDouble& Values) {
  Values.clear();
  return ioDriverError;
}

int32_t TModBusDriver::RemainingResponseLength(const BYTES& /*Header*/) { return 0; }
