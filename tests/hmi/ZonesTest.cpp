/*
 * Checks how a list of value rules picks one zone for a number, how the zone setters guard, swap
 * and report, and how picture zones find their blink partners and image files. Plain zones are
 * filled while their collection believes its owner is being read, so raw settings go in unchecked,
 * and Add() clears that flag again before it returns. Picture zones in the fixture take the same
 * state from a real component, and partner indexes set during loading stay pending until Loaded()
 * runs. The image tests replace the process's working directory with a temporary one, because
 * relative names are looked up there.
 */
#include "hmi/Zones.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "core/Exceptions.h"
#include "hmi/ImageList.h"

namespace {

// One row of raw settings. With ztBit, v1 is the bit number and i1 the wanted state instead of an
// inclusive limit: {ztBit, 2, 0, true, ...} matches 4, and the same row with false matches 3.
struct ZoneDef {
  TZoneTypes type;
  double v1, v2;
  bool i1, i2, def;
};

// A collection of plain zones whose owner can be switched into "being read" to store raw values.
struct PlainZones {
  // The factory creates nothing but TZone items, which is what makes the static_cast in Add()
  // valid. The state callback captures this, so a PlainZones must stay where it was built.
  PlainZones()
      : zones(nullptr, [](THMIBasicColletion* c) -> THMIBasicColletionItem* { return new TZone(c); }) {
    zones.OnQueryOwnerState = [this](uint8_t& state) { state = reading ? csReading : 0; };
  }
  // Stores the settings without checks, swaps or reports. Outside reading mode, bit number 40
  // would throw and a second default zone would clear the first, so some selection cases could not
  // be built.
  TZone* Add(const ZoneDef& s) {
    reading = true;  // store exactly the given settings, as the stored description does
    auto* z = static_cast<TZone*>(zones.Add());
    z->SetZoneType(s.type);
    z->SetValue1(s.v1);
    z->SetValue2(s.v2);
    z->SetIncludeValue1(s.i1);
    z->SetIncludeValue2(s.i2);
    z->SetDefaultZone(s.def);
    reading = false;
    return z;
  }
  // Declared before zones, so it is set before the collection exists and outlives it; the state
  // callback reads it on each query.
  bool reading = false;
  TZones zones;
};

// expected counts positions in zones, which equal the zone indexes because the rows are added in
// order to an empty collection.
struct SelectCase {
  const char* name;
  std::vector<ZoneDef> zones;
  double value;
  int expected;  // index of the selected zone, -1 for none
};

// NaN compares unequal to every number, itself included, so ztNotEqual accepts it and the other
// rules must reject it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Zones are tried in index order and the first match wins. The first default zone is passed over
// and used only when nothing else matches; a further default zone is tested like an ordinary one.
TEST(Zones, ZoneForValueSelectsByRuleAndDefault) {
  const ZoneDef eq0{ztEqual, 0, 0, false, false, false};
  const ZoneDef def{ztEqual, 99, 99, false, false, true};
  const ZoneDef bit2on{ztBit, 2, 0, true, false, false};
  const ZoneDef bit2off{ztBit, 2, 0, false, false, false};
  const ZoneDef range{ztRange, 10, 20, true, false, false};
  const ZoneDef outOfRange{ztOutOfRange, 10, 20, false, false, false};
  // The bit cases rest on the value being cut to an integer and then to its low 32 bits: 4.9
  // becomes 4 (binary 100), so bit 2 is on; 4294967297 is 2^32 + 1, which leaves 1, so bit 0 is
  // on; -1 has all 32 bits set. For ztOutOfRange an include flag adds the limit itself to the
  // matching side, so 20 matches 10..20 only when i2 is true.
  const std::vector<SelectCase> cases = {
      {"equal hit", {eq0, def}, 0, 0},
      {"default fallback", {eq0, def}, 5, 1},
      {"no partial match", {eq0, def}, 0.5, 1},
      {"first default never tested",
       {{ztEqual, 3, 3, false, false, true}, {ztEqual, 3, 3, false, false, false}},
       3,
       1},
      {"second default is tested", {def, {ztEqual, 3, 3, false, false, true}}, 3, 1},
      {"lower index wins",
       {{ztGreaterThan, 1, 0, false, false, false}, {ztEqual, 5, 5, false, false, false}},
       5,
       0},
      {"nothing matches, no default", {eq0}, 7, -1},
      {"empty collection", {}, 0, -1},
      {"bit on 4", {bit2on}, 4, 0},
      {"bit on 6", {bit2on}, 6, 0},
      {"bit on 3 fails", {bit2on}, 3, -1},
      {"bit off 3", {bit2off}, 3, 0},
      {"bit truncates 4.9", {bit2on}, 4.9, 0},
      {"bit of -1 is set", {bit2on}, -1, 0},
      {"bit 31 of -1", {{ztBit, 31, 0, true, false, false}}, -1, 0},
      {"bit uses low 32 bits", {{ztBit, 0, 0, true, false, false}}, 4294967297.0, 0},
      {"bit NaN fails", {bit2off}, kNaN, -1},
      {"bit number outside 0..31 never matches", {{ztBit, 40, 0, false, false, false}}, 0, -1},
      {"range lower inclusive", {range}, 10, 0},
      {"range upper exclusive", {range}, 20, -1},
      {"range inside", {range}, 19.999, 0},
      {"range below", {range}, 9.999, -1},
      {"out of range limits fail (10)", {outOfRange}, 10, -1},
      {"out of range limits fail (20)", {outOfRange}, 20, -1},
      {"out of range below", {outOfRange}, 9.9, 0},
      {"out of range above", {outOfRange}, 20.1, 0},
      {"out of range inclusive limit", {{ztOutOfRange, 10, 20, true, true, false}}, 20, 0},
      {"greater than", {{ztGreaterThan, 5, 0, false, false, false}}, 5, -1},
      {"greater or equal", {{ztGreaterThan, 5, 0, true, false, false}}, 5, 0},
      {"less than", {{ztLessThan, 5, 0, false, false, false}}, 4.5, 0},
      {"less or equal", {{ztLessThan, 5, 0, true, false, false}}, 5, 0},
      {"not equal", {{ztNotEqual, 5, 0, false, false, false}}, 5, -1},
      {"not equal other", {{ztNotEqual, 5, 0, false, false, false}}, 6, 0},
      {"NaN passes not equal", {eq0, {ztNotEqual, 0, 0, false, false, false}}, kNaN, 1},
      {"NaN fails equal/range/out/greater/less",
       {{ztEqual, 0, 0, true, true, false},
        {ztRange, -1e300, 1e300, true, true, false},
        {ztOutOfRange, 0, 0, true, true, false},
        {ztGreaterThan, 0, 0, true, false, false},
        {ztLessThan, 0, 0, true, false, false},
        def},
       kNaN,
       5},
  };
  for (const SelectCase& c : cases) {
    PlainZones pz;
    for (const ZoneDef& s : c.zones) pz.Add(s);
    TZone* z = pz.zones.ZoneForValue(c.value);
    // A null result means that no rule matched and there was no default zone to fall back on.
    EXPECT_EQ(z == nullptr ? -1 : z->Index(), c.expected) << c.name;
  }
}

TEST(Zones, SettersCheckSwapAndNotify) {
  PlainZones pz;
  int changes = 0;
  THMIPersistent* lastSender = nullptr;
  pz.zones.OnItemChanged = [&](THMIPersistent* sender) {
    ++changes;
    lastSender = sender;
  };
  TZone* z = pz.Add({ztRange, 10, 20, false, false, false});

  // The pair would become 30..20, so it is stored as 20..30. Both limits change, yet only one
  // report is sent.
  z->SetValue1(30);  // above Value2: the limits swap
  EXPECT_EQ(z->Value1(), 20);
  EXPECT_EQ(z->Value2(), 30);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(lastSender, z);

  z->SetValue2(5);  // below Value1: the limits swap
  EXPECT_EQ(z->Value1(), 5);
  EXPECT_EQ(z->Value2(), 20);
  z->SetValue2(20);  // unchanged: nothing happens
  EXPECT_EQ(changes, 2);

  // Rules with one limit never move it into Value2.
  TZone* single = pz.Add({ztEqual, 0, 0, false, false, false});
  // Value1 is now 1 and Value2 still 0, an order that a range would swap.
  single->SetValue1(1);
  EXPECT_EQ(single->Value1(), 1);
  EXPECT_EQ(single->Value2(), 0);
  single->SetValue2(-3);
  EXPECT_EQ(single->Value1(), 1);
  TZone* outside = pz.Add({ztOutOfRange, 0, 10, false, false, false});
  // ztOutOfRange keeps its limits ordered as ztRange does: 12..10 is stored as 10..12.
  outside->SetValue1(12);
  EXPECT_EQ(outside->Value1(), 10);
  EXPECT_EQ(outside->Value2(), 12);
  changes = 2;

  // Accepted because Value1 is 5 after the swaps above, which is a valid bit number.
  z->SetZoneType(ztBit);
  z->SetValue1(2.7);  // the bit number is the integer part
  EXPECT_EQ(z->Value1(), 2);
  const std::string bitError =
      "To use the ztBit selection criteria, the value of Value1 must be greater or equal than 0 and less or "
      "equal "
      "than 31!";
  // -0.5 would truncate to a valid 0, so its refusal shows that the range check looks at the
  // number before truncation. Each refused value must leave the stored 2 untouched.
  for (double bad : {32.0, -0.5, kNaN}) {
    try {
      z->SetValue1(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), bitError);
    }
    EXPECT_EQ(z->Value1(), 2);
  }
  z->SetValue1(31);
  EXPECT_EQ(z->Value1(), 31);

  // Switching to ztBit with Value1 out of range keeps the old type.
  TZone* other = pz.Add({ztEqual, 40, 40, false, false, false});
  try {
    // The check also runs on a change of type, against the Value1 already stored; otherwise a zone
    // could end up testing bit 40.
    other->SetZoneType(ztBit);
    ADD_FAILURE() << "switched to ztBit with Value1 40";
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), bitError);
  }
  EXPECT_EQ(other->ZoneType(), ztEqual);

  // Only one default zone after a change; each zone that gives it up reports.
  TZone* third = pz.Add({ztEqual, 1, 1, false, false, true});
  const int before = changes;
  other->SetDefaultZone(true);
  EXPECT_TRUE(other->DefaultZone());
  EXPECT_FALSE(third->DefaultZone());
  EXPECT_FALSE(z->DefaultZone());
  // One report comes from other, which becomes the default, and one from third, which gives it up.
  // z was not the default and stays silent.
  EXPECT_EQ(changes, before + 2);

  // While the owner is being read nothing is checked and nothing reports.
  pz.reading = true;
  const int quiet = changes;
  // z is still a ztBit zone, so 99 would throw outside reading mode.
  z->SetValue1(99);
  third->SetDefaultZone(true);
  EXPECT_EQ(z->Value1(), 99);
  // Two default zones may coexist while reading, since setting one does not clear the other.
  EXPECT_TRUE(other->DefaultZone());
  EXPECT_EQ(changes, quiet);
}

TEST(Zones, DisplayNames) {
  struct Case {
    ZoneDef zone;
    const char* name;
  };
  // The include flags choose between strict and inclusive signs, bit numbers are padded to two
  // digits, and a default zone shows "(Default)" in place of its rule.
  const std::vector<Case> cases = {
      {{ztEqual, 1, 1, false, false, false}, "Value=1"},
      {{ztEqual, 2.5, 2.5, false, false, false}, "Value=2.5"},
      {{ztRange, 1, 5, true, false, false}, "(Value>=1) AND (Value<5)"},
      {{ztRange, 1, 5, false, true, false}, "(Value>1) AND (Value<=5)"},
      {{ztBit, 3, 0, false, false, false}, "Value.Bit03=OFF"},
      {{ztBit, 12, 0, true, false, false}, "Value.Bit12=ON"},
      {{ztNotEqual, -4, 0, false, false, false}, "Value<>-4"},
      {{ztOutOfRange, 10, 20, true, false, false}, "(Value<=10) OR (Value>20)"},
      {{ztGreaterThan, 0.25, 0, false, false, false}, "(Value>0.25)"},
      {{ztLessThan, 7, 0, true, false, false}, "(Value<=7)"},
      {{ztRange, 1, 5, true, false, true}, "(Default)"},
  };
  for (const Case& c : cases) {
    PlainZones pz;
    EXPECT_EQ(pz.Add(c.zone)->DisplayName(), c.name);
  }
}

// Graphic zones of an owner component read from a stored description.
class GraphicZonesFixture : public ::testing::Test {
 protected:
  // The collection asks the owner for its state, so a TLoadingScope on the owner is enough to put
  // the zones into reading mode.
  GraphicZonesFixture() : zones(&owner) {
    zones.OnQueryOwnerState = [this](uint8_t& state) { state = owner.ComponentState(); };
  }
  // Must come before zones: the collection holds its address and has to be destroyed first.
  TComponent owner;
  TGraphicZones zones;
};

TEST_F(GraphicZonesFixture, BlinkPartnersResolveAfterLoadingAndFollowDeletion) {
  {
    // The owner counts as being read until this block closes, so Loaded() below runs in the normal
    // state.
    TLoadingScope scope(&owner);
    for (int i = 0; i < 4; ++i) zones.Add();
    zones.Items(0)->SetBlinkWith(3);  // a zone that does not exist yet while reading
    zones.Items(1)->SetBlinkWith(2);
    zones.Items(2)->SetBlinkWith(1);
    // All four zones have been added by now, yet the index is only remembered: partners are linked
    // in Loaded(), not as soon as the target is there.
    EXPECT_EQ(zones.Items(0)->BlinkWith(), -1);
    EXPECT_EQ(zones.Items(0)->PendingBlinkWith(), 3);
  }
  zones.Loaded();
  EXPECT_EQ(zones.Items(0)->BlinkWith(), 3);
  // Two zones may name each other as partners; the cycle is accepted.
  EXPECT_EQ(zones.Items(1)->BlinkWith(), 2);
  EXPECT_EQ(zones.Items(2)->BlinkWith(), 1);
  EXPECT_EQ(zones.Items(3)->BlinkWith(), -1);
  EXPECT_EQ(zones.Items(3)->BlinkedBy(), std::vector<TAnimationZone*>{zones.Items(0)});
  // New animation zones match their own index.
  EXPECT_EQ(zones.Items(2)->Value1(), 2);
  EXPECT_EQ(zones.Items(2)->Value2(), 2);

  // The partner reference survives a move; the index follows.
  zones.Items(3)->SetIndex(1);  // order now: 0, 3, 1, 2
  // Zone 0 still blinks with the moved zone, now at index 1. Items(3) is the former zone 2, whose
  // partner, the former zone 1, now sits at index 2.
  EXPECT_EQ(zones.Items(0)->BlinkWith(), 1);
  EXPECT_EQ(zones.Items(3)->BlinkWith(), 2);

  // Deleting a partner clears every zone that blinked with it.
  TGraphicZone* a = zones.Items(0);
  // Removes the moved zone, the partner of a, and leaves three zones with indexes 0 to 2.
  zones.Delete(1);
  EXPECT_EQ(a->BlinkWith(), -1);

  try {
    a->SetBlinkWith(0);
    ADD_FAILURE() << "a zone blinks with itself";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The animation zone can't blink with it self!");
  }
  // With three zones left, 3 is just past the end. -2 is refused although -1 is allowed, because
  // only -1 stands for "no partner".
  for (int bad : {3, -2}) {
    try {
      a->SetBlinkWith(bad);
      ADD_FAILURE() << "accepted index " << bad;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Out of bounds!");
    }
  }
  a->SetBlinkWith(2);
  EXPECT_EQ(a->BlinkWith(), 2);
  // The former zone 1 already blinks with this zone, so a is the second entry; clearing a's
  // partner must remove a alone.
  EXPECT_EQ(zones.Items(2)->BlinkedBy().size(), 2u);
  a->SetBlinkWith(-1);
  EXPECT_EQ(a->BlinkWith(), -1);
  EXPECT_EQ(zones.Items(2)->BlinkedBy().size(), 1u);
}

TEST_F(GraphicZonesFixture, ImageIndexAndImageListChecks) {
  TImageList* list = new TImageList(nullptr);
  list->Add(QPixmap(4, 4));
  list->Add(QPixmap(4, 4));
  TGraphicZone* z = zones.Add();
  // An index that the list cannot supply is stored as -1 instead of raising an error, so the list
  // has to be set before the index.
  z->SetImageIndex(1);  // no list: -1
  EXPECT_EQ(z->ImageIndex(), -1);
  z->SetImageList(list);
  z->SetImageIndex(1);
  EXPECT_EQ(z->ImageIndex(), 1);
  z->SetImageIndex(2);
  EXPECT_EQ(z->ImageIndex(), -1);
  z->SetImageIndex(1);
  // A list with fewer images drops the index.
  TImageList small(nullptr);
  small.Add(QPixmap(4, 4));
  z->SetImageList(&small);
  EXPECT_EQ(z->ImageIndex(), -1);
  // Detaches the zone before small goes out of scope, since the fixture's zones live longer than
  // this local list.
  z->SetImageList(nullptr);
  delete list;
}

TEST(ImageLookup, NameAsStoredThenBareNameThenImagesFolder) {
  TempWorkingDir wd;
  TempWorkingDir::WriteIcon("here.ico", Qt::red);
  TempWorkingDir::WriteIcon("images/there.ico", Qt::blue);
  TempWorkingDir::WriteIcon("sub/deep.ico", Qt::green);
  const std::string absolute = (wd.Path() + "/sub/deep.ico").toStdString();

  EXPECT_EQ(FindImageFile(absolute), absolute);
  EXPECT_EQ(FindImageFile("sub/deep.ico"), "sub/deep.ico");
  // Both kinds of slash and a bare drive prefix such as "D:" are cut off, so paths stored on
  // another machine still resolve by their last part.
  EXPECT_EQ(FindImageFile("C:\\Design\\Icons\\here.ico"), "here.ico");
  EXPECT_EQ(FindImageFile("/nowhere/at/all/here.ico"), "here.ico");
  EXPECT_EQ(FindImageFile("C:\\Design\\Icons\\there.ico"), "images/there.ico");
  EXPECT_EQ(FindImageFile("D:there.ico"), "images/there.ico");
  EXPECT_EQ(FindImageFile("C:\\Design\\missing.ico"), "");
  EXPECT_EQ(FindImageFile("images"), "");  // a folder is not a file
  EXPECT_EQ(FindImageFile(""), "");

  TComponent owner;
  TGraphicZones zones(&owner);
  TGraphicZone* z = zones.Add();
  z->SetFileName("  C:\\Design\\Icons\\there.ico\t");
  EXPECT_EQ(z->FileName(), "C:\\Design\\Icons\\there.ico");  // the trimmed name, not the path found
  // Blank names are refused like missing files, and a refusal leaves the previous name in place.
  for (const char* bad : {"C:\\Design\\missing.ico", "", "   "}) {
    try {
      z->SetFileName(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "File not found!");
    }
    EXPECT_EQ(z->FileName(), "C:\\Design\\Icons\\there.ico");
  }
  // Also while the description is read: a missing file stops the loading.
  TLoadingScope scope(&owner);
  TGraphicZone* loading = zones.Add();
  EXPECT_THROW(loading->SetFileName("gone.ico"), Exception);
}

// A program's own image folders come after the working directory and its "images" folder; a
// missing file raises the zone's message and names the file and every folder searched.
TEST(ImageLookup, ProgramFoldersComeLastAndAMissingFileSaysWhereItLooked) {
  TempWorkingDir wd;
  QTemporaryDir data, more;
  ASSERT_TRUE(data.isValid() && more.isValid());
  TempWorkingDir::WriteIcon("here.ico", Qt::red);
  TempWorkingDir::WriteIcon("images/there.ico", Qt::red);
  // The first two names repeat files from the working directory, to prove that the earlier places
  // win; shared.ico is also put in the second folder, to prove the order of the program's folders.
  for (const QString& name :
       {QStringLiteral("here.ico"), QStringLiteral("there.ico"), QStringLiteral("shared.ico")})
    TempWorkingDir::WriteIcon(data.path() + "/" + name, Qt::blue);
  TempWorkingDir::WriteIcon(more.path() + "/shared.ico", Qt::green);
  TempWorkingDir::WriteIcon(more.path() + "/last.ico", Qt::green);

  // The folder list is global to the program, so it is emptied however the test ends. Being
  // declared after data and more, this object is destroyed before they delete their folders.
  struct Restore {
    ~Restore() { SetImageFolders({}); }
  } restore;
  SetImageFolders({data.path().toStdString(), more.path().toStdString()});
  const std::string inData = data.path().toStdString() + "/", inMore = more.path().toStdString() + "/";

  const std::pair<const char*, std::string> cases[] = {
      {"C:\\Design\\here.ico", "here.ico"},               // the working directory first
      {"there.ico", "images/there.ico"},                  // then its images folder
      {"C:\\Design\\shared.ico", inData + "shared.ico"},  // then the program's folders, in order
      {"last.ico", inMore + "last.ico"},
      {"missing.ico", ""},
  };
  for (const auto& [name, found] : cases) EXPECT_EQ(FindImageFile(name), found) << name;

  TComponent owner;
  TGraphicZones zones(&owner);
  TGraphicZone* z = zones.Add();
  z->SetFileName("last.ico");
  try {
    z->SetFileName("D:\\Icons\\gone.ico ");
    ADD_FAILURE() << "accepted a missing file";
  } catch (const EImageNotFound& e) {
    EXPECT_STREQ(e.what(), "File not found!");
    // The exception carries the trimmed name with its original path, not the bare name used in the
    // search.
    EXPECT_EQ(e.FileName(), "D:\\Icons\\gone.ico");
    // The reported working directory has its symbolic links resolved, so the expected path must be
    // canonical too; a temporary folder may be reached through a link.
    const std::string cwd = QDir::current().canonicalPath().toStdString();
    EXPECT_EQ(e.LookedIn(), (std::vector<std::string>{cwd, cwd + "/images", data.path().toStdString(),
                                                      more.path().toStdString()}));
  }
  EXPECT_EQ(z->FileName(), "last.ico");
}

TEST(Zones, CopyingAZone) {
  TComponent owner;
  TGraphicZones zones(&owner);
  TGraphicZone* a = zones.Add();
  TGraphicZone* b = zones.Add();
  TGraphicZone* c = zones.Add();
  a->SetZoneType(ztRange);
  // Value2 has to be set first. A new zone at index 0 starts with both limits 0, so this gives
  // 0..9 and then 3..9. In the other order, 3 would be swapped into Value2 and overwritten by 9,
  // leaving 0..9.
  a->SetValue2(9);
  a->SetValue1(3);
  a->SetIncludeValue1(true);
  a->SetBlinkTime(400);
  a->SetBlinkWith(1);
  a->SetTransparent(false);
  c->Assign(*a);
  EXPECT_EQ(c->ZoneType(), ztRange);
  EXPECT_EQ(c->Value1(), 3);
  EXPECT_EQ(c->Value2(), 9);
  EXPECT_TRUE(c->IncludeValue1());
  EXPECT_EQ(c->BlinkTime(), 400u);
  // The copy refers to the same partner object as a does.
  EXPECT_EQ(c->BlinkPartner(), b);
  EXPECT_FALSE(c->Transparent());
}

}  // namespace
