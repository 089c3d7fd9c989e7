#pragma once
// The panel's logic without widgets: picking the port, its loss and return, lending it to the
// link doctor; the liveness of the values read on demand and their retries; the commands, the
// save and the read-back after a command; the failed exchanges told in the log and the error
// counts. The window shows what the controller reports (TPanelView) and calls it from its
// widgets' events; tests drive it directly.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/DateTime.h"
#include "core/Types.h"
#include "device/DravolinRegisterMap.h"

class TPLCTag;
class TTagBit;

// What the controller tells the window.
struct TPanelView {
  // A line for the message log; the details (internal names, result codes) are for a technician.
  std::function<void(const std::string& Message, const std::string& Details)> Log;
  // The port's state changed: the status line (its text and tooltip) and the greyed values follow.
  std::function<void(const std::string& Text, const std::string& Tooltip)> PortState;
  // The counts of the error lines may have changed (CommErrors).
  std::function<void()> CommErrorsChanged;
};

class TPanelController {
 public:
  TPanelController(const TDravolinRegisterMap& map, TPanelView view);

  // --- the port
  // Opens the port the operator picked (the old one is closed first); the system's answer goes
  // to the log and the status line, and the configuration is read. A name the port refuses
  // throws, after the status line says that the port is closed.
  void PickPort(const std::string& Port);
  // The port's device went away, or came back by itself (the port reopens it).
  void PortLost();
  void PortBack();
  bool PortIsLost() const { return portLost_; }
  // The link doctor takes the port and gives it back; TakePortBack says whether it opened again.
  void LendPortToDoctor();
  bool TakePortBack();
  // "Port open", "Port lost: ...", "Port closed: ...", as the status line shows it.
  std::string PortStateText() const;
  // Why no value can be live because of the port; empty while values can be live.
  std::string PortNotLiveReason() const;
  // The last exchange record before the port was last picked (the traffic monitor starts there).
  uint64_t OpenedAfter() const { return openedAfter_; }

  // --- the values read on demand (speeds, currents, configuration)
  // The freshness step (every 250 ms): follows the polled values' health for the configuration,
  // logs the failed exchanges, retries the configuration reads.
  void Tick();
  // Why a block read on demand is not live although its own last read was good: the polled
  // values beside it (inputs, positions) fail to read now, or failed since that read. Empty
  // while it is live.
  std::string ConfigNotLiveReason(const TPLCBlock* Block) const;
  // X8 (Hi-Z) was read as 1 by the latest read of the input word.
  bool HiZKnownOn() const;
  // The stepping mode may be changed: in Hi-Z, and its values live.
  bool StepModeEditable() const { return HiZKnownOn() && ConfigNotLiveReason(map_.plcStepMode).empty(); }
  // The input word changed: the positions are polled faster while the motor runs.
  void InputsChanged();

  // --- commands
  // Toggles the icon's bit in the output word as the controller holds it now (read and written
  // in one step, behind any write queued before it): no other bit changes. In the background
  // where the bit can; a failure is logged when its result is known. Returns the result when it
  // is known at once (ioNone while it runs in the background).
  TModifyResult Command(TTagBit* Bit);
  // The read-back of the commands' words, in the background behind any queued write.
  void ReadBackCommands();
  struct TSaveResult {
    TProtocolIOResult Result = ioNone;  // ioNone: refused before anything was sent
    std::string Text;                   // what the operator is told
    std::string Details;
  };
  // Stores the configuration in the controller's memory, in Hi-Z only; the result is logged.
  TSaveResult SaveConfiguration();
  // Queues a read of the tag on the scan thread behind any write; nothing waits for it.
  void ReadInBackground(TPLCTag* Tag);

  // --- the line's faults
  // One log line per exchange that got no good answer since the last call, worded by whether
  // it was a read or a write.
  void LogExchangeFaults();
  // The failed requests and the good ones on this port since it was picked (the traffic
  // monitor's statistics).
  struct TCommErrors {
    uint32_t Errors = 0;
    uint32_t Successes = 0;
  };
  TCommErrors CommErrors() const;

 private:
  void Log(const std::string& Message, const std::string& Details = {});
  // Opens the port as set; the status says how it went, and an open port's configuration is
  // read. Returns whether it opened.
  bool OpenPort();
  void ShowPortState();
  void ShowPortStateOnly();
  void BeforePortOpening();
  void AfterPortOpening();
  void LogPermissionAdvice();
  void RetryConfigurationReads();
  std::string PolledValuesFailing() const;

  const TDravolinRegisterMap& map_;
  TPanelView view_;
  std::string portFailure_;  // why the last pick left the port closed
  bool portLost_ = false;
  uint32_t lastConfigRetry_ = 0;
  // The blocks read on demand, and since when (0: not) their values are in doubt because the
  // polled values failed to read after their last good read.
  struct TConfigBlock {
    TPLCBlock* block;
    TDateTime suspectSince;
  };
  std::vector<TConfigBlock> config_;
  // Why the polled values fail now (empty: they are read well).
  std::string polledFailing_;
  // The last exchange record that LogExchangeFaults has looked at.
  uint64_t loggedExchange_ = 0;
  uint64_t openedAfter_ = 0;
};
