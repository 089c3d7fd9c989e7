// The port list: which entries are offered, under which names, with what description. Devices
// come from a fake port-info source; their nodes and the by-id links live in a temporary
// folder, so no real serial device is ever looked at.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/PortList.h"

namespace fs = std::filesystem;

namespace {

class FakeDevTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("dravolin-ports-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "dev" / "serial" / "by-id");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A device node (a plain file stands in for it) and what the system says about it.
  TSerialDeviceInfo Device(const std::string& node, const std::string& description = {},
                           const std::string& manufacturer = {}, const std::string& serial = {}) {
    std::ofstream(root_ / "dev" / node) << "";
    return {Dev(node), description, manufacturer, serial};
  }
  void ById(const std::string& link, const std::string& node) {
    fs::create_symlink("../../" + node, root_ / "dev" / "serial" / "by-id" / link);
  }
  TPortListSources Sources(std::vector<std::string> extra = {}) const {
    TPortListSources s;
    s.byIdDir = (root_ / "dev" / "serial" / "by-id").string();
    s.extraPorts = std::move(extra);
    return s;
  }
  std::string Dev(const std::string& rel) const { return (root_ / "dev" / rel).string(); }
  std::string Link(const std::string& name) const {
    return (root_ / "dev" / "serial" / "by-id" / name).string();
  }

  static std::vector<std::string> Names(const std::vector<TPortEntry>& entries) {
    std::vector<std::string> n;
    for (const TPortEntry& e : entries) n.push_back(e.Name);
    return n;
  }

  fs::path root_;
};

TEST_F(FakeDevTree, OneEntryPerDeviceNamedByItsByIdLinkWhereItHasOne) {
  const std::vector<TSerialDeviceInfo> devices = {
      Device("ttyUSB1", "USB-RS485 Cable", "FTDI", "A10K3XYZ"),
      Device("ttyS0"),
      Device("ttyACM0", "Dravolin USB", "Dravolin", "0042"),
      Device("ttymxc2", "", "", ""),
  };
  // Two names lead to the FTDI adapter: the first in natural order is used.
  ById("usb-FTDI_USB-RS485_Cable_A10K3XYZ-if00-port0", "ttyUSB1");
  ById("usb-FTDI_USB-RS485_Cable_A10K3XYZ-if00-port1", "ttyUSB1");
  ById("usb-Dravolin_USB_0042-if00", "ttyACM0");
  ById("usb-gone-if00", "ttyUSB9");  // a dangling link is no device

  const std::vector<TPortEntry> entries = BuildPortEntries(devices, Sources());
  const std::vector<std::string> expected = {Link("usb-Dravolin_USB_0042-if00"), Dev("ttyS0"),
                                             Link("usb-FTDI_USB-RS485_Cable_A10K3XYZ-if00-port0"),
                                             Dev("ttymxc2")};
  ASSERT_EQ(expected, Names(entries)) << "one entry per device, sorted by the node behind it";

  const TPortEntry& ftdi = entries[2];
  EXPECT_EQ(Dev("ttyUSB1"), ftdi.Device);
  EXPECT_EQ("FTDI USB-RS485 Cable (A10K3XYZ)", ftdi.Detail);
  EXPECT_EQ(ftdi.Name + "\nDevice: " + Dev("ttyUSB1") +
                "\nDescription: USB-RS485 Cable\nManufacturer: FTDI\nSerial number: A10K3XYZ",
            ftdi.ToolTip);
  // A description that starts with the manufacturer does not repeat it.
  EXPECT_EQ("Dravolin USB (0042)", entries[0].Detail);
  // A device that says nothing about itself is listed by its node alone.
  EXPECT_EQ("", entries[1].Detail);
  EXPECT_EQ(Dev("ttyS0"), entries[1].ToolTip);
}

TEST_F(FakeDevTree, CommandLinePortsComeFirstAndNameADeviceOnce) {
  const std::vector<TSerialDeviceInfo> devices = {Device("ttyUSB0", "FT232R USB UART", "FTDI", "A1"),
                                                  Device("ttyUSB1")};
  ById("usb-FTDI_FT232R_USB_UART_A1-if00-port0", "ttyUSB0");
  const std::string missing = (root_ / "not-there").string();
  // A port asked for on the command line is offered even when it is missing right now (picking
  // it then tells the operator why it cannot be used); a repeated name is listed once, and a
  // device a command-line name leads to is not listed a second time.
  const std::vector<TPortEntry> entries =
      BuildPortEntries(devices, Sources({"/tmp/sim-link", missing, "/tmp/sim-link", Dev("ttyUSB0")}));
  const std::vector<std::string> expected = {"/tmp/sim-link", missing, Dev("ttyUSB0"), Dev("ttyUSB1")};
  ASSERT_EQ(expected, Names(entries));
  EXPECT_TRUE(entries[0].FromCommandLine);
  EXPECT_FALSE(entries[1].Present);
  EXPECT_NE(std::string::npos, entries[1].ToolTip.find("Not present at the moment"));
  // The command-line name of the adapter carries its description.
  EXPECT_EQ("FTDI FT232R USB UART (A1)", entries[2].Detail);
  EXPECT_TRUE(entries[2].FromCommandLine);
  EXPECT_FALSE(entries[3].FromCommandLine);
}

TEST_F(FakeDevTree, NumbersSortNumerically) {
  const std::vector<TSerialDeviceInfo> devices = {Device("ttyUSB10"), Device("ttyUSB2"), Device("ttyUSB1")};
  const std::vector<std::string> expected = {Dev("ttyUSB1"), Dev("ttyUSB2"), Dev("ttyUSB10")};
  EXPECT_EQ(expected, Names(BuildPortEntries(devices, Sources())));
}

TEST_F(FakeDevTree, NoDevicesAndNoByIdFolderGiveAnEmptyList) {
  TPortListSources s;
  s.byIdDir = (root_ / "nowhere").string();
  EXPECT_TRUE(BuildPortEntries({}, s).empty());
  // A device without a by-id folder keeps its node's name.
  EXPECT_EQ(std::vector<std::string>{Dev("ttyS4")}, Names(BuildPortEntries({Device("ttyS4")}, s)));
}

TEST(PortDetail, NamesTheAdapter) {
  struct Case {
    TSerialDeviceInfo info;
    const char* detail;
  };
  const Case cases[] = {
      {{"/dev/ttyUSB0", "USB-RS485 Cable", "FTDI", "A10K3XYZ"}, "FTDI USB-RS485 Cable (A10K3XYZ)"},
      {{"/dev/ttyUSB0", "FTDI USB-RS485 Cable", "ftdi", "A10K3XYZ"}, "FTDI USB-RS485 Cable (A10K3XYZ)"},
      {{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller", "Silicon Labs", ""},
       "Silicon Labs CP2102 USB to UART Bridge Controller"},
      {{"/dev/ttyUSB0", "", "", "0001"}, "(0001)"},
      {{"/dev/ttyS0", "", "", ""}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.detail, PortDetail(c.info));
}

TEST(NaturalLess, OrdersDigitRunsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"ttyS9", "ttyS10", true}, {"ttyS10", "ttyS9", false},    {"ttyS1", "ttyS1", false},
      {"ttyS01", "ttyS1", true}, {"ttyS1", "ttyS01", false},    {"ttyACM0", "ttyS0", true},
      {"a", "a1", true},         {"ttyUSB2", "ttyUSB12", true},
  };
  for (const Case& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

}  // namespace
