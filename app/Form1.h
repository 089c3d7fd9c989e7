#pragma once
// TForm1: the main window of the Dravolin M3 control panel. It owns every component of the
// window: the serial port, the Modbus RTU driver and the register map (regmap/), the top strip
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
#include <string>
#include <vector>

#include "comm/CommPort.h"
#include "core/Component.h"

class QFrame;
class QLabel;
class QPushButton;
class QTimer;
class THMIAnimation;
class THMIColorPropertyConnector;
class THMIComboBox;
class THMIEdit;
class THMIGroupBox;
class THMILabel;
class THMIPanel;
class TModBusRTUDriver;
class TPortListController;
class TPLCBlock;
class TPLCBlockElement;
class TPLCTagNumber;
class TSerialPortDriver;
class TTagBit;
class TFreshnessView;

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

// The rate line: "Comm error rate: " and errors / successes * 100 with "%3.1f%%" (0 while there
// is no success).
std::string CommErrorRateText(uint32_t errors, uint32_t successes);

struct TForm1Options {
  // The program's command-line parameters, the program path excluded. The window looks only for
  // the exact switch "/OCD".
  std::vector<std::string> Parameters;
  // Ports offered in the port list besides the system's serial devices.
  std::vector<std::string> ExtraPorts;
  // The serial port's Timeout; 0 keeps the window's 40 ms.
  int LineTimeoutMs = 0;
};

class TForm1 : public QWidget, public TComponent {
  Q_OBJECT
 public:
  explicit TForm1(const TForm1Options& options, QWidget* parent = nullptr);
  ~TForm1() override;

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

  // --- communication and register map
  TSerialPortDriver* SerialPortDriver1 = nullptr;
  TModBusRTUDriver* ModBusRTUDriver1 = nullptr;
  TPLCBlock* pbOuts = nullptr;
  TPLCBlock* pbIns = nullptr;
  TPLCBlock* plcPosRegs = nullptr;
  TPLCBlock* plcSpeeds = nullptr;
  TPLCBlock* plcCurrents = nullptr;
  TPLCBlock* plcStepMode = nullptr;
  TPLCBlock* plcWConf = nullptr;
  TPLCTagNumber* ptPulseP = nullptr;
  TPLCTagNumber* ptPulseM = nullptr;
  TPLCBlockElement* pbOuts_word1 = nullptr;
  TPLCBlockElement* pbIns_word1 = nullptr;
  TPLCBlockElement* plcPosRegs_e0 = nullptr;
  TPLCBlockElement* plcPosRegs_e1 = nullptr;
  TPLCBlockElement* plcPosRegs_e2 = nullptr;
  TPLCBlockElement* plcSpeeds_e1 = nullptr;
  TPLCBlockElement* plcSpeeds_e2 = nullptr;
  TPLCBlockElement* plcSpeeds_e3 = nullptr;
  TPLCBlockElement* plcSpeeds_e4 = nullptr;
  TPLCBlockElement* plcCurrents_e1 = nullptr;
  TPLCBlockElement* plcCurrents_e2 = nullptr;
  TPLCBlockElement* plcCurrents_e3 = nullptr;
  TPLCBlockElement* plcCurrents_e4 = nullptr;
  TPLCBlockElement* plcStepMode_Spd = nullptr;
  TPLCBlockElement* plcStepMode_Conf = nullptr;
  TPLCBlockElement* plcWConf_e0 = nullptr;
  TTagBit* pbOuts_word1_e1 = nullptr;
  TTagBit* pbOuts_word1_e2 = nullptr;
  TTagBit* pbOuts_word1_e3 = nullptr;
  TTagBit* pbOuts_word1_e4 = nullptr;
  TTagBit* pbOuts_word1_e5 = nullptr;
  TTagBit* pbOuts_word1_e6 = nullptr;
  TTagBit* pbOuts_word1_e7 = nullptr;
  TTagBit* pbOuts_word1_e8 = nullptr;
  TTagBit* pbOuts_word1_e9 = nullptr;
  TTagBit* pbOuts_word1_e10 = nullptr;
  TTagBit* pbOuts_word1_e11 = nullptr;
  TTagBit* pbOuts_word1_e12 = nullptr;
  TTagBit* pbOuts_word1_e13 = nullptr;
  TTagBit* pbOuts_word1_e14 = nullptr;
  TTagBit* pbOuts_word1_e15 = nullptr;
  TTagBit* pbOuts_word1_e16 = nullptr;
  TTagBit* pbIns_word1_bit1 = nullptr;
  TTagBit* pbIns_word1_bit2 = nullptr;
  TTagBit* pbIns_word1_bit3 = nullptr;
  TTagBit* pbIns_word1_bit4 = nullptr;
  TTagBit* pbIns_word1_bit5 = nullptr;
  TTagBit* pbIns_word1_bit6 = nullptr;
  TTagBit* pbIns_word1_bit7 = nullptr;
  TTagBit* pbIns_word1_bit8 = nullptr;
  TTagBit* pbIns_word1_bit9 = nullptr;
  TTagBit* pbIns_word1_bit10 = nullptr;
  TTagBit* pbIns_word1_bit11 = nullptr;
  TTagBit* plcStepMode_Conf_bit12 = nullptr;
  TTagBit* plcWConf_e0_bit2 = nullptr;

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
  void SerialPortDriver1CommErrorReading(TIOResult Error);
  void SerialPortDriver1CommErrorWriting(TIOResult Error);
  void YstopClick(TComponent* Sender);
  void tmInReadTimer();
  void hedPresetEnter(TComponent* Sender);
  void hedPulsePKeyDown(TComponent* Sender, int& Key, Qt::KeyboardModifiers Shift);
  void btWRconfClick();
  void pbInsValueChange(TComponent* Sender);
  void plcPosRegsUpdate(TComponent* Sender);
  // The port's device went away, or came back by itself.
  void SerialPortDriver1Lost();
  void SerialPortDriver1Back();
  // "Comm errors: N" and the rate, from the output block's counters (background failures too).
  void UpdateCommErrorLines();

  // Any command-line parameter equals the switch exactly (case-sensitive).
  bool HasCommandLineSwitch(const std::string& Switch) const;

  // The two dialogs of the save command. Replaceable, so that a test can answer them.
  // Confirm: caption, text; true for Yes. Inform: caption, text (an OK button).
  std::function<bool(const std::string& Caption, const std::string& Text)> ConfirmDialog;
  std::function<void(const std::string& Caption, const std::string& Text)> InformDialog;

  // Picks a port as the operator does: the list is rebuilt, the entry selected and cbPortSelect
  // runs (used by the program's --open option and by tests). Errors reach the error box.
  void SelectPort(const std::string& Port);

  // The icons, in the order of their groups (Y1, Y3, Y2, Y5, Y8, Y4, Y6, Y7, Y10, Y11, Y12..Y16).
  std::vector<THMIAnimation*> Icons() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void CreateTopStrip();
  void CreateRegisterMap();
  void CreateGroups();
  void CreateStatusFields();
  void CreateIcons();
  void CreateEdits();
  void CreateConfiguration();
  void WireEvents();
  // Before- and after-opening actions of the port selection.
  void BeforePortOpening();
  void AfterPortOpening();
  void ArrangeTopStrip();
  void WatchFreshness();
  // The status line and the log line of the port's state ("Open port: " and the system's text).
  void ShowPortState();
  void RetryConfigurationReads();

  std::vector<std::string> parameters_;
  std::vector<std::string> extraPorts_;
  bool portLost_ = false;
  uint32_t lastConfigRetry_ = 0;
  TPortListController* portList_ = nullptr;  // fills cbPort, announces ports that come and go
};
