#pragma once

#include <string>

namespace dravolin::sim {

struct RuleOption {
  unsigned every = 0;  // 0 = off
  int arg = 0;
};

struct Options {
  std::string link;     // symlink to our own pseudo-terminal
  std::string device;   // serve this existing device instead
  std::string control;  // UNIX socket for control commands
  std::string log;      // request log file, "-" = stderr
  int station = 16;
  unsigned baud = 0;  // answer pacing; 0 = answers go out at once
  char parity = 'E';  // of --device: 'E', 'O' or 'N'
  int stopBits = 1;   // of --device
  unsigned delayMs = 0;
  bool lineSettingsCheck = false;  // own terminal: answer only at --baud/--parity/--stop-bits
  bool echo = false;               // every received byte goes back on the line
  unsigned noiseEvery = 0;         // every Nth frame, noise before the answer; 0 = off
  RuleOption drop, badCrc, foreign, exception, late;
  bool help = false;
  bool version = false;
};

// Parses the command line. On a mistake returns false with a message in error.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);

// The text of --help.
std::string UsageText();

}  // namespace dravolin::sim
