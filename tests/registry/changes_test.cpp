// Registry places, key reads in one visit, and changes made in one commit.
#include "registry/changes.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/faults.h"
#include "registry/key_read.h"
#include "registry/place.h"
#include "support/test_machine.h"

namespace kibrax::registry {
namespace {

namespace reg = platform::reg;

// Bytes go lowest first, so le32(9) is 09 00 00 00, the data these tests store with type 4, a
// DWORD.
std::vector<uint8_t> le32(uint32_t n) { return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}; }

// A failed parse is reported but does not stop the test: the caller then goes on with a default
// Place, so the printed hive text tells which call went wrong.
Place place(std::string_view hive, std::string_view path, std::string_view view = "native") {
    Result<Place> p = Place::parse(hive, path, view);
    EXPECT_TRUE(p.has_value()) << hive;
    return p.value_or(Place{});
}

// Depth 0 is enough, as only the key's own values are wanted. A failed read and a missing value
// both give nullopt, so use read_key directly where the difference matters. The value is copied
// out because key dies on return.
std::optional<RegValue> value_at(const Place& p, std::string_view name) {
    Result<Key> key = read_key(p, 0);
    if (!key.has_value() || key->value(name) == nullptr) return std::nullopt;
    return *key->value(name);
}

TEST(Place, ParsesItsTextsOnceAndNamesChildrenAndItself) {
    // Hive and view names are matched without regard to case, and spaces around the hive are
    // dropped. The text as given is still kept, and shown() repeats it with its leading space and
    // both trailing backslashes.
    const Place lm = place(" hklm", "SOFTWARE\\Vendor\\\\", "X86");
    EXPECT_EQ(lm.hive, Hive::LocalMachine);
    EXPECT_EQ(lm.view, View::Bits32);
    EXPECT_EQ(lm.shown(), " hklm\\SOFTWARE\\Vendor\\\\");
    // Trailing backslashes are dropped before the child's name is joined on, so exactly one
    // separator is left. With an empty path, as for HKEY_USERS below, the child's path gets no
    // leading backslash.
    EXPECT_EQ(lm.child("App").path, "SOFTWARE\\Vendor\\App");
    EXPECT_EQ(lm.child("App").view, View::Bits32);
    EXPECT_EQ(place("HKEY_USERS", "").child("S-1-5-18").path, "S-1-5-18");
    EXPECT_EQ(place("HKCU", "x", "").view, View::Bits64);

    // key_id() says whether two places are the same key: hive alias, letter case and a trailing
    // backslash make no difference, while the view and the hive do.
    EXPECT_EQ(place("HKLM", "software\\vendor\\").key_id(), place("HKEY_LOCAL_MACHINE", "SOFTWARE\\Vendor").key_id());
    EXPECT_NE(place("HKLM", "SOFTWARE\\Vendor").key_id(), place("HKLM", "SOFTWARE\\Vendor", "x86").key_id());
    EXPECT_NE(place("HKLM", "Software").key_id(), place("HKCU", "Software").key_id());
    // In the 32-bit view, HKLM\Software is redirected to its own WOW6432Node subkey, so that child
    // would lead back to the same key. Something walking the tree would meet it twice. Neither the
    // native view nor HKCU\Software has this loop.
    EXPECT_TRUE(place("HKLM", "Software\\", "x86").is_own_child("wow6432node"));
    EXPECT_FALSE(place("HKLM", "Software").is_own_child("WOW6432Node"));
    EXPECT_FALSE(place("HKCU", "Software", "x86").is_own_child("WOW6432Node"));

    Result<Place> classes = Place::parse(" HKCR ", "x", "native");
    ASSERT_FALSE(classes.has_value());
    EXPECT_EQ(classes.error().message(), "unsupported hive:  HKCR ");
}

class ChangesTest : public ::testing::Test {
protected:
    // A failed ASSERT returns from the test body at once, perhaps before its own clear_faults(),
    // so the faults are cleared here too and cannot reach the next test.
    void TearDown() override { platform::clear_faults(); }
    // Returned by value, so a result is a snapshot that later writes leave alone, and two of them
    // can be subtracted.
    reg::StoreCounts counts() const { return reg::current_store().counts(); }
    kibrax::testing::TestMachine machine_ = kibrax::testing::TestMachine::create();
};

// One change that cannot be made fails alone: the others around it are made,
// in their order, with one lock and one save for all of them.
TEST_F(ChangesTest, AFailedChangeAmongGoodOnesFailsAloneAndAllAreSavedOnce) {
    const Place app = place("HKLM", "SOFTWARE\\App");
    const Place locked = place("HKLM", "SOFTWARE\\Locked");
    ASSERT_TRUE(reg::create_key(Hive::LocalMachine, "SOFTWARE\\Locked", View::Bits64).has_value());
    ASSERT_TRUE(reg::set_access(Hive::LocalMachine, "SOFTWARE\\Locked", View::Bits64, reg::Access::Denied).has_value());
    // Full holds one value and no subkeys. That value alone must make it count as not empty for
    // the OnlyIfEmpty delete below.
    ASSERT_TRUE(reg::set_value(Hive::LocalMachine, "SOFTWARE\\App\\Full", View::Bits64, {"kept", 4, le32(9)}).has_value());

    Changes changes;
    changes.set_value(app, "First", 4, le32(1));
    // Sub does not exist yet, so the key has to be created under the denied parent first. That is
    // why the expected error speaks of creating a key and not of writing a value.
    changes.set_value(locked.child("Sub"), "v", 4, le32(2));
    changes.delete_value(app, "Missing");
    changes.set_value(app, "First", 4, le32(3));  // later changes see the earlier ones
    changes.delete_key(app.child("Full"), KeyRemoval::OnlyIfEmpty);
    // Gone is created, emptied and removed within the batch. The OnlyIfEmpty delete can succeed
    // only if it sees that the value was deleted just before it.
    changes.set_value(app.child("Gone"), "x", 1, reg::sz_bytes("x"));
    changes.delete_value(app.child("Gone"), "x");
    changes.delete_key(app.child("Gone"), KeyRemoval::OnlyIfEmpty);
    // Deleting a key that is not there succeeds, while deleting a missing value, as above, fails
    // with not_found.
    changes.delete_key(app.child("Never"));
    changes.delete_key(place("HKLM", "\\"));
    // Taken after the setup, whose direct writes would otherwise be counted with the commit's.
    const reg::StoreCounts before = counts();
    const std::vector<Status> done = changes.commit();
    const reg::StoreCounts after = counts();

    // One status for each change, in the order they were queued, so done[i] belongs to the i-th
    // call above. The commit also empties the batch.
    ASSERT_EQ(done.size(), 10u);
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(done[0].has_value());
    ASSERT_FALSE(done[1].has_value());
    EXPECT_EQ(done[1].error().message(),
              "cannot create HKLM\\SOFTWARE\\Locked\\Sub (view native): Access is denied. (os error 5)");
    ASSERT_FALSE(done[2].has_value());
    EXPECT_EQ(done[2].error().message(), "cannot delete value Missing in HKLM\\SOFTWARE\\App");
    EXPECT_TRUE(not_found(done[2].error()));
    EXPECT_TRUE(done[3].has_value());
    ASSERT_FALSE(done[4].has_value());
    EXPECT_EQ(done[4].error().message(), "cannot delete HKLM\\SOFTWARE\\App\\Full (view native)");
    EXPECT_TRUE(not_empty(done[4].error()));
    EXPECT_FALSE(not_found(done[4].error()));
    for (size_t i : {5, 6, 7, 8}) EXPECT_TRUE(done[i].has_value()) << i;
    ASSERT_FALSE(done[9].has_value());
    EXPECT_EQ(done[9].error().chain(), "cannot delete HKLM\\\\ (view native): The parameter is incorrect. (os error 87)");

    EXPECT_EQ(value_at(app, "first"), (RegValue{4, le32(3)}));
    EXPECT_EQ(value_at(app.child("Full"), "kept"), (RegValue{4, le32(9)}));
    // An absent or denied key is a successful read with a presence, not an error. Below a denied
    // key the answer is Denied, even though Sub was never made.
    EXPECT_EQ(read_key(app.child("Gone"), 0)->presence(), Presence::Absent);
    EXPECT_EQ(read_key(locked.child("Sub"), 0)->presence(), Presence::Denied);
    EXPECT_EQ(after.locked_writes - before.locked_writes, 1u);
    EXPECT_EQ(after.saves - before.saves, 1u);
}

TEST_F(ChangesTest, NothingChangedIsNothingSaved) {
    ASSERT_TRUE(reg::set_value(Hive::CurrentUser, "Software\\S", View::Bits64, {"v", 4, le32(1)}).has_value());
    Changes changes;
    // The same type and bytes are already stored, so this succeeds without altering anything, as
    // does deleting the absent key.
    changes.set_value(place("HKCU", "Software\\S"), "v", 4, le32(1));
    changes.delete_key(place("HKCU", "Software\\Nothing"));
    const uint64_t saves = counts().saves;
    for (const Status& s : changes.commit()) EXPECT_TRUE(s.has_value());
    EXPECT_EQ(counts().saves, saves);
    EXPECT_TRUE(Changes().commit().empty());
}

// A save that fails keeps none of the batch, and names each change.
TEST_F(ChangesTest, WhenTheSaveFailsEveryChangeFailsAndNoneIsKept) {
    const Place there = place("HKLM", "SOFTWARE\\There");
    ASSERT_TRUE(reg::set_value(Hive::LocalMachine, "SOFTWARE\\There", View::Bits64, {"old", 4, le32(1)}).has_value());
    Changes changes;
    changes.set_value(there, "new", 4, le32(2));
    changes.set_value(there.child("Made"), "v", 4, le32(3));
    changes.delete_value(there, "old");
    // Set only after the setup has been saved, so the fault hits the commit's write. ENOSPC is 28,
    // the number looked for in each error chain.
    platform::inject_fault(reg::current_store().dir() + "/registry.json", platform::FaultOp::Write, ENOSPC);
    const std::vector<Status> done = changes.commit();
    platform::clear_faults();

    ASSERT_EQ(done.size(), 3u);
    for (const Status& s : done) {
        ASSERT_FALSE(s.has_value());
        EXPECT_THAT(s.error().chain(), ::testing::HasSubstr("(os error 28)"));
    }
    EXPECT_EQ(done[0].error().message(), "cannot write value new in HKLM\\SOFTWARE\\There");
    // rfind from position 0 tests for a prefix, leaving the wording of the system error after it
    // open.
    EXPECT_EQ(done[1].error().message().rfind("cannot create HKLM\\SOFTWARE\\There\\Made (view native): ", 0), 0u)
        << done[1].error().message();
    EXPECT_EQ(done[2].error().message(), "cannot delete value old in HKLM\\SOFTWARE\\There");
    // The value did exist and only the save failed, so the error must not pass for a missing
    // value.
    EXPECT_FALSE(not_found(done[2].error()));

    // Depth 1 lists the subkeys as well, so Made would show up here if any of the failed batch had
    // been kept.
    Result<Key> key = read_key(there, 1);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->values().size(), 1u);
    ASSERT_NE(key->value("old"), nullptr);
    EXPECT_EQ(*key->value("OLD"), (RegValue{4, le32(1)}));
    EXPECT_TRUE(key->keys().empty());
}

TEST_F(ChangesTest, AKeyIsReadWithItsValuesAndSubkeysInOneVisit) {
    ASSERT_TRUE(reg::current_store()
                    .apply({{Hive::LocalMachine, "SOFTWARE\\Tree", View::Bits64, reg::RawValue{"Name", 1, reg::sz_bytes("top")}},
                            {Hive::LocalMachine, "SOFTWARE\\Tree", View::Bits64, reg::RawValue{"Big", 12, {1}}},
                            {Hive::LocalMachine, "SOFTWARE\\Tree\\A\\Deep", View::Bits64, reg::RawValue{"n", 4, le32(5)}},
                            {Hive::LocalMachine, "SOFTWARE\\Tree\\Locked", View::Bits64, reg::RawValue{"hidden", 4, le32(6)}},
                            {Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Tree", View::Bits64, reg::RawValue{"Bits", 4, le32(32)}}})
                    .has_value());
    // Denied only after the tree is filled, since a denied key refuses new keys below it, as the
    // first commit test shows.
    ASSERT_TRUE(reg::set_access(Hive::LocalMachine, "SOFTWARE\\Tree\\Locked", View::Bits64, reg::Access::Denied).has_value());

    const uint64_t visits = counts().visits;
    // Asked for in lower case, yet name() gives the stored spelling, Tree. The whole tree, Deep
    // included, must cost a single visit.
    Result<Key> tree = read_key(place("HKLM", "software\\tree"), kEveryLevel);
    EXPECT_EQ(counts().visits, visits + 1);
    ASSERT_TRUE(tree.has_value()) << tree.error().chain();
    EXPECT_EQ(tree->name(), "Tree");
    EXPECT_EQ(tree->presence(), Presence::Present);
    ASSERT_EQ(tree->values().size(), 1u);  // the type above 11 is left out
    EXPECT_EQ(read_text(*tree, "NAME"), "top");
    EXPECT_EQ(read_text(*tree, "Big"), std::nullopt);
    ASSERT_NE(tree->subkey("a"), nullptr);
    ASSERT_NE(tree->subkey("a")->subkey("DEEP"), nullptr);
    EXPECT_EQ(*tree->subkey("a")->subkey("DEEP")->value("N"), (RegValue{4, le32(5)}));
    EXPECT_EQ(read_text(*tree->subkey("a")->subkey("deep"), "n"), std::nullopt);  // a DWORD is no text
    ASSERT_NE(tree->subkey("Locked"), nullptr);
    // A denied subkey does not fail the read of its parent: it stays listed, marked Denied and
    // without values.
    EXPECT_EQ(tree->subkey("Locked")->presence(), Presence::Denied);
    EXPECT_TRUE(tree->subkey("Locked")->values().empty());

    Result<Key> shallow = read_key(place("HKLM", "SOFTWARE\\Tree"), 1);
    ASSERT_TRUE(shallow.has_value());
    ASSERT_NE(shallow->subkey("A"), nullptr);
    // A does have the subkey Deep, but depth 1 stops at A itself. An empty keys() can therefore
    // mean "not read" and not just "none there".
    EXPECT_TRUE(shallow->subkey("A")->keys().empty());
    // Stored above under WOW6432Node through the 64-bit view, and found here by the plain path
    // through the 32-bit one.
    EXPECT_EQ(value_at(place("HKLM", "SOFTWARE\\Tree", "x86"), "Bits"), (RegValue{4, le32(32)}));

    EXPECT_EQ(read_key(place("HKLM", "SOFTWARE\\Nope"), 3)->presence(), Presence::Absent);
    EXPECT_EQ(read_key(place("HKLM", "SOFTWARE\\Tree\\Locked\\Below"), 0)->presence(), Presence::Denied);
    // An empty part in the middle of a path passes Place::parse and is refused only by the read,
    // whereas trailing backslashes are accepted.
    Result<Key> invalid = read_key(place("HKLM", "SOFTWARE\\\\Tree"), 0);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().chain(), "cannot read HKLM\\SOFTWARE\\\\Tree (view native): The specified path is invalid. (os error 161)");
}

}  // namespace
}  // namespace kibrax::registry
