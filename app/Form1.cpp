#include "app/Form1.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QStylePainter>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "app/Application.h"
#include "app/Freshness.h"
#include "app/FtdiLatency.h"
#include "app/KeyboardAccess.h"
#include "app/LinkDoctorDialog.h"
#include "app/OperatorWords.h"
#include "app/PanelSettings.h"
#include "app/PortList.h"
#include "app/PortListController.h"
#include "app/ProgramOptions.h"
#include "app/TrafficMonitor.h"
#include "app/TrendWindow.h"
#include "comm/SerialPort.h"
#include "core/DateTime.h"
#include "core/DateTimeFormat.h"
#include "core/Dispatcher.h"
#include "device/DravolinRegisterMap.h"
#include "device/LinkDoctor.h"
#include "dravolin/Version.h"
#include "hmi/ColorPropertyConnector.h"
#include "hmi/GraphicsColor.h"
#include "hmi/HMIAnimation.h"
#include "hmi/HMIComboBox.h"
#include "hmi/HMIEdit.h"
#include "hmi/HMIPanel.h"
#include "modbus/ModBusRTUDriver.h"
#include "tags/PLCBlock.h"
#include "tags/PLCTagNumber.h"
#include "tags/TagBit.h"

namespace {

// The groups stand at fixed pixels inside this area: the rightmost ones end at 8 + 704 = 712 and
// the lowest at 464 + 84 = 548. A group moved beyond these sizes needs them enlarged, because they
// are also the minimum size at which the scroll area starts to scroll.
constexpr int kClientWidth = 736;
constexpr int kClientHeight = 565;
constexpr const char* kDialogCaption = "Dravolin M3";

QFont PixelFont(const char* family, int pixels, bool bold = false) {
  QFont f(QString::fromLatin1(family));
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

// Children of a group box are placed relative to its client area, which starts below the
// caption; the offset depends on the style and the font, so it is taken from the group box.
// A child may stand partly above the client area (negative top), as the caption "Incremental".
class TGroupPlacer : public QObject {
 public:
  // The placer is a child of the box it serves. That ties its lifetime to the box, and it is how
  // Placer() finds it again.
  explicit TGroupPlacer(QGroupBox* box) : QObject(box), box_(box) {
    setObjectName(QStringLiteral("placer"));
    box->installEventFilter(this);
  }

  // A width or height of -1 means the child's natural size, measured once at this moment. The
  // measured size is stored, so a later change of text or font moves nothing and does not resize
  // the child; set both before placing.
  void Place(QWidget* child, int left, int top, int width = -1, int height = -1) {
    if (width < 0 || height < 0) {
      child->adjustSize();
      if (width < 0) width = child->width();
      if (height < 0) height = child->height();
    }
    items_.push_back(Item{child, QRect(left, top, width, height)});
    Apply(items_.back());
  }

  void ApplyAll() {
    for (const Item& item : items_) Apply(item);
  }

 protected:
  // Style, font, polish and show events can move the client area, so the stored positions are
  // applied again. Returning false lets the box handle the event as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == box_ && (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange ||
                            event->type() == QEvent::FontChange || event->type() == QEvent::Show))
      ApplyAll();
    return false;
  }

 private:
  struct Item {
    QPointer<QWidget> child;
    QRect rect;
  };
  // Turns a stored position into box coordinates and cuts it at the lower edge. With a client area
  // 48 pixels high, the X7 field at top 27 and height 24 would reach row 50; it ends at row 47 and
  // is 21 high. A child deleted before the box leaves a null QPointer and is skipped.
  void Apply(const Item& item) {
    if (!item.child) return;
    const QRect client = box_->contentsRect();
    QRect r = item.rect.translated(client.topLeft());
    // Nothing covers the frame below the client area (the X7 field stands three pixels lower
    // than its row and would paint over it when red): what reaches below is cut off.
    if (r.top() <= client.bottom() && r.bottom() > client.bottom()) r.setBottom(client.bottom());
    item.child->setGeometry(r);
  }

  QGroupBox* box_;
  std::vector<Item> items_;
};

TGroupPlacer* Placer(QGroupBox* box) {
  // A box gets one placer however many children are placed in it: the first Place call creates it,
  // and later calls find it among the box's direct children.
  for (QObject* o : box->children())
    if (auto* p = dynamic_cast<TGroupPlacer*>(o)) return p;
  return new TGroupPlacer(box);
}

void Place(QGroupBox* box, QWidget* child, int left, int top, int width = -1, int height = -1) {
  Placer(box)->Place(child, left, top, width, height);
}

QLabel* Caption(QWidget* parent, const char* text) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TPortComboBox::TPortComboBox(QWidget* parent) : QComboBox(parent) { setEditable(false); }

// The list is refreshed before its width is measured, so a newly found long name counts too. An
// error in the refresh is reported, and the popup still opens with the entries it has.
void TPortComboBox::showPopup() {
  if (OnDropDown) RunReportingErrors(OnDropDown);
  // Long names (/dev/serial/by-id/...) and the devices' descriptions are shown whole in the
  // open list.
  view()->setMinimumWidth(std::max(width(), view()->sizeHintForColumn(0) + 32));
  QComboBox::showPopup();
}

// Draws the box itself, since the standard painting would cut a long name at its end. Eliding on
// the left keeps the end of a device path visible, where names under one directory differ. The
// frame is drawn first and the shortened text over it.
void TPortComboBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  painter.drawComplexControl(QStyle::CC_ComboBox, opt);
  const QRect text = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  opt.currentText = fontMetrics().elidedText(opt.currentText, Qt::ElideLeft, text.width() - 2);
  painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

// Adds 0x10 to the three colour bytes at once. 0xC0C0C0 gives 0xD0D0D0; 0xF0F0F0 gives 0x01010100,
// whose top byte is not zero, so it is refused. On false, result is left untouched and the caller
// keeps its colour.
bool LighterButtonFace(uint32_t buttonFace, uint32_t& result) {
  const uint32_t sum = buttonFace + 0x101010u;
  if ((sum & 0x00FFFFFFu) == 0 || (sum >> 24) != 0) return false;
  result = sum;
  return true;
}

std::string CommErrorRateText(uint32_t errors, uint32_t successes) {
  // Over the same exchanges as the count: a device that never answered has a rate of 100%.
  const double all = static_cast<double>(errors) + static_cast<double>(successes);
  // One error and three successes give 25.0%. With no exchange yet the rate is 0.0%, which avoids
  // dividing by zero. The sum is formed in double because two large 32-bit counts could wrap.
  const double rate = all != 0 ? static_cast<double>(errors) / all * 100.0 : 0.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%3.1f%%", rate);
  return std::string("Comm error rate: ") + buf;
}

// ---------------------------------------------------------------------------------------------

TForm1::TForm1(const TForm1Options& options, QWidget* parent)
    : QWidget(parent),
      TComponent(nullptr),
      parameters_(options.Parameters),
      extraPorts_(options.ExtraPorts),
      line_(options.Line),
      userGuide_(options.UserGuide),
      userGuideLookedIn_(options.UserGuideLookedIn) {
  SetName("Form1");
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Dravolin control panel"));
  QFont font = PixelFont("Arial", 13);
  setFont(font);
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, Qt::black);
  setPalette(pal);
  CreateFrame();

  ConfirmDialog = [this](const std::string& caption, const std::string& text) {
    QMessageBox box(QMessageBox::Question, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, this);
    return ExecMessageBox(box) == QMessageBox::Yes;
  };
  InformDialog = [this](const std::string& caption, const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok, this);
    ExecMessageBox(box);
  };
  AboutDialog = [this](const std::string& caption, const std::string& text) {
    QMessageBox box(QMessageBox::Information, QString::fromStdString(caption), QString::fromStdString(text),
                    QMessageBox::Ok, this);
    ExecMessageBox(box);
  };
  OpenDocument = [](const std::string& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromLocal8Bit(path.c_str())));
  };

  {
    TLoadingScope scope(this);
    CreateRegisterMap();
    CreateTopStrip();
    CreateGroups();
    CreateStatusFields();
    CreateIcons();
    CreateEdits();
    CreateConfiguration();
    tmInRead = new QTimer(this);
    tmInRead->setObjectName(QStringLiteral("tmInRead"));
    tmInRead->setInterval(100);
    scope.Finish();
  }
  if (options.LineTimeoutMs > 0) map_.SerialPortDriver1->SetTimeout(options.LineTimeoutMs);
  ApplyDravolinLineSettings(map_, options.Line);
  TPanelView view;
  view.Log = [this](const std::string& message, const std::string& details) { LogOnce(message, details); };
  view.PortState = [this](const std::string& text, const std::string& tooltip) {
    ShowPortState(text, tooltip);
  };
  view.CommErrorsChanged = [this] { UpdateCommErrorLines(); };
  controller_ = std::make_unique<TPanelController>(map_, std::move(view));
  WireEvents();
  SetUpKeyboardAccess(*this);
  // After the tooltips are set: a stale field's tooltip adds the reason to its own.
  WatchFreshness();
}

TForm1::~TForm1() {
  qApp->removeEventFilter(this);
  // It reads the port, which goes below; the doctor's run is cancelled and its thread joined.
  delete LinkDoctor;
  LinkDoctor = nullptr;
  delete TrafficMonitor;
  TrafficMonitor = nullptr;
  if (tmInRead) tmInRead->stop();
  if (tmFreshness) tmFreshness->stop();
  SetBackgroundErrorHandler({});
  // The driver goes first: its threads stop (delivering what they still carry to tags and
  // controls that all still exist) and it releases its tags. Then the other components, last
  // created first (controls, tags, port), while the widgets they are placed on still exist; Qt
  // deletes the remaining plain widgets after that.
  delete map_.ModBusRTUDriver1;
  map_.ModBusRTUDriver1 = nullptr;
  DestroyComponents();
}

// --- the description ---------------------------------------------------------------------------

void TForm1::CreateRegisterMap() { map_ = CreateDravolinRegisterMap(this); }

void TForm1::CreateFrame() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  MenuBar = new QMenuBar(this);
  MenuBar->setObjectName(QStringLiteral("MenuBar"));
  layout->setMenuBar(MenuBar);
  QMenu* file = MenuBar->addMenu(QStringLiteral("&File"));
  actSaveSettings = file->addAction(QStringLiteral("&Save settings to file\u2026"));
  actLoadSettings = file->addAction(QStringLiteral("&Load settings from file\u2026"));
  actCompareSettings = file->addAction(QStringLiteral("&Compare with file\u2026"));
  QMenu* view = MenuBar->addMenu(QStringLiteral("&View"));
  actTrend = view->addAction(QStringLiteral("&Trend"));
  actTrafficMonitor = view->addAction(QStringLiteral("Traffic &monitor"));
  actTrafficMonitor->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
  actTrafficMonitor->setShortcutContext(Qt::WindowShortcut);
  addAction(actTrafficMonitor);
  QMenu* tools = MenuBar->addMenu(QStringLiteral("&Tools"));
  actDiagnoseLink = tools->addAction(QStringLiteral("&Diagnose link\u2026"));
  QMenu* help = MenuBar->addMenu(QStringLiteral("&Help"));
  actHelp = help->addAction(QStringLiteral("User &guide"));
  actHelp->setShortcut(QKeySequence::HelpContents);
  actHelp->setShortcutContext(Qt::WindowShortcut);
  actAbout = help->addAction(QStringLiteral("&About"));
  // The shortcut works while the menu bar is not shown, too.
  addAction(actHelp);

  ScrollArea = new QScrollArea(this);
  ScrollArea->setObjectName(QStringLiteral("ScrollArea"));
  ScrollArea->setFrameShape(QFrame::NoFrame);
  ScrollArea->setWidgetResizable(true);
  // Tab goes from control to control; the area scrolls to the one that has the focus.
  ScrollArea->setFocusPolicy(Qt::NoFocus);
  Client = new QWidget;
  Client->setObjectName(QStringLiteral("Client"));
  Client->setMinimumSize(kClientWidth, kClientHeight);
  ScrollArea->setWidget(Client);
  layout->addWidget(ScrollArea);
  Client->installEventFilter(this);
  // The client area's own size, the menu bar above it; a smaller window scrolls.
  resize(kClientWidth, kClientHeight + MenuBar->sizeHint().height());
  setMinimumSize(200, 150);
}

void TForm1::CreateTopStrip() {
  pnTop = new THMIPanel(this, Client);
  pnTop->SetName("pnTop");
  pnTop->setFrameStyle(QFrame::Panel | QFrame::Raised);
  pnTop->setGeometry(0, 0, kClientWidth, 56);

  Label14 = Caption(pnTop, "Communication port:");
  Label14->setObjectName(QStringLiteral("Label14"));
  Label14->setGeometry(8, 5, 200, 16);

  cbPort = new TPortComboBox(pnTop);
  cbPort->setObjectName(QStringLiteral("cbPort"));
  cbPort->setGeometry(8, 23, 200, 24);
  cbPort->setMinimumContentsLength(12);
  TPortListSettings portSettings;
  portSettings.ExtraPorts = extraPorts_;
  portList_ = new TPortListController(cbPort, portSettings);

  auto statusLine = [](THMIPanel* panel, const char* name, const char* text, int top) {
    auto* l = new THMILabel(panel->Owner(), panel);
    l->SetName(name);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(Qt::PlainText);
    l->setText(QString::fromUtf8(text));
    l->setGeometry(4, top, panel->width() - 8, 16);
    return l;
  };

  Panel13 = new THMIPanel(this, pnTop);
  Panel13->SetName("Panel13");
  Panel13->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel13->setGeometry(216, 2, 168, 52);
  lSTPortStatus = statusLine(Panel13, "lSTPortStatus", " - -", 1);
  lSTCommErrors = statusLine(Panel13, "lSTCommErrors", " - -", 18);
  lSTPercOK = statusLine(Panel13, "lSTPercOK", " - -", 35);

  Panel12 = new THMIPanel(this, pnTop);
  Panel12->SetName("Panel12");
  Panel12->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel12->setGeometry(390, 2, kClientWidth - 392, 52);
  lLog1 = statusLine(Panel12, "lLog1", "Dravolin M3 setup utility v" DRAVOLIN_VERSION, 1);
  lLog2 = statusLine(Panel12, "lLog2", "Application started.", 18);
  lLog3 = statusLine(Panel12, "lLog3", "Choose a communication port.", 35);
  // A long line is cut with an ellipsis; its tooltip holds it whole.
  for (THMILabel* l : {lLog1, lLog2, lLog3}) {
    l->SetElideRight(true);
    l->setToolTip(l->text());
  }
}

void TForm1::CreateGroups() {
  auto group = [this](const char* name, const char* caption, int left, int top, int width, int height) {
    auto* g = new THMIGroupBox(this, Client);
    g->SetName(name);
    g->setObjectName(QString::fromLatin1(name));
    g->setTitle(QString::fromUtf8(caption));
    g->setGeometry(left, top, width, height);
    return g;
  };
  GroupBox6 = group("GroupBox6", "  Status  ", 8, 64, 704, 72);
  GroupBox1 = group("GroupBox1", "  Modal commands (clickable)  ", 8, 144, 312, 98);
  GroupBox4 = group("GroupBox4", "  Other commands (clickable)  ", 328, 144, 384, 98);
  gbPoss = group("gbPoss", "  Position  ", 8, 248, 312, 116);
  GroupBox5 = group("GroupBox5", "  Errors and warnings (click to reset)  ", 328, 248, 384, 116);
  GroupBox5->setCursor(Qt::PointingHandCursor);
  gbSpeeds = group("gbSpeeds", "  Speeds (steps/s) and acceleration rates (steps/s2)  ", 8, 376, 416, 84);
  gbCurrents = group("gbCurrents", "  Driving currents (mA)  ", 8, 464, 416, 84);
  gbStepMode = group("gbStepMode", "  Configuration (only in HiZ)  ", 440, 376, 272, 136);
}

void TForm1::CreateStatusFields() {
  struct Field {
    THMIPanel** panel;
    const char* name;
    int left, top;
    const char* caption;
    const char* picture;
    TTagBit* bit;
    THMIColorPropertyConnector** connector;
    const char* connectorName;
  };
  const Field fields[] = {
      {&Panel2, "Panel2", 8, 0, "X1 switch", "input-x1-switch.png", map_.pbIns_word1_bit[0],
       &HMIColorPropertyConnector2, "HMIColorPropertyConnector2"},
      {&Panel6, "Panel6", 108, 0, "X2 Input", "input-x2-input.png", map_.pbIns_word1_bit[1],
       &HMIColorPropertyConnector6, "HMIColorPropertyConnector6"},
      {&Panel7, "Panel7", 208, 0, "X3 Input", "input-x3-input.png", map_.pbIns_word1_bit[2],
       &HMIColorPropertyConnector7, "HMIColorPropertyConnector7"},
      {&Panel1, "Panel1", 308, 0, "X4 Run", "input-x4-run.png", map_.pbIns_word1_bit[3],
       &HMIColorPropertyConnector1, "HMIColorPropertyConnector1"},
      {&Panel10, "Panel10", 408, 0, "X10 Home", "input-x10-home.png", map_.pbIns_word1_bit[9],
       &HMIColorPropertyConnector10, "HMIColorPropertyConnector10"},
      {&Panel9, "Panel9", 575, 0, "X8 Hi Z", "input-x8-hiz.png", map_.pbIns_word1_bit[7],
       &HMIColorPropertyConnector9, "HMIColorPropertyConnector9"},
      {&Panel4, "Panel4", 8, 24, "X6 Run+", "input-x6-runplus.png", map_.pbIns_word1_bit[5],
       &HMIColorPropertyConnector4, "HMIColorPropertyConnector4"},
      {&Panel5, "Panel5", 108, 24, "X5 Stop", "input-x5-stop.png", map_.pbIns_word1_bit[4],
       &HMIColorPropertyConnector5, "HMIColorPropertyConnector5"},
      {&Panel8, "Panel8", 208, 27, "X7 Run-", "input-x7-runminus.png", map_.pbIns_word1_bit[6],
       &HMIColorPropertyConnector8, "HMIColorPropertyConnector8"},
      {&Panel3, "Panel3", 308, 24, "X9 Busy", "input-x9-busy.png", map_.pbIns_word1_bit[8],
       &HMIColorPropertyConnector3, "HMIColorPropertyConnector3"},
      {&Panel11, "Panel11", 408, 24, "X11 Mark", "input-x11-mark.png", map_.pbIns_word1_bit[10],
       &HMIColorPropertyConnector11, "HMIColorPropertyConnector11"},
  };
  for (const Field& f : fields) {
    auto* panel = new THMIPanel(this, GroupBox6);
    panel->SetName(f.name);
    panel->setObjectName(QString::fromLatin1(f.name));
    panel->setFrameStyle(QFrame::NoFrame);
    Place(GroupBox6, panel, f.left, f.top, 95, 24);
    // The field's picture is part of the program (a resource), not a file looked up at run time.
    auto* picture = new QLabel(panel);
    picture->setScaledContents(true);
    picture->setPixmap(QPixmap(QStringLiteral(":/fields/") + QString::fromLatin1(f.picture)));
    picture->setGeometry(4, 4, 16, 16);
    auto* caption = Caption(panel, f.caption);
    caption->move(24, 4);
    caption->adjustSize();
    *f.panel = panel;

    auto* c = new THMIColorPropertyConnector(this);
    c->SetName(f.connectorName);
    c->SetPLCTag(f.bit);
    TColorZone* on = c->Conditions()->Add();
    on->SetZoneType(ztEqual);
    on->SetValue1(1);
    on->SetZoneResult(clRed);
    TColorZone* off = c->Conditions()->Add();
    off->SetZoneType(ztEqual);
    off->SetValue1(0);
    off->SetZoneResult(clBtnFace);
    TObjectWithColorPropetiesColletionItem* item = c->AffectedObjects()->Add();
    item->SetTargetObject(panel);
    item->SetTargetObjectProperty("Color");
    item->SetPLCTag(f.bit);
    *f.connector = c;
  }
}

void TForm1::CreateIcons() {
  const std::vector<TIconRow> icons = IconTable();

  auto addZone = [](THMIAnimation* a, const TZoneRow& z) {
    TGraphicZone* zone = a->Zones()->Add();
    zone->SetZoneType(ztEqual);
    if (z.value < 0) {
      zone->SetDefaultZone(true);
    } else {
      zone->SetValue1(z.value);
      zone->SetValue2(z.value);
    }
    zone->SetBlinkTime(z.blinkTime);
    zone->SetImageIndex(-1);
    zone->SetTransparentColor(clBlack);
    zone->SetFileName(z.file);
    return zone;
  };

  for (const TIconRow& i : icons) {
    auto* a = new THMIAnimation(this, i.group);
    a->SetName(i.name);
    a->setObjectName(QString::fromLatin1(i.name));
    a->setCursor(Qt::PointingHandCursor);
    a->SetCenter(true);
    a->SetStretch(true);
    a->SetTransparent(true);
    Place(i.group, a, i.left, i.top, 32, 32);
    addZone(a, i.first);
    TGraphicZone* one = addZone(a, i.second);
    if (i.blinks) {
      // The partner: value 1, no picture, so the icon flashes between its picture and nothing.
      TGraphicZone* empty = a->Zones()->Add();
      empty->SetZoneType(ztEqual);
      empty->SetValue1(1);
      empty->SetValue2(1);
      empty->SetBlinkTime(400);
      empty->SetImageIndex(-1);
      empty->SetTransparentColor(clBlack);
      one->SetBlinkWith(2);
      empty->SetBlinkWith(1);
    }
    a->SetPLCTag(i.bit);
    *i.icon = a;

    QLabel* number = Caption(i.group, i.number);
    Place(i.group, number, i.numberLeft, 0);
    QLabel* text = Caption(i.group, i.text);
    Place(i.group, text, i.textLeft, i.textTop);
    if (a == Yocd) {
      lOcd = number;
      lOcd->setObjectName(QStringLiteral("lOcd"));
      lOcdText = text;
      lOcdText->setObjectName(QStringLiteral("lOcdText"));
    }
  }
}

void TForm1::CreateEdits() {
  const std::vector<TEditRow> edits = EditTable();
  const QFont editFont = PixelFont("Courier New", 16);
  for (const TEditRow& e : edits) {
    auto* edit = new THMIEdit(this, e.group);
    edit->SetName(e.name);
    edit->setObjectName(QString::fromLatin1(e.name));
    edit->setFont(editFont);
    edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    edit->SetNumbersOnly(true);
    edit->SetNumberFormat("#0");
    edit->SetColor(clWindow);
    if (e.incremental) {
      edit->SetSendValueWhen({scPressEnter});
      // A move is typed anew each time: the box is blank while the operator is elsewhere.
      edit->SetBlankWhenNotFocused(true);
    }
    Place(e.group, edit, e.left, e.top, e.width, e.height);
    edit->SetPLCTag(e.tag);
    // A speed or current the controller clamps shows as the controller holds it.
    edit->SetReadBackAfterWrite(e.group == gbSpeeds || e.group == gbCurrents);
    QLabel* label = Caption(e.group, e.label);
    if (e.incremental) label->setFont(PixelFont("Arial", 16, true));
    Place(e.group, label, e.labelLeft, e.labelTop);
    label->setBuddy(edit);
    edit->setAccessibleName(QString::fromUtf8(e.operatorName));
    *e.edit = edit;
  }
  Place(gbPoss, Caption(gbPoss, "Incremental"), 224, -8);
}

void TForm1::CreateConfiguration() {
  QLabel* modeLabel = Caption(gbStepMode, "Stepping mode:");
  Place(gbStepMode, modeLabel, 12, 6);

  HMIComboBox1 = new THMIComboBox(this, gbStepMode);
  HMIComboBox1->SetName("HMIComboBox1");
  HMIComboBox1->setObjectName(QStringLiteral("HMIComboBox1"));
  Place(gbStepMode, HMIComboBox1, 160, 0, 100, 24);
  HMIComboBox1->SetItems({"Full step", "Half step", "1/4 step", "1/8 step", "1/16 step"});
  HMIComboBox1->SetPLCTag(map_.plcStepMode_Conf_bit12);
  HMIComboBox1->SetReadBackAfterWrite(true);
  modeLabel->setBuddy(HMIComboBox1);
  HMIComboBox1->setAccessibleName(QStringLiteral("Stepping mode"));

  QLabel* microLabel = Caption(gbStepMode, "Max Microstep speed:");
  Place(gbStepMode, microLabel, 12, 34);
  HMIEdit9 = new THMIEdit(this, gbStepMode);
  HMIEdit9->SetName("HMIEdit9");
  HMIEdit9->setObjectName(QStringLiteral("HMIEdit9"));
  HMIEdit9->SetNumberFormat("#0");
  HMIEdit9->SetSufix(" stp/s");
  HMIEdit9->SetColor(clWindow);
  Place(gbStepMode, HMIEdit9, 160, 32, 100, 21);
  HMIEdit9->SetPLCTag(map_.plcStepMode_Spd);
  HMIEdit9->SetReadBackAfterWrite(true);
  microLabel->setBuddy(HMIEdit9);
  HMIEdit9->setAccessibleName(QStringLiteral("Max Microstep speed"));

  btWRconf = new QPushButton(QStringLiteral("Save config"), gbStepMode);
  btWRconf->setObjectName(QStringLiteral("btWRconf"));
  btWRconf->setCursor(Qt::PointingHandCursor);
  // The toolkit's standard "all" glyph: a confirming check mark.
  btWRconf->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
  Place(gbStepMode, btWRconf, 160, 72, 96, 30);

  QLabel* hint = Caption(gbStepMode, "Save speeds, currents and configuration -->");
  hint->setWordWrap(true);
  hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Place(gbStepMode, hint, 12, 64, 132, 46);
}

void TForm1::WireEvents() {
  cbPort->OnDropDown = [this] { cbPortDropDown(); };
  portList_->OnLog = [this](const std::string& line) { LogOnce(line); };
  connect(cbPort, &QComboBox::activated, this,
          [this](int) { RunReportingErrors([this] { cbPortSelect(); }); });

  map_.SerialPortDriver1->OnCommErrorReading = [this](TIOResult e) { SerialPortDriver1CommErrorReading(e); };
  map_.SerialPortDriver1->OnCommErrorWriting = [this](TIOResult e) { SerialPortDriver1CommErrorWriting(e); };
  map_.pbIns->OnValueChangeLast = [this](TComponent* s) { pbInsValueChange(s); };
  map_.plcPosRegs->OnUpdate = [this](TComponent* s) { plcPosRegsUpdate(s); };

  for (THMIAnimation* icon : Icons()) icon->OnClick = [this](TComponent* s) { YstopClick(s); };
  for (THMIEdit* e : {hedPos, hedPreset, hedMark, hedPulseP, hedPulseM, hedMinspeed, hedMaxSpeed, hedAccel,
                      hedDecel, hedCurrhold, hedCurrRun, hedCurrAcc, hedCurrDec, HMIEdit9})
    e->OnRefused = [this](TComponent* s, const std::string& message) { hedRefused(s, message); };
  connect(actHelp, &QAction::triggered, this, [this] { RunReportingErrors([this] { ShowHelp(); }); });
  connect(actAbout, &QAction::triggered, this, [this] { RunReportingErrors([this] { ShowAbout(); }); });
  // Settings files and the trend (app/PanelSettings, app/TrendWindow).
  Settings = new TPanelSettings(this, map_, [this](const std::string& line) { LogOnce(line); });
  connect(actSaveSettings, &QAction::triggered, this,
          [this] { RunReportingErrors([this] { Settings->SaveToFile(); }); });
  connect(actLoadSettings, &QAction::triggered, this,
          [this] { RunReportingErrors([this] { Settings->LoadFromFile(); }); });
  connect(actCompareSettings, &QAction::triggered, this,
          [this] { RunReportingErrors([this] { Settings->CompareWithFile(); }); });
  Trend = new TTrendWindow(map_, this);
  Trend->Recorder().PortNotLive = [this] { return controller_->PortNotLiveReason(); };
  connect(actTrend, &QAction::triggered, this, [this] {
    Trend->show();
    Trend->raise();
    Trend->activateWindow();
  });
  connect(actTrafficMonitor, &QAction::triggered, this,
          [this] { RunReportingErrors([this] { ShowTrafficMonitor(); }); });
  connect(actDiagnoseLink, &QAction::triggered, this,
          [this] { RunReportingErrors([this] { ShowLinkDoctor(); }); });
  qApp->installEventFilter(this);

  connect(btWRconf, &QPushButton::clicked, this, [this] { RunReportingErrors([this] { btWRconfClick(); }); });
  connect(tmInRead, &QTimer::timeout, this, [this] { RunReportingErrors([this] { tmInReadTimer(); }); });

  // A device that goes away is reopened by the port once a second until it is back.
  map_.SerialPortDriver1->SetAutoReconnect(true);
  map_.SerialPortDriver1->OnCommPortDisconnected = [this](TComponent*) { SerialPortDriver1Lost(); };
  map_.SerialPortDriver1->OnCommPortOpened = [this](TComponent*) {
    if (controller_->PortIsLost()) RunReportingErrors([this] { SerialPortDriver1Back(); });
  };
  // A background thread that stops (nothing would be read any more) is told to the operator.
  SetBackgroundErrorHandler([this](const std::string& text) {
    LogOnce(text);
    ShowApplicationError(text);
  });
}

void TForm1::WatchFreshness() {
  Freshness = new TFreshnessView(this);
  // Each field with the input it shows (Panel1 is X4, Panel2 X1, ...), as its colour connector.
  const std::vector<std::pair<QWidget*, TTagBit*>> fields = {
      {Panel2, map_.pbIns_word1_bit[0]},  {Panel6, map_.pbIns_word1_bit[1]},
      {Panel7, map_.pbIns_word1_bit[2]},  {Panel1, map_.pbIns_word1_bit[3]},
      {Panel5, map_.pbIns_word1_bit[4]},  {Panel4, map_.pbIns_word1_bit[5]},
      {Panel8, map_.pbIns_word1_bit[6]},  {Panel9, map_.pbIns_word1_bit[7]},
      {Panel3, map_.pbIns_word1_bit[8]},  {Panel10, map_.pbIns_word1_bit[9]},
      {Panel11, map_.pbIns_word1_bit[10]}};
  for (const auto& [panel, bit] : fields) Freshness->Watch(panel, bit);
  for (THMIAnimation* icon : Icons()) Freshness->Watch(icon, icon->PLCTag());
  // The values read from the controller; the incremental-move boxes are write-only.
  for (THMIEdit* e : {hedPos, hedPreset, hedMark}) Freshness->Watch(e, e->PLCTag());
  // The values read on demand follow the polled ones too.
  auto configWatch = [this](QWidget* w, TPLCTag* tag, TPLCBlock* block) {
    Freshness->Watch(w, tag, [this, block] { return controller_->ConfigNotLiveReason(block); });
  };
  for (THMIEdit* e : {hedMinspeed, hedMaxSpeed, hedAccel, hedDecel})
    configWatch(e, e->PLCTag(), map_.plcSpeeds);
  for (THMIEdit* e : {hedCurrhold, hedCurrRun, hedCurrAcc, hedCurrDec})
    configWatch(e, e->PLCTag(), map_.plcCurrents);
  configWatch(HMIEdit9, HMIEdit9->PLCTag(), map_.plcStepMode);
  configWatch(HMIComboBox1, HMIComboBox1->PLCTag(), map_.plcStepMode);
  // The move boxes hold no value of their own: they follow the station's liveness, as the
  // positions they change show it.
  for (THMIEdit* e : {hedPulseP, hedPulseM}) Freshness->Watch(e, map_.plcPosRegs);
  tmFreshness = new QTimer(this);
  tmFreshness->setObjectName(QStringLiteral("tmFreshness"));
  tmFreshness->setInterval(250);
  connect(tmFreshness, &QTimer::timeout, this, [this] { RunReportingErrors([this] { FreshnessTick(); }); });
  tmFreshness->start();
  RefreshFreshness();
}

// Used both for wiring clicks and for watching freshness. A new icon has to be added here as well
// as to the table in CreateIcons; otherwise it appears but neither reacts to a click nor goes
// stale. The pointers are valid once CreateIcons has run.
std::vector<THMIAnimation*> TForm1::Icons() const {
  return {Yrunp,     Ystop,  Yrunm,  Ystpdir, Yhiz,    Ygohome1, Yrunp2, Yrelsw1,
          Yswminus1, Ystop2, Yrunp3, Yrelsw2, Yrelsw3, Yocd,     Ystop3};
}

// --- window events -----------------------------------------------------------------------------

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window restored by the window system is not shown anew.
  if (!event->spontaneous()) RunReportingErrors([this] { FormShow(); });
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // Client has this filter directly and also through the application, so one resize can arrive
  // twice. That does no harm, since ArrangeTopStrip derives the geometry from the current width
  // and may be repeated.
  if (watched == Client && event->type() == QEvent::Resize) ArrangeTopStrip();
  if (event->type() == QEvent::MouseButtonPress) {
    // A click anywhere else in the window, on a disabled box or a label too, takes the focus
    // from a move box and drops its text: a move goes out only by Enter in the box itself.
    auto* w = qobject_cast<QWidget*>(watched);
    // The focus is dropped when a move box has it and the click lands in this same window, outside
    // that box. Clicks in other windows and on the box's own child widgets leave it alone. The
    // event is then passed on, so the clicked widget still gets its click.
    QWidget* focused = QApplication::focusWidget();
    if (w && IsMoveBox(focused) && w->window() == window() && w != focused && !focused->isAncestorOf(w))
      focused->clearFocus();
  }
  return QWidget::eventFilter(watched, event);
}

// The null test matters: no widget may have the focus, and the boxes are null until CreateEdits
// has run, so two null pointers would otherwise compare equal.
bool TForm1::IsMoveBox(const QObject* o) const { return o && (o == hedPulseP || o == hedPulseM); }

void TForm1::ArrangeTopStrip() {
  if (!pnTop || !Client) return;
  // The strip spans the client area's width; the log panel keeps to the right edge.
  const int w = Client->width();
  pnTop->setGeometry(0, 0, w, 56);
  // The log takes the width from the status lines to the right edge: a wider window shows more.
  const int left = Panel13->geometry().right() + 6;
  const int width = std::max(120, w - left - 2);
  Panel12->setGeometry(left, 2, width, 52);
  for (THMILabel* l : {lLog1, lLog2, lLog3}) l->setGeometry(4, l->y(), width - 8, 16);
}

// --- handlers ----------------------------------------------------------------------------------

bool TForm1::HasCommandLineSwitch(const std::string& Switch) const {
  // The match is exact and respects case: "/OCD" is found, while "/ocd" is not.
  return std::find(parameters_.begin(), parameters_.end(), Switch) != parameters_.end();
}

void TForm1::FormShow() {
  uint32_t lighter = 0;
  if (LighterButtonFace(ColorToRGB(clBtnFace), lighter)) {
    GroupBox1->SetColor(TGraphicsColor(static_cast<int32_t>(lighter)));
    GroupBox4->SetColor(TGraphicsColor(static_cast<int32_t>(lighter)));
  }
  if (!HasCommandLineSwitch("/OCD")) {
    Yocd->hide();
    lOcd->hide();
    lOcdText->hide();
  }
  map_.pbIns->Read();
  map_.pbOuts->Read();
}

void TForm1::LogOnce(const std::string& message) { LogOnce(message, {}); }

void TForm1::LogOnce(const std::string& message, const std::string& details) {
  lLog1->setText(lLog2->text());
  lLog1->setToolTip(lLog2->toolTip());
  lLog2->setText(lLog3->text());
  lLog2->setToolTip(lLog3->toolTip());
  lLog3->setText(QString::fromStdString(message));
  // The whole line (it may be cut on screen), then the details for a technician.
  QString tip = QString::fromStdString(message);
  if (!details.empty()) tip += QStringLiteral("\nDetails: ") + QString::fromStdString(details);
  lLog3->setToolTip(tip);
}

void TForm1::cbPortDropDown() { portList_->Refresh(); }

void TForm1::cbPortSelect() { controller_->PickPort(cbPort->currentText().toStdString()); }

void TForm1::ShowPortState(const std::string& text, const std::string& tooltip) {
  lSTPortStatus->setText(QString::fromStdString(text));
  lSTPortStatus->setToolTip(QString::fromStdString(tooltip));
  RefreshFreshness();
}

std::string TForm1::PortStateText() const { return controller_->PortStateText(); }

void TForm1::RefreshFreshness() {
  Freshness->SetPortState(controller_->PortNotLiveReason());
  Freshness->Refresh();
}

void TForm1::ReadInBackground(TPLCTag* tag) { controller_->ReadInBackground(tag); }

std::string TForm1::ConfigNotLiveReason(const TPLCBlock* block) const {
  return controller_->ConfigNotLiveReason(block);
}

void TForm1::FreshnessTick() {
  controller_->Tick();
  RefreshFreshness();
  // A failed read of the input word raises no value change: X8 is no longer known.
  gbStepMode->setEnabled(controller_->StepModeEditable());
  // Failures raise no update of the positions: the error lines follow them here too (once a
  // port has been picked; before that they show " - -").
  if (map_.SerialPortDriver1->Active()) UpdateCommErrorLines();
}

void TForm1::LogExchangeFaults() { controller_->LogExchangeFaults(); }

void TForm1::SerialPortDriver1Lost() { controller_->PortLost(); }

void TForm1::SerialPortDriver1Back() { controller_->PortBack(); }

void TForm1::PickFromList(const std::string& Port) {
  cbPortDropDown();
  int index = cbPort->findText(QString::fromStdString(Port));
  if (index < 0) {
    cbPort->addItem(QString::fromStdString(Port));
    index = cbPort->count() - 1;
  }
  cbPort->setCurrentIndex(index);
  cbPortSelect();
}

void TForm1::SelectPort(const std::string& Port) {
  RunReportingErrors([&] { PickFromList(Port); });
}

bool TForm1::OpenPortFromCommandLine(const std::string& Port, std::string& reason) {
  try {
    PickFromList(Port);
  } catch (const std::exception& e) {
    LogOnce(std::string("Open port: ") + e.what());
  }
  if (map_.SerialPortDriver1->Active()) return true;
  reason = controller_->PortStateText();
  return false;
}

// The port tells a part of an exchange that failed; whether it was a read or a write's answer,
// and faults the port cannot see (CRC errors, exceptions), are in the exchange's record: the
// log line comes from there (LogExchangeFaults).
void TForm1::SerialPortDriver1CommErrorReading(TIOResult) {
  controller_->LogExchangeFaults();
  UpdateCommErrorLines();
}

void TForm1::SerialPortDriver1CommErrorWriting(TIOResult) {
  controller_->LogExchangeFaults();
  UpdateCommErrorLines();
}

void TForm1::YstopClick(TComponent* Sender) {
  auto* icon = dynamic_cast<THMIAnimation*>(Sender);
  auto* bit = dynamic_cast<TTagBit*>(icon ? icon->PLCTag() : nullptr);
  if (!bit) return;
  controller_->Command(bit);
  if (!tmInRead->isActive()) tmInRead->start();
}

void TForm1::tmInReadTimer() {
  tmInRead->stop();
  // The read-back of a command, in the background behind any queued write: on a bad line the
  // window does not wait for it.
  controller_->ReadBackCommands();
}

void TForm1::hedRefused(TComponent* Sender, const std::string& Message) {
  LogOnce(Message, Sender ? Sender->Name() : std::string());
}

void TForm1::ShowHelp() {
  if (userGuide_.empty()) {
    std::string places;
    // Joins the searched places with commas: two places give "a, b", and the first gets no
    // separator in front.
    for (const std::string& p : userGuideLookedIn_) places += (places.empty() ? "" : ", ") + p;
    LogOnce("The user guide is not installed", "looked in: " + places);
    return;
  }
  if (!OpenDocument(userGuide_)) LogOnce("The user guide could not be opened", userGuide_);
}

void TForm1::ShowTrafficMonitor() {
  // From the port's opening on (as far as the port's ring reaches), not only from now.
  if (!TrafficMonitor)
    TrafficMonitor = new TTrafficMonitor(map_.SerialPortDriver1, this, controller_->OpenedAfter());
  TrafficMonitor->show();
  TrafficMonitor->raise();
  TrafficMonitor->activateWindow();
}

void TForm1::ShowLinkDoctor() {
  if (!LinkDoctor) {
    TLinkDoctorPanel panel;
    panel.Port = [this] {
      const std::string open = map_.SerialPortDriver1->COMPort();
      return open.empty() ? cbPort->currentText().toStdString() : open;
    };
    panel.PortOpen = [this] { return map_.SerialPortDriver1->Active(); };
    panel.ClosePort = [this] {
      // No other pick while the doctor has the port: the run ends by giving it back.
      cbPort->setEnabled(false);
      controller_->LendPortToDoctor();
    };
    panel.ReopenPort = [this] {
      cbPort->setEnabled(true);
      return controller_->TakePortBack();
    };
    panel.LineTimeoutMs = [this] { return static_cast<int>(map_.SerialPortDriver1->Timeout()); };
    panel.Log = [this](const std::string& line) { LogOnce(line); };
    // The ports the panel's own list offers.
    cbPortDropDown();
    std::vector<std::string> ports;
    for (int i = 0; i < cbPort->count(); ++i) ports.push_back(cbPort->itemText(i).toStdString());
    dravolin::doctor::TLineSettings inUse;
    if (line_.Baud) inUse.Baud = line_.Baud;
    if (line_.Parity) inUse.Parity = line_.Parity;
    if (line_.StopBits) inUse.StopBits = line_.StopBits;
    if (line_.Station) inUse.Station = static_cast<int>(line_.Station);
    LinkDoctor = new TLinkDoctorDialog(std::move(panel), std::move(ports), inUse,
                                       dravolin::doctor::RunLinkDoctor, this);
  }
  LinkDoctor->show();
  LinkDoctor->raise();
  LinkDoctor->activateWindow();
}

void TForm1::ShowAbout() {
  const std::string text = ProgramVersion() + "\nDravolin M3 control panel\n\nQt " + qVersion() +
                           "\n\nCopyright (C) 2026 Dravolin. All rights reserved.\n"
                           "Licence: proprietary; Qt 6 is used under the GNU LGPL version 3.";
  AboutDialog("About Dravolin control panel", text);
}

bool TForm1::HiZKnownOn() const { return controller_->HiZKnownOn(); }

void TForm1::btWRconfClick() {
  if (!ConfirmDialog(kDialogCaption, "Want to save the current values?")) {
    LogOnce("Declined save");
    return;
  }
  // X8 is judged again after the dialog: it may have changed while the dialog was open.
  InformDialog(kDialogCaption, controller_->SaveConfiguration().Text);
}

void TForm1::pbInsValueChange(TComponent*) {
  gbStepMode->setEnabled(controller_->StepModeEditable());
  // The error line's colour follows its count (UpdateCommErrorLines), not the input word.
  controller_->InputsChanged();
}

void TForm1::plcPosRegsUpdate(TComponent*) { UpdateCommErrorLines(); }

void TForm1::UpdateCommErrorLines() {
  // The traffic monitor's figures.
  const auto [errors, successes] = controller_->CommErrors();
  lSTCommErrors->setText(QStringLiteral("Comm errors: ") + QString::number(errors));
  lSTPercOK->setText(QString::fromStdString(CommErrorRateText(errors, successes)));
  // Red while there is a failure to count, the normal colour at 0.
  if (errors > 0) lSTCommErrors->SetColor(clRed);
  lSTCommErrors->SetTransparent(errors == 0);
}
