#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <modbus.h>

namespace dravolin::sim {

// Holding registers of the Dravolin M3 as the panel uses them.
namespace reg {
constexpr int Outputs = 0;         // output and command word Y1..Y16
constexpr int ConfigCommand = 10;  // bit 2 stores the configuration
constexpr int MovePlus = 81;       // incremental move "+" (steps)
constexpr int MoveMinus = 82;      // incremental move "-" (steps)
constexpr int PosMark = 87;        // signed 32-bit, low word first
constexpr int PosMot = 89;
constexpr int PosPreset = 91;
constexpr int MaxSpeed = 93;
constexpr int MinSpeed = 94;
constexpr int Acceleration = 95;
constexpr int Deceleration = 96;
constexpr int CurrentHold = 97;
constexpr int CurrentRun = 98;
constexpr int CurrentAcc = 99;
constexpr int CurrentDec = 100;
constexpr int MicrostepSpeed = 101;
constexpr int ConfigWord = 104;  // stepping mode in bits 12..15
constexpr int Count = 105;       // holding registers 0..104 exist
}  // namespace reg

// Bits of the output word.
namespace ybit {
constexpr uint16_t RunPlus = 1u << 0;   // Y1
constexpr uint16_t RunMinus = 1u << 1;  // Y2
constexpr uint16_t Stop = 1u << 2;      // Y3
constexpr uint16_t HiZ = 1u << 7;       // Y8
}  // namespace ybit

// Discrete inputs (X1 is input 0).
namespace xin {
constexpr int Run = 3;   // X4: the motor is moving
constexpr int HiZ = 7;   // X8: the bridges are in high impedance
constexpr int Busy = 8;  // X9: an incremental move is under way
constexpr int Count = 16;
}  // namespace xin

constexpr uint16_t kSaveBit = 1u << 2;

// "Every Nth request" trigger. Each rule counts on its own from the moment it was set,
// so several rules keep exact, independent schedules.
struct FaultRule {
  unsigned every = 0;  // 0 = off
  unsigned seen = 0;
  int arg = 0;  // exception code, or station of a foreign answer

  void Set(unsigned n, int argument) {
    every = n;
    seen = 0;
    arg = argument;
  }
  bool Next() {
    if (every == 0) return false;
    ++seen;
    return seen % every == 0;
  }
};

struct Faults {
  FaultRule drop;        // no answer, request not executed
  FaultRule badCrc;      // answer with a corrupted CRC high byte
  FaultRule foreign;     // answer carries another station number
  FaultRule exception;   // exception answer, request not executed
  FaultRule late;        // answer arg ms later than the others
  unsigned delayMs = 0;  // extra wait before every answer
  // Until swallowUntil, no answer to a request whose registers or bits cover swallowAddress
  // (not executed either): one range of the controller silent while the others answer.
  int swallowAddress = -1;
  std::chrono::steady_clock::time_point swallowUntil{};
};

struct Stats {
  uint64_t requests = 0;  // well-formed requests addressed to this station
  uint64_t answered = 0;  // answers written to the line (faulty ones included)
  uint64_t broadcasts = 0;
  uint64_t ignored = 0;    // well-formed requests for other stations
  uint64_t badFrames = 0;  // CRC errors and incomplete frames
  uint64_t dropped = 0;
  uint64_t badCrc = 0;
  uint64_t foreign = 0;
  uint64_t exceptions = 0;  // every exception answer, injected or not
  uint64_t late = 0;
  uint64_t saves = 0;
};

// The controller's memory and the little it does on its own. Everything here is guarded by
// `mutex`: the line thread, the control channel and the motion tick all take it.
class SimDevice {
 public:
  using LogFn = std::function<void(const std::string&)>;

  explicit SimDevice(LogFn log = {});
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  std::mutex mutex;
  int station = 16;  // our Modbus station
  Faults faults;
  Stats stats;

  modbus_mapping_t* Map() { return map_; }

  uint16_t Hr(int address) const { return map_->tab_registers[address]; }
  void SetHr(int address, uint16_t value);
  bool Di(int index) const { return map_->tab_input_bits[index] != 0; }
  void SetDi(int index, bool value) { map_->tab_input_bits[index] = value ? 1 : 0; }
  int32_t Position(int firstRegister) const;
  void SetPosition(int firstRegister, int32_t value);
  int64_t PendingSteps() const { return pendingSteps_; }

  // Acts on registers that a Modbus write has just changed: incremental moves, the save command.
  void AfterModbusWrite(int address, int count);
  // Advances the motor by the given time.
  void Tick(double seconds);

 private:
  // Inputs that follow the controller's state are written when that state changes, so a value
  // forced through the control channel stays until the state it mirrors changes again.
  void UpdateDerivedInputs();

  modbus_mapping_t* map_ = nullptr;
  LogFn log_;
  int64_t pendingSteps_ = 0;  // incremental move still to run, signed
  double stepFraction_ = 0.0;
  int derived_[xin::Count];  // last mirrored value per input, -1 = not mirrored
};

}  // namespace dravolin::sim
