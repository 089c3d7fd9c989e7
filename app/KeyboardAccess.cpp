#include "app/KeyboardAccess.h"

#include <QApplication>
#include <QLabel>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/Form1.h"
#include "device/DravolinNames.h"
#include "hmi/HMIAnimation.h"
#include "hmi/HMIPanel.h"
#include "tags/PLCBlock.h"
#include "tags/TagBit.h"

namespace {

// "Y3 Stop" (the name alone for a tag without a caption)
std::string SignalName(const TTagBit* bit) {
  const std::string alias = DravolinAliasOf(bit->Name());
  const std::string caption = DravolinCaptionOf(bit->Name());
  return caption.empty() ? alias : alias + " " + caption;
}

bool IsInputBit(const TTagBit* bit) {
  auto* element = dynamic_cast<TPLCBlockElement*>(bit->PLCTag());
  return element && element->PLCBlock() && element->PLCBlock()->MemReadFunction() == 2;
}

// The client area's child that holds w (its group box or the top strip).
QWidget* GroupOf(QWidget* form, QWidget* w) {
  while (w && w->parentWidget() != form) w = w->parentWidget();
  return w;
}

// Tab goes through the groups as they are read, row by row and left to right (the commands,
// then the positions beside the fault flags, then the speeds beside the configuration, then
// the currents), and through each group's controls in the order the description made them.
void TabInReadingOrder(QWidget* form) {
  std::vector<QWidget*> chain;
  for (QWidget* w = form->nextInFocusChain(); w && w != form; w = w->nextInFocusChain())
    if ((w->focusPolicy() & Qt::TabFocus) && form->isAncestorOf(w) && !w->focusProxy()) chain.push_back(w);
  std::stable_sort(chain.begin(), chain.end(), [form](QWidget* a, QWidget* b) {
    const QWidget* ga = GroupOf(form, a);
    const QWidget* gb = GroupOf(form, b);
    return std::make_pair(ga->y(), ga->x()) < std::make_pair(gb->y(), gb->x());
  });
  for (size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

}  // namespace

std::string SignalToolTip(const TTagBit* bit) {
  if (!bit) return {};
  return SignalName(bit) + " — " + (IsInputBit(bit) ? "input" : "output") + " word bit " +
         std::to_string(bit->StartBit());
}

void SetUpKeyboardAccess(TForm1& form) {
  for (THMIAnimation* icon : form.Icons()) {
    auto* bit = dynamic_cast<TTagBit*>(icon->PLCTag());
    if (!bit) continue;
    icon->SetKeyboardClickable(true);
    // Reached by Tab only: after a mouse click the icon does not hold the keyboard.
    icon->setFocusPolicy(Qt::TabFocus);
    icon->setToolTip(QString::fromStdString(SignalToolTip(bit)));
    icon->setAccessibleName(QString::fromStdString(SignalName(bit)));
    icon->setAccessibleDescription(
        QString::fromStdString(SignalToolTip(bit) + "; Space or Enter switches it"));
  }

  const std::pair<THMIPanel*, TTagBit*> fields[] = {
      {form.Panel2, form.RegisterMap().pbIns_word1_bit[0]},
      {form.Panel6, form.RegisterMap().pbIns_word1_bit[1]},
      {form.Panel7, form.RegisterMap().pbIns_word1_bit[2]},
      {form.Panel1, form.RegisterMap().pbIns_word1_bit[3]},
      {form.Panel5, form.RegisterMap().pbIns_word1_bit[4]},
      {form.Panel4, form.RegisterMap().pbIns_word1_bit[5]},
      {form.Panel8, form.RegisterMap().pbIns_word1_bit[6]},
      {form.Panel9, form.RegisterMap().pbIns_word1_bit[7]},
      {form.Panel3, form.RegisterMap().pbIns_word1_bit[8]},
      {form.Panel10, form.RegisterMap().pbIns_word1_bit[9]},
      {form.Panel11, form.RegisterMap().pbIns_word1_bit[10]},
  };
  for (const auto& [panel, bit] : fields) {
    if (!panel || !bit) continue;
    panel->setAccessibleName(QString::fromStdString(SignalName(bit)));
    panel->setAccessibleDescription(QString::fromStdString(SignalToolTip(bit) + "; red while on"));
    panel->setToolTip(QString::fromStdString(SignalToolTip(bit)));
  }

  // The status lines keep their text as their name; the description says what it is.
  const std::pair<QLabel*, const char*> lines[] = {
      {form.lSTPortStatus, "Outcome of the last port opening"},
      {form.lSTCommErrors, kCommErrorsMeaning},
      {form.lSTPercOK, kCommErrorRateMeaning},
      {form.lLog1, "Message log, oldest line"},
      {form.lLog2, "Message log, middle line"},
      {form.lLog3, "Message log, newest line"},
  };
  for (const auto& [label, description] : lines)
    if (label) label->setAccessibleDescription(QString::fromUtf8(description));
  // What the two counters count, in the words of the traffic monitor they agree with.
  if (form.lSTCommErrors) form.lSTCommErrors->setToolTip(QString::fromUtf8(kCommErrorsMeaning));
  if (form.lSTPercOK) form.lSTPercOK->setToolTip(QString::fromUtf8(kCommErrorRateMeaning));
  if (form.cbPort) form.cbPort->setAccessibleName(QStringLiteral("Communication port"));

  TabInReadingOrder(form.Client);
  // A click outside a box ends its entry: the keys typed next reach no box and no icon.
  qApp->installEventFilter(new TClickOutsideEndsEntry(&form));
}
