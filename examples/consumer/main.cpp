// Reads holding registers of a Modbus RTU station through the Dravolin engine: a serial port, the
// RTU driver and one register block, set up in code as any program would.
//
//   read-registers PORT ADDRESS COUNT
//
// Prints "ADDRESS: V V ..." and exits 0 after a good read; a message and exit 1 otherwise.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "comm/SerialPort.h"
#include "core/Component.h"
#include "modbus/ModBusRTUDriver.h"
#include "tags/PLCBlock.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: read-registers PORT ADDRESS COUNT\n");
    return 2;
  }
  const std::string portName = argv[1];
  const auto address = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto count = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));

  TComponent owner;
  TSerialPortDriver* port = nullptr;
  TPLCBlock* block = nullptr;
  {
    // Settings are stored first and take effect together when the scope closes.
    TLoadingScope scope(nullptr);
    port = new TSerialPortDriver(&owner);
    port->SetBaudRate(br19200);
    port->SetDataBits(db8);
    port->SetParidade(spEven);
    port->SetStopBits(sb1);
    port->SetTimeout(1000);
    port->SetCOMPort(portName);

    auto* driver = new TModBusRTUDriver(&owner);
    driver->SetCommunicationPort(port);

    block = new TPLCBlock(&owner);
    block->SetPLCStation(16);
    block->SetMemReadFunction(3);
    block->SetMemAddress(address);
    block->SetTagType(pttWord);
    block->SetSize(count);
    block->SetAutoRead(false);
    block->SetProtocolDriver(driver);
    scope.Finish();
  }

  int status = 0;
  port->SetActive(true);
  if (!port->Active()) {
    std::fprintf(stderr, "read-registers: %s: %s\n", portName.c_str(), port->LastOSErrorMessage().c_str());
    status = 1;
  } else {
    block->Read();
    if (block->LastSyncReadStatus() != ioOk) {
      std::fprintf(stderr, "read-registers: read failed (result %d)\n",
                   static_cast<int>(block->LastSyncReadStatus()));
      status = 1;
    } else {
      std::printf("%u:", address);
      for (uint32_t i = 0; i < count; ++i) std::printf(" %.0f", block->ValueAt(i));
      std::printf("\n");
    }
  }
  owner.DestroyComponents();
  return status;
}
