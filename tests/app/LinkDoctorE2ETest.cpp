// Tools → Diagnose link in the window against dravolin-sim: the doctor runs on the panel's own
// port, which the panel gives up for the run and takes back afterwards; a run on a silent line is
// cancelled and shown as such, and the panel reads its controller again.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "PanelFixture.h"
#include "app/LinkDoctorDialog.h"
#include "comm/SerialPort.h"

namespace {

std::string LogLines(TForm1& form) {
  return form.lLog1->text().toStdString() + "\n" + form.lLog2->text().toStdString() + "\n" +
         form.lLog3->text().toStdString();
}

std::string Rows(QTableWidget* t) {
  std::string s;
  for (int row = 0; row < t->rowCount(); ++row) {
    for (int c = 0; c < t->columnCount(); ++c) s += Cell(t, row, c) + " | ";
    s += "\n";
  }
  return s;
}

class LinkDoctorOnSimulator : public PanelOnSimulatorBase {
 protected:
  // Tools → Diagnose link, as the operator opens it.
  TLinkDoctorDialog* OpenDoctor() {
    QAction* tools = nullptr;
    QStringList titles;
    for (QAction* a : form_->MenuBar->actions()) {
      titles << a->text();
      if (a->text() == QStringLiteral("&Tools")) tools = a;
    }
    // Between View and Help.
    EXPECT_EQ(titles.join(QLatin1Char(' ')), QStringLiteral("&File &View &Tools &Help"));
    EXPECT_TRUE(tools && tools->menu());
    if (!tools || !tools->menu()) return nullptr;
    const QList<QAction*> entries = tools->menu()->actions();
    EXPECT_TRUE(entries.contains(form_->actDiagnoseLink));
    form_->actDiagnoseLink->trigger();
    EXPECT_TRUE(RunUntil([&] { return form_->LinkDoctor && form_->LinkDoctor->isVisible(); }));
    return form_->LinkDoctor;
  }

  // The panel reads its controller again: the answers the simulator logs go on growing.
  bool PanelReadsAgain() {
    const int before = sim_->CountLog("answer");
    return RunUntil([&] { return sim_->CountLog("answer") > before + 2; }, 10000);
  }
};

TEST_F(LinkDoctorOnSimulator, ARunOnThePanelsPortPassesAndThePanelHasItsPortBack) {
  Connect();
  TLinkDoctorDialog* d = OpenDoctor();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->PortBox->currentText().toStdString(), sim_->Port());
  EXPECT_EQ(d->SettingsLabel->text(), QStringLiteral("19200 baud, 8E1, station 16"));
  EXPECT_TRUE(d->PanelPortLabel->text().contains(QStringLiteral("panel has this port open")))
      << d->PanelPortLabel->text().toStdString();

  d->StartButton->click();
  // The panel gave up its port before the doctor took it.
  EXPECT_TRUE(d->Running());
  EXPECT_FALSE(form_->RegisterMap().SerialPortDriver1->Active());
  EXPECT_EQ(form_->lSTPortStatus->text().toStdString(), "Port closed: in use by Diagnose link");
  EXPECT_FALSE(form_->cbPort->isEnabled()) << "the panel offers its port list while the doctor has the port";
  EXPECT_EQ(d->StartButton->text(), QStringLiteral("&Cancel"));

  ASSERT_TRUE(RunUntil([&] { return d->Finished() && !d->Running(); }, 90000)) << Rows(d->Checks);
  EXPECT_TRUE(d->Verdict().AnsweredAtSettingsInUse) << d->Verdict().Text << "\n" << Rows(d->Checks);
  EXPECT_FALSE(d->Verdict().Cancelled);
  EXPECT_TRUE(d->VerdictLabel->isVisible());
  EXPECT_EQ(d->VerdictLabel->text().toStdString(), d->Verdict().Text);
  EXPECT_GT(d->Checks->rowCount(), 0);
  EXPECT_NE(d->ReportText().toStdString().find("Verdict: " + d->Verdict().Text), std::string::npos);

  // The panel's port is open again and its values come back.
  EXPECT_TRUE(form_->RegisterMap().SerialPortDriver1->Active());
  EXPECT_EQ(form_->lSTPortStatus->text().toStdString(), "Port open");
  EXPECT_TRUE(form_->cbPort->isEnabled());
  EXPECT_NE(LogLines(*form_).find("Diagnose link: the panel's port is open again"), std::string::npos)
      << LogLines(*form_);
  EXPECT_TRUE(PanelReadsAgain());
}

TEST_F(LinkDoctorOnSimulator, ACancelledRunOnASilentLineShowsCancelledAndReopensThePanelsPort) {
  Connect();
  ASSERT_EQ("ok", sim_->Command("fault drop 1").substr(0, 2));
  TLinkDoctorDialog* d = OpenDoctor();
  ASSERT_TRUE(d);
  QTest::keyClick(d->PortBox->lineEdit(), Qt::Key_Return);  // Enter starts
  ASSERT_TRUE(d->Running());
  EXPECT_FALSE(form_->RegisterMap().SerialPortDriver1->Active());
  // Nothing answers: the doctor goes on to the sweep, which reports its progress.
  ASSERT_TRUE(RunUntil(
      [&] { return (d->Progress->maximum() > 1 && d->Progress->value() > 0) || d->Finished(); }, 60000))
      << Rows(d->Checks);
  ASSERT_FALSE(d->Finished()) << "the sweep ended by itself: " << d->Verdict().Text;
  EXPECT_FALSE(d->ProgressText->text().isEmpty());
  EXPECT_FALSE(form_->RegisterMap().SerialPortDriver1->Active())
      << "the panel took its port back during the run";

  d->StartButton->click();  // Cancel
  ASSERT_TRUE(RunUntil([&] { return d->Finished() && !d->Running(); }, 30000));
  EXPECT_TRUE(d->Verdict().Cancelled);
  EXPECT_TRUE(d->VerdictLabel->text().startsWith(QStringLiteral("Cancelled")))
      << d->VerdictLabel->text().toStdString();
  EXPECT_TRUE(form_->RegisterMap().SerialPortDriver1->Active());
  EXPECT_EQ(form_->lSTPortStatus->text().toStdString(), "Port open");

  ASSERT_EQ("ok", sim_->Command("fault off").substr(0, 2));
  EXPECT_TRUE(PanelReadsAgain());
  QTest::keyClick(d, Qt::Key_Escape);
  EXPECT_FALSE(d->isVisible());
}

// A controller set to other line settings and station (the simulator on a pseudo-terminal of its
// own that answers only at 9600 8N1, station 7): the doctor finds it, and the verdict names the
// panel's options for those settings; the panel keeps its own.
TEST(LinkDoctorOtherSettings, TheVerdictNamesThePanelsOptionsForTheSettingsFound) {
  simline::TempDir dir;
  simline::ChildProcess sim;
  const std::string dirPath = dir;
  const std::string link = dirPath + "/m3";
  ASSERT_TRUE(sim.Start({DRAVOLIN_SIM, "--link", link, "--baud", "9600", "--parity", "none", "--station", "7",
                         "--line-settings-check"},
                        dirPath + "/sim.out", dirPath + "/sim.err"));
  ASSERT_TRUE(simline::WaitFor(
      [&] {
        return simline::ReadFile(dirPath + "/sim.out").find("ready") != std::string::npos || !sim.Running();
      },
      5000));
  ASSERT_TRUE(sim.Running()) << simline::ReadFile(dirPath + "/sim.err");

  std::unique_ptr<TForm1> form = MakeForm({}, {link});
  form->SelectPort(link);
  ASSERT_TRUE(form->RegisterMap().SerialPortDriver1->Active()) << form->lLog3->text().toStdString();
  form->actDiagnoseLink->trigger();
  TLinkDoctorDialog* d = form->LinkDoctor;
  ASSERT_TRUE(d);
  d->StartButton->click();
  ASSERT_TRUE(RunUntil([&] { return d->Finished() && !d->Running(); }, 120000)) << Rows(d->Checks);

  const dravolin::doctor::TVerdict& v = d->Verdict();
  EXPECT_FALSE(v.AnsweredAtSettingsInUse);
  ASSERT_TRUE(v.Found) << v.Text;
  EXPECT_EQ(v.Settings.Baud, 9600u);
  EXPECT_EQ(v.Settings.Parity, 'N');
  EXPECT_EQ(v.Settings.Station, 7);
  const std::string shown = d->VerdictLabel->text().toStdString();
  EXPECT_NE(shown.find("Start the panel with --baud 9600 --parity none --station 7 to use them"),
            std::string::npos)
      << shown;
  // Nothing changed behind the operator's back: the panel is open again at its own settings.
  EXPECT_TRUE(form->RegisterMap().SerialPortDriver1->Active());
  EXPECT_EQ(form->RegisterMap().SerialPortDriver1->BaudRate(), br19200);
  // The user guide's picture of the dialog (docs/make-screenshots.sh).
  if (const char* shots = std::getenv("DRAVOLIN_SCREENSHOT_DIR"))
    d->grab().save(QString::fromLocal8Bit(shots) + QStringLiteral("/link-doctor.png"));
  form.reset();  // closes the port before the simulator goes
}

}  // namespace
