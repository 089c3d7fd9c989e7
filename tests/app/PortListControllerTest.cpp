// The port list in the window: entries, tooltips and details from a fake port-info source; the
// list refreshing while it is open when devices come and go, with a log line for each.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QStyleOptionViewItem>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "app/PortListController.h"
#include "hmi/HMIPanel.h"

namespace fs = std::filesystem;

namespace {

class PortListInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("dravolin-portlist-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "dev" / "serial" / "by-id");
    source_ = std::make_shared<TFixedPortInfoSource>();
    previous_ = DefaultPortInfoSource();
  }
  void TearDown() override {
    SetDefaultPortInfoSource(previous_);
    fs::remove_all(root_);
  }

  // Plugs a device in: its node, its by-id link and what the system says about it.
  void Plug(const std::string& node, const std::string& byId, TSerialDeviceInfo info) {
    std::ofstream(root_ / "dev" / node) << "";
    if (!byId.empty()) fs::create_symlink("../../" + node, root_ / "dev" / "serial" / "by-id" / byId);
    info.Location = Dev(node);
    source_->List.push_back(info);
  }
  void Unplug(const std::string& node, const std::string& byId) {
    fs::remove(root_ / "dev" / node);
    if (!byId.empty()) fs::remove(root_ / "dev" / "serial" / "by-id" / byId);
    std::erase_if(source_->List, [&](const TSerialDeviceInfo& d) { return d.Location == Dev(node); });
  }
  TPortListSettings Settings(std::vector<std::string> extra = {}) const {
    TPortListSettings s;
    s.ExtraPorts = std::move(extra);
    s.ByIdDir = (root_ / "dev" / "serial" / "by-id").string();
    s.WatchDirs = {(root_ / "dev").string(), s.ByIdDir};
    s.Source = source_;
    return s;
  }
  std::string Dev(const std::string& rel) const { return (root_ / "dev" / rel).string(); }
  std::string ById(const std::string& name) const {
    return (root_ / "dev" / "serial" / "by-id" / name).string();
  }

  static std::vector<std::string> Items(const QComboBox& combo) {
    std::vector<std::string> items;
    for (int i = 0; i < combo.count(); ++i) items.push_back(Str(combo.itemText(i)));
    return items;
  }

  fs::path root_;
  std::shared_ptr<TFixedPortInfoSource> source_;
  std::shared_ptr<IPortInfoSource> previous_;
};

const char* kFtdiLink = "usb-FTDI_USB-RS485_Cable_A10K3XYZ-if00-port0";

TEST_F(PortListInWindow, DevicesThatComeAndGoWhileTheListIsOpenAreListedAndLogged) {
  Plug("ttyS0", "", {});
  Plug("ttyUSB0", kFtdiLink, {"", "USB-RS485 Cable", "FTDI", "A10K3XYZ"});
  QComboBox combo;
  combo.resize(200, 24);
  auto* list = new TPortListController(&combo, Settings({"/tmp/sim-link"}));
  std::vector<std::string> log;
  list->OnLog = [&](const std::string& line) { log.push_back(line); };
  list->Refresh();
  const std::vector<std::string> first = {"/tmp/sim-link", Dev("ttyS0"), ById(kFtdiLink)};
  ASSERT_EQ(first, Items(combo));
  EXPECT_TRUE(log.empty()) << "the first list announces nothing";
  EXPECT_EQ("FTDI USB-RS485 Cable (A10K3XYZ)",
            Str(combo.itemData(2, TPortListController::DetailRole).toString()));
  EXPECT_EQ(ById(kFtdiLink) + "\nDevice: " + Dev("ttyUSB0") +
                "\nDescription: USB-RS485 Cable\nManufacturer: FTDI\nSerial number: A10K3XYZ",
            Str(combo.itemData(2, Qt::ToolTipRole).toString()));
  combo.setCurrentIndex(2);

  combo.showPopup();
  ASSERT_TRUE(combo.view()->isVisible());
  // The open list draws the detail as a second line, so its entries are taller.
  QStyleOptionViewItem option;
  option.initFrom(combo.view());
  EXPECT_GT(combo.view()->itemDelegate()->sizeHint(option, combo.model()->index(2, 0)).height(),
            combo.view()->itemDelegate()->sizeHint(option, combo.model()->index(1, 0)).height());

  // An adapter is plugged in while the list is open...
  Plug("ttyUSB1", "usb-Prolific_PL2303-if00-port0", {"", "USB-Serial Controller", "Prolific", ""});
  ASSERT_TRUE(RunUntil([&] { return combo.count() == 4; }, 5000)) << "the open list did not refresh";
  EXPECT_EQ(ById("usb-Prolific_PL2303-if00-port0"), Str(combo.itemText(3)));
  EXPECT_EQ(std::vector<std::string>{"Port added: " + ById("usb-Prolific_PL2303-if00-port0") +
                                     " — Prolific USB-Serial Controller"},
            log);
  EXPECT_EQ(ById(kFtdiLink), Str(combo.currentText())) << "the entry shown stays";

  // ...and another one pulled out.
  log.clear();
  Unplug("ttyS0", "");
  ASSERT_TRUE(RunUntil([&] { return combo.count() == 3; }, 5000)) << "the open list did not refresh";
  EXPECT_EQ(std::vector<std::string>{"Port removed: " + Dev("ttyS0")}, log);
  EXPECT_TRUE(combo.view()->isVisible());
  combo.hidePopup();

  // The adapter in use goes away: the box keeps showing it (it may come back).
  log.clear();
  Unplug("ttyUSB0", kFtdiLink);
  ASSERT_TRUE(RunUntil([&] { return !log.empty(); }, 5000));
  EXPECT_EQ(
      std::vector<std::string>{"Port removed: " + ById(kFtdiLink) + " — FTDI USB-RS485 Cable (A10K3XYZ)"},
      log);
  EXPECT_EQ(ById(kFtdiLink), Str(combo.currentText()));
  EXPECT_NE(std::string::npos, Str(combo.itemData(combo.currentIndex(), Qt::ToolTipRole).toString())
                                   .find("Not present at the moment"));
}

TEST_F(PortListInWindow, TheWindowsListNamesTheAdapterAndLogsItsArrival) {
  SetDefaultPortInfoSource(source_);
  auto form = MakeForm({}, {"/tmp/dravolin-test-a"});
  form->cbPortDropDown();
  EXPECT_EQ(std::vector<std::string>{"/tmp/dravolin-test-a"}, Items(*form->cbPort));

  // A device the system lists without a by-id link keeps its node's name.
  source_->List.push_back({"/dev/ttyFAKE7", "USB-RS485 Cable", "FTDI", "A10K3XYZ"});
  form->cbPort->showPopup();
  const std::vector<std::string> items = {"/tmp/dravolin-test-a", "/dev/ttyFAKE7"};
  EXPECT_EQ(items, Items(*form->cbPort));
  EXPECT_EQ("Port added: /dev/ttyFAKE7 — FTDI USB-RS485 Cable (A10K3XYZ)", Str(form->lLog3->text()));
  EXPECT_NE(std::string::npos,
            Str(form->cbPort->itemData(1, Qt::ToolTipRole).toString()).find("Serial number: A10K3XYZ"));
  // The open list is wide enough for the description as well as the name.
  EXPECT_GE(form->cbPort->view()->width(), form->cbPort->view()->sizeHintForColumn(0));
  form->cbPort->hidePopup();
}

}  // namespace
