#pragma once
// The Modbus RTU driver the panel uses: a TModBusDriver whose frames are the station byte, the
// protocol data unit and a CRC-16/MODBUS checksum (low byte first).

#include "modbus/ModBusDriver.h"

class TModBusRTUDriver : public TModBusDriver {
 public:
  explicit TModBusRTUDriver(TComponent* Owner = nullptr);
  ~TModBusRTUDriver() override;

  // --- published ---
  // Scan cycles read the most urgent range even when none is due.
  using TProtocolDriver::ReadSomethingAlways;
  using TProtocolDriver::SetReadSomethingAlways;
  // Writes are refused with ioReadOnlyProtocol.
  using TProtocolDriver::ReadOnly;
  using TProtocolDriver::SetReadOnly;

 protected:
  bool AllowsBroadcast() override { return true; }
  uint32_t ExpectedAnswerLength(const BYTES& Request) override;
  void EncodeRequest(const TTagRec& tagrec, const TArrayOfDouble& Values, BYTES& Request) override;
  TProtocolIOResult DecodeAnswer(const BYTES& Request, const BYTES& Answer, bool Complete,
                                 TArrayOfDouble& Values) override;
  int32_t RemainingResponseLength(const BYTES& Header) override;
  TExchangeOutcome ClassifyAnswer(const BYTES& Request, const BYTES& Answer, TExchangeOutcome Outcome,
                                  uint8_t& ExceptionCode) override;
};
