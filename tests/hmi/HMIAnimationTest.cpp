#include "hmi/HMIAnimation.h"

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "access/ControlSecurityManager.h"
#include "core/Exceptions.h"
#include "hmi/HMIControl.h"
#include "hmi/ImageList.h"
#include "hmi/TimerManager.h"
#include "tags/PLCBlock.h"

namespace {

bool Subscribed(THMIAnimation* a, uint32_t interval) {
  const TTimerEntry* e = BlinkTimers()->Entry(interval);
  if (e == nullptr) return false;
  return std::any_of(e->Handlers.begin(), e->Handlers.end(),
                     [a](const TBlinkHandler& h) { return h.Object() == a; });
}

// A window description read in a loading scope: icons in the working directory's images folder.
class AnimationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TempWorkingDir::WriteIcon("images/a.ico", Qt::red, 32);
    TempWorkingDir::WriteIcon("images/b.ico", Qt::blue, 32);
  }
  void TearDown() override { delete anim; }

  // Zones [0: default A; 1: =1 B, blink `t1` with 2; 2: =1 no file, blink `t2` with 1].
  void LoadBlinkingIcon(uint32_t t1, uint32_t t2) {
    TLoadingScope scope(&form);
    anim = new THMIAnimation(&form, nullptr);
    anim->resize(32, 32);
    TGraphicZones* z = anim->Zones();
    TGraphicZone* a = z->Add();
    a->SetDefaultZone(true);
    a->SetFileName("C:\\Design\\a.ico");
    TGraphicZone* b = z->Add();
    b->SetValue1(1);
    b->SetFileName("C:\\Design\\b.ico");
    b->SetBlinkTime(t1);
    b->SetBlinkWith(2);
    TGraphicZone* c = z->Add();
    c->SetValue1(1);
    c->SetBlinkTime(t2);
    c->SetBlinkWith(1);
    anim->ZoneChanged = [this](TComponent*, int index) { shown.push_back(index); };
  }

  QColor PictureColor() const { return anim->Picture().toImage().pixelColor(16, 16); }

  TempWorkingDir wd;
  TComponent form;
  THMIAnimation* anim = nullptr;
  CountingTag tag;
  std::vector<int> shown;
};

TEST_F(AnimationFixture, ValueSelectsZoneAndPartnersBlinkOnTheSharedTimer) {
  LoadBlinkingIcon(40, 40);
  // Right after loading, before any value: the zone for 0.
  ASSERT_NE(anim->CurrentZone(), nullptr);
  EXPECT_EQ(anim->CurrentZone()->Index(), 0);
  EXPECT_EQ(PictureColor(), QColor(Qt::red));
  EXPECT_EQ(shown, std::vector<int>{0});

  anim->SetPLCTag(&tag);
  EXPECT_FALSE(Subscribed(anim, 40));  // value 0: no blinking

  shown.clear();
  tag.SetValue(1);
  // The tag's notification only queued the refresh.
  EXPECT_TRUE(shown.empty());
  ASSERT_TRUE(RunUntil([&] { return shown.size() >= 5; }));
  // B first, then every tick of the 40 ms timer alternates with the empty partner.
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], i % 2 == 0 ? 1 : 2) << "step " << i;
  EXPECT_TRUE(Subscribed(anim, 40));

  tag.SetValue(0);
  Pump();
  EXPECT_FALSE(Subscribed(anim, 40));
  EXPECT_EQ(anim->CurrentZone()->Index(), 0);
  EXPECT_EQ(PictureColor(), QColor(Qt::red));
  // The empty partner shows nothing; B shows its picture.
  BlinkTimers()->Tick(40);
  EXPECT_EQ(anim->CurrentZone()->Index(), 0);
}

TEST_F(AnimationFixture, PartnersWithDifferentBlinkTimesMoveTheSubscription) {
  // Intervals no real timer reaches during the test: the ticks are driven by hand.
  LoadBlinkingIcon(900000, 300000);
  anim->SetPLCTag(&tag);
  tag.SetValue(1);
  Pump();
  EXPECT_EQ(anim->CurrentZone()->Index(), 1);
  EXPECT_EQ(PictureColor(), QColor(Qt::blue));
  EXPECT_TRUE(Subscribed(anim, 900000));
  EXPECT_FALSE(Subscribed(anim, 300000));

  BlinkTimers()->Tick(900000);
  EXPECT_EQ(anim->CurrentZone()->Index(), 2);
  EXPECT_TRUE(anim->Picture().isNull());
  EXPECT_FALSE(Subscribed(anim, 900000));
  EXPECT_TRUE(Subscribed(anim, 300000));

  BlinkTimers()->Tick(300000);
  EXPECT_EQ(anim->CurrentZone()->Index(), 1);
  EXPECT_TRUE(Subscribed(anim, 900000));
  EXPECT_FALSE(Subscribed(anim, 300000));

  // A partner without blink time ends the blinking on its turn.
  anim->Zones()->Items(2)->SetBlinkTime(0);
  Pump();  // the zone edit re-selected from the tag: zone 1 again
  BlinkTimers()->Tick(900000);
  EXPECT_EQ(anim->CurrentZone()->Index(), 2);
  EXPECT_FALSE(Subscribed(anim, 900000));
  EXPECT_FALSE(Subscribed(anim, 300000));
}

TEST_F(AnimationFixture, SteadyZoneNoMatchAndDestroyedTag) {
  LoadBlinkingIcon(400, 400);
  anim->Zones()->Items(1)->SetBlinkWith(-1);  // blink time but no partner: steady
  auto* t = new CountingTag();
  anim->SetPLCTag(t);
  t->SetValue(1);
  Pump();
  EXPECT_EQ(anim->CurrentZone()->Index(), 1);
  EXPECT_FALSE(Subscribed(anim, 400));

  // No zone matches and none is default: nothing shown, ZoneChanged(-1).
  anim->Zones()->Items(0)->SetDefaultZone(false);
  t->SetValue(7);
  Pump();
  EXPECT_EQ(anim->CurrentZone(), nullptr);
  EXPECT_TRUE(anim->Picture().isNull());
  EXPECT_EQ(shown.back(), -1);

  t->SetValue(1);
  Pump();
  const QPixmap last = anim->Picture();
  delete t;
  EXPECT_EQ(anim->PLCTag(), nullptr);
  Pump();
  EXPECT_EQ(anim->CurrentZone()->Index(), 1);
  EXPECT_EQ(anim->Picture().cacheKey(), last.cacheKey());
}

TEST_F(AnimationFixture, RefusesNonNumericTagsAndClicksAndAccess) {
  LoadBlinkingIcon(400, 400);
  anim->SetPLCTag(&tag);
  TPLCBlock block;
  try {
    anim->SetPLCTag(&block);
    FAIL() << "a block was accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Only numeric tags are acceptable!");
  }
  EXPECT_EQ(anim->PLCTag(), &tag);

  int clicks = 0;
  TComponent* sender = nullptr;
  anim->OnClick = [&](TComponent* s) {
    ++clicks;
    sender = s;
  };
  QTest::mouseClick(anim, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(sender, static_cast<TComponent*>(anim));

  anim->GrantAccess(false);
  anim->SetEnabled(true);
  EXPECT_FALSE(anim->isEnabled());
  QTest::mouseClick(anim, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(clicks, 1);
  anim->GrantAccess(true);
  EXPECT_TRUE(anim->isEnabled());
  anim->SetEnabled(false);
  EXPECT_FALSE(anim->isEnabled());
}

TEST_F(AnimationFixture, RemovingTheZoneOnScreen) {
  LoadBlinkingIcon(400, 400);
  anim->Zones()->Delete(0);
  EXPECT_EQ(anim->CurrentZone(), nullptr);
  EXPECT_TRUE(anim->Picture().isNull());
}

TEST(Animation, RegistersWithTheSecurityManager) {
  const int before = SecurityManager()->ControlCount();
  auto* a = new THMIAnimation();
  EXPECT_EQ(SecurityManager()->ControlCount(), before + 1);
  EXPECT_EQ(SecurityManager()->Controls(SecurityManager()->ControlCount() - 1),
            static_cast<IHMIInterface*>(a));
  delete a;
  EXPECT_EQ(SecurityManager()->ControlCount(), before);
}

// A user management that knows and allows only what it is told.
struct OneCodeUserManagement : TBasicUserManagement {
  OneCodeUserManagement() { SecurityManager()->ReapplyAccess(); }
  bool CanAccess(const std::string& c) override { return c == allowed; }
  void ValidateSecurityCode(const std::string& c) override { checked.push_back(c); }
  bool SecurityCodeExists(const std::string& c) override { return known.count(c) > 0; }
  void RegisterSecurityCode(const std::string& c) override { known.insert(c); }
  std::string allowed = "OPERATOR";
  std::set<std::string> known;
  std::vector<std::string> checked;
};

TEST(Animation, SecurityCodeAsksTheManager) {
  THMIAnimation a;
  OneCodeUserManagement um;
  a.SetSecurityCode("ADMIN");
  EXPECT_EQ(um.checked, std::vector<std::string>{"ADMIN"});
  EXPECT_EQ(um.known.count("ADMIN"), 1u);  // declared: it was not known
  EXPECT_FALSE(a.AccessGranted());
  EXPECT_FALSE(a.isEnabled());
  um.allowed = "ADMIN";  // another user logs in
  SecurityManager()->ReapplyAccess();
  EXPECT_TRUE(a.isEnabled());
  um.allowed = "";
  SecurityManager()->ReapplyAccess();
  EXPECT_FALSE(a.isEnabled());
  a.DropSecurityCode();
  EXPECT_EQ(a.GetSecurityCode(), "");
  EXPECT_TRUE(a.isEnabled());
  a.SetSecurityCode("ADMIN");
  a.SetSecurityCode("   ");  // blank: granted
  EXPECT_TRUE(a.isEnabled());
}

TEST(Animation, ImageListPicturesTransparencyAndDrawing) {
  TComponent form;
  auto* list = new TImageList(&form);
  QImage bmp(8, 8, QImage::Format_RGB32);  // a bitmap without alpha: white is the colour key
  bmp.fill(Qt::white);
  bmp.setPixelColor(3, 3, Qt::green);
  list->Add(QPixmap::fromImage(bmp));
  THMIAnimation anim(&form, nullptr);
  anim.resize(32, 16);
  TGraphicZone* z = anim.Zones()->Add();
  z->SetImageList(list);
  z->SetImageIndex(0);
  anim.ShowValue(0);
  ASSERT_FALSE(anim.Picture().isNull());
  const QImage shown = anim.Picture().toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(qAlpha(shown.pixel(0, 0)), 0);  // white drawn transparent
  EXPECT_EQ(shown.pixelColor(3, 3), QColor(Qt::green));

  z->SetTransparent(false);
  anim.ShowValue(0);
  EXPECT_EQ(qAlpha(anim.Picture().toImage().convertToFormat(QImage::Format_ARGB32).pixel(0, 0)), 255);

  // Drawing settings: natural size at the corner, centred, stretched, proportional.
  EXPECT_EQ(anim.DestRect(), QRect(0, 0, 8, 8));
  anim.SetCenter(true);
  EXPECT_EQ(anim.DestRect(), QRect(12, 4, 8, 8));
  anim.SetStretch(true);
  EXPECT_EQ(anim.DestRect(), QRect(0, 0, 32, 16));
  anim.SetProportional(true);
  EXPECT_EQ(anim.DestRect(), QRect(8, 0, 16, 16));

  // The list goes away: the zone forgets it and the picture with it.
  delete list;
  EXPECT_EQ(z->ImageList(), nullptr);
  EXPECT_TRUE(anim.Picture().isNull());
}

}  // namespace

TEST_F(AnimationFixture, KeyboardClickableIconsSwitchWithSpaceOrEnterAsWithAClick) {
  LoadBlinkingIcon(400, 400);
  std::vector<std::string> errors;
  const TApplicationExceptionHandler previous =
      SetApplicationExceptionHandler([&](const std::exception& e) { errors.push_back(e.what()); });
  int clicks = 0;
  anim->OnClick = [&](TComponent* s) {
    ASSERT_EQ(s, static_cast<TComponent*>(anim));
    if (++clicks == 4) throw Exception("Refused!");
  };
  // Only an icon meant to be worked from the keyboard takes focus and keys.
  EXPECT_EQ(anim->focusPolicy(), Qt::NoFocus);
  QTest::keyClick(anim, Qt::Key_Space);
  EXPECT_EQ(clicks, 0);

  anim->SetKeyboardClickable(true);
  EXPECT_EQ(anim->focusPolicy(), Qt::StrongFocus);
  struct Key {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool clicks;
  };
  const Key keys[] = {
      {Qt::Key_Space, Qt::NoModifier, true},       {Qt::Key_Return, Qt::NoModifier, true},
      {Qt::Key_Enter, Qt::KeypadModifier, true},   {Qt::Key_A, Qt::NoModifier, false},
      {Qt::Key_Space, Qt::ControlModifier, false}, {Qt::Key_Tab, Qt::NoModifier, false},
  };
  for (const Key& k : keys) {
    const int before = clicks;
    QTest::keyClick(anim, k.key, k.modifiers);
    EXPECT_EQ(clicks, before + (k.clicks ? 1 : 0)) << k.key;
  }
  // A held key repeats without clicking again.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
  QApplication::sendEvent(anim, &repeat);
  EXPECT_EQ(clicks, 3);

  // An error raised by the handler reaches the application's error handling, as a click's does.
  QTest::keyClick(anim, Qt::Key_Space);
  EXPECT_EQ(clicks, 4);
  EXPECT_EQ(errors, std::vector<std::string>{"Refused!"});
  SetApplicationExceptionHandler(previous);
}

TEST_F(AnimationFixture, AssistiveTechnologySeesAButtonWithItsValue) {
  LoadBlinkingIcon(400, 400);
  anim->SetPLCTag(&tag);
  anim->setAccessibleName(QStringLiteral("Y3 Stop"));
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(anim);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Graphic) << "a picture until it can be worked";
  ASSERT_NE(a->actionInterface(), nullptr);
  EXPECT_TRUE(a->actionInterface()->actionNames().isEmpty());

  anim->SetKeyboardClickable(true);
  int clicks = 0;
  anim->OnClick = [&](TComponent*) { ++clicks; };
  EXPECT_EQ(a->role(), QAccessible::Button);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Y3 Stop"));
  EXPECT_EQ(a->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
  a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(clicks, 1);
  tag.DeliverRead(1);
  EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("1"));
  EXPECT_TRUE(a->state().focusable);
}

namespace {

// The focus frame of a keyboard-worked icon is drawn in every picture it shows, the empty phase
// of a blinking zone included.
TEST_F(AnimationFixture, TheFocusFrameShowsInEveryBlinkPhase) {
  LoadBlinkingIcon(40, 40);
  anim->SetKeyboardClickable(true);
  anim->show();
  anim->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(anim));
  anim->setFocus();
  ASSERT_TRUE(anim->hasFocus());
  const QColor frame = anim->palette().color(QPalette::Active, QPalette::Highlight);
  std::vector<std::pair<int, QColor>> seen;  // zone shown, colour at the left edge
  auto look = [&](int index) { seen.emplace_back(index, anim->grab().toImage().pixelColor(0, 16)); };
  look(0);
  anim->ZoneChanged = [&](TComponent*, int index) { look(index); };
  anim->SetPLCTag(&tag);
  tag.SetValue(1);
  ASSERT_TRUE(RunUntil(
      [&] {
        bool blue = false, empty = false;
        for (const auto& [index, colour] : seen) {
          blue = blue || index == 1;
          empty = empty || index == 2;
        }
        return blue && empty;
      },
      5000));
  for (const auto& [index, colour] : seen) EXPECT_EQ(colour, frame) << "zone " << index;
  anim->SetPLCTag(nullptr);
}

}  // namespace
