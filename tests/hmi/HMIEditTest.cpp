#include "hmi/HMIEdit.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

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

TEST_F(EditFixture, DefaultRulesEnterWritesOnceEscapeDropsLeavingWrites) {
  EXPECT_EQ(Text(), "5");
  Enter();
  EXPECT_EQ(edit->selectedText().toStdString(), "5");
  Type("12");  // replaces the selection
  EXPECT_TRUE(edit->Modified());
  Key(Qt::Key_Return);
  EXPECT_EQ(tag.writes, 1);
  EXPECT_EQ(tag.lastWritten, 12);
  EXPECT_FALSE(edit->Modified());
  Key(Qt::Key_Return);  // nothing typed since: nothing written
  EXPECT_EQ(tag.writes, 1);

  Type("7");
  EXPECT_EQ(Text(), "127");
  Key(Qt::Key_Escape);  // not in SendValueWhen: the typed text is dropped
  EXPECT_EQ(tag.writes, 1);
  EXPECT_FALSE(edit->Modified());
  EXPECT_EQ(Text(), "12");

  Type("3");
  Leave();  // scLostFocus: leaving writes
  EXPECT_EQ(tag.writes, 2);
  EXPECT_EQ(tag.lastWritten, 123);
  Pump();
  EXPECT_EQ(Text(), "123");
  EXPECT_TRUE(errors.empty());
}

TEST_F(EditFixture, EnterOnlyDropsTextWhenLeavingAndEscapeCanSend) {
  edit->SetSendValueWhen({scPressEnter});
  Enter();
  Type("99");
  Leave();
  EXPECT_EQ(tag.writes, 0);
  EXPECT_EQ(Text(), "5");

  edit->SetSendValueWhen({scPressESC});
  Enter();
  Type("42");
  Key(Qt::Key_Return);  // Enter drops now
  EXPECT_EQ(tag.writes, 0);
  EXPECT_EQ(Text(), "5");
  Type("43");
  Key(Qt::Key_Escape);
  EXPECT_EQ(tag.writes, 1);
  EXPECT_EQ(tag.lastWritten, 543);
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

  edit->SetEnableMinValue(true);
  edit->SetMinValue(10);
  Key(Qt::Key_A, Qt::ControlModifier);
  Type("9");
  Leave();
  EXPECT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused.back(), "Speed: 9 is outside 10 \u2026 100; nothing sent");
  EXPECT_EQ(tag.writes, 1);
  EXPECT_TRUE(errors.empty());  // told to the window, not to the error box

  // Without a handler the refusal goes to the application's error report.
  edit->OnRefused = nullptr;
  Enter();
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

TEST_F(EditFixture, LeavingTheBoxSendsOnlyWhatTheOperatorChanged) {
  Enter();
  Leave();
  EXPECT_EQ(tag.writes, 0);
  // Marked modified by someone else, but showing the tag's value: no edit, nothing sent.
  Enter();
  edit->SetModified(true);
  Leave();
  EXPECT_EQ(tag.writes, 0);
  // Typed and typed back to what was shown: no change either.
  Enter();
  Type("6");
  Key(Qt::Key_Backspace);
  Type("5");
  Leave();
  EXPECT_EQ(tag.writes, 0);
  Enter();
  Type("7");
  Leave();
  EXPECT_EQ(tag.writes, 1);
  EXPECT_EQ(tag.lastWritten, 7);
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

  edit->SetBlankWhenNotFocused(true);
  EXPECT_EQ(Text(), "");
  Enter();
  EXPECT_EQ(Text(), "12");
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

TEST_F(EditFixture, AKeyHandlerThatMarksTheTextModifiedRepeatsTheEnter) {
  // The panel's incremental edits: only Enter sends, and the window marks the text modified
  // after Enter, so that each Enter writes the typed count again.
  edit->SetSendValueWhen({scPressEnter});
  edit->OnKeyDown = [this](TComponent*, int&, Qt::KeyboardModifiers) { edit->SetModified(true); };
  Enter();
  Type("100");
  for (int i = 0; i < 3; ++i) Key(Qt::Key_Return);
  EXPECT_EQ(tag.writes, 3);
  EXPECT_EQ(tag.lastWritten, 100);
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
