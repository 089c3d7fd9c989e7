#include "modbus/ModBusRTUCodec.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace ModBusRTU {

namespace {

constexpr std::array<uint16_t, 256> MakeCRCTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCRCTable = MakeCRCTable();

void PutWord(BYTES& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<uint8_t>(value & 0xFF));
}

uint32_t GetWord(const BYTES& b, size_t at) { return (static_cast<uint32_t>(b[at]) << 8) | b[at + 1]; }

// The answers to writes echo the request's address and value or quantity (bytes 1 to 5).
bool EchoMatches(const BYTES& request, const BYTES& answer) {
  return request.size() >= 8 && answer.size() == 8 &&
         std::equal(answer.begin() + 1, answer.begin() + 6, request.begin() + 1);
}

TModBusArea ReadArea(int function) {
  switch (function) {
    case 1: return maCoils;
    case 2: return maDiscreteInputs;
    case 3: return maHoldingRegisters;
    case 4: return maInputRegisters;
    default: return maNone;
  }
}

}  // namespace

uint16_t CRC16(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^ kCRCTable[(crc ^ data[i]) & 0xFF]);
  return crc;
}

uint16_t CRC16(const BYTES& data) { return CRC16(data.data(), data.size()); }

bool CheckCRC(const uint8_t* frame, size_t length) {
  if (length < 4) return false;
  const uint16_t crc = CRC16(frame, length - 2);
  return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

bool CheckCRC(const BYTES& frame) { return CheckCRC(frame.data(), frame.size()); }

void AppendCRC(BYTES& frame) {
  const uint16_t crc = CRC16(frame);
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
}

TProtocolIOResult ExceptionCodeToResult(uint8_t code) {
  switch (code) {
    case 1: return ioIllegalFunction;
    case 2: return ioIllegalRegAddress;
    case 3: return ioIllegalValue;
    case 4: return ioPLCError;
    case 5: return ioAcknowledge;
    case 6: return ioBusy;
    case 7: return ioNACK;
    case 8: return ioMemoryParityError;
    case 10: return ioGatewayUnavailable;
    case 11: return ioDeviceGatewayFailedToRespond;
    default: return ioCommError;
  }
}

TProtocolIOResult ResultOfExchange(TExchangeOutcome outcome, uint8_t exceptionCode, bool broadcast) {
  switch (outcome) {
    case TExchangeOutcome::Ok: return ioOk;
    case TExchangeOutcome::NotReady: return ioNullDriver;
    case TExchangeOutcome::Busy: return ioDriverError;
    case TExchangeOutcome::WriteFailed: return broadcast ? ioTimeOut : ioEmptyPacket;
    case TExchangeOutcome::NoAnswer: return ioEmptyPacket;
    case TExchangeOutcome::Short: return ioTimeOut;
    case TExchangeOutcome::Exception: return ExceptionCodeToResult(exceptionCode);
    case TExchangeOutcome::Rejected:
    case TExchangeOutcome::Doubtful:
    case TExchangeOutcome::DeviceLost:
    case TExchangeOutcome::LateAnswer:
    case TExchangeOutcome::CrcError:
    case TExchangeOutcome::ForeignStation: return ioCommError;
  }
  return ioCommError;
}

uint16_t RegisterWord(double value) {
  // fmod is exact, so this is the true low 16 bits of trunc(value) for every finite double,
  // without the undefined conversion of a large double to an integer type.
  double r = std::fmod(std::trunc(value), 65536.0);
  if (std::isnan(r)) return 0;
  if (r < 0) r += 65536.0;
  return static_cast<uint16_t>(r);
}

BYTES EncodeRequestPDU(const TModBusRequest& request, const TArrayOfDouble& values) {
  BYTES pdu;
  const bool write = !values.empty();
  const int function = write ? request.WriteFunction : request.ReadFunction;
  const uint32_t address = static_cast<uint32_t>(request.Address);
  const uint32_t count = static_cast<uint32_t>(request.ItemCount);
  if (!write) {
    switch (function) {
      case 1:
      case 2:
      case 3:
      case 4:
        pdu.push_back(static_cast<uint8_t>(function));
        PutWord(pdu, address & 0xFFFF);
        PutWord(pdu, count & 0xFFFF);
        break;
      case 7: pdu.push_back(7); break;
      case 8: pdu = {8, 0, 0, 0, 0}; break;
      default: break;
    }
    return pdu;
  }
  const uint32_t start = static_cast<uint32_t>(request.Address + request.ItemOffset);
  switch (function) {
    case 5:
      pdu.push_back(5);
      PutWord(pdu, address & 0xFFFF);
      pdu.push_back(CoilOn(values[0]) ? 0xFF : 0x00);
      pdu.push_back(0x00);
      break;
    case 6:
      pdu.push_back(6);
      PutWord(pdu, address & 0xFFFF);
      PutWord(pdu, RegisterWord(values[0]));
      break;
    case 15: {
      const int32_t itemCount = std::max<int32_t>(request.ItemCount, 0);
      const size_t quantity = std::min<size_t>(static_cast<size_t>(itemCount), values.size());
      const size_t byteCount = (static_cast<size_t>(itemCount) + 7) / 8;
      pdu.push_back(15);
      PutWord(pdu, start & 0xFFFF);
      PutWord(pdu, static_cast<uint32_t>(quantity) & 0xFFFF);
      pdu.push_back(static_cast<uint8_t>(byteCount & 0xFF));
      const size_t dataAt = pdu.size();
      pdu.resize(dataAt + byteCount, 0);
      for (size_t k = 0; k < quantity; ++k)
        if (CoilOn(values[k])) pdu[dataAt + k / 8] |= static_cast<uint8_t>(1u << (k % 8));
      break;
    }
    case 16: {
      // A register write without a value for every register would have to invent data for the
      // device; it is not built at all.
      if (request.ItemCount < 0 || values.size() < static_cast<size_t>(request.ItemCount)) break;
      pdu.push_back(16);
      PutWord(pdu, start & 0xFFFF);
      PutWord(pdu, count & 0xFFFF);
      pdu.push_back(static_cast<uint8_t>((2 * count) & 0xFF));
      for (size_t k = 0; k < count; ++k) PutWord(pdu, RegisterWord(values[k]));
      break;
    }
    default: break;
  }
  return pdu;
}

BYTES EncodeRequestFrame(const TModBusRequest& request, const TArrayOfDouble& values) {
  BYTES pdu = EncodeRequestPDU(request, values);
  if (pdu.empty()) return pdu;
  BYTES frame;
  frame.reserve(pdu.size() + 3);
  frame.push_back(static_cast<uint8_t>(request.Station & 0xFF));
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  AppendCRC(frame);
  return frame;
}

int32_t RemainingResponseLength(const uint8_t* header, size_t length) {
  if (length < 3) return 255;
  const uint8_t function = header[1];
  if (function & 0x80) return 2;
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4: return header[2] + 2;
    case 5:
    case 6:
    case 15:
    case 16: return 5;
    case 7: return 2;
    case 8: return 5;
    default: return 255;
  }
}

int32_t RemainingResponseLength(const BYTES& header) {
  return RemainingResponseLength(header.data(), header.size());
}

size_t ExpectedAnswerLength(const BYTES& requestFrame) {
  if (requestFrame.size() < 4 || requestFrame[0] == 0) return 0;
  switch (requestFrame[1]) {
    case 1:
    case 2:
      if (requestFrame.size() < 8) return 0;
      return 5 + (GetWord(requestFrame, 4) + 7) / 8;
    case 3:
    case 4:
      if (requestFrame.size() < 8) return 0;
      return 5 + 2 * GetWord(requestFrame, 4);
    case 5:
    case 6:
    case 8:
    case 15:
    case 16: return 8;
    case 7: return 5;
    default: return 0;
  }
}

TDecodedAnswer DecodeAnswer(TProtocolIOResult exchangeResult, const BYTES& request, const BYTES& answer) {
  TDecodedAnswer d;
  d.Result = exchangeResult;
  if (request.empty() || answer.empty()) {
    d.Result = ioDriverError;
    return d;
  }
  d.Station = request[0];
  const int requestFunction = request.size() > 1 ? request[1] : 0;
  // Start and quantity of the request; both frames are our own requests, but nothing beyond the
  // buffer is ever read.
  if (request.size() >= 8) {
    d.Start = GetWord(request, 2);
    d.Quantity = GetWord(request, 4);
  }
  if (d.Result == ioOk && request[0] != answer[0]) d.Result = ioCommError;
  if (d.Result == ioOk && (!CheckCRC(request) || !CheckCRC(answer))) {
    // A corrupted answer is a failed read of what the request covers.
    d.Result = ioCommError;
    d.Area = ReadArea(requestFunction);
    d.Action = d.Area == maNone ? daNothing : daMarkFault;
    return d;
  }

  if (answer.size() < 2) {
    // Not even a function code arrived: the exchange failed before anything could be decoded.
    if (d.Result == ioOk) d.Result = ioCommError;
    d.Area = ReadArea(requestFunction);
    d.Action = d.Area == maNone ? daNothing : daMarkFault;
    return d;
  }
  d.Function = answer[1];

  auto fail = [&](TModBusArea area) {
    d.Area = area;
    d.Action = area == maNone ? daNothing : daMarkFault;
    d.Values.clear();
  };

  switch (d.Function) {
    case 1:
    case 2:
    case 3:
    case 4: {
      const bool bits = d.Function <= 2;
      const TModBusArea area = bits ? (requestFunction == 1 ? maCoils : maDiscreteInputs)
                                    : (requestFunction == 3 ? maHoldingRegisters : maInputRegisters);
      if (d.Result != ioOk) return fail(area), d;
      const size_t needed =
          bits ? (static_cast<size_t>(d.Quantity) + 7) / 8 : 2 * static_cast<size_t>(d.Quantity);
      // Data bytes actually present in the frame (station, function, byte count ... CRC lo, CRC hi).
      const size_t present = answer.size() >= 5 ? answer.size() - 5 : 0;
      const size_t announced = answer.size() >= 3 ? answer[2] : 0;
      // The byte count must be exactly what the quantity asked for: an answer of another size
      // belongs to another request (a late answer to an earlier one) or is broken.
      if (announced != present || announced != needed) {
        d.Result = ioCommError;
        return fail(area), d;
      }
      d.Values.resize(d.Quantity);
      for (size_t k = 0; k < d.Quantity; ++k) {
        if (bits) d.Values[k] = (answer[3 + k / 8] >> (k % 8)) & 1 ? 1.0 : 0.0;
        else d.Values[k] = static_cast<double>(GetWord(answer, 3 + 2 * k));
      }
      d.Area = area;
      d.Action = daStore;
      return d;
    }
    case 5:
    case 6: {
      const TModBusArea area = d.Function == 5 ? maCoils : maHoldingRegisters;
      d.Quantity = 1;  // single-item writes: bytes 4-5 of the request are the value, not a count
      if (d.Result != ioOk) return fail(area), d;
      if (!EchoMatches(request, answer)) {
        d.Result = ioCommError;
        return fail(area), d;
      }
      if (d.Function == 5) d.Values = {(request[4] != 0 || request[5] != 0) ? 1.0 : 0.0};
      else d.Values = {static_cast<double>(GetWord(request, 4))};
      d.Area = area;
      d.Action = daStore;
      return d;
    }
    case 15:
    case 16: {
      const TModBusArea area = d.Function == 15 ? maCoils : maHoldingRegisters;
      if (d.Result != ioOk) return fail(area), d;
      const size_t needed =
          d.Function == 15 ? (static_cast<size_t>(d.Quantity) + 7) / 8 : 2 * static_cast<size_t>(d.Quantity);
      if (request.size() < 7 + needed + 2 || !EchoMatches(request, answer)) {
        d.Result = ioCommError;
        return fail(area), d;
      }
      d.Values.resize(d.Quantity);
      for (size_t k = 0; k < d.Quantity; ++k) {
        if (d.Function == 15) d.Values[k] = (request[7 + k / 8] >> (k % 8)) & 1 ? 1.0 : 0.0;
        else d.Values[k] = static_cast<double>(GetWord(request, 7 + 2 * k));
      }
      d.Area = area;
      d.Action = daStore;
      return d;
    }
    case 7:
      d.Action = daExceptionStatus;
      if (d.Result == ioOk) {
        if (answer.size() >= 3) d.ExceptionStatus = answer[2];
        else d.Result = ioCommError;
      }
      return d;
    case 8:
      // Diagnostics sub-function 0 returns the query data: only an exact echo is a success.
      if (d.Result == ioOk && answer != request) d.Result = ioCommError;
      return d;
    default:
      // Exception answers and unknown function codes.
      d.Result = answer.size() >= 3 ? ExceptionCodeToResult(answer[2]) : ioCommError;
      return fail(ReadArea(requestFunction)), d;
  }
}

TExchangeOutcome ClassifyAnswer(const BYTES& request, const BYTES& answer, TExchangeOutcome outcome,
                                uint8_t& exceptionCode) {
  exceptionCode = 0;
  if (request.empty() || answer.empty()) return outcome;
  // Another station's answer to the same question; bytes that do not even carry the function
  // asked are noise or a garbled frame, and the port's outcome stands for them.
  if (answer[0] != request[0])
    return request.size() >= 2 && answer.size() >= 2 &&
                   (answer[1] == request[1] || answer[1] == (request[1] | 0x80))
               ? TExchangeOutcome::ForeignStation
               : outcome;
  if (outcome != TExchangeOutcome::Ok) return outcome;
  if (!CheckCRC(answer)) return TExchangeOutcome::CrcError;
  if (answer.size() >= 5 && (answer[1] & 0x80) != 0) {
    exceptionCode = answer[2];
    return TExchangeOutcome::Exception;
  }
  return outcome;
}

}  // namespace ModBusRTU
