#pragma once
// TForm1: the main window of the Dravolin M3 control panel. It owns every component of the
// window: the serial port, the Modbus RTU driver and the register map (device/), the top strip
// with the port list, status lines and message log, the input status fields, the command and
// fault icons, the edits, the stepping-mode list, the save button and the read-back timer.
//
// The window's description is the constructor: every component is created with the form as
// owner inside a loading scope, so settings are only stored until the scope closes and runs each
// component's end-of-loading step in creation order.

#include <QComboBox>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/PanelController.h"
#include "comm/CommPort.h"
#include "core/Component.h"
#include "core/DateTime.h"
#include "device/DravolinLine.h"
#include "device/DravolinRegisterMap.h"

class QAction;
class QFrame;
class QLabel;
class QMenuBar;
class TTrafficMonitor;
class TLinkDoctorDialog;
class QScrollArea;
class QPushButton;
class QTimer;
class THMIAnimation;
class THMIColorPropertyConnector;
class THMIComboBox;
class THMIEdit;
class THMIGroupBox;
class THMILabel;
class THMIPanel;
class TPortListController;
class TFreshnessView;
class TPanelSettings;
class TTrendWindow;

// The port list: a drop-down list (pick only) that announces that it is about to open.
class TPortComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit TPortComboBox(QWidget* parent = nullptr);

  // Called just before the list opens (the window rebuilds the items there).
  std::function<void()> OnDropDown;

  void showPopup() override;

 protected:
  // The closed box shows the end of a long name: that is where by-id names tell adapters apart.
  void paintEvent(QPaintEvent* event) override;
};

// The button-face rule of the show handler: the colour 0x101010 lighter, added as one 32-bit
// integer (a carry out of one byte runs into the next). Returns false when the result is not to
// be used: its low 24 bits are all zero, or the addition carried into the top byte.
bool LighterButtonFace(uint32_t buttonFace, uint32_t& result);

// The rate line: "Comm error rate: " and the share of failed exchanges among all exchanges,
// errors / (errors + successes) * 100, with "%3.1f%%" (0 while there was no exchange).
std::string CommErrorRateText(uint32_t errors, uint32_t successes);

// What the two error lines count (their tooltips and accessible descriptions).
inline constexpr const char* kCommErrorsMeaning =
    "Comm errors: requests sent on this port since it was picked (or since Reset statistics in the "
    "traffic monitor) that got no good answer: no answer, CRC error, exception, garbled or cut short; "
    "all blocks and stations. The traffic monitor's Statistics tab shows the same count as Failed.";
inline constexpr const char* kCommErrorRateMeaning =
    "Comm error rate: those failed requests as a share of all requests sent on this port in the same "
    "time (Failed / Requests in the traffic monitor's Statistics tab).";

struct TForm1Options {
  // The program's command-line parameters, the program path excluded. The window looks only for
  // the exact switch "/OCD".
  std::vector<std::string> Parameters;
  // Ports offered in the port list besides the system's serial devices.
  std::vector<std::string> ExtraPorts;
  // The serial port's Timeout; 0 keeps the window's 40 ms.
  int LineTimeoutMs = 0;
  // The controller's line settings and station where they differ from 19200 baud, 8E1, 16.
  TDravolinLineSettings Line;
  // The user guide that F1 opens; empty when it was not found (UserGuideLookedIn says where it
  // was looked for).
  std::string UserGuide;
  std::vector<std::string> UserGuideLookedIn;
};

class TForm1 : public QWidget, public TComponent {
  Q_OBJECT
 private:
  // The register map's components, created by CreateRegisterMap (RegisterMap gives them).
  TDravolinRegisterMap map_;

 public:
  explicit TForm1(const TForm1Options& options, QWidget* parent = nullptr);
  ~TForm1() override;

  // --- the frame: the menu bar and, in a scroll area, the client area (736 x 565) that holds
  // everything below; a window smaller than that scrolls instead of clipping.
  QMenuBar* MenuBar = nullptr;
  QScrollArea* ScrollArea = nullptr;
  QWidget* Client = nullptr;
  QAction* actHelp = nullptr;
  QAction* actAbout = nullptr;
  // File menu: settings to and from a file; View menu: the trend.
  QAction* actSaveSettings = nullptr;
  QAction* actLoadSettings = nullptr;
  QAction* actCompareSettings = nullptr;
  QAction* actTrend = nullptr;
  TPanelSettings* Settings = nullptr;
  TTrendWindow* Trend = nullptr;
  // View → Traffic monitor (Ctrl+T): the exchanges on the line and the link statistics, in a
  // window of its own, created when first asked for.
  QAction* actTrafficMonitor = nullptr;
  TTrafficMonitor* TrafficMonitor = nullptr;
  // Tools → Diagnose link: the link doctor in a dialog of its own, created when first asked for.
  QAction* actDiagnoseLink = nullptr;
  TLinkDoctorDialog* LinkDoctor = nullptr;

  // --- top strip (port selection, status lines, message log)
  THMIPanel* pnTop = nullptr;
  QLabel* Label14 = nullptr;
  TPortComboBox* cbPort = nullptr;
  THMIPanel* Panel13 = nullptr;
  THMILabel* lSTPortStatus = nullptr;
  THMILabel* lSTCommErrors = nullptr;
  THMILabel* lSTPercOK = nullptr;
  THMIPanel* Panel12 = nullptr;
  THMILabel* lLog1 = nullptr;
  THMILabel* lLog2 = nullptr;
  THMILabel* lLog3 = nullptr;

  // --- communication and register map: the serial port, the driver, the blocks and their
  // elements and bit tags, as the map holds them (the window keeps no pointers of its own).
  const TDravolinRegisterMap& RegisterMap() const { return map_; }
  // The panel's logic behind the widgets: port, configuration liveness, commands, the log's
  // fault lines and the error counts.
  TPanelController& Controller() { return *controller_; }

  // --- group boxes
  THMIGroupBox* GroupBox6 = nullptr;
  THMIGroupBox* GroupBox1 = nullptr;
  THMIGroupBox* GroupBox4 = nullptr;
  THMIGroupBox* gbPoss = nullptr;
  THMIGroupBox* GroupBox5 = nullptr;
  THMIGroupBox* gbSpeeds = nullptr;
  THMIGroupBox* gbCurrents = nullptr;
  THMIGroupBox* gbStepMode = nullptr;

  // --- input status fields and their colour connectors
  THMIPanel* Panel1 = nullptr;
  THMIPanel* Panel2 = nullptr;
  THMIPanel* Panel3 = nullptr;
  THMIPanel* Panel4 = nullptr;
  THMIPanel* Panel5 = nullptr;
  THMIPanel* Panel6 = nullptr;
  THMIPanel* Panel7 = nullptr;
  THMIPanel* Panel8 = nullptr;
  THMIPanel* Panel9 = nullptr;
  THMIPanel* Panel10 = nullptr;
  THMIPanel* Panel11 = nullptr;
  THMIColorPropertyConnector* HMIColorPropertyConnector1 = nullptr;
  THMIColorPropertyConnector* HMIColorPropertyConnector2 = nullptr;
  THMIColorPropertyConnector* HMIColorPropertyConnector3 = nullptr;
  THMIColorPropertyConnector* HMIColorPropertyConnector4 = nullptr;
  THMIColorPropertyConnector* HMIColorPropertyConnector5 = nullptr;
  THMIColorPropertyConnector* HMIColorPropertyConnector6 = nullptr;
  THMIColorPropertyConnector* HMIColorPropertyConnector7 = nullptr;
  THMIColorPropertyConnector* HMIColorPropertyConnector8 = nullptr;
  THMIColorPropertyConnector* HMIColorPropertyConnector9 = nullptr;
  THMIColorPropertyConnector* HMIColorPropertyConnector10 = nullptr;
  THMIColorPropertyConnector* HMIColorPropertyConnector11 = nullptr;

  // --- command and fault icons
  THMIAnimation* Yrunp = nullptr;
  THMIAnimation* Ystop = nullptr;
  THMIAnimation* Yrunm = nullptr;
  THMIAnimation* Ystpdir = nullptr;
  THMIAnimation* Yhiz = nullptr;
  THMIAnimation* Ygohome1 = nullptr;
  THMIAnimation* Yrunp2 = nullptr;
  THMIAnimation* Yrelsw1 = nullptr;
  THMIAnimation* Yswminus1 = nullptr;
  THMIAnimation* Ystop2 = nullptr;
  THMIAnimation* Yrunp3 = nullptr;
  THMIAnimation* Yrelsw2 = nullptr;
  THMIAnimation* Yrelsw3 = nullptr;
  THMIAnimation* Yocd = nullptr;
  THMIAnimation* Ystop3 = nullptr;
  QLabel* lOcd = nullptr;
  QLabel* lOcdText = nullptr;

  // --- edits, list, button, timer
  THMIEdit* hedPos = nullptr;
  THMIEdit* hedPreset = nullptr;
  THMIEdit* hedMark = nullptr;
  THMIEdit* hedPulseP = nullptr;
  THMIEdit* hedPulseM = nullptr;
  THMIEdit* hedMinspeed = nullptr;
  THMIEdit* hedMaxSpeed = nullptr;
  THMIEdit* hedAccel = nullptr;
  THMIEdit* hedDecel = nullptr;
  THMIEdit* hedCurrhold = nullptr;
  THMIEdit* hedCurrRun = nullptr;
  THMIEdit* hedCurrAcc = nullptr;
  THMIEdit* hedCurrDec = nullptr;
  THMIEdit* HMIEdit9 = nullptr;
  THMIComboBox* HMIComboBox1 = nullptr;
  QPushButton* btWRconf = nullptr;
  QTimer* tmInRead = nullptr;
  // Greys the fields whose values are not live and refreshes the error lines (every 250 ms).
  QTimer* tmFreshness = nullptr;
  TFreshnessView* Freshness = nullptr;

  // --- handlers
  void FormShow();
  void cbPortDropDown();
  void cbPortSelect();
  void LogOnce(const std::string& message);
  // The same with details for a technician (internal names, result codes): in the line's
  // tooltip, not in its text.
  void LogOnce(const std::string& message, const std::string& details);
  void SerialPortDriver1CommErrorReading(TIOResult Error);
  void SerialPortDriver1CommErrorWriting(TIOResult Error);
  void YstopClick(TComponent* Sender);
  void tmInReadTimer();
  void btWRconfClick();
  // X8 (Hi-Z) was read as 1 by the latest read of the input word.
  bool HiZKnownOn() const;
  // Why the values read on demand (speeds, currents, configuration) are not live although
  // their own last read was good: the polled values beside them (inputs, positions) fail to
  // read now, or failed since that read. Empty while they are live.
  std::string ConfigNotLiveReason(const TPLCBlock* block) const;
  // The freshness timer's step: follows the polled values' health for the configuration,
  // enables the configuration group, logs the failed exchanges, retries the configuration.
  void FreshnessTick();
  // One log line per exchange that got no good answer since the last call (lost answers, CRC
  // errors, exceptions, foreign or garbled answers), worded by whether it was a read or a write.
  void LogExchangeFaults();
  // Queues a read of the tag on the scan thread behind any write; the result arrives on the
  // main thread as a read's. Nothing waits for it.
  void ReadInBackground(TPLCTag* tag);
  void pbInsValueChange(TComponent* Sender);
  void plcPosRegsUpdate(TComponent* Sender);
  // The port's device went away, or came back by itself.
  void SerialPortDriver1Lost();
  void SerialPortDriver1Back();
  // "Comm errors: N" and the rate: the failed requests among all requests sent on the port since
  // it was picked, as the traffic monitor's statistics count them; red while N is not 0.
  void UpdateCommErrorLines();
  // An entry an edit box refused: the message goes to the log.
  void hedRefused(TComponent* Sender, const std::string& Message);
  // Help menu: the user guide (F1) and the About box.
  void ShowHelp();
  void ShowAbout();
  void ShowTrafficMonitor();
  void ShowLinkDoctor();
  // Opens the user guide; replaceable, so that a test can see what would be opened.
  std::function<bool(const std::string& Path)> OpenDocument;
  // The About box: caption, text. Replaceable, so that a test can read it.
  std::function<void(const std::string& Caption, const std::string& Text)> AboutDialog;

  // Any command-line parameter equals the switch exactly (case-sensitive).
  bool HasCommandLineSwitch(const std::string& Switch) const;

  // The two dialogs of the save command. Replaceable, so that a test can answer them.
  // Confirm: caption, text; true for Yes. Inform: caption, text (an OK button).
  std::function<bool(const std::string& Caption, const std::string& Text)> ConfirmDialog;
  std::function<void(const std::string& Caption, const std::string& Text)> InformDialog;

  // Picks a port as the operator does: the list is rebuilt, the entry selected and cbPortSelect
  // runs (used by the program's --open option and by tests). Errors reach the error box.
  void SelectPort(const std::string& Port);
  // The --open option: picks the port without an error box. Returns false, with the reason in
  // `reason`, when the port did not open.
  bool OpenPortFromCommandLine(const std::string& Port, std::string& reason);
  // Greys the fields whose values are not live now (the freshness timer does it every 250 ms).
  void RefreshFreshness();
  // Whether the port is open, and why not (as the status line shows it).
  std::string PortStateText() const;

  // The icons, in the order of their groups (Y1, Y3, Y2, Y5, Y8, Y4, Y6, Y7, Y10, Y11, Y12..Y16).
  std::vector<THMIAnimation*> Icons() const;

 protected:
  void showEvent(QShowEvent* event) override;
  // The client area's size (the top strip follows its width) and, application-wide, mouse
  // presses: a press anywhere outside the focused "+" or "-" box takes the focus from it.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateFrame();
  void CreateTopStrip();
  void CreateRegisterMap();
  void CreateGroups();
  void CreateStatusFields();
  void CreateIcons();
  void CreateEdits();
  // The window's description tables (Form1Tables.cpp), one row per icon and per edit box.
  struct TZoneRow {
    int value;  // -1: the default zone
    const char* file;
    uint32_t blinkTime;
  };
  struct TIconRow {
    THMIAnimation** icon;
    const char* name;
    THMIGroupBox* group;
    int left, top;
    TTagBit* bit;
    const char* number;  // caption above
    int numberLeft;
    const char* text;  // caption below
    int textLeft, textTop;
    TZoneRow first, second;  // the value 0/1 zones and the default, with or without a blinking partner
    bool blinks;             // the value-1 zone alternates with an empty third zone
  };
  struct TEditRow {
    THMIEdit** edit;
    const char* name;
    THMIGroupBox* group;
    int left, top, width, height;
    TPLCTag* tag;
    const char* label;
    int labelLeft, labelTop;
    bool incremental;          // SendValueWhen [scPressEnter], "+"/"-" labels in bold 16 px
    const char* operatorName;  // the box's name for the operator (accessible name, messages)
  };
  std::vector<TIconRow> IconTable();
  std::vector<TEditRow> EditTable();
  void CreateConfiguration();
  void WireEvents();
  void ArrangeTopStrip();
  void WatchFreshness();
  bool IsMoveBox(const QObject* o) const;
  // The list rebuilt, the port selected in it (added when the list lacks it) and picked.
  void PickFromList(const std::string& Port);
  // The status line as the controller reports the port's state; the greyed values follow.
  void ShowPortState(const std::string& text, const std::string& tooltip);

  std::vector<std::string> parameters_;
  std::vector<std::string> extraPorts_;
  TDravolinLineSettings line_;
  std::string userGuide_;
  std::vector<std::string> userGuideLookedIn_;
  std::unique_ptr<TPanelController> controller_;
  TPortListController* portList_ = nullptr;  // fills cbPort, announces ports that come and go
};
