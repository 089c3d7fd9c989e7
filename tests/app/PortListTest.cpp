// The port list: which device nodes are offered, in which order. The tests build a fake /dev
// and /sys/class/tty in a temporary folder; device nodes are symbolic links to /dev/null (a
// character device), so no real serial device is ever opened.
#include <gtest/gtest.h>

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
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "sys");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Node(const std::string& rel) {
    fs::create_directories((root_ / "dev" / rel).parent_path());
    fs::create_symlink("/dev/null", root_ / "dev" / rel);
  }
  void Uart(const std::string& name, int type) {
    fs::create_directories(root_ / "sys" / name);
    std::ofstream(root_ / "sys" / name / "type") << type << "\n";
  }
  TPortListSources Sources(std::vector<std::string> extra = {}) const {
    TPortListSources s;
    s.devDir = (root_ / "dev").string();
    s.sysTtyDir = (root_ / "sys").string();
    s.extraPorts = std::move(extra);
    return s;
  }
  std::string Dev(const std::string& rel) const { return (root_ / "dev" / rel).string(); }

  fs::path root_;
};

TEST_F(FakeDevTree, OffersRealSerialDevicesOnly) {
  Node("ttyS0");
  Uart("ttyS0", 4);   // 16550A behind it
  Node("ttyS1");
  Uart("ttyS1", 0);   // placeholder without a UART
  Node("ttyS2");      // no sysfs entry at all
  Node("ttyUSB0");
  Node("ttyACM0");
  Node("tty1");       // a virtual console is not a serial port
  Node("ttyUSBx");    // not a numbered node
  std::ofstream(root_ / "dev" / "ttyUSB1") << "";  // a plain file, not a device

  const std::vector<std::string> expected = {Dev("ttyS0"), Dev("ttyUSB0"), Dev("ttyACM0")};
  EXPECT_EQ(ListSerialPorts(Sources()), expected);
}

TEST_F(FakeDevTree, ExtraPortsComeFirstAndNamesAppearOnce) {
  Node("ttyUSB0");
  Node("serial/by-id/usb-FTDI_FT232R-if00-port0");
  const std::string missing = (root_ / "not-there").string();
  const std::vector<std::string> expected = {
      "/tmp/sim-link", missing, Dev("ttyUSB0"), Dev("serial/by-id/usb-FTDI_FT232R-if00-port0")};
  // A port asked for on the command line is offered even when it is missing right now (picking
  // it then tells the operator why it cannot be used); a repeated name is listed once.
  EXPECT_EQ(ListSerialPorts(Sources({"/tmp/sim-link", missing, "/tmp/sim-link", Dev("ttyUSB0")})), expected);
}

TEST_F(FakeDevTree, NumbersSortNumerically) {
  for (const char* n : {"ttyUSB10", "ttyUSB2", "ttyUSB1"}) Node(n);
  const std::vector<std::string> expected = {Dev("ttyUSB1"), Dev("ttyUSB2"), Dev("ttyUSB10")};
  EXPECT_EQ(ListSerialPorts(Sources()), expected);
}

TEST_F(FakeDevTree, MissingFoldersGiveAnEmptyList) {
  TPortListSources s;
  s.devDir = (root_ / "nowhere").string();
  s.sysTtyDir = (root_ / "nowhere-sys").string();
  EXPECT_TRUE(ListSerialPorts(s).empty());
}

TEST(NaturalLess, OrdersDigitRunsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"ttyS9", "ttyS10", true},   {"ttyS10", "ttyS9", false}, {"ttyS1", "ttyS1", false},
      {"ttyS01", "ttyS1", true},   {"ttyS1", "ttyS01", false},  {"ttyACM0", "ttyS0", true},
      {"a", "a1", true},           {"ttyUSB2", "ttyUSB12", true},
  };
  for (const Case& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

}  // namespace
