// Arbitrary answer bytes against the RTU answer-length rule and the decoder.
// Input: byte 0 picks the request, byte 1 the exchange result, the rest is the answer.

#include <cstddef>
#include <cstdint>

#include "modbus/ModBusRTUCodec.h"

using namespace ModBusRTU;

namespace {

BYTES Request(uint8_t pick, uint8_t quantity) {
  TModBusRequest r;
  r.Station = 16;
  r.Address = pick;
  r.ItemCount = quantity;
  const int functions[] = {1, 2, 3, 4, 7, 8, 5, 6, 15, 16};
  const int f = functions[pick % 10];
  if (f <= 4 || f == 7 || f == 8) {
    r.ReadFunction = f;
    return EncodeRequestFrame(r, {});
  }
  r.WriteFunction = f;
  TArrayOfDouble values(quantity ? quantity : 1);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i * 37 + pick);
  return EncodeRequestFrame(r, values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const BYTES request = Request(data[0], static_cast<uint8_t>(data[0] >> 1));
  const TProtocolIOResult results[] = {ioOk, ioTimeOut, ioCommError, ioDriverError};
  const TProtocolIOResult exchange = results[data[1] % 4];
  const BYTES answer(data + 2, data + size);

  // As the exchange does: the first three bytes, then the announced rest (whatever arrived).
  const int32_t remaining = RemainingResponseLength(answer.data(), answer.size() < 3 ? answer.size() : 3);
  if (remaining < 0 || remaining > 257) __builtin_trap();
  const TDecodedAnswer d = DecodeAnswer(exchange, request, answer);
  if (d.Result == ioOk && d.Action == daStore && d.Values.size() != d.Quantity) __builtin_trap();
  // A correct CRC must survive a re-check, a stored answer must have passed it.
  if (exchange == ioOk && d.Result == ioOk && d.Function <= 4 && d.Function >= 1 && !CheckCRC(answer))
    __builtin_trap();
  return 0;
}
