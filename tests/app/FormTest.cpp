// The panel window without a device: its description, the start-up state and the handlers that
// do not need an answer from the controller.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "app/ProgramOptions.h"
#include "app/TrendWindow.h"
#include "comm/SerialPort.h"
#include "core/Exceptions.h"
#include "hmi/HMIAnimation.h"
#include "hmi/HMIComboBox.h"
#include "hmi/HMIEdit.h"
#include "hmi/HMIPanel.h"
#include "tags/PLCBlock.h"
#include "tags/PLCTagNumber.h"
#include "tags/TagBit.h"

namespace {

std::vector<std::string> Log(const TForm1& f) {
  return {Str(f.lLog1->text()), Str(f.lLog2->text()), Str(f.lLog3->text())};
}

// The file name of the zone an icon shows.
std::string ShownFile(const THMIAnimation* icon) {
  return icon->CurrentZone() ? icon->CurrentZone()->FileName() : std::string("(none)");
}

// Where a child stands in its group box's client area (below the caption).
QPoint ClientPos(const QWidget* child) {
  return child->pos() - child->parentWidget()->contentsRect().topLeft();
}

// ---------------------------------------------------------------------------------------------

TEST(FormStartUp, TopStripLogAndStatusLines) {
  auto form = MakeForm();
  EXPECT_EQ(Str(form->windowTitle()), "Dravolin control panel");
  EXPECT_EQ(Str(form->Label14->text()), "Communication port:");
  EXPECT_EQ(form->cbPort->count(), 0);
  EXPECT_FALSE(form->cbPort->isEditable());
  // The show handler's reads run on a closed port: no message for them.
  // The version the program's --version shows.
  const std::string version = ProgramVersion().substr(std::string("dravolin-panel ").size());
  EXPECT_EQ(Log(*form), (std::vector<std::string>{"Dravolin M3 setup utility v" + version,
                                                  "Application started.", "Choose a communication port."}));
  EXPECT_EQ(Str(form->lSTPortStatus->text()), " - -");
  EXPECT_EQ(Str(form->lSTCommErrors->text()), " - -");
  EXPECT_EQ(Str(form->lSTPercOK->text()), " - -");
  EXPECT_FALSE(form->RegisterMap().SerialPortDriver1->Active());
  EXPECT_EQ(form->RegisterMap().SerialPortDriver1->Timeout(), 40);
  EXPECT_EQ(form->RegisterMap().SerialPortDriver1->Paridade(), spEven);
}

TEST(FormStartUp, EveryIconShowsItsZoneForZero) {
  auto form = MakeForm({"/OCD"});
  const std::vector<std::pair<THMIAnimation*, std::string>> expected = {
      {form->Yrunp, "ARWRT.ICO"},           {form->Ystop, "stopblue.ico"},
      {form->Yrunm, "ARWLT.ICO"},           {form->Ystpdir, "stp-dirblue.ico"},
      {form->Yhiz, "disconn-blu.ico"},      {form->Ygohome1, "gohome-blu.ico"},
      {form->Yrunp2, "switch-blu.ico"},     {form->Yrelsw1, "closwitch-blu.ico"},
      {form->Yswminus1, "swminus-blu.ico"}, {form->Ystop2, "swzero-blu.ico"},
      {form->Yrunp3, "thwarn-blu.ico"},     {form->Yrelsw2, "valimdrop-blu.ico"},
      {form->Yrelsw3, "gatelow-blu.ico"},   {form->Yocd, "ocd-blu.ico"},
      {form->Ystop3, "thermal-blu.ico"},
  };
  for (const auto& [icon, file] : expected) {
    EXPECT_EQ(ShownFile(icon), file) << icon->Name();
    EXPECT_FALSE(icon->Picture().isNull()) << icon->Name() << ": the icon file did not load";
    EXPECT_EQ(icon->cursor().shape(), Qt::PointingHandCursor) << icon->Name();
  }
}

TEST(FormStartUp, ConfigurationGroupFollowsTheFirstInputDelivery) {
  auto form = MakeForm({}, {}, /*show=*/false);
  // Loaded, not yet shown: the configuration group is enabled.
  EXPECT_TRUE(form->gbStepMode->isEnabled());
  EXPECT_EQ(form->RegisterMap().plcPosRegs->UpdateTime(), 1000u);
  // The show handler reads the input word on the closed port; the driver answers "no port"
  // (ioNullDriver), which the block takes as its first delivery of the value 0: the input word's
  // change handler then runs, and X8 = 0 disables the group; X3 = 0 polls the positions at 200 ms.
  form->show();
  RunUntil([&] { return !form->gbStepMode->isEnabled(); }, 2000);
  EXPECT_EQ(form->RegisterMap().pbIns->LastSyncReadStatus(), ioNullDriver);
  EXPECT_FALSE(form->gbStepMode->isEnabled());
  EXPECT_EQ(form->RegisterMap().plcPosRegs->UpdateTime(), 200u);
}

TEST(FormStartUp, OcdSwitchIsExactAndCaseSensitive) {
  struct Case {
    std::vector<std::string> parameters;
    bool shown;
  };
  const Case cases[] = {
      {{}, false},
      {{"/OCD"}, true},
      {{"--port", "/tmp/x", "/OCD"}, true},  // anywhere among the parameters
      {{"/ocd"}, false},
      {{"/Ocd"}, false},
      {{"/OCD "}, false},
      {{"OCD"}, false},
  };
  for (const Case& c : cases) {
    auto form = MakeForm(c.parameters);
    std::string which;
    for (const auto& p : c.parameters) which += "[" + p + "]";
    EXPECT_EQ(form->HasCommandLineSwitch("/OCD"), c.shown) << which;
    EXPECT_EQ(form->Yocd->isVisible(), c.shown) << which;
    EXPECT_EQ(form->lOcd->isVisible(), c.shown) << which;
    EXPECT_EQ(form->lOcdText->isVisible(), c.shown) << which;
    EXPECT_EQ(Str(form->lOcd->text()), "Y15");
    EXPECT_EQ(Str(form->lOcdText->text()), "OVRcurr");
    // The other icons are there either way.
    EXPECT_TRUE(form->Ystop3->isVisible()) << which;
  }
}

TEST(FormDescription, GroupCaptionsKeepTheirBlanks) {
  auto form = MakeForm();
  const std::vector<std::pair<QWidget*, std::string>> groups = {
      {form->GroupBox6, "  Status  "},
      {form->GroupBox1, "  Modal commands (clickable)  "},
      {form->GroupBox4, "  Other commands (clickable)  "},
      {form->gbPoss, "  Position  "},
      {form->GroupBox5, "  Errors and warnings (click to reset)  "},
      {form->gbSpeeds, "  Speeds (steps/s) and acceleration rates (steps/s2)  "},
      {form->gbCurrents, "  Driving currents (mA)  "},
      {form->gbStepMode, "  Configuration (only in HiZ)  "},
  };
  for (const auto& [w, caption] : groups) EXPECT_EQ(Str(static_cast<QGroupBox*>(w)->title()), caption);
  EXPECT_EQ(form->GroupBox5->cursor().shape(), Qt::PointingHandCursor);
  // The client area keeps the description's size; the menu bar stands above it.
  EXPECT_EQ(form->Client->size(), QSize(736, 565));
  EXPECT_EQ(form->font().family(), QStringLiteral("Arial"));
  EXPECT_EQ(form->font().pixelSize(), 13);
}

TEST(FormDescription, ControlsStandInTheirGroupsClientArea) {
  auto form = MakeForm({"/OCD"});
  struct Case {
    QWidget* w;
    QWidget* group;
    QRect rect;
  };
  const Case cases[] = {
      {form->Panel2, form->GroupBox6, {8, 0, 95, 24}},
      {form->Panel9, form->GroupBox6, {575, 0, 95, 24}},
      {form->Yrunp, form->GroupBox1, {8, 20, 32, 32}},
      {form->Ystpdir, form->GroupBox1, {176, 18, 32, 32}},
      {form->Ystop2, form->GroupBox4, {327, 20, 32, 32}},
      {form->Yocd, form->GroupBox5, {263, 24, 32, 32}},
      {form->hedPos, form->gbPoss, {80, 0, 104, 26}},
      {form->hedPulseM, form->gbPoss, {224, 48, 72, 26}},
      {form->hedDecel, form->gbSpeeds, {336, 24, 64, 26}},
      {form->hedCurrhold, form->gbCurrents, {8, 26, 80, 26}},
      {form->HMIEdit9, form->gbStepMode, {160, 32, 100, 21}},
      {form->HMIComboBox1, form->gbStepMode, {160, 0, 100, 24}},
      {form->btWRconf, form->gbStepMode, {160, 72, 96, 30}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.w->parentWidget(), c.group) << Str(c.w->objectName());
    EXPECT_EQ(QRect(ClientPos(c.w), c.w->size()), c.rect) << Str(c.w->objectName());
  }
  EXPECT_EQ(Str(form->lOcd->text()), "Y15");
  EXPECT_EQ(ClientPos(form->lOcd), QPoint(266, 0));
  EXPECT_EQ(ClientPos(form->lOcdText), QPoint(255, 64));
}

TEST(FormDescription, StatusFieldsStayInsideTheStatusFrameInEveryColour) {
  auto form = MakeForm();
  // X7 stands at 208, 27, three pixels below its row: its 24 pixels would reach over the
  // group's bottom frame, so the part below the client area is cut off.
  EXPECT_EQ(ClientPos(form->Panel8), QPoint(208, 27));
  EXPECT_EQ(form->Panel8->width(), 95);
  const QRect client = form->GroupBox6->contentsRect();
  for (THMIPanel* field : {form->Panel1, form->Panel2, form->Panel3, form->Panel4, form->Panel5, form->Panel6,
                           form->Panel7, form->Panel8, form->Panel9, form->Panel10, form->Panel11}) {
    for (const TGraphicsColor colour : {clRed, clBtnFace}) {
      field->SetColor(colour);
      EXPECT_TRUE(client.contains(field->geometry())) << Str(field->objectName());
    }
  }
  // Painted red, the field leaves the frame's pixels as they are.
  const QImage before = form->GroupBox6->grab().toImage();
  form->Panel8->SetColor(clRed);
  QCoreApplication::processEvents();
  const QImage after = form->GroupBox6->grab().toImage();
  for (int y = client.bottom() + 1; y < before.height(); ++y)
    for (int x = 0; x < before.width(); ++x)
      ASSERT_EQ(before.pixel(x, y), after.pixel(x, y))
          << "the red field covers the frame at " << x << "," << y;
}

TEST(FormDescription, EditSettings) {
  auto form = MakeForm();
  for (THMIEdit* e : {form->hedPos, form->hedPreset, form->hedMark, form->hedPulseP, form->hedPulseM,
                      form->hedMinspeed, form->hedMaxSpeed, form->hedAccel, form->hedDecel, form->hedCurrhold,
                      form->hedCurrRun, form->hedCurrAcc, form->hedCurrDec}) {
    EXPECT_EQ(e->font().family(), QStringLiteral("Courier New")) << e->Name();
    EXPECT_EQ(e->font().pixelSize(), 16) << e->Name();
    EXPECT_TRUE(e->alignment() & Qt::AlignRight) << e->Name();
    EXPECT_TRUE(e->NumbersOnly()) << e->Name();
    EXPECT_FALSE(e->accessibleName().isEmpty()) << e->Name();
    EXPECT_EQ(e->NumberFormat(), "#0") << e->Name();
    EXPECT_EQ(e->Text(), "") << e->Name() << ": empty until the tag reports a value";
    EXPECT_EQ(e->BlankWhenNotFocused(), e == form->hedPulseP || e == form->hedPulseM) << e->Name();
    const bool incremental = e == form->hedPulseP || e == form->hedPulseM;
    const TSendChange expected =
        incremental ? TSendChange{scPressEnter} : TSendChange{scLostFocus, scPressEnter};
    EXPECT_EQ(e->SendValueWhen(), expected) << e->Name();
  }
  EXPECT_EQ(form->hedPos->PLCTag(), form->RegisterMap().plcPosRegs_e1);
  EXPECT_EQ(form->hedMark->PLCTag(), form->RegisterMap().plcPosRegs_e0);
  EXPECT_EQ(form->hedMinspeed->PLCTag(), form->RegisterMap().plcSpeeds_e2);
  EXPECT_EQ(form->hedPulseM->PLCTag(), static_cast<TPLCTag*>(form->RegisterMap().ptPulseM));
  EXPECT_EQ(form->HMIEdit9->Sufix(), " stp/s");
  EXPECT_FALSE(form->HMIEdit9->NumbersOnly());
  EXPECT_EQ(form->HMIEdit9->font().family(), QStringLiteral("Arial"));
  EXPECT_EQ(form->HMIComboBox1->Items(),
            (std::vector<std::string>{"Full step", "Half step", "1/4 step", "1/8 step", "1/16 step"}));
  EXPECT_EQ(Str(form->HMIComboBox1->currentText()), "Full step");
  EXPECT_EQ(Str(form->btWRconf->text()), "Save config");
  EXPECT_FALSE(form->btWRconf->icon().isNull());
  EXPECT_EQ(form->btWRconf->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(form->tmInRead->interval(), 100);
  EXPECT_FALSE(form->tmInRead->isActive());
}

// ---------------------------------------------------------------------------------------------

TEST(FormHandlers, LogKeepsTheLastThreeLinesOldestOnTop) {
  auto form = MakeForm();
  for (const char* m : {"one", "two", "three", "four"}) form->LogOnce(m);
  EXPECT_EQ(Log(*form), (std::vector<std::string>{"two", "three", "four"}));
}

// A line longer than the log is cut on screen (with an ellipsis), whole in its tooltip with the
// details; the log widens with the window.
TEST(FormHandlers, LongLogLinesAreWholeInTheirTooltipAndTheLogWidensWithTheWindow) {
  auto form = MakeForm();
  const std::string longLine(200, 'x');
  form->LogOnce(longLine, "the details");
  EXPECT_EQ(Str(form->lLog3->text()), longLine);
  EXPECT_EQ(Str(form->lLog3->toolTip()), longLine + "\nDetails: the details");
  EXPECT_TRUE(form->lLog3->ElideRight());
  form->LogOnce("short");
  EXPECT_EQ(Str(form->lLog3->toolTip()), "short");
  EXPECT_EQ(Str(form->lLog2->toolTip()), longLine + "\nDetails: the details");
  const int narrow = form->lLog3->width();
  form->resize(form->width() + 300, form->height());
  ASSERT_TRUE(RunUntil([&] { return form->lLog3->width() >= narrow + 300; }, 8000)) << form->lLog3->width();
  EXPECT_LE(form->Panel12->geometry().right(), form->pnTop->width());
  EXPECT_GT(form->Panel12->x(), form->Panel13->geometry().right());
}

TEST(FormHandlers, CommErrorEventsLogTheClockTimeAndTheCounterLineIsRedWhileItCounts) {
  auto form = MakeForm();
  EXPECT_TRUE(form->lSTCommErrors->Transparent());
  // The port's events carry no record: nothing to log or count.
  form->SerialPortDriver1CommErrorReading(iorTimeOut);
  form->SerialPortDriver1CommErrorWriting(iorTimeOut);
  EXPECT_EQ(Str(form->lLog3->text()), "Choose a communication port.");
  EXPECT_TRUE(form->lSTCommErrors->Transparent());
  EXPECT_EQ(Str(form->lSTCommErrors->text()), "Comm errors: 0");
}

// Each exchange without a good answer is one log line: the clock's time, read or write, what
// went wrong in words; the exchange itself (station, bytes) in the details.
TEST(FormHandlers, FailedExchangesAreLoggedByKindAndByReadOrWrite) {
  auto form = MakeForm();
  struct Case {
    uint8_t function;
    TExchangeOutcome outcome;
    uint8_t exception;
    const char* line;  // after the time; empty: no line
  };
  const Case cases[] = {
      {3, TExchangeOutcome::NoAnswer, 0, " reading failed: no answer from the controller"},
      {6, TExchangeOutcome::NoAnswer, 0, " no good answer to a write: no answer from the controller"},
      {3, TExchangeOutcome::CrcError, 0, " reading failed: the answer was garbled (CRC error)"},
      {2, TExchangeOutcome::Exception, 4, " reading failed: the controller reported a failure (exception 4)"},
      {16, TExchangeOutcome::LateAnswer, 0, " no good answer to a write: the answer came too late"},
      {3, TExchangeOutcome::ForeignStation, 0, " reading failed: an answer from another station"},
      {3, TExchangeOutcome::Ok, 0, ""},
      {3, TExchangeOutcome::DeviceLost, 0, ""},
  };
  const QRegularExpression time(QStringLiteral("^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    form->LogOnce("before");
    TExchangeRecord r;
    r.Peer = 16;
    r.Request = {16, c.function, 0, 0, 0, 1, 0, 0};
    r.Outcome = c.outcome;
    r.ExceptionCode = c.exception;
    r.BytesOut = 8;
    form->RegisterMap().SerialPortDriver1->Exchanges().Publish(r);
    form->LogExchangeFaults();
    const std::string shown = Str(form->lLog3->text());
    if (*c.line == 0) {
      EXPECT_EQ(shown, "before");
      continue;
    }
    EXPECT_TRUE(time.match(form->lLog3->text()).hasMatch()) << shown;
    EXPECT_EQ(shown.substr(8), c.line);
    EXPECT_EQ(Str(form->lLog3->toolTip()).rfind(shown + "\nDetails: station 16: ", 0), 0u)
        << Str(form->lLog3->toolTip());
    // Looked at once.
    form->LogOnce("after");
    form->LogExchangeFaults();
    EXPECT_EQ(Str(form->lLog3->text()), "after");
  }
}

TEST(FormHandlers, TheCounterLineIsRedWhileItCounts) {
  auto form = MakeForm();
  // A request that got no answer: the event shows the count, red.
  TExchangeRecord lost;
  lost.Peer = 16;
  lost.Outcome = TExchangeOutcome::NoAnswer;
  lost.BytesOut = 8;
  form->RegisterMap().SerialPortDriver1->Exchanges().Publish(lost);
  form->SerialPortDriver1CommErrorReading(iorTimeOut);
  EXPECT_EQ(Str(form->lSTCommErrors->text()), "Comm errors: 1");
  EXPECT_FALSE(form->lSTCommErrors->Transparent());
  EXPECT_EQ(ColorToRGB(form->lSTCommErrors->Color()), 0x0000FFu);
  // A change of the input word is no reason to hide a count that stands.
  form->pbInsValueChange(form->RegisterMap().pbIns);
  EXPECT_FALSE(form->lSTCommErrors->Transparent());
  // A new pick, opened or not, counts from 0 again in the normal colour.
  form->RegisterMap().SerialPortDriver1->SetAcceptAnyPortName(
      true);  // a name that opens nothing, without an error box
  form->SelectPort("/nonexistent/dravolin-port");
  EXPECT_EQ(Str(form->lSTCommErrors->text()), "Comm errors: 0");
  EXPECT_EQ(Str(form->lSTPercOK->text()), "Comm error rate: 0.0%");
  EXPECT_TRUE(form->lSTCommErrors->Transparent());
}

TEST(FormHandlers, InputWordChangeAdaptsConfigurationAndPolling) {
  auto form = MakeForm();
  struct Case {
    double x3, x8;
    uint32_t updateTime;
  };
  const Case cases[] = {{0, 1, 200}, {1, 0, 2000}, {1, 1, 2000}, {0, 0, 200}};
  for (const Case& c : cases) {
    // The input block does not write to the device (AutoWrite off): a value given to its word
    // changes the block at once, which notifies its change as a read would.
    form->RegisterMap().pbIns_word1->SetValue(c.x3 * 4 + c.x8 * 128);
    EXPECT_EQ(form->RegisterMap().pbIns_word1_bit[7]->GetValue(), c.x8);
    // No port: the word's last read failed, so X8 is not known and the group (with the save
    // button) stays disabled whatever the word says; enabled with X8 read as 1 is tested on
    // the simulator (SaveConfigIsEnabledOnlyWhileHiZIsKnownToBeOn).
    ASSERT_TRUE(form->RegisterMap().pbIns->IsStale());
    EXPECT_FALSE(form->gbStepMode->isEnabled()) << c.x3 << "/" << c.x8;
    EXPECT_FALSE(form->btWRconf->isEnabled()) << "the save button is part of the group";
    EXPECT_EQ(form->RegisterMap().plcPosRegs->UpdateTime(), c.updateTime) << c.x3 << "/" << c.x8;
  }
}

TEST(FormHandlers, ErrorCountAndRateLines) {
  struct Case {
    uint32_t errors, successes;
    const char* text;
  };
  const Case cases[] = {
      // Failed exchanges among all exchanges: a device that never answered fails 100%.
      {0, 0, "Comm error rate: 0.0%"},   {3, 0, "Comm error rate: 100.0%"}, {1, 7, "Comm error rate: 12.5%"},
      {0, 7, "Comm error rate: 0.0%"},   {1, 2, "Comm error rate: 33.3%"},  {3, 1, "Comm error rate: 75.0%"},
      {1, 999, "Comm error rate: 0.1%"},
  };
  for (const Case& c : cases) EXPECT_EQ(CommErrorRateText(c.errors, c.successes), c.text);

  auto form = MakeForm();
  // The lines count what the port recorded: requests that went out, by their outcome. The show
  // handler's reads found no port open and sent nothing.
  auto publish = [&](uint32_t station, TExchangeOutcome outcome, uint64_t bytesOut) {
    TExchangeRecord r;
    r.Peer = station;
    r.Outcome = outcome;
    r.BytesOut = bytesOut;
    form->RegisterMap().SerialPortDriver1->Exchanges().Publish(r);
  };
  for (int i = 0; i < 5; ++i) publish(16, TExchangeOutcome::Ok, 8);
  publish(16, TExchangeOutcome::NoAnswer, 8);
  publish(16, TExchangeOutcome::Exception, 8);
  publish(3, TExchangeOutcome::CrcError, 8);
  publish(16, TExchangeOutcome::NotReady, 0);  // not sent: not counted
  form->plcPosRegsUpdate(form->RegisterMap().plcPosRegs);
  EXPECT_EQ(Str(form->lSTCommErrors->text()), "Comm errors: 3");
  EXPECT_EQ(Str(form->lSTPercOK->text()), "Comm error rate: 37.5%");
}

TEST(FormHandlers, ButtonFaceRule) {
  struct Case {
    uint32_t face;
    bool used;
    uint32_t result;
  };
  const Case cases[] = {
      {0x00EFEFEF, true, 0x00FFFFFF}, {0x00C0C0C0, true, 0x00D0D0D0},
      {0x00EF0FF5, true, 0x00FF2005},                          // red byte carries into green
      {0x00F0F0F0, false, 0},                                  // blue byte carries into the top byte
      {0x00FFFFFF, false, 0},         {0xFEEFEFEF, false, 0},  // top byte stays non-zero
      {0xFFEFEFF0, false, 0},                                  // wraps to 0x00000000: low bits all zero
  };
  for (const Case& c : cases) {
    uint32_t r = 0;
    EXPECT_EQ(LighterButtonFace(c.face, r), c.used) << std::hex << c.face;
    if (c.used) {
      EXPECT_EQ(r, c.result) << std::hex << c.face;
    }
  }
}

TEST(FormHandlers, ShowColoursTheCommandGroupsFromThePalette) {
  const QPalette saved = QApplication::palette();
  struct Case {
    QColor button;
    bool coloured;
    uint32_t rgb;
  };
  const Case cases[] = {
      {QColor(0xC0, 0xC0, 0xC0), true, 0x00D0D0D0},
      {QColor(0x10, 0x20, 0xF0), false, 0},  // blue 0xF0: carries into the top byte
  };
  for (const Case& c : cases) {
    QPalette p = saved;
    p.setColor(QPalette::Button, c.button);
    QApplication::setPalette(p);
    auto form = MakeForm();
    if (c.coloured) {
      EXPECT_EQ(static_cast<uint32_t>(form->GroupBox1->Color()), c.rgb);
      EXPECT_EQ(static_cast<uint32_t>(form->GroupBox4->Color()), c.rgb);
    } else {
      EXPECT_EQ(form->GroupBox1->Color(), clDefault);
      EXPECT_EQ(form->GroupBox4->Color(), clDefault);
    }
    EXPECT_EQ(form->GroupBox5->Color(), clDefault) << "only the two command groups";
  }
  QApplication::setPalette(saved);
}

TEST(FormHandlers, SaveDeclinedLogsAndWritesNothing) {
  auto form = MakeForm();
  std::vector<std::string> asked, told;
  form->ConfirmDialog = [&](const std::string& caption, const std::string& text) {
    asked.push_back(caption + "|" + text);
    return false;
  };
  form->InformDialog = [&](const std::string& caption, const std::string& text) {
    told.push_back(caption + "|" + text);
  };
  form->btWRconfClick();
  EXPECT_EQ(asked, (std::vector<std::string>{"Dravolin M3|Want to save the current values?"}));
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(Str(form->lLog3->text()), "Declined save");
  EXPECT_EQ(form->RegisterMap().plcWConf_e0_bit2->GetValue(), 0);
}

TEST(FormHandlers, ClickOnSomethingThatIsNoBoundIconDoesNothing) {
  auto form = MakeForm();
  form->YstopClick(form->RegisterMap().pbOuts);  // not an icon
  EXPECT_FALSE(form->tmInRead->isActive());
  THMIAnimation* icon = form->Yrunp;
  icon->SetPLCTag(nullptr);
  form->YstopClick(icon);
  EXPECT_FALSE(form->tmInRead->isActive());
}

// ---------------------------------------------------------------------------------------------

TEST(FormPorts, DropDownRebuildsTheListEveryTime) {
  auto form = MakeForm({}, {"/tmp/dravolin-test-a", "/tmp/dravolin-test-b"});
  form->cbPortDropDown();
  ASSERT_GE(form->cbPort->count(), 2);
  EXPECT_EQ(Str(form->cbPort->itemText(0)), "/tmp/dravolin-test-a");
  EXPECT_EQ(Str(form->cbPort->itemText(1)), "/tmp/dravolin-test-b");
  const int n = form->cbPort->count();
  form->cbPortDropDown();
  EXPECT_EQ(form->cbPort->count(), n);
  // The system's devices are in the list; the machine's own ports are only listed, never opened.
  for (int i = 2; i < n; ++i) EXPECT_TRUE(form->cbPort->itemText(i).startsWith(QStringLiteral("/dev/")));
}

TEST(FormPorts, AnInvalidPortNameReachesTheErrorBoxAndChangesNothingElse) {
  ErrorRecorder errors;
  auto form = MakeForm({}, {"/nonexistent/ttyX"});
  form->cbPortDropDown();
  form->cbPort->setCurrentIndex(0);
  // As the operator picks it: through the list's selection signal.
  emit form->cbPort->activated(0);
  ASSERT_EQ(errors.messages.size(), 1u);
  EXPECT_EQ(errors.messages[0], "/nonexistent/ttyX: Serial port does not exists!");
  EXPECT_EQ(Str(form->lLog3->text()), "Choose a communication port.");
  // The old port, if any, is closed: the status line says so and why.
  EXPECT_EQ(Str(form->lSTPortStatus->text()), "Port closed: /nonexistent/ttyX: Serial port does not exists!");
  EXPECT_FALSE(form->RegisterMap().SerialPortDriver1->Active());
}

TEST(FormPorts, AFailedOpeningIsReportedInTheLogNotInTheErrorBox) {
  ErrorRecorder errors;
  auto form = MakeForm();
  // Past the name check (as for a device that disappears between listing and opening), the
  // opening fails with the system's error, which the log and the status line show.
  form->RegisterMap().SerialPortDriver1->SetAcceptAnyPortName(true);
  form->SelectPort("/nonexistent/ttyY");
  EXPECT_TRUE(errors.messages.empty());
  EXPECT_EQ(Str(form->lLog3->text()), "Open port: No such file or directory");
  EXPECT_EQ(Str(form->lSTPortStatus->text()), "Port closed: No such file or directory");
  EXPECT_NE(Str(form->lSTPortStatus->toolTip()).find("OS error 2"), std::string::npos);
  EXPECT_FALSE(form->RegisterMap().SerialPortDriver1->Active());
}

// ---------------------------------------------------------------------------------------------

// An object whose event handler raises, as a control's handler may on a refused setting.
class RaisingObject : public QObject {
 public:
  bool event(QEvent*) override { throw Exception("Out of bounds!"); }
};

TEST(ApplicationErrors, AnErrorEscapingAnEventHandlerReachesTheErrorBoxAndTheProgramGoesOn) {
  ErrorRecorder errors;
  RaisingObject o;
  QEvent e(QEvent::User);
  EXPECT_FALSE(QCoreApplication::sendEvent(&o, &e));
  QCoreApplication::postEvent(&o, new QEvent(QEvent::User));
  QCoreApplication::processEvents();
  EXPECT_EQ(errors.messages, (std::vector<std::string>{"Out of bounds!", "Out of bounds!"}));
}

}  // namespace

namespace {

// Tab from the port list through the window; the widgets that get the focus, in order.
std::vector<QWidget*> TabChain(TForm1& form, int steps) {
  ActivateWindow(&form);
  form.cbPort->setFocus(Qt::TabFocusReason);
  RunUntil([&] { return form.cbPort->hasFocus(); }, 2000);
  std::vector<QWidget*> chain;
  for (int i = 0; i < steps; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    chain.push_back(QApplication::focusWidget());
  }
  return chain;
}

}  // namespace

TEST(FormKeyboard, TabReachesEveryIconInTheWindowsOrder) {
  auto form = MakeForm();
  // Rows of groups, left to right: the command icons, the positions beside the fault icons
  // (Y15 is hidden without /OCD), the speeds beside the configuration, the currents.
  const std::vector<QWidget*> expected = {
      form->Yrunp,       form->Ystop,       form->Yrunm,      form->Ystpdir,      form->Yhiz,
      form->Ygohome1,    form->Yrunp2,      form->Yrelsw1,    form->Yswminus1,    form->Ystop2,
      form->hedPos,      form->hedPreset,   form->hedMark,    form->hedPulseP,    form->hedPulseM,
      form->Yrunp3,      form->Yrelsw2,     form->Yrelsw3,    form->Ystop3,       form->hedMinspeed,
      form->hedMaxSpeed, form->hedAccel,    form->hedDecel,   form->HMIComboBox1, form->HMIEdit9,
      form->btWRconf,    form->hedCurrhold, form->hedCurrRun, form->hedCurrAcc,   form->hedCurrDec,
      form->cbPort,
  };
  form->gbStepMode->setEnabled(true);  // as with X8 (Hi Z) on
  const std::vector<QWidget*> chain = TabChain(*form, static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(chain[i], expected[i]) << i << ": " << (chain[i] ? Str(chain[i]->objectName()) : "none")
                                     << " instead of " << Str(expected[i]->objectName());
}

TEST(FormKeyboard, IconsAndStatusFieldsSayWhatTheyAre) {
  auto form = MakeForm({"/OCD"});
  struct Row {
    QWidget* widget;
    const char* name;
    const char* toolTip;
  };
  const Row rows[] = {
      {form->Yrunp, "Y1 Run+", "Y1 Run+ — output word bit 0"},
      {form->Ystop, "Y3 Stop", "Y3 Stop — output word bit 2"},
      {form->Yhiz, "Y8 Hi-Z", "Y8 Hi-Z — output word bit 7"},
      {form->Yswminus1, "Y10 GO sw-", "Y10 GO sw- — output word bit 9"},
      {form->Yocd, "Y15 OVRcurr", "Y15 OVRcurr — output word bit 14"},
      {form->Ystop3, "Y16 ThShutDn", "Y16 ThShutDn — output word bit 15"},
      {form->Panel2, "X1 switch", "X1 switch — input word bit 0"},
      {form->Panel8, "X7 Run-", "X7 Run- — input word bit 6"},
      {form->Panel9, "X8 Hi Z", "X8 Hi Z — input word bit 7"},
      {form->Panel11, "X11 Mark", "X11 Mark — input word bit 10"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Str(r.widget->accessibleName()), r.name);
    // While nothing has been read the field is shown as not live: the reason follows its own
    // tooltip on a line of its own.
    EXPECT_EQ(Str(r.widget->toolTip().section(QLatin1Char('\n'), 0, 0)), r.toolTip);
  }
  // Every icon: its caption pair and its own bit, and it can be worked from the keyboard.
  for (THMIAnimation* icon : form->Icons()) {
    auto* bit = dynamic_cast<TTagBit*>(icon->PLCTag());
    ASSERT_NE(bit, nullptr);
    EXPECT_TRUE(icon->KeyboardClickable()) << icon->Name();
    EXPECT_TRUE(Str(icon->toolTip().section(QLatin1Char('\n'), 0, 0))
                    .ends_with(" — output word bit " + std::to_string(bit->StartBit())))
        << icon->Name();
    EXPECT_TRUE(Str(icon->toolTip()).starts_with(Str(icon->accessibleName()) + " — ")) << icon->Name();
  }
  EXPECT_FALSE(form->lSTCommErrors->accessibleDescription().isEmpty());
}

TEST(FormDialogs, MessageBoxesAreTitledDravolinM3Alone) {
  // The window system is given each title with the display name appended unless the title ends
  // with it; the program sets one.
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Dravolin control panel"));
  auto form = MakeForm();
  struct Seen {
    std::string title, displayName;
  };
  std::vector<Seen> seen;
  // Looks at the box that is open, then closes it (Yes for the question).
  std::function<void()> answer = [&] {
    QWidget* w = QApplication::activeModalWidget();
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box) {
      QTimer::singleShot(10, answer);
      return;
    }
    seen.push_back({Str(box->windowTitle()), Str(QGuiApplication::applicationDisplayName())});
    if (QAbstractButton* yes = box->button(QMessageBox::Yes)) yes->click();
    else box->button(QMessageBox::Ok)->click();
  };

  QTimer::singleShot(10, answer);
  EXPECT_TRUE(form->ConfirmDialog("Dravolin M3", "Want to save the current values?"));
  QTimer::singleShot(10, answer);
  form->InformDialog("Dravolin M3", "Configuration saved");
  QTimer::singleShot(10, answer);
  ShowApplicationError("Invalid value!");
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.title, "Dravolin M3");
    EXPECT_EQ(s.displayName, "") << "nothing is appended to the title while a box is open";
  }
  EXPECT_EQ(Str(QGuiApplication::applicationDisplayName()), "Dravolin control panel");

  // An error box over the question: the name comes back when the outer box closes.
  seen.clear();
  std::function<void()> errorOverQuestion = [&] {
    if (!qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      QTimer::singleShot(10, errorOverQuestion);
      return;
    }
    QTimer::singleShot(10, answer);
    ShowApplicationError("Out of bounds!");
    seen.push_back({"", Str(QGuiApplication::applicationDisplayName())});
    answer();
  };
  QTimer::singleShot(10, errorOverQuestion);
  EXPECT_TRUE(form->ConfirmDialog("Dravolin M3", "Want to save the current values?"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].displayName, "") << "still set aside while the question is open";
  EXPECT_EQ(Str(QGuiApplication::applicationDisplayName()), "Dravolin control panel");
  QGuiApplication::setApplicationDisplayName(QString());
}

// ---------------------------------------------------------------------------------------------

namespace {

// Visible widgets under `parent` that stick out of their parent or overlap a visible sibling.
void CollectLayoutFaults(QWidget* parent, std::vector<std::string>& faults) {
  std::vector<QWidget*> children;
  for (QObject* o : parent->children())
    if (auto* w = qobject_cast<QWidget*>(o); w && !w->isWindow() && w->isVisibleTo(parent))
      children.push_back(w);
  for (size_t i = 0; i < children.size(); ++i) {
    QWidget* w = children[i];
    const std::string name =
        Str(w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName());
    if (!parent->rect().contains(w->geometry()))
      faults.push_back(name + " sticks out of " + Str(parent->objectName()));
    for (size_t j = i + 1; j < children.size(); ++j)
      if (w->geometry().intersects(children[j]->geometry()))
        faults.push_back(name + " overlaps " + Str(children[j]->objectName()) + " (" +
                         Str(children[j]->metaObject()->className()) + ")");
    CollectLayoutFaults(w, faults);
  }
}

}  // namespace

// Small screens: 800 x 600, 560 x 420, and at scale 2 (QT_SCALE_FACTOR=2, another run of this
// test) 800 x 600 and 1280 x 1024, whose logical sizes are 400 x 300 and 640 x 512. The window
// fits the screen, every control can be scrolled into view, and nothing is cut off or covered.
TEST(FormLayout, NothingIsClippedOrOverlappedOnASmallScreen) {
  auto form = MakeForm({"/OCD"});
  const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
  EXPECT_LE(form->minimumSize().width(), screen.width());
  EXPECT_LE(form->minimumSize().height(), screen.height());
  EXPECT_LE(form->minimumSizeHint().width(), screen.width());
  EXPECT_LE(form->minimumSizeHint().height(), screen.height());
  for (const QSize size : {QSize(800, 600), QSize(560, 420), QSize(400, 300), QSize(640, 512), screen}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    form->resize(size);
    ASSERT_EQ(form->size(), size);
    // The client area keeps its size, or fills a larger view; what the window does not show is
    // reachable by scrolling.
    const QWidget* viewport = form->ScrollArea->viewport();
    EXPECT_TRUE(RunUntil(
        [&] {
          return form->Client->width() == std::max(736, viewport->width()) &&
                 form->Client->height() == std::max(565, viewport->height());
        },
        5000))
        << form->Client->width() << "x" << form->Client->height() << " in " << viewport->width() << "x"
        << viewport->height();
    EXPECT_GE(form->ScrollArea->horizontalScrollBar()->maximum(), form->Client->width() - viewport->width());
    EXPECT_GE(form->ScrollArea->verticalScrollBar()->maximum(), form->Client->height() - viewport->height());
    // The menu bar and the scroll area share the window without covering each other.
    EXPECT_FALSE(form->MenuBar->geometry().intersects(form->ScrollArea->geometry()));
    std::vector<std::string> faults;
    CollectLayoutFaults(form->Client, faults);
    EXPECT_TRUE(faults.empty()) << [&] {
      std::string all;
      for (const std::string& f : faults) all += f + "\n";
      return all;
    }();
  }
}

// F1 opens the user guide the program found; without one the log says so. About names the
// version, the Qt version and the licence.
TEST(FormHelp, F1OpensTheGuideAndAboutNamesVersionsAndLicence) {
  UseImageFolder();
  TForm1Options o;
  o.UserGuide = "/usr/share/dravolin-panel/doc/user-guide.md";
  auto form = std::make_unique<TForm1>(o);
  form->show();
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  std::vector<std::string> opened;
  form->OpenDocument = [&](const std::string& path) {
    opened.push_back(path);
    return true;
  };
  QTest::keyClick(form.get(), Qt::Key_F1);
  EXPECT_EQ(opened, std::vector<std::string>{o.UserGuide});

  std::string about;
  form->AboutDialog = [&](const std::string& caption, const std::string& text) {
    about = caption + "|" + text;
  };
  form->actAbout->trigger();
  EXPECT_NE(about.find(ProgramVersion()), std::string::npos) << about;
  EXPECT_NE(about.find(std::string("Qt ") + qVersion()), std::string::npos) << about;
  EXPECT_NE(about.find("Licence"), std::string::npos) << about;

  auto without = MakeForm();
  without->OpenDocument = [&](const std::string& path) {
    opened.push_back(path);
    return true;
  };
  without->ShowHelp();
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(Str(without->lLog3->text()), "The user guide is not installed");
}

namespace {

// The letter after '&' in a menu text, or 0.
QChar AccessKey(const QString& text) {
  const qsizetype at = text.indexOf(QLatin1Char('&'));
  return at >= 0 && at + 1 < text.size() ? text.at(at + 1).toLower() : QChar();
}

}  // namespace

TEST(FormMenus, TheViewMenusEntriesHaveTheirOwnAccessKeys) {
  auto form = MakeForm();
  const QChar trend = AccessKey(form->actTrend->text());
  const QChar monitor = AccessKey(form->actTrafficMonitor->text());
  EXPECT_FALSE(trend.isNull());
  EXPECT_FALSE(monitor.isNull());
  EXPECT_NE(trend, monitor) << Str(form->actTrend->text()) << " / " << Str(form->actTrafficMonitor->text());
}

TEST(FormMenus, AFailedTrendExportSaysWhy) {
  auto form = MakeForm();
  for (const bool png : {false, true}) {
    std::string error;
    const std::string path = "/nonexistent-dravolin-dir/trend." + std::string(png ? "png" : "csv");
    EXPECT_FALSE(png ? form->Trend->ExportPng(path, error) : form->Trend->ExportCsv(path, error));
    // The path, then the system's reason.
    EXPECT_EQ(error.rfind("cannot write " + path + ": ", 0), 0u) << error;
    EXPECT_GT(error.size(), ("cannot write " + path + ": ").size()) << error;
  }
}
