/*
 * Holds the simulated controller's registers and inputs in a libmodbus mapping and moves its motor
 * as time passes. Once a request has changed the mapping, AfterModbusWrite turns move registers
 * into pending steps and carries out a save; Tick later spends those steps on the motor position
 * at the maximum speed. Both finish by refreshing the inputs that mirror the state. Nothing here
 * locks, so callers sharing the device between threads must hold its mutex.
 */
#include "tools/dravolin-sim/SimDevice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace dravolin::sim {

namespace {

// Caps the motion of one tick: after a long stall at 1000 steps/s the motor advances 1000 steps at
// most, and the remaining time is lost.
constexpr double kMaxTickSeconds = 1.0;

int64_t ClampToInt32(int64_t v) {
  return std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

}  // namespace

SimDevice::SimDevice(LogFn log) : log_(std::move(log)) {
  // No coils and no input registers: the controller has none, so requests for them get
  // "illegal data address" from the mapping.
  map_ = modbus_mapping_new_start_address(0, 0, 0, xin::Count, 0, reg::Count, 0, 0);
  if (!map_) throw std::bad_alloc();
  // All mirrored inputs start at 0, as the mapping does.
  std::fill(std::begin(derived_), std::end(derived_), -1);
  // These must be set before the first SetHr below, because each SetHr compares against them.
  derived_[xin::Run] = 0;
  derived_[xin::HiZ] = 0;
  derived_[xin::Busy] = 0;

  SetHr(reg::Outputs, 0);
  SetHr(reg::ConfigCommand, 0);
  SetPosition(reg::PosMark, -1500);
  SetPosition(reg::PosMot, 2500);
  SetPosition(reg::PosPreset, 10000);
  SetHr(reg::MaxSpeed, 1000);
  SetHr(reg::MinSpeed, 100);
  SetHr(reg::Acceleration, 500);
  SetHr(reg::Deceleration, 500);
  SetHr(reg::CurrentHold, 400);
  SetHr(reg::CurrentRun, 1200);
  SetHr(reg::CurrentAcc, 1400);
  SetHr(reg::CurrentDec, 1400);
  SetHr(reg::MicrostepSpeed, 200);
  // 1/4 step; the low bits are other configuration flags that a mode change must keep.
  SetHr(reg::ConfigWord, 0x2005);
}

SimDevice::~SimDevice() { modbus_mapping_free(map_); }

// Does no range check, so the address must be below reg::Count. Writing a move register this way
// starts no move; only AfterModbusWrite adds steps.
void SimDevice::SetHr(int address, uint16_t value) {
  map_->tab_registers[address] = value;
  UpdateDerivedInputs();
}

int32_t SimDevice::Position(int firstRegister) const {
  const uint32_t raw =
      static_cast<uint32_t>(Hr(firstRegister)) | (static_cast<uint32_t>(Hr(firstRegister + 1)) << 16);
  return static_cast<int32_t>(raw);
}

// Splits the two's complement value, low word first: -1500 is 0xFFFFFA24, stored as 0xFA24 and
// then 0xFFFF.
void SimDevice::SetPosition(int firstRegister, int32_t value) {
  const uint32_t raw = static_cast<uint32_t>(value);
  map_->tab_registers[firstRegister] = static_cast<uint16_t>(raw & 0xFFFF);
  map_->tab_registers[firstRegister + 1] = static_cast<uint16_t>(raw >> 16);
}

void SimDevice::AfterModbusWrite(int address, int count) {
  for (int a = address; a < address + count; ++a) {
    if (a < 0 || a >= reg::Count) continue;
    const uint16_t value = Hr(a);
    // Moves add up rather than replace each other: 100 written to MovePlus and 30 to MoveMinus
    // leave 70 steps pending.
    if (a == reg::MovePlus) pendingSteps_ += value;
    else if (a == reg::MoveMinus) pendingSteps_ -= value;
    else if (a == reg::ConfigCommand && (value & kSaveBit)) {
      ++stats.saves;
      // The controller clears the command bit once it has stored the configuration.
      map_->tab_registers[a] = static_cast<uint16_t>(value & ~kSaveBit);
      if (log_) log_("saved config (#" + std::to_string(stats.saves) + ")");
    }
  }
  UpdateDerivedInputs();
}

void SimDevice::Tick(double seconds) {
  seconds = std::clamp(seconds, 0.0, kMaxTickSeconds);
  const uint16_t outputs = Hr(reg::Outputs);
  int direction = 0;
  if ((outputs & ybit::RunPlus) && !(outputs & ybit::RunMinus)) direction = 1;
  else if ((outputs & ybit::RunMinus) && !(outputs & ybit::RunPlus)) direction = -1;

  if (outputs & (ybit::Stop | ybit::HiZ)) {
    // Stopped or powerless: nothing moves and a pending incremental move is abandoned.
    pendingSteps_ = 0;
    stepFraction_ = 0.0;
    UpdateDerivedInputs();
    return;
  }

  // The fraction carries over so that slow speeds lose nothing: 30 steps/s over 50 ms gives 1.5,
  // so one step now and two on the next tick.
  const double budget = Hr(reg::MaxSpeed) * seconds + stepFraction_;
  int64_t steps = static_cast<int64_t>(std::floor(budget));
  int64_t move = 0;
  // A jog leaves pending steps untouched, and they resume after it. With both run bits set the
  // direction is 0, so a pending move runs.
  if (direction != 0) {
    move = direction * steps;
    stepFraction_ = budget - static_cast<double>(steps);
  } else if (pendingSteps_ != 0) {
    steps = std::min<int64_t>(steps, std::llabs(pendingSteps_));
    move = pendingSteps_ > 0 ? steps : -steps;
    pendingSteps_ -= move;
    stepFraction_ = pendingSteps_ != 0 ? budget - static_cast<double>(steps) : 0.0;
  } else {
    stepFraction_ = 0.0;
  }
  if (move != 0) SetPosition(reg::PosMot, static_cast<int32_t>(ClampToInt32(Position(reg::PosMot) + move)));
  UpdateDerivedInputs();
}

void SimDevice::UpdateDerivedInputs() {
  auto mirror = [this](int input, bool value) {
    const int v = value ? 1 : 0;
    // Compares with the last mirrored value, not the input itself, which is what lets a forced
    // input survive.
    if (derived_[input] != v) {
      derived_[input] = v;
      SetDi(input, value);
    }
  };
  const uint16_t outputs = Hr(reg::Outputs);
  const bool halted = (outputs & (ybit::Stop | ybit::HiZ)) != 0;
  const bool jogging = ((outputs & ybit::RunPlus) != 0) != ((outputs & ybit::RunMinus) != 0);
  mirror(xin::HiZ, (outputs & ybit::HiZ) != 0);
  mirror(xin::Run, !halted && (jogging || pendingSteps_ != 0));
  mirror(xin::Busy, !halted && pendingSteps_ != 0);
}

}  // namespace dravolin::sim
