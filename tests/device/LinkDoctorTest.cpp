// The link doctor's decisions as pure functions: the permission table, what a reply on the line
// is, the adapter behind a port on a fake sysfs tree, and the order of the sweep.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "device/LinkDoctor.h"
#include "modbus/ModBusRTUCodec.h"

namespace fs = std::filesystem;
using namespace dravolin::doctor;

namespace {

// --- permission ---------------------------------------------------------------------------------

struct PermissionCase {
  // Serves as the test's name as well, so it must stay unique after its punctuation has been
  // replaced.
  const char* what;
  uint32_t mode, owner, gid;
  const char* groupName;
  uint32_t uid;
  // The groups the running process has, while listed says whether the group's own member list
  // names the user. The two differ between being added to a group and the next login, and the
  // table has a row for that.
  std::vector<uint32_t> gids;
  bool listed;
  TCheckResult result;
  const char* findingHas;  // "" for none
  const char* fixHas;      // "" when no fix is expected
};

class Permission : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(Permission, Decides) {
  const PermissionCase& c = GetParam();
  TPermissionFacts f;
  f.Device = "/dev/ttyUSB0";
  // The rows give only the permission bits; the file type is added here, so 0660 becomes 020660,
  // as stat would report it.
  f.Mode = 020000 | c.mode;  // a character device
  f.OwnerUid = c.owner;
  f.Gid = c.gid;
  f.GroupName = c.groupName;
  f.Uid = c.uid;
  f.UserName = "anna";
  f.Gids = c.gids;
  f.ListedInGroup = c.listed;
  const TCheck check = DecidePermission(f);
  EXPECT_EQ("permission", check.Name);
  EXPECT_EQ(c.result, check.Result) << check.Finding;
  // Only a part of the sentence is compared, so its wording can change around the words that carry
  // the decision. An empty findingHas would match at position 0 and check nothing.
  EXPECT_NE(std::string::npos, check.Finding.find(c.findingHas)) << check.Finding;
  // Looks at the first character: an empty string means that no fix may be offered at all, which
  // is stricter than leaving the text unchecked.
  if (*c.fixHas) EXPECT_NE(std::string::npos, check.Fix.find(c.fixHas)) << check.Fix;
  else EXPECT_EQ("", check.Fix);
}

// Unix applies just one class of permission bits: the owner's if the user owns the device, else
// the group's if the user is in it, else the others'. That is why "owner without rw" fails with
// mode 0060 although the user is also in group 5, which may read and write. A device without a
// group name is described by its number, also in the suggested command.
INSTANTIATE_TEST_SUITE_P(
    Table, Permission,
    ::testing::Values(
        PermissionCase{"root", 0600, 0, 0, "root", 0, {0}, false, TCheckResult::Pass, "root", ""},
        PermissionCase{"in the group",
                       0660,
                       0,
                       20,
                       "dialout",
                       1000,
                       {1000, 20},
                       true,
                       TCheckResult::Pass,
                       "anna is in dialout",
                       ""},
        PermissionCase{"not in the group",
                       0660,
                       0,
                       20,
                       "dialout",
                       1000,
                       {1000, 24},
                       false,
                       TCheckResult::Fail,
                       "anna is not in dialout",
                       "sudo usermod -aG dialout $USER, then log out and in again"},
        PermissionCase{"listed, not yet logged in again",
                       0660,
                       0,
                       20,
                       "dialout",
                       1000,
                       {1000},
                       true,
                       TCheckResult::Fail,
                       "counts only after logging in again",
                       "Log out and in again"},
        PermissionCase{"group without rw",
                       0640,
                       0,
                       20,
                       "dialout",
                       1000,
                       {1000, 20},
                       true,
                       TCheckResult::Fail,
                       "only its owner may",
                       "udev rule"},
        PermissionCase{
            "owner with rw", 0600, 1000, 5, "tty", 1000, {1000}, false, TCheckResult::Pass, "anna owns", ""},
        PermissionCase{"owner without rw",
                       0060,
                       1000,
                       5,
                       "tty",
                       1000,
                       {1000, 5},
                       false,
                       TCheckResult::Fail,
                       "may not read and write",
                       "chmod u+rw /dev/ttyUSB0"},
        PermissionCase{
            "everyone", 0666, 0, 5, "tty", 1000, {1000}, false, TCheckResult::Pass, "Everyone", ""},
        PermissionCase{"read only for others",
                       0664,
                       0,
                       20,
                       "dialout",
                       1000,
                       {1000},
                       false,
                       TCheckResult::Fail,
                       "not in dialout",
                       "usermod -aG dialout"},
        PermissionCase{"unknown group named by number",
                       0660,
                       0,
                       4242,
                       "",
                       1000,
                       {1000},
                       false,
                       TCheckResult::Fail,
                       "group 4242",
                       "sudo usermod -aG 4242 $USER"}),
    [](const ::testing::TestParamInfo<PermissionCase>& i) {
      // GoogleTest takes only letters, digits and underscores in a parameter's name, so the other
      // characters are replaced: "in the group" becomes in_the_group.
      std::string n = i.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// --- replies on the line ------------------------------------------------------------------------

std::vector<uint8_t> Frame(std::vector<uint8_t> body) {
  // Appends the two CRC bytes to the by-value copy, so the five bytes of an answer's body give a
  // frame of seven.
  ModBusRTU::AppendCRC(body);
  return body;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bytes as they came from the line and what they must be taken for. The station is the
// sender's where a valid frame was found, and 0 otherwise.
struct ReplyCase {
  const char* what;
  std::vector<uint8_t> received;
  TReplyKind kind;
  bool echo;
  int station;
};

class Reply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Reply, IsClassified) {
  const ReplyCase& c = GetParam();
  // The request is passed along because it tells an echo from an answer and gives the station that
  // was asked; the same frame from 17 counts as OtherStation.
  const TReply r = ClassifyReply(ProbeRequest(16), c.received);
  EXPECT_EQ(c.kind, r.Kind);
  EXPECT_EQ(c.echo, r.Echo);
  EXPECT_EQ(c.station, r.Station);
  // The count covers all that was received, including an echo or noise that the classification
  // passes over.
  EXPECT_EQ(c.received.size(), r.Bytes);
}

// Station 16 answers function 3 with two data bytes, which hold the register value 0x1234.
const std::vector<uint8_t> kAnswer = Frame({16, 3, 2, 0x12, 0x34});
// The same frame with its last byte inverted: length and contents still fit, so only the CRC can
// give it away.
const std::vector<uint8_t> kBadCrc = [] {
  auto f = Frame({16, 3, 2, 0x12, 0x34});
  f.back() ^= 0xFF;
  return f;
}();

// An echo is set aside before the rest is judged: the request alone leaves Nothing, with Echo set,
// and the request followed by kAnswer leaves an Answer. Noise ahead of a good frame is skipped as
// well. An exception carries the function code with its top bit set, so 3 becomes 0x83. A frame
// cut off after four bytes is Garbage and not CrcError, unlike the complete frame with a wrong
// CRC.
INSTANTIATE_TEST_SUITE_P(
    Table, Reply,
    ::testing::Values(
        ReplyCase{"nothing", {}, TReplyKind::Nothing, false, 0},
        ReplyCase{"answer", kAnswer, TReplyKind::Answer, false, 16},
        ReplyCase{"exception", Frame({16, 0x83, 2}), TReplyKind::Exception, false, 16},
        ReplyCase{"other station", Frame({17, 3, 2, 0, 1}), TReplyKind::OtherStation, false, 17},
        ReplyCase{"crc error", kBadCrc, TReplyKind::CrcError, false, 0},
        ReplyCase{"garbage", {0xFF, 0x00, 0xFF, 0x55, 0xAA}, TReplyKind::Garbage, false, 0},
        ReplyCase{"short garbage", {0x42}, TReplyKind::Garbage, false, 0},
        ReplyCase{"noise before the answer", Cat({0xFF, 0x00, 0x55}, kAnswer), TReplyKind::Answer, false, 16},
        ReplyCase{"echo alone", ProbeRequest(16), TReplyKind::Nothing, true, 0},
        ReplyCase{"echo and answer", Cat(ProbeRequest(16), kAnswer), TReplyKind::Answer, true, 16},
        ReplyCase{"echo and garbage", Cat(ProbeRequest(16), {0x01, 0x02}), TReplyKind::Garbage, true, 0},
        ReplyCase{"part of an answer", {16, 3, 2, 0x12}, TReplyKind::Garbage, false, 0}),
    [](const ::testing::TestParamInfo<ReplyCase>& i) {
      std::string n = i.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(ProbeRequest, IsAReadOfOneRegisterWithItsCrc) {
  const std::vector<uint8_t> r = ProbeRequest(7);
  // Station, function, two bytes of address, two of count and two of CRC. The size is asserted
  // first because the lines below index into the bytes.
  ASSERT_EQ(8u, r.size());
  EXPECT_EQ(7, r[0]);
  EXPECT_EQ(3, r[1]);
  // The register count is sent high byte first, so 0 and 1 mean one register.
  EXPECT_EQ(0, r[4]);
  EXPECT_EQ(1, r[5]);
  EXPECT_TRUE(ModBusRTU::CheckCRC(r.data(), r.size()));
}

// --- the sweep's settings -----------------------------------------------------------------------

TEST(SweepSettings, EveryRateAndParityOnceTheSettingsInUseFirst) {
  // Both settings belong to the common ones, so the one in use moves to the front and is not
  // added: the sweep stays at 15 steps.
  for (const TLineSettings inUse : {TLineSettings{19200, 'E', 1, 16}, TLineSettings{57600, 'O', 1, 3}}) {
    const std::vector<TLineSettings> order = SweepSettings(inUse);
    ASSERT_EQ(15u, order.size());
    EXPECT_EQ(inUse.Baud, order[0].Baud);
    EXPECT_EQ(inUse.Parity, order[0].Parity);
    std::set<std::string> seen;
    for (const TLineSettings& s : order) {
      EXPECT_EQ(1, s.StopBits);
      // The text holds rate, parity and stop bits, so a setting that was put first and then met
      // again in its usual place would show up here as a duplicate.
      EXPECT_TRUE(seen.insert(SettingsText(s)).second) << SettingsText(s) << " twice";
    }
  }
  // A panel at unusual settings: those first, then every common one.
  const std::vector<TLineSettings> odd = SweepSettings(TLineSettings{4800, 'N', 2, 1});
  // 4800 8N2 is not among the 15 common settings, so it comes on top of them and makes 16. The two
  // lines after it fix the usual order, which starts with 19200 8E1 and then 9600 8N1.
  ASSERT_EQ(16u, odd.size());
  EXPECT_EQ("4800 8N2", SettingsText(odd[0]));
  EXPECT_EQ("19200 8E1", SettingsText(odd[1]));
  EXPECT_EQ("9600 8N1", SettingsText(odd[2]));
}

// --- the adapter on a fake sysfs tree -----------------------------------------------------------
// sysfs is Linux's, and the fake tree is made of symbolic links, which a Windows build cannot
// create without privileges.
#ifndef _WIN32

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's tree.
    root_ = fs::temp_directory_path() / ("dravolin-doctor-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same id may have left; creating a symbolic link that
    // already exists would throw.
    fs::remove_all(root_);
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "sys" / "class" / "tty");
  }
  // Symbolic links are removed as links and not followed, so their order within the tree does not
  // matter.
  void TearDown() override { fs::remove_all(root_); }

  // A port as the kernel shows it: the USB device folder (idVendor, idProduct, product) holds
  // the interface, which holds the port; /sys/class/tty/NAME/device links to the port, whose
  // driver link names the driver. usb false: an on-board port without USB files.
  void Port(const std::string& name, const std::string& driver, bool usb, int latencyMs = -1) {
    const fs::path dev = root_ / "sys" / "devices" / ("usb-" + name);
    // A USB port lies two levels below the folder with the ids, so the reader has to climb from
    // the port to find them. An on-board port has no such folder above it.
    const fs::path port = usb ? dev / "1-1:1.0" / name : root_ / "sys" / "devices" / "platform" / name;
    fs::create_directories(port);
    // Accepts a folder that is already there, which lets two ports share one driver.
    fs::create_directories(root_ / "sys" / "bus" / "drivers" / driver);
    fs::create_symlink(root_ / "sys" / "bus" / "drivers" / driver, port / "driver");
    if (usb) {
      // Written with a newline, as sysfs files end with one; the tests expect the bare 0403, so
      // the reader has to strip it.
      std::ofstream(dev / "idVendor") << "0403\n";
      std::ofstream(dev / "idProduct") << "6001\n";
      std::ofstream(dev / "product") << "USB-RS485 Cable\n";
    }
    // The default of -1 writes no file, which stands for a port without a timer.
    if (latencyMs >= 0) std::ofstream(port / "latency_timer") << latencyMs << "\n";
    fs::create_directories(root_ / "sys" / "class" / "tty" / name);
    fs::create_symlink(port, root_ / "sys" / "class" / "tty" / name / "device");
    // Opening the stream is what creates the file; nothing is written to it.
    std::ofstream(root_ / "dev" / name) << "";
  }
  TAdapterInfo Read(const std::string& name) const {
    // Both roots are passed in, so the reading stays inside the temporary tree and does not depend
    // on the ports of the machine that runs the test.
    return ReadAdapter((root_ / "dev" / name).string(), (root_ / "sys" / "class" / "tty").string());
  }

  fs::path root_;
};

TEST_F(FakeSysfs, TellsTheAdapterKindFromItsDriver) {
  struct Case {
    const char* name;
    const char* driver;
    bool usb;
    const char* kind;
  };
  // The kind follows the driver's name. A USB port whose driver has no kind of its own, here
  // option, still counts as USB serial.
  const Case cases[] = {
      {"ttyUSB0", "ftdi_sio", true, "FTDI"},          {"ttyUSB1", "cp210x", true, "CP210x"},
      {"ttyUSB2", "ch341-uart", true, "CH34x"},       {"ttyUSB3", "pl2303", true, "PL2303"},
      {"ttyACM0", "cdc_acm", true, "CDC-ACM"},        {"ttyUSB4", "option", true, "USB serial"},
      {"ttyS0", "serial8250", false, "on-board UART"}};
  // The ports are all created before the first is read, so each reading has to pick its own among
  // several.
  for (const Case& c : cases) Port(c.name, c.driver, c.usb);
  for (const Case& c : cases) {
    const TAdapterInfo a = Read(c.name);
    EXPECT_EQ(c.kind, a.Kind) << c.name;
    EXPECT_EQ(c.driver, a.Driver) << c.name;
    EXPECT_EQ(c.name, a.Name);
    EXPECT_EQ(c.usb ? "0403" : "", a.VendorId) << c.name;
    EXPECT_EQ(c.usb ? "6001" : "", a.ProductId) << c.name;
    EXPECT_EQ(c.usb ? "USB-RS485 Cable" : "", a.Product) << c.name;
  }
  // No sysfs entry (a pseudo-terminal, a missing port): nothing known.
  std::ofstream(root_ / "dev" / "pts5") << "";
  // The device file exists here and is absent in the next line; both must give an empty kind and
  // no error.
  EXPECT_EQ("", Read("pts5").Kind);
  EXPECT_EQ("", Read("missing").Kind);
}

TEST_F(FakeSysfs, ReadsTheFtdiLatencyTimerAndAdvisesAboveOneMillisecond) {
  Port("ttyUSB0", "ftdi_sio", true, 16);
  Port("ttyUSB1", "ftdi_sio", true, 1);
  Port("ttyUSB2", "cp210x", true, 16);  // only FTDI has the timer
  const TAdapterInfo slow = Read("ttyUSB0");
  EXPECT_EQ(16, slow.LatencyMs);
  // The advice names the real sysfs path, built from the port's name, even though the value was
  // read from the temporary tree.
  EXPECT_EQ(
      "FTDI latency timer of ttyUSB0 is 16 ms (1 ms is best): as root, echo 1 > "
      "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer (udev rule: docs/serial-adapters.md)",
      FtdiLatencyText(slow));
  EXPECT_EQ(1, Read("ttyUSB1").LatencyMs);
  EXPECT_EQ("", FtdiLatencyText(Read("ttyUSB1")));
  // The timer file was written with 16 for this port too, so -1 shows that the driver decides and
  // not the presence of the file. The advice then stays empty, as it does at 1 ms.
  EXPECT_EQ(-1, Read("ttyUSB2").LatencyMs);
  EXPECT_EQ("", FtdiLatencyText(Read("ttyUSB2")));
}

#endif  // _WIN32

}  // namespace
