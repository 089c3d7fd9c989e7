#include "hmi/HMIEdit.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "tags/PLCBlock.h"
#include "tests/support/NumberEntryCases.h"

namespace {

// An edit box in an active window, next to a plain line edit that takes the focus away.
class EditFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    previousHandler =
        SetApplicationExceptionHandler([this](const std::exception& e) { errors.push_back(e.what()); });
    window = new QWidget;
    window->resize(200, 100);
    edit = new THMIEdit(&form, window);
    edit->setGeometry(0, 0, 100, 26);
    other = new QLineEdit(window);
    other->setGeometry(0, 40, 100, 26);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    other->setFocus();
    edit->SetNumberFormat("#0");
    tag.SetValue(5);
    tag.writes = 0;
    edit->SetPLCTag(&tag);
  }
  void TearDown() override {
    delete edit;
    delete window;
    SetApplicationExceptionHandler(previousHandler);
  }
  void Enter() {
    edit->setFocus();
    ASSERT_TRUE(edit->HasFocus());
  }
  void Leave() {
    other->setFocus();
    ASSERT_FALSE(edit->HasFocus());
  }
  void Type(const char* s) { QTest::keyClicks(edit, s); }
  void Key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) { QTest::keyClick(edit, k, m); }
  std::string Text() const { return edit->Text(); }

  TApplicationExceptionHandler previousHandler;
  std::vector<std::string> errors;
  CountingTag tag;
  TComponent form;
  QWidget* window = nullptr;
  THMIEdit* edit = nullptr;
  QLineEdit* other = nullptr;
};

TEST_F(EditFixture, EnterWritesOnlyWhatWasTypedSinceTheFocusCame) {
  std::vector<std::string> told;
  edit->OnRefused = [&](TComponent*, const std::string& m) { told.push_back(m); };
  edit->setAccessibleName(QStringLiteral("Speed"));
  EXPECT_EQ(Text(), "5");
  Enter();
  EXPECT_EQ(edit->selectedText().toStdString(), "5");
  Type("12");  // replaces the selection
  EXPECT_TRUE(edit->TypedSinceFocus());
  Key(Qt::Key_Return);
  EXPECT_EQ(tag.writes, 1);
  EXPECT_EQ(tag.lastWritten, 12);
  EXPECT_FALSE(edit->Modified());
  EXPECT_FALSE(edit->TypedSinceFocus());
  Key(Qt::Key_Return);  // nothing typed since: nothing written
  EXPECT_EQ(tag.writes, 1);

  Type("7");  // the sent value is selected: typing replaces it
  EXPECT_EQ(Text(), "7");
  Key(Qt::Key_Escape);  // ends the entry: dropped, and said so
  EXPECT_EQ(Text(), "12");
  EXPECT_EQ(told, std::vector<std::string>{"Speed: 7 not sent (Escape)"});
  Key(Qt::Key_Return);  // Escape disarmed the box
  EXPECT_EQ(tag.writes, 1);

  // Marked modified by the window, nothing typed: Enter sends nothing.
  edit->SetModified(true);
  Key(Qt::Key_Return);
  EXPECT_EQ(tag.writes, 1);

  // The same number as shown, typed, is sent: the controller may hold another value.
  Key(Qt::Key_A, Qt::ControlModifier);
  Type("12");
  Key(Qt::Key_Return);
  EXPECT_EQ(tag.writes, 2);
  EXPECT_EQ(tag.lastWritten, 12);
  EXPECT_TRUE(errors.empty());
}

// However the box is left or the entry ends without Enter, and whatever SendValueWhen says,
// nothing is written: the typed text is dropped with a message and the tag's value shown.
TEST_F(EditFixture, NoActButEnterWritesWhateverSendValueWhenSays) {
  std::vector<std::string> told;
  edit->OnRefused = [&](TComponent*, const std::string& m) { told.push_back(m); };
  edit->setAccessibleName(QStringLiteral("Speed"));
  struct Act {
    const char* name;
    std::function<void()> run;
    const char* why;  // empty: the box keeps the entry (and the focus)
  };
  const Act acts[] = {
      {"focus to another box", [&] { other->setFocus(); }, "the box was left without Enter"},
      {"Tab", [&] { Key(Qt::Key_Tab); }, "the box was left without Enter"},
      {"a click on another box", [&] { QTest::mouseClick(other, Qt::LeftButton, {}, QPoint(5, 5)); },
       "the box was left without Enter"},
      {"Escape", [&] { Key(Qt::Key_Escape); }, "Escape"},
      {"the box disabled", [&] { edit->SetEnabled(false); }, "the box was disabled"},
      {"the parent disabled", [&] { window->setEnabled(false); }, "the box was disabled"},
      {"Enter held down (repeats only)",
       [&] {
         for (int i = 0; i < 5; ++i) {
           QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString("\r"), true);
           QApplication::sendEvent(edit, &repeat);
         }
       },
       ""},
  };
  const TSendChange rules[] = {TSendChange{scLostFocus, scPressEnter}, TSendChange{scLostFocus},
                               TSendChange{scPressESC}, TSendChange{scAnyChange},
                               TSendChange{scLostFocus, scPressEnter, scPressESC, scAnyChange}};
  for (const TSendChange rule : rules) {
    for (const Act& act : acts) {
      SCOPED_TRACE(std::string(act.name) + ", rules " + std::to_string(rule.Bits()));
      told.clear();
      edit->SetSendValueWhen(rule);
      Enter();
      Type("99");
      act.run();
      Pump();
      EXPECT_EQ(tag.writes, 0);
      if (*act.why != 0) {
        EXPECT_EQ(Text(), "5");
        EXPECT_EQ(told, std::vector<std::string>{std::string("Speed: 99 not sent (") + act.why + ")"});
      } else {
        EXPECT_EQ(Text(), "99");
        EXPECT_TRUE(told.empty());
      }
      window->setEnabled(true);
      edit->SetEnabled(true);
      other->setFocus();
      Pump();
      EXPECT_EQ(tag.writes, 0);
      EXPECT_EQ(Text(), "5");
    }
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(EditFixture, FreezeOnFocusUntilEnter) {
  Enter();
  EXPECT_TRUE(edit->Frozen());
  tag.SetValue(6);
  Pump();
  EXPECT_EQ(Text(), "5");  // frozen while focused
  Key(Qt::Key_Return);
  EXPECT_FALSE(edit->Frozen());
  tag.SetValue(7);
  Pump();
  EXPECT_EQ(Text(), "7");

  edit->SetFreezeValueOnFocus(false);
  tag.SetValue(8);
  Pump();
  EXPECT_EQ(Text(), "8");
  tag.SetValue(9);
  Pump();
  EXPECT_EQ(Text(), "9");
}

TEST_F(EditFixture, PrefixAndSuffixOnlyWhenNotFocused) {
  tag.SetValue(1234);
  edit->SetSufix(" stp/s");
  edit->SetPrefix("P=");
  Pump();
  EXPECT_EQ(Text(), "P=1234 stp/s");
  Enter();
  EXPECT_EQ(Text(), "1234");
  Leave();
  EXPECT_EQ(Text(), "P=1234 stp/s");
}

TEST_F(EditFixture, LimitsRefuseTheEntryWithAMessageAndShowTheTagsValueAgain) {
  std::vector<std::string> refused;
  edit->OnRefused = [&](TComponent*, const std::string& m) { refused.push_back(m); };
  edit->setAccessibleName(QStringLiteral("Speed"));
  edit->SetEnableMaxValue(true);
  edit->SetMaxValue(100);
  Enter();
  Type("100");
  Key(Qt::Key_Return);
  EXPECT_EQ(tag.writes, 1);
  EXPECT_EQ(tag.lastWritten, 100);
  Key(Qt::Key_A, Qt::ControlModifier);
  Type("101");
  EXPECT_EQ(Text(), "101");
  EXPECT_EQ(edit->EntryProblem(), "101 is above the maximum 100");
  int keyDowns = 0;
  edit->OnKeyDown = [&](TComponent*, int&, Qt::KeyboardModifiers) { ++keyDowns; };
  Key(Qt::Key_Return);
  EXPECT_EQ(refused, std::vector<std::string>{"Speed: 101 is above the maximum 100; nothing sent"});
  EXPECT_EQ(tag.writes, 1);
  EXPECT_EQ(Text(), "100");  // the tag's value again
  EXPECT_FALSE(edit->Modified());
  EXPECT_EQ(edit->EntryProblem(), "");
  EXPECT_EQ(keyDowns, 0);  // the refused key does not reach the window
  // The value shown again is selected: the next digits replace it, they are not appended.
  Type("50");
  EXPECT_EQ(Text(), "50");
  Key(Qt::Key_Return);
  EXPECT_EQ(tag.writes, 2);
  EXPECT_EQ(tag.lastWritten, 50);

  edit->SetEnableMinValue(true);
  edit->SetMinValue(10);
  Key(Qt::Key_A, Qt::ControlModifier);
  Type("9");
  Key(Qt::Key_Return);
  EXPECT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused.back(), "Speed: 9 is outside 10 \u2026 100; nothing sent");
  EXPECT_EQ(tag.writes, 2);
  EXPECT_TRUE(errors.empty());  // told to the window, not to the error box

  // Without a handler the refusal goes to the application's error report.
  edit->OnRefused = nullptr;
  Key(Qt::Key_A, Qt::ControlModifier);
  Type("500");
  Key(Qt::Key_Return);
  EXPECT_EQ(errors, std::vector<std::string>{"Speed: 500 is outside 10 \u2026 100; nothing sent"});

  try {
    edit->SetMinValue(200);
    ADD_FAILURE() << "minimum above maximum";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The minimum value must be less than maximum!");
  }
  try {
    edit->SetMaxValue(5);
    ADD_FAILURE() << "maximum below minimum";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The maximum value must be greater than minimum!");
  }
}

// Every key the operator types is shown; what the device item cannot hold is marked while it is
// typed and refused on Enter, and the box shows the tag's value again.
TEST_F(EditFixture, EveryKeyIsShownAndAnEntryTheItemCannotHoldIsMarkedAndRefused) {
  std::vector<std::string> refused;
  edit->OnRefused = [&](TComponent*, const std::string& m) { refused.push_back(m); };
  edit->setAccessibleName(QStringLiteral("Box"));
  edit->SetNumbersOnly(true);
  struct Row {
    TTagType type;
    const char* typed;
    const char* problem;  // "" when the entry is sent
    double sent;
  };
  const Row rows[] = {
      {pttWord, "1.5", "1.5 is not a whole number", 0},
      {pttWord, "70000", "70000 is outside 0 \u2026 65535", 0},
      {pttWord, "-1", "-1 is outside 0 \u2026 65535", 0},
      {pttWord, "1a-2", "\"1a-2\": not a decimal number", 0},
      {pttWord, "65535", "", 65535},
      {pttLongInt, "-5", "", -5},
      {pttLongInt, "3000000000", "3000000000 is outside -2147483648 \u2026 2147483647", 0},
      {pttDouble, "1.5", "", 1.5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.typed);
    tag.SetTagType(r.type);
    tag.SetValue(5);
    tag.writes = 0;
    refused.clear();
    Pump();
    Enter();
    Key(Qt::Key_A, Qt::ControlModifier);
    Type(r.typed);
    EXPECT_EQ(Text(), r.typed);  // every key shown as typed
    EXPECT_EQ(edit->EntryProblem(), r.problem);
    const bool marked = edit->toolTip().startsWith(QStringLiteral("Not acceptable: "));
    EXPECT_EQ(marked, *r.problem != '\0') << edit->toolTip().toStdString();
    Key(Qt::Key_Return);
    if (*r.problem == '\0') {
      EXPECT_EQ(tag.writes, 1);
      EXPECT_EQ(tag.lastWritten, r.sent);
      EXPECT_TRUE(refused.empty());
    } else {
      EXPECT_EQ(tag.writes, 0);
      EXPECT_EQ(refused, std::vector<std::string>{std::string("Box: ") + r.problem + "; nothing sent"});
      EXPECT_EQ(Text(), "5");
      EXPECT_TRUE(edit->toolTip().isEmpty());
    }
    Leave();
  }
}

// The one number rule of every entry point, in the box: the same table as for dravolin-cli --set
// and a settings file, for a 16-bit unsigned register.
TEST_F(EditFixture, AWordRegisterTakesTheEntriesOfTheNumberRule) {
  std::vector<std::string> refused;
  edit->OnRefused = [&](TComponent*, const std::string& m) { refused.push_back(m); };
  edit->setAccessibleName(QStringLiteral("Box"));
  tag.SetTagType(pttWord);
  for (const TNumberEntryCase& c : WordEntryCases()) {
    SCOPED_TRACE(std::string("'") + c.Text + "'");
    tag.SetValue(5);
    tag.writes = 0;
    refused.clear();
    Pump();
    Enter();
    Key(Qt::Key_A, Qt::ControlModifier);
    Type(c.Text);
    ASSERT_EQ(Text(), c.Text);
    Key(Qt::Key_Return);
    if (c.Accepted) {
      EXPECT_EQ(tag.writes, 1);
      EXPECT_EQ(tag.lastWritten, c.Value);
      EXPECT_TRUE(refused.empty());
    } else {
      EXPECT_EQ(tag.writes, 0);
      ASSERT_EQ(refused.size(), 1u);
      // The rule's reason, or the box's own words for a fraction or a value out of range.
      const std::string reason = c.Reason;
      const std::string expected =
          reason.find("whole numbers:") != std::string::npos       ? " is not a whole number"
          : reason.find("whole numbers from") != std::string::npos ? " is outside 0 \u2026 65535"
                                                                   : reason;
      EXPECT_NE(refused[0].find(expected), std::string::npos) << refused[0];
      EXPECT_NE(refused[0].find("; nothing sent"), std::string::npos) << refused[0];
    }
    Leave();
  }
}

TEST_F(EditFixture, OwnChangesStayQuietAndAMoveBoxIsBlankWhileNotFocused) {
  int changes = 0;
  edit->OnChange = [&](TComponent*) { ++changes; };
  tag.SetValue(3);
  Pump();
  EXPECT_EQ(Text(), "3");
  EXPECT_EQ(changes, 0);  // text set by the control itself
  Enter();
  Type("12");
  EXPECT_EQ(changes, 2);
  Leave();

  // A move box shows only what is typed, never the tag's value; after its Enter it is empty.
  edit->SetBlankWhenNotFocused(true);
  EXPECT_EQ(Text(), "");
  Enter();
  EXPECT_EQ(Text(), "");
  Type("40");
  Key(Qt::Key_Return);
  EXPECT_EQ(tag.lastWritten, 40);
  Pump();
  EXPECT_EQ(Text(), "");
  Leave();
  EXPECT_EQ(Text(), "");
}

TEST_F(EditFixture, BeforeAndAfterSendEvents) {
  std::vector<std::string> after;
  bool veto = false;
  edit->BeforeSendAValueToTag = [&](TComponent*, const std::string&, bool& sendIt) {
    if (veto) sendIt = false;
  };
  edit->AfterSendValueToTag = [&](TComponent*, const std::string& v) { after.push_back(v); };
  Enter();
  Type("8");
  Key(Qt::Key_Return);
  EXPECT_EQ(tag.writes, 1);
  EXPECT_EQ(after, std::vector<std::string>{"8"});
  veto = true;
  Type("9");
  Key(Qt::Key_Return);
  EXPECT_EQ(tag.writes, 1);
  EXPECT_EQ(after.size(), 1u);
}

TEST_F(EditFixture, ColoursInvertWhileFocused) {
  const QColor background = ColorToQColor(clWindow), text = ColorToQColor(clWindowText);
  ASSERT_NE(background, text);
  EXPECT_EQ(edit->palette().color(QPalette::Base), background);
  Enter();
  EXPECT_EQ(edit->palette().color(QPalette::Base), text);
  EXPECT_EQ(edit->palette().color(QPalette::Text), background);
  Leave();
  EXPECT_EQ(edit->palette().color(QPalette::Base), background);

  // Disabled, the box is drawn as the style draws disabled boxes, not in its own colours.
  edit->setEnabled(false);
  EXPECT_NE(edit->palette().color(QPalette::Disabled, QPalette::Base), background);
  EXPECT_EQ(edit->palette().color(QPalette::Disabled, QPalette::Base),
            QGuiApplication::palette().color(QPalette::Disabled, QPalette::Window));
  edit->setEnabled(true);

  edit->SetColor(clYellow);  // by anyone but the control: the new normal colour
  edit->SetShowFocused(false);
  Enter();
  EXPECT_EQ(edit->palette().color(QPalette::Base), ColorToQColor(clYellow));
}

TEST_F(EditFixture, AKeyHandlerThatMarksTheTextModifiedDoesNotRepeatTheEnter) {
  // A window that marks the text modified after each Enter does not arm the box again: only
  // typing does.
  edit->SetSendValueWhen({scPressEnter});
  edit->OnKeyDown = [this](TComponent*, int&, Qt::KeyboardModifiers) { edit->SetModified(true); };
  Enter();
  Type("100");
  for (int i = 0; i < 3; ++i) Key(Qt::Key_Return);
  EXPECT_EQ(tag.writes, 1);
  EXPECT_EQ(tag.lastWritten, 100);
}

// After a write the device's value is read back: a value it holds other than the one sent is
// shown as it holds it, with a message; the same value says nothing.
TEST_F(EditFixture, AValueTheDeviceClampsIsShownAsItHoldsIt) {
  std::vector<std::string> told;
  edit->OnRefused = [&](TComponent*, const std::string& m) { told.push_back(m); };
  edit->setAccessibleName(QStringLiteral("Speed"));
  edit->SetReadBackAfterWrite(true);
  struct Row {
    const char* typed;
    double held;
    const char* message;  // nullptr: none
  };
  const Row rows[] = {{"5000", 4000, "Speed: the controller holds 4000, not the 5000 sent"},
                      {"300", 300, nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.typed);
    told.clear();
    Enter();
    Type(r.typed);
    Key(Qt::Key_Return);
    EXPECT_EQ(Text(), r.typed);  // until the device answers
    tag.DeliverRead(r.held);
    Pump();
    Leave();
    EXPECT_EQ(Text(), QString::number(r.held).toStdString());
    EXPECT_EQ(told, r.message ? std::vector<std::string>{r.message} : std::vector<std::string>{});
  }
}

TEST_F(EditFixture, RefusedTags) {
  TPLCBlock block;
  try {
    edit->SetPLCTag(&block);
    ADD_FAILURE() << "a block was accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid Tag!");
  }
  EXPECT_EQ(edit->PLCTag(), &tag);
}

TEST_F(EditFixture, DeviceAnswersAfterEnterAndTagDestruction) {
  Enter();
  Type("77");
  Key(Qt::Key_Return);
  // The device still holds 60: after Enter the box shows it.
  tag.DeliverRead(60);
  Pump();
  EXPECT_EQ(Text(), "60");
  // A write fault queues a refresh of its own.
  const int queued = PendingAsyncCalls();
  tag.DeliverWriteFault();
  EXPECT_EQ(PendingAsyncCalls(), queued + 1);
  Pump();
  EXPECT_TRUE(edit->Frozen());
  Leave();
  EXPECT_EQ(Text(), "60");

  auto* t = new CountingTag();
  edit->SetPLCTag(t);
  delete t;
  EXPECT_EQ(edit->PLCTag(), nullptr);
  Pump();
}

}  // namespace
