// The FTDI latency advice against a fake sysfs tree: which ports get a log line, and its text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/FtdiLatency.h"

namespace fs = std::filesystem;

namespace {

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("dravolin-ftdi-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "dev" / "serial" / "by-id");
    fs::create_directories(root_ / "sys" / "bus" / "usb-serial" / "drivers" / "ftdi_sio");
    fs::create_directories(root_ / "sys" / "bus" / "usb-serial" / "drivers" / "pl2303");
    fs::create_directories(root_ / "sys" / "class" / "tty");
  }
  void TearDown() override { fs::remove_all(root_); }

  // A USB serial port as the kernel shows it: /sys/class/tty/NAME/device -> the port's folder,
  // whose driver link names the driver; latencyMs < 0 leaves latency_timer out.
  void Port(const std::string& name, const std::string& driver, int latencyMs) {
    const fs::path port = root_ / "sys" / "devices" / "usb1" / name;
    fs::create_directories(port);
    fs::create_symlink(root_ / "sys" / "bus" / "usb-serial" / "drivers" / driver, port / "driver");
    if (latencyMs >= 0) std::ofstream(port / "latency_timer") << latencyMs << "\n";
    fs::create_directories(root_ / "sys" / "class" / "tty" / name);
    fs::create_symlink(port, root_ / "sys" / "class" / "tty" / name / "device");
    std::ofstream(root_ / "dev" / name) << "";
  }
  std::string Advice(const std::string& devRel) const {
    return FtdiLatencyAdvice((root_ / "dev" / devRel).string(), (root_ / "sys" / "class" / "tty").string());
  }

  fs::path root_;
};

TEST_F(FakeSysfs, AnFtdiAdapterAboveOneMillisecondGetsOneLine) {
  Port("ttyUSB0", "ftdi_sio", 16);
  EXPECT_EQ(
      "FTDI latency timer of ttyUSB0 is 16 ms (1 ms is best): as root, echo 1 > "
      "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer (udev rule: docs/serial-adapters.md)",
      Advice("ttyUSB0"));
  // Named by its by-id link, the adapter is found behind it.
  fs::create_symlink("../../ttyUSB0",
                     root_ / "dev" / "serial" / "by-id" / "usb-FTDI_USB-RS485_Cable_A10K3XYZ-if00-port0");
  EXPECT_EQ(Advice("ttyUSB0"), Advice("serial/by-id/usb-FTDI_USB-RS485_Cable_A10K3XYZ-if00-port0"));
}

TEST_F(FakeSysfs, NoLineWhereThereIsNothingToLower) {
  Port("ttyUSB1", "ftdi_sio", 1);  // already lowered
  Port("ttyUSB2", "ftdi_sio", 0);
  Port("ttyUSB3", "pl2303", 16);                 // another driver, whatever its files say
  Port("ttyUSB4", "ftdi_sio", -1);               // no timer to read
  std::ofstream(root_ / "dev" / "ttyS0") << "";  // no sysfs entry at all
  for (const char* node : {"ttyUSB1", "ttyUSB2", "ttyUSB3", "ttyUSB4", "ttyS0", "missing"})
    EXPECT_EQ("", Advice(node)) << node;
}

TEST_F(FakeSysfs, ANameUnfitForACommandGetsNoLine) {
  // The device name ends up in a command the operator may copy: only plain names qualify.
  Port("ttyUSB0", "ftdi_sio", 16);
  fs::create_directories(root_ / "dev" / "odd");
  std::ofstream(root_ / "dev" / "odd" / "tty;rm -rf x") << "";
  fs::create_directories(root_ / "sys" / "class" / "tty" / "tty;rm -rf x");
  fs::create_symlink(root_ / "sys" / "devices" / "usb1" / "ttyUSB0",
                     root_ / "sys" / "class" / "tty" / "tty;rm -rf x" / "device");
  EXPECT_EQ("", Advice("odd/tty;rm -rf x"));
}

}  // namespace
