#pragma once
// The list of serial ports offered to the operator: one entry per serial device the system
// knows, under its stable /dev/serial/by-id name where it has one, with what the device says
// about itself (description, manufacturer, serial number); plus ports named on the command line
// (for example the simulator's pseudo-terminal), offered first.

#include <memory>
#include <string>
#include <vector>

// What the system tells about one serial device.
struct TSerialDeviceInfo {
  std::string Location;  // device node, e.g. /dev/ttyUSB0
  std::string Description, Manufacturer, SerialNumber;
};

// Where the devices come from: the system (QSerialPortInfo) in the program, a fixed list in tests.
class IPortInfoSource {
 public:
  virtual ~IPortInfoSource() = default;
  virtual std::vector<TSerialDeviceInfo> Devices() = 0;
};

// The system's serial devices through QSerialPortInfo.
std::shared_ptr<IPortInfoSource> SystemPortInfoSource();
// The source port lists use unless told otherwise: the system's, until replaced (the window
// tests replace it so that no test looks at the machine's own serial devices).
std::shared_ptr<IPortInfoSource> DefaultPortInfoSource();
void SetDefaultPortInfoSource(std::shared_ptr<IPortInfoSource> source);

// A source that returns what it was given (tests, and ports known by other means).
class TFixedPortInfoSource : public IPortInfoSource {
 public:
  std::vector<TSerialDeviceInfo> List;
  std::vector<TSerialDeviceInfo> Devices() override { return List; }
};

struct TPortListSources {
  std::string byIdDir = "/dev/serial/by-id";  // persistent names: symbolic links to the nodes
  std::vector<std::string> extraPorts;        // offered first, in the order given
};

struct TPortEntry {
  std::string Name;    // what the list shows and what the port opens
  std::string Device;  // the node behind it (symbolic links resolved); Name when it is missing
  std::string Detail;  // "FTDI USB-RS485 Cable (A10K3XYZ)"; empty when the device says nothing
  std::string ToolTip;
  bool FromCommandLine = false;
  bool Present = true;  // false for a command-line port that does not exist right now
};

// Builds the list: the extra ports (always, as given, even when missing, so that picking one
// says why it cannot be used), then every device once, sorted by its node with numbers in
// numeric order, named by its by-id link where one leads to it. A device an extra port already
// names is not listed again; the extra port takes its description.
std::vector<TPortEntry> BuildPortEntries(const std::vector<TSerialDeviceInfo>& devices,
                                         const TPortListSources& sources = {});

// "FTDI USB-RS485 Cable (A10K3XYZ)": manufacturer (unless the description starts with it),
// description, serial number in brackets.
std::string PortDetail(const TSerialDeviceInfo& device);

// "ttyS10" after "ttyS9".
bool NaturalLess(const std::string& a, const std::string& b);
