#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dravolin::sim {

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final xor.
inline uint16_t Crc16Modbus(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

// True when the last two bytes of the frame are the CRC of the rest (low byte first).
inline bool FrameCrcValid(const std::vector<uint8_t>& frame) {
  if (frame.size() < 4) return false;
  const uint16_t crc = Crc16Modbus(frame.data(), frame.size() - 2);
  return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

// Replaces the last two bytes of the frame by the CRC of the bytes before them.
inline void SealFrame(std::vector<uint8_t>& frame) {
  if (frame.size() < 2) return;
  const uint16_t crc = Crc16Modbus(frame.data(), frame.size() - 2);
  frame[frame.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
  frame[frame.size() - 1] = static_cast<uint8_t>(crc >> 8);
}

}  // namespace dravolin::sim
