#include "app/PanelController.h"

#include <algorithm>
#include <cerrno>

#include "app/FtdiLatency.h"
#include "app/OperatorWords.h"
#include "comm/ExchangeLog.h"
#include "comm/SerialPort.h"
#include "core/DateTimeFormat.h"
#include "core/ResultWords.h"
#include "device/LinkDoctor.h"
#include "modbus/ModBusRTUDriver.h"
#include "tags/PLCBlock.h"
#include "tags/TagBit.h"

TPanelController::TPanelController(const TDravolinRegisterMap& map, TPanelView view)
    : map_(map), view_(std::move(view)) {
  config_ = {{map_.plcSpeeds, 0}, {map_.plcCurrents, 0}, {map_.plcStepMode, 0}};
}

void TPanelController::Log(const std::string& Message, const std::string& Details) {
  if (view_.Log) view_.Log(Message, Details);
}

// --- the port ------------------------------------------------------------------------------------

void TPanelController::PickPort(const std::string& Port) {
  // Closing ends the reopening of a lost device; events of the old device are not told any more.
  portLost_ = false;
  portFailure_.clear();
  map_.SerialPortDriver1->SetActive(false);
  BeforePortOpening();
  try {
    map_.SerialPortDriver1->SetCOMPort(Port);
  } catch (const std::exception& e) {
    // The old port is closed now: the status line and the greyed values say so.
    portFailure_ = e.what();
    ShowPortStateOnly();
    throw;
  }
  if (!OpenPort()) LogPermissionAdvice();
}

void TPanelController::PortLost() {
  // The log tells an outage once; a later reason (the path gone after the hang-up) only
  // changes the status line.
  if (portLost_) {
    ShowPortStateOnly();
    return;
  }
  portLost_ = true;
  ShowPortState();
}

void TPanelController::PortBack() {
  portLost_ = false;
  ShowPortState();
  // The configuration may have changed while the device was away.
  AfterPortOpening();
}

void TPanelController::LendPortToDoctor() {
  portLost_ = false;
  map_.SerialPortDriver1->SetActive(false);
  portFailure_ = "in use by Diagnose link";
  ShowPortStateOnly();
}

bool TPanelController::TakePortBack() {
  portFailure_.clear();
  return OpenPort();
}

bool TPanelController::OpenPort() {
  map_.SerialPortDriver1->SetActive(true);
  const bool open = map_.SerialPortDriver1->Active();
  if (!open) portFailure_ = map_.SerialPortDriver1->LastOSErrorMessage();
  ShowPortState();
  if (open) AfterPortOpening();
  return open;
}

std::string TPanelController::PortStateText() const {
  if (map_.SerialPortDriver1->Active()) {
    if (map_.SerialPortDriver1->DeviceLost())
      return "Port lost: " + map_.SerialPortDriver1->LastOSErrorMessage();
    return "Port open";
  }
  if (!portFailure_.empty()) return "Port closed: " + portFailure_;
  return "Port closed";
}

std::string TPanelController::PortNotLiveReason() const {
  if (map_.SerialPortDriver1->Active() && !map_.SerialPortDriver1->DeviceLost()) return {};
  return PortStateText() + ": no value is read from the controller";
}

void TPanelController::ShowPortState() {
  const std::string details = map_.SerialPortDriver1->COMPort() + ", OS error " +
                              std::to_string(map_.SerialPortDriver1->LastOSErrorNumber());
  Log("Open port: " + map_.SerialPortDriver1->LastOSErrorMessage(), details);
  // The line is narrow: its tooltip holds the whole text, and the details.
  if (view_.PortState) view_.PortState(PortStateText(), PortStateText() + "\nDetails: " + details);
}

void TPanelController::ShowPortStateOnly() {
  if (view_.PortState) view_.PortState(PortStateText(), PortStateText());
}

void TPanelController::LogPermissionAdvice() {
  const int e = map_.SerialPortDriver1->LastOSErrorNumber();
  if (e != EACCES && e != EPERM) return;
  // The link doctor's decision from the device's owner, group and mode and the user's groups.
  const dravolin::doctor::TCheck c = dravolin::doctor::CheckPermission(map_.SerialPortDriver1->COMPort());
  if (c.Result == dravolin::doctor::TCheckResult::Fail) Log("Permission: " + c.Fix, c.Finding);
}

void TPanelController::BeforePortOpening() {
  map_.pbOuts->ResetCommCounters();
  // The log tells the failures of this pick on; the traffic monitor shows its exchanges.
  loggedExchange_ = map_.SerialPortDriver1->Exchanges().LastSequence();
  openedAfter_ = loggedExchange_;
  // The error lines count the line from this pick on, and show it at once (0, normal colour).
  map_.SerialPortDriver1->Exchanges().ResetStatistics();
  if (view_.CommErrorsChanged) view_.CommErrorsChanged();
}

void TPanelController::AfterPortOpening() {
  const std::string latency = FtdiLatencyAdvice(map_.SerialPortDriver1->COMPort());
  if (!latency.empty()) Log(latency);
  // In this order, on the scan thread: the window is not held while each waits for its answer.
  for (TPLCBlock* b : {map_.plcSpeeds, map_.plcCurrents, map_.plcStepMode}) ReadInBackground(b);
  lastConfigRetry_ = GetTickCount();
}

// --- the values read on demand ---------------------------------------------------------------------

void TPanelController::Tick() {
  polledFailing_ = PolledValuesFailing();
  const TDateTime now = Now();
  for (TConfigBlock& c : config_) {
    if (!polledFailing_.empty()) {
      // What was read once is no more live than what is polled beside it.
      if (c.block->HasValue() && c.suspectSince == 0) c.suspectSince = now;
    } else if (c.suspectSince != 0 && c.block->LastGoodRead() > c.suspectSince) {
      c.suspectSince = 0;  // its own read after the failure
    }
  }
  LogExchangeFaults();
  RetryConfigurationReads();
}

void TPanelController::RetryConfigurationReads() {
  // The configuration is read when the port opens; a read that failed then (a busy or noisy
  // line), or values in doubt after the polled values failed, are read again once a second
  // while the polled values read well.
  if (!map_.SerialPortDriver1->Active() || map_.SerialPortDriver1->DeviceLost() || !polledFailing_.empty())
    return;
  const uint32_t now = GetTickCount();
  if (now - lastConfigRetry_ < 1000) return;
  // One block a turn, in the background: on a bad line each read takes its whole answer window.
  for (const TConfigBlock& c : config_) {
    if (!c.block->IsStale() && c.suspectSince == 0) continue;
    ReadInBackground(c.block);
    lastConfigRetry_ = now;
    return;
  }
}

void TPanelController::ReadInBackground(TPLCTag* Tag) {
  TTagRec rec;
  Tag->FillTagRec(rec, 0, 0);
  map_.ModBusRTUDriver1->ReadInBackground(rec);
}

std::string TPanelController::PolledValuesFailing() const {
  if (!map_.SerialPortDriver1->Active() || map_.SerialPortDriver1->DeviceLost()) return {};
  for (const TPLCBlock* b : {map_.pbIns, map_.plcPosRegs}) {
    const TProtocolIOResult r = b->LastReadResult();
    // Not read yet since the port opened (the reads without a port do not count).
    if (r == ioNone || r == ioNullDriver || !b->IsStale()) continue;
    return OperatorWords(r);
  }
  return {};
}

std::string TPanelController::ConfigNotLiveReason(const TPLCBlock* Block) const {
  for (const TConfigBlock& c : config_) {
    if (c.block != Block || c.suspectSince == 0) continue;
    const std::string now =
        polledFailing_.empty() ? "until this value is read again" : "now: " + polledFailing_;
    return "Not live: the controller's answers failed since " + FormatDateTime("hh:nn:ss", c.suspectSince) +
           " (" + now + "); last good read at " + FormatDateTime("hh:nn:ss", Block->LastGoodRead());
  }
  return {};
}

bool TPanelController::HiZKnownOn() const {
  // X8 as last read: an input word whose read failed, or was never read, says nothing.
  return !map_.pbIns_word1_bit[7]->IsStale() && map_.pbIns_word1_bit[7]->GetValue() == 1;
}

void TPanelController::InputsChanged() {
  map_.plcPosRegs->SetUpdateTime(map_.pbIns_word1_bit[2]->GetValue() == 0 ? 200 : 2000);
}

// --- commands --------------------------------------------------------------------------------------

TModifyResult TPanelController::Command(TTagBit* Bit) {
  if (!Bit) return {};
  const std::string name = CommandName(*Bit);
  const std::string tagName = Bit->Name();
  // The icon follows only what the controller reports: a command that did not go out leaves
  // it as it was, and the log says why.
  auto tell = [this, name, tagName](TProtocolIOResult read, TProtocolIOResult write) {
    if (write == ioOk || write == ioNone) return;
    // A failed read of the word before the write means nothing went out.
    const bool notSent = read != ioOk;
    Log(name + ": " + (notSent ? CommandNotSentInWords(write) : CommandOutcomeInWords(write)),
        tagName + ", " + ProtocolIOResultName(write));
  };
  // In the background, so the window does not wait for the line.
  const double raw = Bit->CheckedRawOf(1 - Bit->GetValue());
  auto change = [raw](double) { return raw; };
  if (Bit->ModifyRawInBackground(change, tell)) return {};
  const TModifyResult r = Bit->ModifyRaw(change);
  tell(r.Read, r.Write);
  return r;
}

void TPanelController::ReadBackCommands() {
  ReadInBackground(map_.pbOuts);
  ReadInBackground(map_.pbIns);
}

TPanelController::TSaveResult TPanelController::SaveConfiguration() {
  TSaveResult s;
  // The controller stores its configuration only in Hi-Z; X8 may have changed while a dialog
  // was open.
  if (!HiZKnownOn()) {
    s.Text = std::string("Configuration not saved: ") + kDravolinNotInHiZ;
    s.Details = ProtocolIOResultName(map_.pbIns_word1_bit[7]->LastReadResult());
  } else {
    // The command word alone; the command register is not read first.
    s.Result = WriteDravolinSaveConfig(map_);
    s.Text = SaveOutcomeInWords(s.Result);
    s.Details = std::string("plcWConf, ") + ProtocolIOResultName(s.Result);
  }
  Log(s.Text, s.Details);
  return s;
}

// --- the line's faults -----------------------------------------------------------------------------

void TPanelController::LogExchangeFaults() {
  const std::vector<TExchangeRecord> fresh = map_.SerialPortDriver1->Exchanges().Since(loggedExchange_);
  if (fresh.empty()) return;
  loggedExchange_ = fresh.back().Sequence;
  for (const TExchangeRecord& r : fresh) {
    const std::string words = ExchangeFaultInWords(r);
    if (words.empty()) continue;
    const bool write = r.Request.size() > 1 && IsWriteFunction(r.Request[1]);
    Log(ClockTime() + (write ? " no good answer to a write: " : " reading failed: ") + words,
        ExchangeLogLine(r));
  }
}

TPanelController::TCommErrors TPanelController::CommErrors() const {
  // Every request sent on this port since it was picked (or the statistics were reset in the
  // traffic monitor), all blocks and stations; failed is what got no good answer.
  uint64_t requests = 0, failed = 0;
  for (const TStationStatistics& s : map_.SerialPortDriver1->Exchanges().Statistics()) {
    requests += s.Requests;
    failed += s.Failed;
  }
  return {static_cast<uint32_t>(std::min<uint64_t>(failed, UINT32_MAX)),
          static_cast<uint32_t>(std::min<uint64_t>(requests - failed, UINT32_MAX))};
}
