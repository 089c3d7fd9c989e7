#pragma once
// The line settings and the station of the controller when they differ from its factory setup
// (19200 baud, 8 data bits, even parity, 1 stop bit, station 16), as the programs take them on
// their command lines (--station, --baud, --parity, --stop-bits).

#include <cstdint>
#include <string>

#include "device/DravolinRegisterMap.h"

struct TDravolinLineSettings {
  uint32_t Station = 0;  // 1..247; 0 keeps 16
  uint32_t Baud = 0;     // one of the port's rates; 0 keeps 19200
  char Parity = 0;       // 'N', 'E' or 'O'; 0 keeps 'E'
  int StopBits = 0;      // 1 or 2; 0 keeps 1
};

// The options these settings come from, in the order --help lists them.
inline constexpr const char* kDravolinLineOptions[] = {"station", "baud", "parity", "stop-bits"};

// Takes the value of one of the options above ("station" or "--station") into `settings`. Returns
// "" or what is wrong: "--baud expects one of 110, 300, ..., got '1234'".
std::string ParseDravolinLineOption(const std::string& option, const std::string& value,
                                    TDravolinLineSettings& settings);

// Sets the map's port (closed) and moves the controller's tags to the station; broadcast tags
// (station 0) stay broadcasts.
void ApplyDravolinLineSettings(const TDravolinRegisterMap& map, const TDravolinLineSettings& settings);
