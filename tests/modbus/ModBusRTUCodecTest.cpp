// The RTU codec as pure functions: frames, CRC, encodings, answer lengths and decoding.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "modbus/ModBusFrameSummary.h"
#include "modbus/ModBusRTUCodec.h"

using namespace ModBusRTU;

namespace {

// A frame with its CRC appended.
BYTES F(BYTES body) {
  // The parameter is a by-value copy, so the CRC lands on that copy and callers can pass a braced
  // list directly, as the tables below do.
  AppendCRC(body);
  return body;
}

// Frames are compared as hex text so that a failing check prints readable bytes instead of raw
// characters. {0x10, 0x03} becomes "10 03 ", with a trailing space that does no harm because both
// sides of a comparison go through here.
std::string Hex(const BYTES& b) {
  std::string s;
  // Two hex digits, the space and the terminating zero fill the four bytes exactly; a uint8_t
  // never needs a third digit.
  char buf[4];
  for (uint8_t c : b) {
    snprintf(buf, sizeof buf, "%02X ", c);
    s += buf;
  }
  return s;
}

// A function number of 0 means that direction is not configured. Whether a request reads or writes
// is decided later by the values passed to the encoder: with an empty list the read function is
// used, otherwise the write function. The offset defaults to 0 because it matters in just a few
// rows.
TModBusRequest Req(int station, int rd, int wr, int address, int count, int offset = 0) {
  TModBusRequest r;
  r.Station = station;
  r.ReadFunction = rd;
  r.WriteFunction = wr;
  r.Address = address;
  r.ItemCount = count;
  r.ItemOffset = offset;
  return r;
}

}  // namespace

// Pins the checksum first against the published check value and then against whole request frames,
// so a failure tells whether the arithmetic or the byte order is at fault.
TEST(ModBusRTUCodec, CrcCheckValueAndKnownFrames) {
  const std::string check = "123456789";
  EXPECT_EQ(0x4B37, CRC16(reinterpret_cast<const uint8_t*>(check.data()), check.size()));
  // With no bytes the CRC stays at its starting value FFFF, and the null pointer must not be
  // dereferenced when the length is 0.
  EXPECT_EQ(0xFFFF, CRC16(nullptr, 0));

  // The CRC travels low byte first, so 87 4B on the wire is the value 0x4B87. This request has
  // both a read and a write function configured; the empty value list selects function 3.
  EXPECT_EQ(Hex({0x10, 0x03, 0x00, 0x00, 0x00, 0x01, 0x87, 0x4B}),
            Hex(EncodeRequestFrame(Req(16, 3, 6, 0, 1), {})));
  EXPECT_EQ(Hex({0x10, 0x02, 0x00, 0x00, 0x00, 0x10, 0x7A, 0x87}),
            Hex(EncodeRequestFrame(Req(16, 2, 0, 0, 16), {})));

  EXPECT_TRUE(CheckCRC(BYTES{0x10, 0x03, 0x00, 0x00, 0x00, 0x01, 0x87, 0x4B}));
  // Low byte right, high byte wrong; and the reverse.
  EXPECT_FALSE(CheckCRC(BYTES{0x10, 0x03, 0x00, 0x00, 0x00, 0x01, 0x87, 0x4C}));
  EXPECT_FALSE(CheckCRC(BYTES{0x10, 0x03, 0x00, 0x00, 0x00, 0x01, 0x86, 0x4B}));
  // Too short to be a frame, even where the arithmetic would match (CRC of nothing is FFFF).
  EXPECT_FALSE(CheckCRC(BYTES{0xFF, 0xFF}));
  EXPECT_FALSE(CheckCRC(BYTES{}));
}

// Each row checks the bare PDU first and then the same request wrapped as a frame, so an encoding
// error can be told apart from an error in the station byte or CRC.
TEST(ModBusRTUCodec, RequestFramesOfEveryFunction) {
  struct Row {
    const char* name;
    TModBusRequest req;
    TArrayOfDouble values;
    BYTES pdu;  // expected frame without station and CRC; empty = no request
  };
  // Worked rows: ten coils are packed low bit first, so 1,0,1,1,0,0,1,1 sets bits 0, 2, 3, 6 and
  // 7, which is 0xCD, and the last two give 0x01. 65537.9 truncates to 0x10001 and keeps 0x0001.
  // Functions 15 and 16 add the offset to the start address (100 + 4 = 104) but still take values
  // from index 0, while reads and functions 5 and 6 ignore it. Coils test for nonzero, so 0.5 and
  // NaN are on. Fewer values than ItemCount yields no request at all.
  const Row rows[] = {
      {"read coils", Req(1, 1, 0, 0x0013, 0x25), {}, {1, 0x00, 0x13, 0x00, 0x25}},
      {"read inputs", Req(1, 2, 0, 0x00C4, 0x16), {}, {2, 0x00, 0xC4, 0x00, 0x16}},
      {"read holding", Req(1, 3, 0, 0x006B, 3), {}, {3, 0x00, 0x6B, 0x00, 0x03}},
      {"read input regs", Req(1, 4, 0, 0x0008, 1), {}, {4, 0x00, 0x08, 0x00, 0x01}},
      {"read ignores offset", Req(1, 3, 0, 10, 2, 5), {}, {3, 0x00, 0x0A, 0x00, 0x02}},
      {"exception status", Req(1, 7, 0, 99, 9), {}, {7}},
      {"diagnostics", Req(1, 8, 0, 99, 9), {}, {8, 0, 0, 0, 0}},
      {"address low 16 bits", Req(1, 3, 0, 0x12345, 1), {}, {3, 0x23, 0x45, 0x00, 0x01}},
      {"coil on 0.5", Req(1, 0, 5, 0x00AC, 1, 3), {0.5}, {5, 0x00, 0xAC, 0xFF, 0x00}},
      {"coil off", Req(1, 0, 5, 0x00AC, 1), {0.0}, {5, 0x00, 0xAC, 0x00, 0x00}},
      {"coil NaN is on", Req(1, 0, 5, 1, 1), {std::nan("")}, {5, 0x00, 0x01, 0xFF, 0x00}},
      {"register -1", Req(1, 0, 6, 1, 1), {-1.0}, {6, 0x00, 0x01, 0xFF, 0xFF}},
      {"register 65537.9", Req(1, 0, 6, 1, 1), {65537.9}, {6, 0x00, 0x01, 0x00, 0x01}},
      {"register -1.9 truncates", Req(1, 0, 6, 1, 1, 4), {-1.9}, {6, 0x00, 0x01, 0xFF, 0xFF}},
      {"register NaN is 0", Req(1, 0, 6, 1, 1), {std::nan("")}, {6, 0x00, 0x01, 0x00, 0x00}},
      {"ten coils",
       Req(1, 0, 15, 0x13, 10, 0),
       {1, 0, 1, 1, 0, 0, 1, 1, 1, 0},
       {15, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}},
      {"coils start adds offset", Req(1, 0, 15, 100, 2, 4), {0, 1}, {15, 0x00, 104, 0x00, 0x02, 0x01, 0x02}},
      {"registers",
       Req(1, 0, 16, 0x01, 2, 0),
       {0x000A, 0x0102},
       {16, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}},
      {"registers with offset",
       Req(0, 0, 16, 81, 1, 1),
       {-2.0},
       {16, 0x00, 82, 0x00, 0x01, 0x02, 0xFF, 0xFE}},
      {"registers missing values", Req(1, 0, 16, 0, 3), {1, 2}, {}},
      {"unknown read function", Req(1, 9, 0, 0, 1), {}, {}},
      {"unknown write function", Req(1, 0, 3, 0, 1), {1}, {}},
      {"no read function", Req(1, 0, 16, 0, 1), {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Hex(r.pdu), Hex(EncodeRequestPDU(r.req, r.values)));
    BYTES frame = EncodeRequestFrame(r.req, r.values);
    // A request that cannot be encoded must give a completely empty frame, not a station and CRC
    // around nothing. The continue also keeps the checks below from indexing an empty vector.
    if (r.pdu.empty()) {
      EXPECT_TRUE(frame.empty());
      continue;
    }
    // The three extra bytes are the station and the two CRC bytes. ASSERT rather than EXPECT is
    // needed because frame[0] is read next, which would be invalid if the frame came back empty.
    ASSERT_EQ(r.pdu.size() + 3, frame.size());
    EXPECT_EQ(static_cast<uint8_t>(r.req.Station), frame[0]);
    EXPECT_TRUE(CheckCRC(frame));
  }
  // Frame lengths of the table: 8 for reads, 4 for function 7, 9 + bytes for 15 and 16.
  EXPECT_EQ(9u + 2u, EncodeRequestFrame(Req(1, 0, 15, 0, 10), TArrayOfDouble(10, 1.0)).size());
  // The fixed 9 bytes are station, function, two of address, two of quantity, the byte count and
  // two of CRC. Four registers add 8 bytes; ten coils in the check above round up to 2.
  EXPECT_EQ(9u + 8u, EncodeRequestFrame(Req(1, 0, 16, 0, 4), TArrayOfDouble(4, 1.0)).size());
  // Function 7 carries no address or quantity, which leaves station, function and CRC.
  EXPECT_EQ(4u, EncodeRequestFrame(Req(1, 7, 0, 0, 0), {}).size());
}

// A register value is cut toward zero and then reduced to its low 16 bits in two's complement; it
// is not clamped to the register range.
TEST(ModBusRTUCodec, RegisterWordIsLow16BitsOfTruncation) {
  // -65537 wraps to 0xFFFF and -3.5 becomes -3, hence 0xFFFD. 4294967297 is 2^32 + 1 and must give
  // 1, so the conversion has to go through more than 32 bits. 1e300, infinity and NaN must give 0,
  // although a plain cast of them to an integer type is undefined in C++. The literal
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to 2^53, whose low word is
  // 0.
  const std::pair<double, uint16_t> rows[] = {{0, 0},
                                              {1, 1},
                                              {65535, 0xFFFF},
                                              {65536, 0},
                                              {-1, 0xFFFF},
                                              {-65536, 0},
                                              {-65537, 0xFFFF},
                                              {0.99, 0},
                                              {-0.99, 0},
                                              {4294967297.0, 1},
                                              {1e300, 0},
                                              {-2147483648.0, 0},
                                              {std::numeric_limits<double>::infinity(), 0},
                                              {std::nan(""), 0},
                                              {9007199254740993.0, 0},
                                              {-3.5, 0xFFFD}};
  for (auto [v, w] : rows) EXPECT_EQ(w, RegisterWord(v)) << v;
}

// Once the first three bytes of an answer have arrived, they determine how many more to expect.
// The second half of the test derives the whole answer length from the request instead, and the
// two must agree.
TEST(ModBusRTUCodec, RemainingResponseLength) {
  struct Row {
    BYTES header;
    int32_t remaining;
  };
  // For functions 1 to 4 the third byte is the data byte count, so the rest is that count plus 2
  // for the CRC: 0x0C gives 14, and 0xFF gives 257, which no longer fits in a byte. Write answers
  // and diagnostics are 8 bytes long, leaving 5. Exceptions and function 7 already have their
  // single data byte in the header and lack just the CRC. A header under three bytes or a function
  // not recognised gives 255.
  const Row rows[] = {
      {{}, 255},
      {{0x10, 0x03}, 255},
      {{0x10, 0x02, 0x02}, 4},   // 16 inputs: 7-byte answer, 3 + 4
      {{0x10, 0x03, 0x0C}, 14},  // 6 registers: 17-byte answer
      {{0x10, 0x01, 0x00}, 2},
      {{0x10, 0x04, 0xFF}, 257},
      {{0x10, 0x83, 0x02}, 2},  // exception: code already in the header
      {{0x10, 0x90, 0x02}, 2},
      {{0x10, 0x05, 0x00}, 5},
      {{0x10, 0x06, 0x00}, 5},
      {{0x10, 0x0F, 0x00}, 5},
      {{0x10, 0x10, 0x00}, 5},
      {{0x10, 0x07, 0x6D}, 2},
      {{0x10, 0x08, 0x00}, 5},
      {{0x10, 0x11, 0x00}, 255},
      {{0x10, 0x00, 0x00}, 255},
  };
  for (const Row& r : rows) EXPECT_EQ(r.remaining, RemainingResponseLength(r.header)) << Hex(r.header);

  // The answer lengths of the table follow from the request frames.
  EXPECT_EQ(7u, ExpectedAnswerLength(EncodeRequestFrame(Req(16, 2, 0, 0, 16), {})));
  // Six registers are 12 data bytes, plus the 3-byte header and 2 of CRC. The quantity is taken
  // from the encoded request itself, since that is the sole argument.
  EXPECT_EQ(17u, ExpectedAnswerLength(EncodeRequestFrame(Req(16, 3, 0, 87, 6), {})));
  EXPECT_EQ(8u, ExpectedAnswerLength(EncodeRequestFrame(Req(16, 0, 6, 0, 1), {1})));
  EXPECT_EQ(5u, ExpectedAnswerLength(EncodeRequestFrame(Req(16, 7, 0, 0, 0), {})));
  // Station 0 is the broadcast address, which no slave answers, so nothing is to be awaited.
  EXPECT_EQ(0u, ExpectedAnswerLength(EncodeRequestFrame(Req(0, 0, 16, 81, 1), {5})));
}

TEST(ModBusRTUCodec, ExceptionCodes) {
  // Code 9 and the codes outside 1 to 11 fall back to ioCommError, so an unexpected code still
  // counts as a failure.
  const std::pair<int, TProtocolIOResult> rows[] = {{1, ioIllegalFunction},
                                                    {2, ioIllegalRegAddress},
                                                    {3, ioIllegalValue},
                                                    {4, ioPLCError},
                                                    {5, ioAcknowledge},
                                                    {6, ioBusy},
                                                    {7, ioNACK},
                                                    {8, ioMemoryParityError},
                                                    {9, ioCommError},
                                                    {10, ioGatewayUnavailable},
                                                    {11, ioDeviceGatewayFailedToRespond},
                                                    {0, ioCommError},
                                                    {12, ioCommError},
                                                    {255, ioCommError}};
  for (auto [code, result] : rows) {
    EXPECT_EQ(result, ExceptionCodeToResult(static_cast<uint8_t>(code))) << code;
    // The same through a whole exception answer to a holding-register read.
    const BYTES request = EncodeRequestFrame(Req(16, 3, 0, 5, 2), {});
    // An exception answer repeats the function with the top bit set, 0x83 for function 3, followed
    // by the code.
    const TDecodedAnswer d = DecodeAnswer(ioOk, request, F({0x10, 0x83, static_cast<uint8_t>(code)}));
    EXPECT_EQ(result, d.Result) << code;
    EXPECT_EQ(daMarkFault, d.Action);
    EXPECT_EQ(maHoldingRegisters, d.Area);
    // The exception frame contains neither address nor quantity, so the range to mark as faulty
    // must come from the request.
    EXPECT_EQ(5u, d.Start);
    EXPECT_EQ(2u, d.Quantity);
    EXPECT_TRUE(d.Values.empty());
  }
}

// Decoding always needs the request beside the answer: a read answer holds just a byte count and
// data, so area, start and quantity have to be recovered from what was asked.
TEST(ModBusRTUCodec, DecodeAnswers) {
  const BYTES rdHR = EncodeRequestFrame(Req(16, 3, 0, 87, 6), {});
  const BYTES rdHR1 = EncodeRequestFrame(Req(16, 3, 0, 0, 1), {});
  const BYTES rdIR = EncodeRequestFrame(Req(16, 4, 0, 2, 2), {});
  const BYTES rdDI = EncodeRequestFrame(Req(16, 2, 0, 0, 16), {});
  const BYTES rdCoils = EncodeRequestFrame(Req(16, 1, 0, 3, 10), {});
  const BYTES wr5 = EncodeRequestFrame(Req(16, 0, 5, 7, 1), {1});
  const BYTES wr6 = EncodeRequestFrame(Req(16, 0, 6, 0, 1), {0x1234});
  const BYTES wr15 = EncodeRequestFrame(Req(16, 0, 15, 20, 3), {1, 0, 1});
  const BYTES wr16 = EncodeRequestFrame(Req(16, 0, 16, 93, 2), {1000, 65535});
  const BYTES rd7 = EncodeRequestFrame(Req(16, 7, 0, 0, 0), {});
  const BYTES rd8 = EncodeRequestFrame(Req(16, 8, 0, 0, 0), {});

  BYTES badCrc = F({0x10, 0x03, 0x02, 0x12, 0x34});
  badCrc.back() ^= 0x01;  // high CRC byte wrong, low byte right

  struct Row {
    const char* name;
    // How the transfer itself ended, before any decoding. A failure here outranks the bytes: the
    // "port error" row has a complete answer with a correct CRC and still ends in ioCommError with
    // no values.
    TProtocolIOResult exchange;
    BYTES request, answer;
    TProtocolIOResult result;
    TDecodeAction action;
    TModBusArea area;
    // Compared just when the action is daStore or daMarkFault. The 93 and 2 in "write registers
    // exception" are therefore not checked.
    uint32_t start, quantity;
    TArrayOfDouble values;
  };
  // In "sixteen inputs" 0x81 sets items 0 and 7, and 0x04 in the second byte sets item 10.
  // Registers decode as unsigned, so FFFE is 65534, not -2. A correct CRC is not enough: station,
  // function and byte count must fit the request, and a write echo must repeat its address and its
  // value or quantity. The answers to functions 15 and 16 carry no data, so the values stored come
  // from the request. An empty request or an empty answer is ioDriverError with nothing to mark.
  const Row rows[] = {
      {"one register",
       ioOk,
       rdHR1,
       F({0x10, 0x03, 0x02, 0x12, 0x34}),
       ioOk,
       daStore,
       maHoldingRegisters,
       0,
       1,
       {0x1234}},
      {"six registers",
       ioOk,
       rdHR,
       F({0x10, 0x03, 0x0C, 0xFF, 0xFE, 0xFF, 0xFF, 0, 1, 0, 0, 0x80, 0x00, 0x00, 0x02}),
       ioOk,
       daStore,
       maHoldingRegisters,
       87,
       6,
       {0xFFFE, 0xFFFF, 1, 0, 0x8000, 2}},
      {"input registers",
       ioOk,
       rdIR,
       F({0x10, 0x04, 0x04, 0, 7, 0, 8}),
       ioOk,
       daStore,
       maInputRegisters,
       2,
       2,
       {7, 8}},
      {"sixteen inputs",
       ioOk,
       rdDI,
       F({0x10, 0x02, 0x02, 0x81, 0x04}),
       ioOk,
       daStore,
       maDiscreteInputs,
       0,
       16,
       {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"ten coils",
       ioOk,
       rdCoils,
       F({0x10, 0x01, 0x02, 0xCD, 0x01}),
       ioOk,
       daStore,
       maCoils,
       3,
       10,
       {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}},
      {"answer of a larger request",
       ioOk,
       rdHR1,
       F({0x10, 0x03, 0x04, 0, 9, 0, 0}),
       ioCommError,
       daMarkFault,
       maHoldingRegisters,
       0,
       1,
       {}},
      {"echo of another register",
       ioOk,
       wr6,
       F({0x10, 0x06, 0x00, 0x01, 0x12, 0x34}),
       ioCommError,
       daMarkFault,
       maHoldingRegisters,
       0,
       1,
       {}},
      {"echo of another value",
       ioOk,
       wr6,
       F({0x10, 0x06, 0x00, 0x00, 0x12, 0x35}),
       ioCommError,
       daMarkFault,
       maHoldingRegisters,
       0,
       1,
       {}},
      {"echo of another quantity",
       ioOk,
       wr16,
       F({0x10, 0x10, 0x00, 93, 0x00, 0x01}),
       ioCommError,
       daMarkFault,
       maHoldingRegisters,
       93,
       2,
       {}},
      {"short but CRC-correct answer",
       ioOk,
       rdHR,
       F({0x10, 0x03, 0x04, 0, 1, 0, 2}),
       ioCommError,
       daMarkFault,
       maHoldingRegisters,
       87,
       6,
       {}},
      {"byte count beyond the frame",
       ioOk,
       rdHR1,
       F({0x10, 0x03, 0x08, 0, 1}),
       ioCommError,
       daMarkFault,
       maHoldingRegisters,
       0,
       1,
       {}},
      {"inputs short",
       ioOk,
       rdDI,
       F({0x10, 0x02, 0x01, 0xFF}),
       ioCommError,
       daMarkFault,
       maDiscreteInputs,
       0,
       16,
       {}},
      {"CRC high byte wrong", ioOk, rdHR1, badCrc, ioCommError, daMarkFault, maHoldingRegisters, 0, 1, {}},
      {"garbage",
       ioOk,
       rdHR1,
       {0x10, 0x03, 0x55, 0xAA, 0x00, 0x11, 0x22},
       ioCommError,
       daMarkFault,
       maHoldingRegisters,
       0,
       1,
       {}},
      {"foreign station",
       ioOk,
       rdHR1,
       F({0x11, 0x03, 0x02, 0x12, 0x34}),
       ioCommError,
       daMarkFault,
       maHoldingRegisters,
       0,
       1,
       {}},
      {"rest timed out",
       ioTimeOut,
       rdHR,
       {0x10, 0x03, 0x0C, 0x00, 0x01},
       ioTimeOut,
       daMarkFault,
       maHoldingRegisters,
       87,
       6,
       {}},
      {"only one byte", ioTimeOut, rdHR, {0x10}, ioTimeOut, daMarkFault, maHoldingRegisters, 87, 6, {}},
      {"port error",
       ioCommError,
       rdDI,
       F({0x10, 0x02, 0x02, 0x81, 0x04}),
       ioCommError,
       daMarkFault,
       maDiscreteInputs,
       0,
       16,
       {}},
      {"empty answer", ioOk, rdHR1, {}, ioDriverError, daNothing, maNone, 0, 0, {}},
      {"empty request", ioOk, {}, F({0x10, 0x03, 0x02, 0, 1}), ioDriverError, daNothing, maNone, 0, 0, {}},
      {"write coil echo",
       ioOk,
       wr5,
       F({0x10, 0x05, 0x00, 0x07, 0xFF, 0x00}),
       ioOk,
       daStore,
       maCoils,
       7,
       1,
       {1}},
      {"write register echo",
       ioOk,
       wr6,
       F({0x10, 0x06, 0x00, 0x00, 0x12, 0x34}),
       ioOk,
       daStore,
       maHoldingRegisters,
       0,
       1,
       {0x1234}},
      {"write register timed out",
       ioTimeOut,
       wr6,
       {0x10, 0x06, 0x00},
       ioTimeOut,
       daMarkFault,
       maHoldingRegisters,
       0,
       1,
       {}},
      {"write coils",
       ioOk,
       wr15,
       F({0x10, 0x0F, 0x00, 20, 0x00, 0x03}),
       ioOk,
       daStore,
       maCoils,
       20,
       3,
       {1, 0, 1}},
      {"write registers",
       ioOk,
       wr16,
       F({0x10, 0x10, 0x00, 93, 0x00, 0x02}),
       ioOk,
       daStore,
       maHoldingRegisters,
       93,
       2,
       {1000, 65535}},
      {"write registers exception",
       ioOk,
       wr16,
       F({0x10, 0x90, 0x02}),
       ioIllegalRegAddress,
       daNothing,
       maNone,
       93,
       2,
       {}},
      {"exception to coil read",
       ioOk,
       rdCoils,
       F({0x10, 0x81, 0x01}),
       ioIllegalFunction,
       daMarkFault,
       maCoils,
       3,
       10,
       {}},
      {"exception status", ioOk, rd7, F({0x10, 0x07, 0x6D}), ioOk, daExceptionStatus, maNone, 0, 0, {}},
      {"exception status failed",
       ioTimeOut,
       rd7,
       {0x10, 0x07},
       ioTimeOut,
       daExceptionStatus,
       maNone,
       0,
       0,
       {}},
      {"diagnostics echo", ioOk, rd8, rd8, ioOk, daNothing, maNone, 0, 0, {}},
      {"diagnostics not an echo",
       ioOk,
       rd8,
       F({0x10, 0x08, 0x00, 0x00, 0x00, 0x01}),
       ioCommError,
       daNothing,
       maNone,
       0,
       0,
       {}},
      {"unknown function",
       ioOk,
       rdHR1,
       F({0x10, 0x41, 0x00}),
       ioCommError,
       daMarkFault,
       maHoldingRegisters,
       0,
       1,
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const TDecodedAnswer d = DecodeAnswer(r.exchange, r.request, r.answer);
    EXPECT_EQ(r.result, d.Result) << ProtocolIOResultName(d.Result);
    EXPECT_EQ(r.action, d.Action);
    // For the other actions there is no item range to act on, so area, start and quantity are left
    // unchecked.
    if (r.action == daStore || r.action == daMarkFault) {
      EXPECT_EQ(r.area, d.Area);
      EXPECT_EQ(r.start, d.Start);
      EXPECT_EQ(r.quantity, d.Quantity);
    }
    // Checked for every action, so a failed exchange must not leave partly decoded values behind.
    EXPECT_EQ(r.values, d.Values);
  }
  // The status byte has its own field in the result and no column in the table, hence this
  // separate check.
  EXPECT_EQ(0x6D, DecodeAnswer(ioOk, rd7, F({0x10, 0x07, 0x6D})).ExceptionStatus);
}

TEST(ModBusRTUCodec, DecoderStaysInsideTruncatedFrames) {
  // Every prefix of a good answer, with and without a failed exchange, decodes without reading
  // past its end (ASan would tell) and never reports success for a cut frame.
  const BYTES request = EncodeRequestFrame(Req(16, 3, 0, 87, 6), {});
  // Six registers give the full 17 bytes: 3 of header, 12 of data and 2 of CRC.
  const BYTES answer = F({0x10, 0x03, 0x0C, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6});
  // The loop starts at the empty answer and stops one byte short of the whole frame, so the
  // longest cut lacks just the high CRC byte.
  for (size_t n = 0; n < answer.size(); ++n) {
    // Copying the prefix into a vector of its own matters: a read past the cut then leaves that
    // vector's elements, whereas in the full answer it would quietly hit valid bytes.
    const BYTES cut(answer.begin(), answer.begin() + static_cast<long>(n));
    // With ioOk the decoder must notice the missing bytes by itself; with ioTimeOut it must not be
    // talked into success by a good-looking beginning.
    for (TProtocolIOResult ex : {ioOk, ioTimeOut}) {
      const TDecodedAnswer d = DecodeAnswer(ex, request, cut);
      EXPECT_NE(ioOk, d.Result) << n;
      EXPECT_TRUE(d.Values.empty());
      EXPECT_NE(daStore, d.Action);
    }
  }
  // The counterpart to the loop: the uncut frame succeeds, which shows that the failures above
  // come from the cutting and not from a bad sample.
  EXPECT_EQ(ioOk, DecodeAnswer(ioOk, request, answer).Result);
}

// The summary is built from the raw bytes of both frames alone, without a transfer result, so it
// has to cope with missing, partial and damaged answers.
TEST(ModBusRTUCodec, ExchangeSummariesShowWhatATechnicianReads) {
  struct Row {
    const char* name;
    BYTES request, answer;
    int station, function, address, count;
    // The CRC text has three states: "ok", "bad", and empty when the answer is absent or too short
    // to judge, as with the three-byte row.
    std::string values, crc;
    // -1 means that the answer was not an exception.
    int exception;
  };
  const BYTES rd3 = EncodeRequestFrame(Req(16, 3, 0, 93, 2), {});
  // Read values come from the answer: 03 E8 and 00 64 are 1000 and 100. Written values come from
  // the request, so a broadcast shows 5,65535 although nobody replies. For the ten inputs, 0x05
  // sets items 0 and 2 and 0x02 sets item 9; the six spare bits of the second byte are dropped. A
  // bad CRC suppresses the values, while station, function, address and count are still shown from
  // the request.
  const Row rows[] = {
      {"read, answered", rd3, F({0x10, 0x03, 0x04, 0x03, 0xE8, 0x00, 0x64}), 16, 3, 93, 2, "1000,100", "ok",
       -1},
      {"read, no answer", rd3, {}, 16, 3, 93, 2, "", "", -1},
      {"read, first part only", rd3, {0x10, 0x03, 0x04}, 16, 3, 93, 2, "", "", -1},
      {"read, CRC spoilt", rd3,
       [] {
         BYTES b = F({0x10, 0x03, 0x04, 0x03, 0xE8, 0x00, 0x64});
         // Inverting every bit of the last byte guarantees a mismatch whatever the right CRC is.
         b.back() ^= 0xFF;
         return b;
       }(),
       16, 3, 93, 2, "", "bad", -1},
      {"read, exception", rd3, F({0x10, 0x83, 0x02}), 16, 3, 93, 2, "", "ok", 2},
      {"inputs", EncodeRequestFrame(Req(16, 2, 0, 0, 10), {}), F({0x10, 0x02, 0x02, 0x05, 0x02}), 16, 2, 0,
       10, "1,0,1,0,0,0,0,0,0,1", "ok", -1},
      {"write one", EncodeRequestFrame(Req(16, 0, 6, 0, 1), {128}), F({0x10, 0x06, 0x00, 0x00, 0x00, 0x80}),
       16, 6, 0, 1, "128", "ok", -1},
      {"write many, broadcast",
       EncodeRequestFrame(Req(0, 0, 16, 81, 2), {5, 65535}),
       {},
       0,
       16,
       81,
       2,
       "5,65535",
       "",
       -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const TFrameSummary s = SummarizeExchange(r.request, r.answer);
    EXPECT_EQ(r.station, s.Station);
    EXPECT_EQ(r.function, s.Function);
    EXPECT_EQ(r.address, s.Address);
    EXPECT_EQ(r.count, s.Count);
    EXPECT_EQ(r.values, s.Values);
    EXPECT_EQ(r.crc, s.Crc);
    EXPECT_EQ(r.exception, s.ExceptionCode);
  }
  // Unlike the local Hex helper, HexBytes puts spaces between bytes and none at the end.
  EXPECT_EQ("10 03 00 5D", HexBytes({0x10, 0x03, 0x00, 0x5D}));
  EXPECT_EQ("", HexBytes({}));
}
