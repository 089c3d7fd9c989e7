#pragma once
// The list of serial ports offered to the operator: the system's serial devices, plus ports
// named on the command line (for example the simulator's pseudo-terminal).

#include <string>
#include <vector>

struct TPortListSources {
  std::string devDir = "/dev";                // device nodes
  std::string sysTtyDir = "/sys/class/tty";   // the kernel's view of tty devices
  std::vector<std::string> extraPorts;        // offered first, in the order given
};

// Builds the list: the extra ports (always, as given), then the 8250/16550 ports that have a
// UART behind them (/dev/ttyS* whose sysfs "type" is not 0: most of the ttyS nodes of a PC are
// placeholders without hardware), USB serial adapters (/dev/ttyUSB*), USB modems (/dev/ttyACM*),
// on-board UARTs of small boards (/dev/ttyAMA*) and the persistent names of
// /dev/serial/by-id. Names appear once; each group is sorted with numbers in numeric order.
std::vector<std::string> ListSerialPorts(const TPortListSources& sources = {});

// "ttyS10" after "ttyS9".
bool NaturalLess(const std::string& a, const std::string& b);
