// The Diagnose link dialog around a doctor that plays a script: the checks reach the window from
// the worker thread in order, the verdict is shown and reported, the panel's port is closed for
// the run and opened again however the run ends, and Esc during a run cancels without blocking
// the window. The real doctor against the simulator is in LinkDoctorE2ETest.cpp.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "app/LinkDoctorDialog.h"
#include "tests/support/QtWait.h"

namespace {

using dravolin::doctor::TCheck;
using dravolin::doctor::TCheckResult;
using dravolin::doctor::TDoctorEvents;
using dravolin::doctor::TDoctorOptions;
using dravolin::doctor::TLineSettings;
using dravolin::doctor::TVerdict;

// What the dialog did to the panel, and the panel's port as the doctor found it.
struct FakePanel {
  // The default matches the first port that Make offers in the dialog, so a fresh panel holds the
  // port the dialog is about to check.
  std::string port = "/dev/ttyUSB0";
  bool open = true;
  std::vector<std::string> calls;  // "close", "reopen"
  std::vector<std::string> log;
  bool reopenWorks = true;

  // The hooks capture this and read the fields when called, so a test can change the panel after
  // the dialog is built, but the FakePanel must stay at the same address and outlive the dialog.
  TLinkDoctorPanel Hooks() {
    TLinkDoctorPanel p;
    p.Port = [this] { return port; };
    p.PortOpen = [this] { return open; };
    p.ClosePort = [this] {
      calls.push_back("close");
      open = false;
    };
    p.ReopenPort = [this] {
      calls.push_back("reopen");
      // The result is stored as well as returned, so a test can compare the port's final state
      // with the state before the run.
      open = reopenWorks;
      return open;
    };
    p.Log = [this](const std::string& line) { log.push_back(line); };
    return p;
  }
};

// A doctor that reports its checks and progress, then (when asked) waits to be cancelled or to be
// let go, and returns its verdict or throws.
struct ScriptedDoctor {
  std::vector<TCheck> checks;
  TVerdict verdict;
  bool waitForCancel = false;
  bool throws = false;
  // Atomic because the test sets it on the window's thread while the doctor polls it on its own.
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<bool> sawCancel{false};
  // A snapshot of the panel's state as the run begins; it stays false when no panel is set.
  bool portOpenAtStart = false;
  TDoctorOptions options;
  std::thread::id thread;
  FakePanel* panel = nullptr;

  // The script is read when the runner runs, not when it is made, so fields may be set up to
  // Start. The lambda holds this, so the doctor must outlive the dialog.
  TLinkDoctorRunner Runner() {
    return [this](const TDoctorOptions& o, const TDoctorEvents& events, const std::atomic<bool>& cancel) {
      options = o;
      thread = std::this_thread::get_id();
      portOpenAtStart = panel && panel->open;
      // Set after options, thread and portOpenAtStart are written: a test that has seen started
      // become true can read those plain fields.
      started = true;
      for (const TCheck& c : checks) {
        if (events.CheckStarted) events.CheckStarted(c.Name);
        if (events.CheckDone) events.CheckDone(c);
      }
      // The same progress step is sent whatever the number of checks, and before the wait, so a
      // run waiting to be cancelled has already reported it.
      if (events.Progress) events.Progress("9600 8N1 station 7", 3, 4);
      if (waitForCancel) {
        // Bounded: a dialog that joined on the window's thread would let this run out instead.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Both flags are needed to leave early: with cancel set but release still false the doctor
        // keeps running, which lets a test look at the window between the request and the end.
        while (!(cancel && release) && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sawCancel = cancel.load();
        TVerdict v;
        // Taken from the flag, not assumed: if the ten seconds run out without a cancel, the
        // verdict is not marked cancelled and the tests that expect it fail instead of hanging.
        v.Cancelled = cancel.load();
        v.Text = "The run was cancelled before the line was checked.";
        return v;
      }
      // Reached only without waitForCancel, since the waiting branch returns first.
      if (throws) throw std::runtime_error("port vanished");
      return verdict;
    };
  }
};

TCheck Check(const char* name, TCheckResult r, const char* finding, const char* fix = "") {
  return TCheck{name, r, finding, fix};
}

// Fixture that joins the fake panel and the scripted doctor to a real dialog. A test fills in the
// script, calls Make, starts a run and pumps events until it ends, then reads the widgets and what
// the two fakes recorded.
class LinkDoctorDialogTest : public ::testing::Test {
 protected:
  // Set the script and the panel's state first where the dialog may read them at construction.
  // Without an argument the default line settings apply, which the tests expect to be 19200 8E1
  // station 16.
  void Make(const TLineSettings& inUse = {}) {
    doctor.panel = &panel;
    dialog = std::make_unique<TLinkDoctorDialog>(
        panel.Hooks(), std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1"}, inUse, doctor.Runner());
    dialog->show();
    QCoreApplication::processEvents();
  }
  bool RunToEnd() {
    dialog->Start();
    // Waits for both conditions, so that the verdict has been delivered and the doctor is no
    // longer running before a test reads the results.
    return RunUntil([&] { return dialog->Finished() && !dialog->Running(); }, 10000);
  }

  // Order matters: members are destroyed in reverse, so the dialog goes first, while the panel and
  // doctor that its callbacks point to still exist.
  FakePanel panel;
  ScriptedDoctor doctor;
  std::unique_ptr<TLinkDoctorDialog> dialog;
};

TEST_F(LinkDoctorDialogTest, ChecksArriveInOrderAndTheVerdictSaysWhatToDo) {
  struct Case {
    const char* name;
    TVerdict verdict;
    const char* shownPart;  // in the verdict label
  };
  TVerdict ok;
  ok.AnsweredAtSettingsInUse = ok.Found = true;
  // Baud, parity, stop bits and station, in that order: 19200, 'E', 1, 16 is what the text calls
  // 19200 8E1 station 16.
  ok.Settings = {19200, 'E', 1, 16};
  ok.Text = "The controller answers at 19200 8E1 station 16.";
  TVerdict elsewhere;
  elsewhere.Found = true;
  elsewhere.Settings = {9600, 'N', 1, 7};
  elsewhere.Text = "The controller answers at 9600 8N1 station 7.";
  TVerdict none;
  none.Text = "Nothing answered: check the wiring.";
  // In the second case the expected part is not in the doctor's text; the dialog builds it from
  // the settings. 9600, 'N' and 7 become --baud 9600 --parity none --station 7, and the settings
  // in use supply the part in brackets.
  const Case cases[] = {
      {"answered at the settings in use", ok, "The controller answers at 19200 8E1 station 16."},
      {"found at other settings", elsewhere,
       "Start the panel with --baud 9600 --parity none --station 7 to use them (it uses 19200 baud, 8E1, "
       "station 16 "
       "now)."},
      {"nothing found", none, "Nothing answered: check the wiring."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, so the address kept in doctor.panel and in the hooks stays valid.
    panel = FakePanel{};
    panel.open = false;
    // One check for each of the four results, and a fix on the failed one alone, so that words,
    // icons and the fix column can be told apart by row.
    doctor.checks = {Check("device", TCheckResult::Pass, "/dev/ttyUSB0 is a serial device."),
                     Check("permission", TCheckResult::Fail, "You are not in the group dialout.",
                           "sudo adduser $USER dialout, then log in again."),
                     Check("adapter", TCheckResult::Info, "FTDI FT232R."),
                     Check("echo", TCheckResult::Skipped, "Not checked.")};
    doctor.verdict = c.verdict;
    Make();
    ASSERT_TRUE(RunToEnd());
    EXPECT_NE(doctor.thread, std::this_thread::get_id()) << "the doctor ran on the window's thread";
    EXPECT_EQ(doctor.options.Port, "/dev/ttyUSB0");
    EXPECT_EQ(doctor.options.InUse.Baud, 19200u);
    EXPECT_EQ(doctor.options.InUse.Station, 16);

    QTableWidget* t = dialog->Checks;
    ASSERT_EQ(t->rowCount(), 4);
    const char* words[] = {"pass", "FAIL", "info", "skipped"};
    const char* names[] = {"device", "permission", "adapter", "echo"};
    for (int row = 0; row < 4; ++row) {
      EXPECT_EQ(Cell(t, row, 0), names[row]);
      EXPECT_EQ(Cell(t, row, 1), words[row]);
      EXPECT_FALSE(t->item(row, 1)->icon().isNull()) << "the result has an icon besides its word";
    }
    EXPECT_EQ(Cell(t, 1, 3), "sudo adduser $USER dialout, then log in again.");
    EXPECT_NE(t->item(0, 1)->background().color(), t->item(1, 1)->background().color());

    // A Qt widget counts as visible only when its window is shown too, which is why Make shows the
    // dialog.
    EXPECT_TRUE(dialog->VerdictLabel->isVisible());
    // A substring search, because the label may hold more than the doctor's own text.
    EXPECT_NE(dialog->VerdictLabel->text().toStdString().find(c.shownPart), std::string::npos)
        << dialog->VerdictLabel->text().toStdString();
    EXPECT_EQ(dialog->StartButton->text(), QStringLiteral("&Start"));
    EXPECT_TRUE(dialog->CopyButton->isEnabled());

    // The report holds every check, the fix and the verdict, as the clipboard gets it.
    dialog->CopyButton->click();
    const std::string report = QApplication::clipboard()->text().toStdString();
    EXPECT_NE(report.find("[FAIL] permission: You are not in the group dialout."), std::string::npos)
        << report;
    EXPECT_NE(report.find("    Fix: sudo adduser $USER dialout"), std::string::npos) << report;
    EXPECT_NE(report.find("Verdict: " + dialog->Verdict().Text), std::string::npos) << report;
    EXPECT_NE(report.find("Port: /dev/ttyUSB0"), std::string::npos) << report;
    EXPECT_TRUE(panel.calls.empty()) << "the panel's port was not open: nothing to close or reopen";
    // Destroyed before the next round resets the panel; assigning a new dialog in Make would build
    // it while the old one still lived.
    dialog.reset();
  }
}

TEST_F(LinkDoctorDialogTest, ThePanelsPortIsClosedForTheRunAndReopenedHoweverItEnds) {
  // A stable by-id name and the device it links to are one port.
  QTemporaryDir dev;
  ASSERT_TRUE(dev.isValid());
  const std::string node = dev.filePath(QStringLiteral("ttyUSB0")).toStdString();
  const std::string byId = dev.filePath(QStringLiteral("usb-FTDI_FT232R-if00-port0")).toStdString();
  {
    // The block closes the file at its end; the device node must exist for the link to resolve to
    // it.
    QFile f(QString::fromStdString(node));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  ASSERT_TRUE(QFile::link(QString::fromStdString(node), QString::fromStdString(byId)));
  struct Case {
    const char* name;
    std::string panelPort;
    std::string dialogPort;  // the port picked in the dialog
    bool panelOpen;
    bool throws;
    bool cancel;
    // The expected hook calls, in order; empty where the panel's port must be left alone.
    std::vector<std::string> calls;
  };
  // The three flags are panelOpen, throws and cancel. The first three rows vary how the run ends,
  // the other three which port is picked and whether the panel has it open.
  const std::vector<Case> cases = {
      {"same port, verdict", "/dev/ttyUSB0", "/dev/ttyUSB0", true, false, false, {"close", "reopen"}},
      {"same port, the doctor fails", "/dev/ttyUSB0", "/dev/ttyUSB0", true, true, false, {"close", "reopen"}},
      {"same port, cancelled", "/dev/ttyUSB0", "/dev/ttyUSB0", true, false, true, {"close", "reopen"}},
      {"its by-id name", node, byId, true, false, false, {"close", "reopen"}},
      {"another port", "/dev/ttyUSB0", "/dev/ttyUSB1", true, false, false, {}},
      {"panel closed", "/dev/ttyUSB0", "/dev/ttyUSB0", false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel = FakePanel{};
    panel.port = c.panelPort;
    panel.open = c.panelOpen;
    doctor.checks = {Check("device", TCheckResult::Pass, "A serial device.")};
    doctor.verdict.Text = "Verdict.";
    doctor.throws = c.throws;
    doctor.waitForCancel = c.cancel;
    // Released in advance, so a cancelled run ends as soon as the doctor sees the cancel flag.
    doctor.release = c.cancel;
    Make();
    // The by-id path is not in the list given to the dialog; the box is editable and takes it as
    // typed text.
    dialog->PortBox->setCurrentText(QString::fromStdString(c.dialogPort));
    // Derived from the expected calls: a close is due exactly when the panel has the picked port
    // open, and the hint in the dialog must appear in the same cases.
    const bool sameAndOpen = !c.calls.empty();
    EXPECT_EQ(dialog->PanelPortLabel->text().contains(QStringLiteral("panel has this port open")),
              sameAndOpen)
        << dialog->PanelPortLabel->text().toStdString();
    dialog->Start();
    // Cancelling before the doctor has started would not exercise its wait, so the click comes
    // after this.
    ASSERT_TRUE(RunUntil([&] { return doctor.started.load(); }));
    if (c.cancel) {
      EXPECT_EQ(dialog->StartButton->text(), QStringLiteral("&Cancel"));
      dialog->StartButton->click();
    }
    ASSERT_TRUE(RunUntil([&] { return dialog->Finished() && !dialog->Running(); }, 10000));
    EXPECT_EQ(panel.calls, c.calls);
    // With another port picked the panel rightly keeps its own open, so portOpenAtStart counts
    // only where the two are the same.
    EXPECT_FALSE(doctor.portOpenAtStart && sameAndOpen) << "the doctor ran while the panel held the port";
    EXPECT_EQ(panel.open, c.panelOpen);
    if (c.throws) {
      // The text of the exception thrown on the doctor's thread has to reach the label.
      EXPECT_NE(dialog->VerdictLabel->text().toStdString().find("port vanished"), std::string::npos);
    }
    if (c.cancel) {
      EXPECT_TRUE(doctor.sawCancel.load());
      EXPECT_TRUE(dialog->Verdict().Cancelled);
      EXPECT_TRUE(dialog->VerdictLabel->text().startsWith(QStringLiteral("Cancelled")));
    }
    if (!c.calls.empty()) {
      // Stops here on an empty log, since back() on an empty vector is undefined.
      ASSERT_FALSE(panel.log.empty());
      EXPECT_EQ(panel.log.back(), "Diagnose link: the panel's port is open again");
    }
    dialog.reset();
    // Otherwise the next round's wait for started would pass at once on the old value.
    doctor.started = false;
  }
}

TEST_F(LinkDoctorDialogTest, EscDuringARunCancelsAndClosesWithoutBlockingTheWindow) {
  // release stays false, so the doctor goes on running after Esc until the test lets it go.
  doctor.waitForCancel = true;
  Make();
  QTest::keyClick(dialog->PortBox->lineEdit(), Qt::Key_Return);  // Enter starts
  ASSERT_TRUE(RunUntil([&] { return doctor.started.load(); }));
  ASSERT_TRUE(dialog->Running());
  QTest::keyClick(dialog.get(), Qt::Key_Escape);
  // Esc returned with the doctor still running: the window did not wait for it.
  EXPECT_TRUE(dialog->Running());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->ProgressText->text(), QStringLiteral("Cancelling\u2026"));
  doctor.release = true;
  // Nothing closes the window here: the Esc pressed earlier takes effect once the doctor has
  // returned.
  ASSERT_TRUE(RunUntil([&] { return !dialog->isVisible(); }, 10000));
  EXPECT_TRUE(doctor.sawCancel.load());
  EXPECT_TRUE(dialog->Verdict().Cancelled);
  EXPECT_EQ(panel.calls, (std::vector<std::string>{"close", "reopen"}));
  EXPECT_TRUE(panel.open);
}

TEST_F(LinkDoctorDialogTest, ClosingThePanelDuringARunCancelsAndJoinsTheDoctor) {
  doctor.waitForCancel = true;
  // Set beforehand, because destroying the dialog blocks this thread until the doctor ends and
  // nothing could release it then; the wait would last its full ten seconds.
  doctor.release = true;
  Make();
  dialog->Start();
  ASSERT_TRUE(RunUntil([&] { return doctor.started.load(); }));
  dialog.reset();  // the panel goes away: the destructor cancels and waits
  // Readable after the dialog is gone, as the doctor belongs to the fixture.
  EXPECT_TRUE(doctor.sawCancel.load());
  EXPECT_EQ(panel.calls, std::vector<std::string>{"close"}) << "a panel that is going away is not reopened";
}

TEST_F(LinkDoctorDialogTest, TheReportIsSavedToTheChosenFile) {
  doctor.checks = {
      Check("answer", TCheckResult::Fail, "No answer at 19200 8E1 station 16.", "Check the wiring.")};
  doctor.verdict.Text = "Nothing answered.";
  Make();
  ASSERT_TRUE(RunToEnd());
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("report.txt"));
  // Replaces the question for a file name, so that the click saves without a file dialog waiting
  // for a user.
  dialog->AskSavePath = [&] { return path; };
  dialog->SaveButton->click();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  const QString saved = QString::fromUtf8(file.readAll());
  EXPECT_EQ(saved, dialog->ReportText());
  EXPECT_TRUE(saved.contains(QStringLiteral("[FAIL] answer: No answer at 19200 8E1 station 16.")));
  EXPECT_TRUE(saved.contains(QStringLiteral("Verdict: Nothing answered.")));
  QString error;
  // The folder does not exist, so the file cannot be created: the save must return false and give
  // a reason in error.
  EXPECT_FALSE(dialog->SaveReportTo(dir.filePath(QStringLiteral("no-such-folder/report.txt")), error));
  EXPECT_FALSE(error.isEmpty());
}

TEST_F(LinkDoctorDialogTest, TabGoesFromThePortToStartToTheChecks) {
  Make();
  dialog->PortBox->setFocus();
  // Keys go to whichever widget has the focus inside the dialog, so the second Tab continues from
  // where the first one landed.
  QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(dialog->focusWidget(), dialog->StartButton);
  QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(dialog->focusWidget(), dialog->Checks);
  // The default button is what Enter presses, which lets a run be started from the port box.
  EXPECT_TRUE(dialog->StartButton->isDefault());
}

}  // namespace
