// Random operator events against dravolin-sim, checking one rule from the simulator's request
// log: every write belongs to one deliberate act of the sequence (Enter after typing in a box,
// a click or Space/Enter on an icon, a pick in the open list, a confirmed Save config) and
// carries what was typed;
// nothing else is written. Seeded and reproducible: DRAVOLIN_RANDOM_SEED and
// DRAVOLIN_RANDOM_EVENTS choose another run; a failure prints the whole sequence.
#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "PanelFixture.h"
#include "TestSupport.h"
#include "device/DravolinRegisterMap.h"
#include "hmi/HMIAnimation.h"
#include "hmi/HMIComboBox.h"
#include "hmi/HMIEdit.h"
#include "tags/PLCBlock.h"

namespace {

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

class PanelRandom : public PanelOnSimulatorBase {
 protected:
  // The boxes over one word register: their write as the simulator logs it, without the value.
  std::map<THMIEdit*, std::string> WordBoxes() {
    std::map<THMIEdit*, std::string> boxes = {{form_->hedPulseP, "st=0 fn=16 addr=81 count=1 values="},
                                              {form_->hedPulseM, "st=0 fn=16 addr=82 count=1 values="}};
    for (THMIEdit* e :
         {form_->hedMinspeed, form_->hedMaxSpeed, form_->hedAccel, form_->hedDecel, form_->hedCurrhold,
          form_->hedCurrRun, form_->hedCurrAcc, form_->hedCurrDec, form_->HMIEdit9}) {
      auto* element = dynamic_cast<TPLCBlockElement*>(e->PLCTag());
      const uint32_t address = element->PLCBlock()->MemAddress() + element->Index();
      boxes[e] = "st=16 fn=16 addr=" + std::to_string(address) + " count=1 values=";
    }
    return boxes;
  }
  // Writes in the log, one entry each: icons and the list by their register only.
  std::vector<std::string> LoggedWrites() {
    std::vector<std::string> writes = WriteRequests();
    for (std::string& w : writes) {
      if (w.rfind("st=16 fn=6 addr=0 ", 0) == 0) w = "icon";
      if (w.rfind("st=16 fn=16 addr=104 ", 0) == 0) w = "list";
    }
    return writes;
  }
};

TEST_F(PanelRandom, EveryWriteIsOneDeliberateActWithWhatWasTyped) {
  const unsigned seed = EnvNumber("DRAVOLIN_RANDOM_SEED", 30);
  const unsigned events = EnvNumber("DRAVOLIN_RANDOM_EVENTS", 300);
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) {
    return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng));
  };

  Connect();
  ASSERT_TRUE(ActivateAndWait());
  const std::map<THMIEdit*, std::string> wordBoxes = WordBoxes();
  std::vector<THMIEdit*> boxes;
  for (THMIEdit* e : {form_->hedPos, form_->hedPreset, form_->hedMark}) boxes.push_back(e);
  for (const auto& [e, w] : wordBoxes) boxes.push_back(e);
  std::vector<THMIAnimation*> icons;
  for (THMIAnimation* i : form_->Icons())
    if (i->isVisible()) icons.push_back(i);
  const std::vector<QWidget*> outside = {form_->gbSpeeds, form_->gbPoss, form_->gbCurrents, form_->GroupBox6,
                                         form_->Client};
  std::vector<QLabel*> labels;
  for (QLabel* l : form_->Client->findChildren<QLabel*>())
    if (l->isVisible()) labels.push_back(l);
  THMIComboBox* list = form_->HMIComboBox1;
  // What may hold the keys: a box, an icon, the list, or nothing (the Save config button, which
  // takes the focus by its click, gives it up before the next keys; the port list is left alone).
  auto keysAllowed = [&](QWidget* f) {
    return f == nullptr || f == list || std::find(boxes.begin(), boxes.end(), f) != boxes.end() ||
           std::find(icons.begin(), icons.end(), f) != icons.end();
  };

  // The Save config dialogs answer as the sequence says; what the window tells is kept, so a
  // save it reports is checked against the write the controller got.
  bool confirmSave = false;
  std::string told;
  form_->ConfirmDialog = [&](const std::string&, const std::string&) { return confirmSave; };
  form_->InformDialog = [&](const std::string&, const std::string& text) { told = text; };
  QPushButton* save = form_->btWRconf;

  std::vector<std::string> sequence, expected;
  QWidget* focus = nullptr;  // as last seen
  std::string typed;         // digits typed into `focus` since it took the focus or its entry ended
  bool notANumber = false;   // a letter or a space among them
  bool selected = false;     // a click into the box selected its text: the next keys replace it
  auto observe = [&] {
    QWidget* now = QApplication::focusWidget();
    if (now != focus) {
      typed.clear();
      notANumber = false;
      selected = false;
    }
    focus = now;
  };
  auto isBox = [&](QWidget* w) { return w && std::find(boxes.begin(), boxes.end(), w) != boxes.end(); };
  auto isIcon = [&](QWidget* w) { return w && std::find(icons.begin(), icons.end(), w) != icons.end(); };
  // Enter, held down or not, in whatever has the focus; false when it is left out (typed text in
  // a two-word position box: such a write is not one register of the model).
  auto enter = [&](bool held, std::ostringstream& what) {
    auto* box = isBox(focus) ? static_cast<THMIEdit*>(focus) : nullptr;
    if (box != nullptr && wordBoxes.count(box) == 0 && !typed.empty()) return false;
    what << (held ? "hold Enter" : "Enter");
    // Sent when typed since the box took the focus and within what the box accepts (the number
    // rule itself is tested on its own).
    auto accepted = [](THMIEdit* e, double v) {
      double low = 0, high = 0;
      if (e->PLCTag() != nullptr && e->PLCTag()->WritableRange(low, high) && (v < low || v > high))
        return false;
      if (e->EnableMinValue() && v < e->MinValue()) return false;
      return !(e->EnableMaxValue() && v > e->MaxValue());
    };
    const bool sends = box != nullptr && box->isEnabled() && !typed.empty() && !notANumber &&
                       typed.size() <= 5 && accepted(box, std::stod(typed));
    QWidget* target = focus ? focus : form_.get();
    QTest::keyPress(target, Qt::Key_Return);
    if (held)
      for (int r = 0; r < 5; ++r) {
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), true);
        QApplication::sendEvent(target, &repeat);
      }
    QTest::keyRelease(target, Qt::Key_Return);
    if (sends) expected.push_back(wordBoxes.at(box) + std::to_string(std::stoul(typed)));
    if (isIcon(focus)) expected.push_back("icon");
    typed.clear();
    notANumber = false;
    return true;
  };
  const char* failure = nullptr;
  for (unsigned n = 0; n < events && !failure; ++n) {
    observe();
    if (!keysAllowed(focus)) {
      sequence.push_back("click the background (focus on " + focus->objectName().toStdString() + " " +
                         focus->metaObject()->className() +
                         (focus->window() == form_.get() ? "" : " elsewhere") + ")");
      Click(form_->gbSpeeds, QPoint(form_->gbSpeeds->width() - 6, form_->gbSpeeds->height() - 6));
      observe();
    }
    std::ostringstream what;
    // A click into a box has three chances in sixteen and Enter two: entries are made and ended
    // often enough to be sent, between everything else.
    static constexpr size_t kKinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 6, 0, 0};
    switch (kKinds[pick(std::size(kKinds))]) {
      case 0: {  // a click into a box
        THMIEdit* e = boxes[pick(boxes.size())];
        what << "click " << e->objectName().toStdString() << (e->isEnabled() ? "" : " (disabled)");
        Click(e);
        if (!e->isEnabled() && QApplication::focusWidget() != nullptr)
          failure = "a disabled box left the focus";
        if (e->isEnabled() && e == focus) selected = true;
        break;
      }
      case 1: {  // a click on a label or the background
        if (pick(2) == 0 && !labels.empty()) {
          QLabel* l = labels[pick(labels.size())];
          what << "click label '" << l->text().toStdString() << "'";
          Click(l, QPoint(2, l->height() / 2));
        } else {
          QWidget* w = outside[pick(outside.size())];
          const QPoint at(w->width() - 3, w->height() - 3);
          if (w->childAt(at) != nullptr) continue;
          what << "click background of " << w->objectName().toStdString();
          Click(w, at);
        }
        if (QApplication::focusWidget() != nullptr)
          failure = "a click outside a box left the focus somewhere";
        break;
      }
      case 2: {  // a click on an icon
        THMIAnimation* i = icons[pick(icons.size())];
        what << "click icon " << i->objectName().toStdString();
        Click(i);
        expected.push_back("icon");
        if (QApplication::focusWidget() != nullptr) failure = "an icon kept the focus after a click";
        break;
      }
      case 3:
      case 4:
      case 5: {  // digits
        // Mostly short numbers, so that entries end in range and are sent; now and then one too
        // long for any box.
        const std::string digits = std::to_string(pick(4) == 0 ? pick(100000) : pick(100));
        what << "type " << digits;
        QTest::keyClicks(focus ? focus : form_.get(), QString::fromStdString(digits));
        if (isBox(focus)) {
          if (selected) {
            typed.clear();
            notANumber = false;
          }
          typed += digits;
          selected = false;
        }
        // Often the entry ends at once.
        if (pick(3) == 0) {
          what << ", ";
          enter(pick(4) == 0, what);
        }
        break;
      }
      case 6: {  // Enter, sometimes held down
        if (!enter(pick(3) == 0, what)) continue;
        break;
      }
      case 7: {  // Escape, Tab, an arrow or a letter
        const Qt::Key keys[] = {Qt::Key_Escape, Qt::Key_Tab, Qt::Key_Down,
                                Qt::Key_Up,     Qt::Key_A,   Qt::Key_Space};
        const Qt::Key k = keys[pick(std::size(keys))];
        if (k == Qt::Key_Space && focus == list) continue;  // opens the list: a pick is event 9
        what << "key " << QKeySequence(k).toString().toStdString();
        QTest::keyClick(focus ? focus : form_.get(), k);
        if (k == Qt::Key_Escape) {
          typed.clear();
          notANumber = false;
        }
        if ((k == Qt::Key_A || k == Qt::Key_Space) && isBox(focus)) {
          if (selected) typed.clear();
          notANumber = true;
          selected = false;
        }
        if (k == Qt::Key_Space && isIcon(focus)) expected.push_back("icon");
        break;
      }
      case 8: {  // the wheel over a box, the list or an icon
        QWidget* w = pick(2) == 0 ? static_cast<QWidget*>(list) : boxes[pick(boxes.size())];
        what << "wheel over " << w->objectName().toStdString();
        const QPointF at(w->width() / 2.0, w->height() / 2.0);
        QWheelEvent wheel(at, w->mapToGlobal(at), QPoint(), QPoint(0, pick(2) ? 120 : -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &wheel);
        break;
      }
      case 9: {  // a pick in the open list
        if (!list->isEnabled()) {
          what << "click the disabled list";
          Click(list);
          break;
        }
        const int item = static_cast<int>(pick(5));
        what << "pick item " << item;
        list->setFocus(Qt::TabFocusReason);
        QTest::keyClick(list, Qt::Key_F4);
        if (!list->view()->isVisible()) {
          failure = "the list did not open";
          break;
        }
        list->view()->setCurrentIndex(list->view()->model()->index(item, 0));
        QTest::keyClick(list->view(), Qt::Key_Return);
        if (list->view()->isVisible()) failure = "the list stayed open after a pick";
        // The offscreen platform leaves the closed popup active; a desktop gives the window back.
        if (!RunUntil([&] { return list->window()->isActiveWindow(); }, 200)) Activate();
        expected.push_back("list");
        break;
      }
      case 10: {  // X8 and other inputs change underneath
        const int input = pick(3) == 0 ? static_cast<int>(pick(11)) : 7;
        const int value = static_cast<int>(pick(2));
        what << "device input " << input << " := " << value;
        if (sim_->Command("set di " + std::to_string(input) + " " + std::to_string(value)) != "ok")
          failure = "the simulator refused an input";
        break;
      }
      case 12: {  // Save config, confirmed or declined
        confirmSave = pick(2) == 0;
        told.clear();
        const bool enabled = save->isEnabled();
        what << "click Save config" << (enabled ? "" : " (disabled)") << (confirmSave ? ", yes" : ", no");
        Click(save);
        // Only a confirmed save on the enabled button writes, unless the window finds the
        // controller out of Hi-Z and says so.
        const bool refusedForHiZ = told.find(kDravolinNotInHiZ) != std::string::npos;
        if (enabled && confirmSave && !refusedForHiZ)
          expected.push_back("st=16 fn=16 addr=10 count=1 values=4");
        if (!enabled && !told.empty()) failure = "a disabled Save config button asked or told something";
        if (enabled && confirmSave && told.empty()) failure = "a confirmed save told nothing";
        if (QApplication::focusWidget() != nullptr && QApplication::focusWidget() != save)
          failure = "Save config left the focus elsewhere";
        break;
      }
      default: {  // time passes: the next read of the inputs
        what << "let the inputs be read";
        const int reads = sim_->CountLog(" fn=2 ");
        if (!RunUntil([&] { return sim_->CountLog(" fn=2 ") > reads; }, 8000))
          failure = "the inputs are not read";
        break;
      }
    }
    QCoreApplication::processEvents();
    sequence.push_back(what.str());
  }
  // The sentinel: once it is in the log, any write of the sequence is there before it.
  form_->RegisterMap().plcSpeeds_e4->SetValue(4321);
  ASSERT_TRUE(LogHas("addr=96 count=1 values=4321"));
  std::vector<std::string> seen = LoggedWrites();
  seen.erase(std::remove(seen.begin(), seen.end(), "st=16 fn=16 addr=96 count=1 values=4321"), seen.end());
  {
    // What the run exercised, for a reader of a long run.
    size_t clicks = 0, picks = 0, saves = 0;
    for (const std::string& w : expected) {
      clicks += w == "icon";
      picks += w == "list";
      saves += w.find("addr=10 ") != std::string::npos;
    }
    std::printf("seed %u: %zu events, %zu writes asked for (%zu icons, %zu picks, %zu saves, %zu entries)\n",
                seed, sequence.size(), expected.size(), clicks, picks, saves,
                expected.size() - clicks - picks - saves);
  }
  // Queued and immediate writes may pass each other on the line: compared as sets with counts.
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  std::ostringstream trace;
  for (size_t i = 0; i < sequence.size(); ++i) trace << "  " << i << ": " << sequence[i] << "\n";
  EXPECT_EQ(failure, nullptr) << (failure ? failure : "") << "\nseed " << seed << ", sequence:\n"
                              << trace.str();
  // What differs, both ways: a long list is cut when printed whole.
  std::vector<std::string> extra, missing;
  std::set_difference(seen.begin(), seen.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  std::set_difference(expected.begin(), expected.end(), seen.begin(), seen.end(),
                      std::back_inserter(missing));
  EXPECT_TRUE(extra.empty() && missing.empty())
      << "written but not asked for: " << ::testing::PrintToString(extra)
      << "\nasked for but not written: " << ::testing::PrintToString(missing) << "\nseed " << seed
      << ", sequence:\n"
      << trace.str();
}

}  // namespace
