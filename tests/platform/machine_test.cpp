// The current machine: loading a machine folder, its environment, and the
// test machine's promise to put everything back.
#include "platform/machine.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/registry_store.h"
#include "support/test_machine.h"

namespace kibrax::platform {
namespace {

using testing::TestMachine;

TEST(Machine, EnvironmentComesFromTheMachineThenTheProcess) {
    // One name that only the process has, and one that both have, to show the fallback and the
    // precedence separately.
    set_process_env("KIBRAX_TEST_ONLY_IN_PROCESS", "proc");
    set_process_env("USERPROFILE", "/should/not/win");
    {
        // A null takes a variable away from the machine, while the variables not named here keep
        // the values of the base machine.
        auto m = TestMachine::create(R"({"env": {"Custom_Var": "m", "TEMP": null}})");
        EXPECT_EQ(env("USERPROFILE"), "C:\\Users\\ana");
        EXPECT_EQ(env("userprofile"), "C:\\Users\\ana");
        EXPECT_EQ(env("CUSTOM_VAR"), "m");
        EXPECT_EQ(env("programfiles(x86)"), "C:\\Program Files (x86)");
        // Names match in any letter case in the fallback to the process too, although the
        // process's own environment tells the cases apart.
        EXPECT_EQ(env("kibrax_test_only_in_process"), "proc");
        // Asked of the machine alone, since env() would go on to the process and could find a TEMP
        // there.
        EXPECT_EQ(machine()->machine_env("TEMP"), std::nullopt);
        EXPECT_EQ(env("KIBRAX_MACHINE"), m.folder());
    }
    // nullopt removes the variable, so later tests do not see either of the two.
    set_process_env("KIBRAX_TEST_ONLY_IN_PROCESS", std::nullopt);
    set_process_env("USERPROFILE", std::nullopt);
    EXPECT_EQ(env("KIBRAX_TEST_ONLY_IN_PROCESS"), std::nullopt);
}

TEST(Machine, TestMachinesNestAndRestore) {
    auto before = machine();
    // Declared outside the block, so the folder can still be looked for after its machine is gone.
    std::string outer_folder;
    {
        auto outer = TestMachine::create(R"({"user": "bia"})");
        outer_folder = outer.folder();
        EXPECT_EQ(env("USERNAME"), "bia");
        EXPECT_TRUE(fs::is_dir("C:\\Users\\bia\\Documents"));
        {
            // Base "none" brings neither drives nor user: X is the only drive, and USERNAME falls
            // through to the process, not to the outer machine's "bia".
            auto inner = TestMachine::create(R"({"base": "none", "drives": [{"letter": "X"}]})");
            EXPECT_EQ(machine()->drives().size(), 1u);
            // The variable may be unset, and a string must not be built from a null pointer.
            EXPECT_EQ(env("USERNAME"), std::getenv("USERNAME") ? std::optional<std::string>(std::getenv("USERNAME"))
                                                               : std::nullopt);
        }
        // The end of the inner machine brings back both the current machine and the KIBRAX_MACHINE
        // variable.
        EXPECT_EQ(machine()->folder(), outer_folder);
        EXPECT_EQ(env("KIBRAX_MACHINE"), outer_folder);
    }
    // The very same machine object as before, not one loaded again.
    EXPECT_EQ(machine(), before);
    EXPECT_FALSE(fs::exists(outer_folder));
}

TEST(Machine, LoadsDrivesAndRefusesBadFolders) {
    auto m = TestMachine::create(R"({"elevated": true,
        "drives": [{"letter": "e", "label": "Pendrive", "filesystem": "FAT32", "kind": "removable"}]})");
    // Reads the folder a second time into a separate object, leaving the current machine as it is.
    auto loaded = Machine::load(m.folder());
    ASSERT_TRUE(loaded.has_value());
    // The first star opens the result, the second follows the pointer to the machine.
    const auto& mm = **loaded;
    EXPECT_TRUE(mm.elevated());
    // Described as "e", found as E and as e: letter case does not count in either place.
    ASSERT_NE(mm.drive('E'), nullptr);
    EXPECT_EQ(mm.drive('e')->label, "Pendrive");
    EXPECT_EQ(mm.drive('E')->host_root, m.folder() + "/drives/E");
    // A size that was not described stays unset instead of becoming 0; C has one from the base
    // machine.
    EXPECT_FALSE(mm.drive('E')->total_bytes.has_value());
    EXPECT_EQ(mm.drive('C')->total_bytes, 256ull << 30);
    EXPECT_EQ(mm.registry_dir(), m.folder() + "/registry");
    EXPECT_EQ(mm.drive('Q'), nullptr);

    const kibrax::testing::TempFolder temp("kibrax-nomachine");
    std::string empty = temp.path();
    auto bad = Machine::load(empty);
    ASSERT_FALSE(bad.has_value());
    // A folder without machine.json reports the plain "no such file" code.
    EXPECT_EQ(bad.error().os_code(), ENOENT);
    // "C" and "c" are the same drive, so this is a duplicate and the whole description is refused.
    ASSERT_TRUE(fs::write_file(empty + "/machine.json", "{\"drives\": [{\"letter\": \"C\"}, {\"letter\": \"c\"}]}").has_value());
    EXPECT_FALSE(Machine::load(empty).has_value());
    ASSERT_TRUE(fs::write_file(empty + "/machine.json", "{not json").has_value());
    EXPECT_FALSE(Machine::load(empty).has_value());
    EXPECT_FALSE(use_machine(empty).has_value());
    ASSERT_TRUE(fs::remove_tree(empty).has_value());
}

TEST(Machine, HostMachineMapsCToTheRoot) {
    // The host machine is only looked at here and does not become the current one.
    auto h = Machine::host();
    ASSERT_EQ(h->drives().size(), 1u);
    EXPECT_EQ(h->drives()[0].letter, 'C');
    EXPECT_EQ(h->drives()[0].host_root, "/");
    EXPECT_TRUE(h->folder().empty());
    ASSERT_TRUE(h->default_env("SystemDrive").has_value());
    EXPECT_EQ(*h->default_env("systemdrive"), "C:");
    ASSERT_TRUE(h->default_env("USERPROFILE").has_value());
    // The home folder of the host user is given as a Windows path on C:, which fits C being mapped
    // to "/".
    EXPECT_TRUE(h->default_env("USERPROFILE")->starts_with("C:\\"));
}

}  // namespace
}  // namespace kibrax::platform

namespace kibrax::testing {
namespace {

TEST(MachineState, SeesEveryChangeAndNothingElse) {
    // The fixed mtime makes the state text of a.txt predictable to the last digit.
    auto m = TestMachine::create(R"({
        "files": [{"path": "C:\\a.txt", "text": "um", "mtime": 1700000000}],
        "links": [{"path": "C:\\J", "target": "D:\\", "type": "junction"}],
        "registry": [{"key": "HKLM\\SOFTWARE\\Tool", "values": [{"name": "V", "data": "x"}]}]})");
    MachineState first = m.state();
    // Size, mtime in nanoseconds (1700000000 seconds times 10^9), access and content.
    EXPECT_EQ(first.at("C:\\a.txt"), "file 2 mtime 1700000000000000000 rw: um");
    EXPECT_EQ(first.at("C:\\J"), "junction -> D:\\");
    // Type 1 is REG_SZ, and "x" is stored as UTF-16 with its terminator: 78 00, then 00 00.
    EXPECT_EQ(first.at("HKLM\\SOFTWARE\\Tool @ V"), "type 1: 78 00 00 00");
    // Two snapshots with nothing done in between are equal, so taking one changes nothing it
    // records.
    EXPECT_TRUE(state_diff(first, m.state()).empty());

    ASSERT_TRUE(fs::write_file("C:\\a.txt", "uM").has_value());
    // The new text has the old length and the mtime is put back, so the content alone gives the
    // change away.
    ASSERT_TRUE(fs::set_mtime("C:\\a.txt", 1700000000'000000000).has_value());
    ASSERT_TRUE(fs::remove_file("C:\\J").has_value());
    // The same target as the junction before it, so only the kind of link differs.
    ASSERT_TRUE(fs::create_symlink("D:\\", "C:\\J", true).has_value());
    ASSERT_TRUE(fs::create_dirs("D:\\new").has_value());
    ASSERT_TRUE(platform::reg::delete_value(platform::reg::Hive::LocalMachine, "SOFTWARE\\Tool",
                                            platform::reg::View::Bits64, "V").has_value());
    // Sorted by plain character order, which puts C:\J before C:\a.txt because capitals come
    // first. A changed entry shows the old state, an arrow and the new state.
    EXPECT_EQ(state_diff(first, m.state()),
              (std::vector<std::string>{"changed C:\\J: junction -> D:\\ -> dir link -> D:\\",
                                        "changed C:\\a.txt: file 2 mtime 1700000000000000000 rw: um -> "
                                        "file 2 mtime 1700000000000000000 rw: uM",
                                        "added D:\\new", "removed HKLM\\SOFTWARE\\Tool @ V"}));
}

}  // namespace
}  // namespace kibrax::testing
