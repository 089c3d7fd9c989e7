#include "access/ControlSecurityManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Exceptions.h"

namespace {

struct FakeControl : IHMIInterface {
  explicit FakeControl(std::string c = "") : code(std::move(c)) {}
  std::string GetSecurityCode() const override { return code; }
  void DropSecurityCode() override {
    code.clear();
    GrantAccess(true);
  }
  void BindTag(TPLCTag* t) override { tag = t; }
  TPLCTag* BoundTag() const override { return tag; }
  void GrantAccess(bool granted) override {
    access = granted;
    ++grants;
  }
  std::string code;
  TPLCTag* tag = nullptr;
  bool access = false;
  int grants = 0;
};

struct FakeUserManagement : TBasicUserManagement {
  explicit FakeUserManagement(std::set<std::string> allowedCodes, TComponent* owner = nullptr)
      : TBasicUserManagement(owner), allowed(std::move(allowedCodes)) {
    SecurityManager()->ReapplyAccess();
  }
  bool CanAccess(const std::string& c) override { return allowed.count(c) > 0; }
  void ValidateSecurityCode(const std::string& c) override { checked.push_back(c); }
  bool SecurityCodeExists(const std::string& c) override { return known.count(c) > 0; }
  void RegisterSecurityCode(const std::string& c) override { known.insert(c); }
  std::set<std::string> allowed;
  std::set<std::string> known;
  std::vector<std::string> checked;
};

// A component that is not a user management.
struct PlainComponent : TComponent {};

// Registers controls with the program-wide manager and makes sure they leave it again.
class GlobalManager : public ::testing::Test {
 protected:
  void Register(FakeControl& c) {
    SecurityManager()->AddControl(&c);
    registered_.push_back(&c);
  }
  void TearDown() override {
    for (FakeControl* c : registered_) SecurityManager()->RemoveControl(c);
    EXPECT_EQ(SecurityManager()->UserManagement(), nullptr) << "a test left a user management behind";
  }
  std::vector<FakeControl*> registered_;
};

TEST_F(GlobalManager, WithoutUserManagementEveryControlIsGrantedAndCodesAreUnknown) {
  FakeControl plain, coded("ADMIN");
  Register(plain);
  Register(coded);
  EXPECT_TRUE(plain.access);
  EXPECT_TRUE(coded.access);
  EXPECT_TRUE(SecurityManager()->MayUse("ADMIN"));
  EXPECT_FALSE(SecurityManager()->KnowsCode("ADMIN"));
  SecurityManager()->CheckCode("ADMIN");  // nothing to ask: no effect, no error
  SecurityManager()->DeclareCode("ADMIN");
  EXPECT_FALSE(SecurityManager()->KnowsCode("ADMIN"));
}

TEST_F(GlobalManager, UserManagementDecidesCodedControlsButNeverEmptyCodes) {
  FakeControl plain, allowed("OPERATOR"), denied("ADMIN");
  Register(plain);
  Register(allowed);
  Register(denied);
  {
    FakeUserManagement um({"OPERATOR"});
    EXPECT_EQ(SecurityManager()->UserManagement(), &um);
    EXPECT_TRUE(plain.access);
    EXPECT_TRUE(allowed.access);
    EXPECT_FALSE(denied.access);

    // A log-in that changes the rights is followed by ReapplyAccess.
    um.allowed = {"ADMIN"};
    SecurityManager()->ReapplyAccess();
    EXPECT_TRUE(plain.access);
    EXPECT_FALSE(allowed.access);
    EXPECT_TRUE(denied.access);

    // The manager passes code checks and declarations to the user management.
    SecurityManager()->CheckCode("X");
    EXPECT_EQ(um.checked, std::vector<std::string>{"X"});
    EXPECT_FALSE(SecurityManager()->KnowsCode("X"));
    SecurityManager()->DeclareCode("X");
    EXPECT_TRUE(SecurityManager()->KnowsCode("X"));

    // A control registered now is asked at once.
    FakeControl late("OPERATOR");
    SecurityManager()->AddControl(&late);
    EXPECT_FALSE(late.access);
    SecurityManager()->RemoveControl(&late);
  }
  // The user management is gone: every control is granted again.
  EXPECT_EQ(SecurityManager()->UserManagement(), nullptr);
  EXPECT_TRUE(allowed.access);
  EXPECT_TRUE(denied.access);
}

TEST_F(GlobalManager, RefusedUserManagements) {
  FakeControl c;
  Register(c);
  PlainComponent plain;
  try {
    SecurityManager()->SetUserManagement(&plain);
    FAIL() << "a plain component was accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid user manager!");
  }
  EXPECT_EQ(SecurityManager()->UserManagement(), nullptr);

  FakeUserManagement first({});
  // A second one is refused when it is created...
  try {
    FakeUserManagement second({});
    FAIL() << "a second user management was created";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "There are already a user management on your application.");
  }
  EXPECT_EQ(SecurityManager()->UserManagement(), &first);

  // ... and when it is set; the one already set can be set again.
  SecurityManager()->SetUserManagement(nullptr);
  FakeUserManagement second({});
  try {
    SecurityManager()->SetUserManagement(&first);
    FAIL() << "a second user management was set";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "There are already a user management on your application.");
  }
  EXPECT_EQ(SecurityManager()->UserManagement(), &second);
  EXPECT_NO_THROW(SecurityManager()->SetUserManagement(&second));

  // Destroying one that is not the manager's leaves the manager's alone.
  SecurityManager()->SetUserManagement(nullptr);
  SecurityManager()->SetUserManagement(&first);
  // `second` is destroyed first at the end of the scope, then `first` clears the manager's.
}

TEST_F(GlobalManager, SettingNoneWhenNoneIsSetReevaluatesEveryControl) {
  FakeControl a, b("CODE");
  Register(a);
  Register(b);
  const int before = a.grants + b.grants;
  EXPECT_NO_THROW(SecurityManager()->SetUserManagement(nullptr));
  EXPECT_EQ(a.grants + b.grants, before + 2);
  EXPECT_TRUE(a.access);
  EXPECT_TRUE(b.access);
}

TEST(ControlSecurityManager, RemovalMovesTheLastControlIntoTheFreedPlace) {
  auto* m = new TControlSecurityManager(nullptr);
  FakeControl a, b, c, d;
  m->AddControl(&a);
  m->AddControl(&b);
  m->AddControl(&c);
  m->RemoveControl(&a);
  ASSERT_EQ(m->ControlCount(), 2);
  EXPECT_EQ(m->Controls(0), &c);
  EXPECT_EQ(m->Controls(1), &b);
  m->RemoveControl(&d);  // not registered: ignored
  EXPECT_EQ(m->ControlCount(), 2);

  try {
    m->Free();
    FAIL() << "a busy manager was destroyed";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The security manager is busy.");
  }
  EXPECT_EQ(m->ControlCount(), 2);
  m->RemoveControl(&b);
  m->RemoveControl(&c);
  EXPECT_NO_THROW(m->Free());
}

}  // namespace
