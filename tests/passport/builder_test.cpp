// The passport of this PC, built on test machines with a fake winget.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_tools.h"
#include "passport/builder.h"
#include "platform/machine.h"
#include "test_machine.h"
#include "util/digest.h"

namespace kibrax::passport {
namespace {

using nlohmann::json;
using testing::FakeTools;
using testing::TestMachine;

const std::string kLm = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::string kCu = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// root must end in a backslash, as kLm and kCu do, because the subkey is appended with nothing
// between them.
json uninstall(const std::string& root, const std::string& subkey, json values) {
    return {{"key", root + subkey}, {"values", std::move(values)}};
}
// Gives no "type", unlike dword, so the entry relies on the test machine's own reading of a value
// that has only data.
json sz(const std::string& name, const std::string& data) { return {{"name", name}, {"data", data}}; }
json dword(const std::string& name, uint64_t v) { return {{"name", name}, {"type", "REG_DWORD"}, {"data", v}}; }
json guid(const std::string& g) {
    return {{"key", "HKLM\\SOFTWARE\\Microsoft\\Cryptography"}, {"values", json::array({sz("MachineGuid", g)})}};
}

// Six uninstall entries that each lead to a different decision: two programs with similar names
// under different roots, a quoted folder, an update that names its parent, a system component and
// a game inside a Steam library. The MachineGuid comes last and is not a program.
json old_pc() {
    return json::array({
        uninstall(kLm, "Zoom Workplace", json::array({sz("DisplayName", "Zoom Workplace"), sz("DisplayVersion", "6.1"),
                                                     sz("InstallLocation", "C:\\Program Files\\Zoom")})),
        uninstall(kCu, "Zoom", json::array({sz("DisplayName", "Zoom"), dword("EstimatedSize", 300),
                                            sz("InstallLocation", "D:\\Apps\\Zoom")})),
        uninstall(kLm, "Editor", json::array({sz("DisplayName", "Editor"), sz("Publisher", "Acme"),
                                             sz("InstallLocation", "\"C:\\Program Files\\Editor\"")})),
        uninstall(kLm, "EditorPatch", json::array({sz("DisplayName", "Editor"), sz("ParentKeyName", "Editor")})),
        uninstall(kLm, "Runtime", json::array({sz("DisplayName", "Runtime Helper"), dword("SystemComponent", 1)})),
        uninstall(kCu, "Steam Game", json::array({sz("DisplayName", "steam game"),
                                                 sz("InstallLocation", "D:\\Steam\\steamapps\\common\\Game")})),
        guid("9f1c0c55-1111-4d2e-9a9f-0123456789ab"),
    });
}

// The first line is a progress spinner redrawn with carriage returns, which has to be skipped to
// find the header. The columns start where the header words do: Id at offset 21 and Version at
// offset 40, so a name with a space in it, such as Zoom Workplace, stays whole.
const std::string kWingetTable =
    "\r   - \r                    \r"
    "Name                 Id                 Version\r\n"
    "-----------------------------------------------\r\n"
    "Zoom Workplace       Zoom.Zoom          6.1\r\n"
    "Editor               Acme.Editor        2.0\r\n";

TEST(PassportBuild, ListsEveryEntryDecidingMovableForEachOne) {
    auto m = TestMachine::create(json{{"registry", old_pc()}});
    FakeTools tools;
    tools.install("winget", {.out = kWingetTable, .exit_code = 1});  // fails, but printed its table
    tools.install("powershell");

    const Passport p = passport_build();
    std::vector<std::string> rows;
    // One text row per program, with "-" for an absent value, so that a single comparison checks
    // order, decision, note, id and folder together.
    for (const auto& x : p.programs)
        rows.push_back(fmt::format("{}|{}|{}|{}|{}", x.name, x.movable, x.note.value_or("-"), x.winget_id.value_or("-"),
                                   x.root.value_or("-")));
    // The order ignores case: "steam game" stands between "Runtime Helper" and "Zoom". The quotes
    // around Editor's folder are gone. "Zoom" gets the id Zoom.Zoom although the table lists only
    // "Zoom Workplace", so an id does not need an identical name, and both Editor rows share one
    // id.
    const std::vector<std::string> want = {
        "Editor|true|-|Acme.Editor|C:\\Program Files\\Editor",
        "Editor|false|-|Acme.Editor|-",  // the update of Editor, same name, not movable
        "Runtime Helper|false|é componente do próprio Windows|-|-",
        // The move screen refuses it: not movable here either.
        "steam game|false|está numa biblioteca do Steam: quem move é o Steam|-|D:\\Steam\\steamapps\\common\\Game",
        "Zoom|true|-|Zoom.Zoom|D:\\Apps\\Zoom",
        "Zoom Workplace|true|-|Zoom.Zoom|C:\\Program Files\\Zoom",
    };
    EXPECT_EQ(rows, want);
    // Index 4 is "Zoom" in the sorted list, the one entry that was given an EstimatedSize.
    EXPECT_EQ(p.programs[4].estimated_size_kb, 300u);
    // Editor and Zoom Workplace are HKLM entries; the HKLM update and the
    // system component are not movable and add nothing.
    EXPECT_EQ(p.counts, (Counts{6, 3, 2}));

    EXPECT_EQ(p.schema, "kibrax/passport/1");
    // The test sets only the registry, so the host, user, system and disks below are what
    // TestMachine supplies by default.
    EXPECT_EQ(p.host, "PC-ANA");
    EXPECT_EQ(p.user, "ana");
    EXPECT_EQ(p.os, "Windows 11 Pro 23H2 (build 22631.4460)");
    EXPECT_EQ(p.arch, "x86_64");
    EXPECT_EQ(p.machine_id, machine_identity());
    ASSERT_EQ(p.disks.size(), 2u);
    // The two sizes are 1 TiB and 800 GiB in bytes.
    EXPECT_EQ(p.disks[1], (DiskLine{"D:\\", "Dados", "fixed", 1099511627776ull, 858993459200ull}));
    ASSERT_EQ(p.keys.size(), 2u);  // no key anywhere: the two places always listed
    EXPECT_EQ(p.keys[0].masked, std::nullopt);
    EXPECT_EQ(p.notes.size(), 5u);
    EXPECT_EQ(p.notes[0], "Este arquivo DESCREVE o PC; ele não contém os programas nem os seus dados.");

    const auto calls = tools.calls("winget");
    // The list is asked for once and serves all six programs; a call for each program would show
    // up here.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"list", "--accept-source-agreements"}));
}

TEST(PassportBuild, WithoutWingetOrItsTableNoProgramHasAnId) {
    // A null removes the variable from the machine's environment, which is what brings out the
    // fallback names "PC" and "usuario" checked below.
    auto m = TestMachine::create(json{{"registry", old_pc()}, {"env", {{"COMPUTERNAME", nullptr}, {"USERNAME", nullptr}}}});
    FakeTools tools;
    // Round 0 runs with no winget at all. Round 1 adds one that fails and writes only to its error
    // output, so there is no table to read. Both must end alike, with the programs still listed
    // and only their ids absent.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) tools.install("winget", {.err = "Falha ao abrir a origem\r\n", .exit_code = -1978335212});
        const Passport p = passport_build();
        for (const auto& x : p.programs) EXPECT_EQ(x.winget_id, std::nullopt) << x.name << " round " << round;
        EXPECT_EQ(p.programs.size(), 6u);
        EXPECT_EQ(p.host, "PC");
        EXPECT_EQ(p.user, "usuario");
    }
}

TEST(MachineIdentity, OneIdPerMachineStableAcrossCalls) {
    // The results are declared outside the blocks because each test machine lasts only until its
    // block ends, and the next one must start without it.
    std::string first, again, other, none_a, none_b;
    {
        auto m = TestMachine::create(json{{"registry", json::array({guid("aaaa-1")})}});
        first = machine_identity();
        again = machine_identity();
    }
    {
        auto m = TestMachine::create(json{{"registry", json::array({guid("bbbb-2")})}});
        other = machine_identity();
    }
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    // The identity is 64 characters long although this MachineGuid has only six, so it is not the
    // raw id.
    EXPECT_EQ(first.size(), 64u);
    {
        // No registry is given, so there is no MachineGuid to read.
        auto a = TestMachine::create(json{{"env", {{"COMPUTERNAME", "PC-A"}}}});
        none_a = machine_identity();
    }
    {
        auto b = TestMachine::create(json{{"env", {{"COMPUTERNAME", "PC-B"}}}});
        none_b = machine_identity();
    }
    EXPECT_NE(none_a, none_b);  // without a MachineGuid the computer name tells them apart
}

TEST(MachineIdentity, TheBareHostUsesItsMachineId) {
    // If the file cannot be opened, getline leaves id empty, and the test is skipped just as for
    // an empty file.
    std::ifstream in("/etc/machine-id");
    std::string id;
    std::getline(in, id);
    if (id.empty()) GTEST_SKIP() << "this host has no /etc/machine-id";
    // The current machine is kept so that it can be put back once the bare host, chosen by the
    // empty name, has been asked. It must be back before the TestMachine below is created, since
    // that one takes its place in turn.
    auto before = platform::machine();
    ASSERT_TRUE(platform::use_machine("").has_value());
    const std::string host_id = machine_identity();
    platform::use_machine(before);
    auto m = TestMachine::create(json{{"registry", json::array({guid(id)})}});
    // The same id read from a machine's registry gives the same identity.
    EXPECT_EQ(machine_identity(), host_id);
}

TEST(DefaultPassportPath, DocumentsWhenItExistsElseTheProfile) {
    {
        // The default machine already has the profile C:\Users\ana with a Documents folder.
        auto m = TestMachine::create();
        EXPECT_EQ(default_passport_path(), "C:\\Users\\ana\\Documents\\kibrax-passaporte.json");
    }
    {
        // The profile exists but has no Documents inside, so the file goes straight into the
        // profile.
        auto m = TestMachine::create(json{{"env", {{"USERPROFILE", "D:\\Perfil"}}}, {"folders", {"D:\\Perfil"}}});
        EXPECT_EQ(default_passport_path(), "D:\\Perfil\\kibrax-passaporte.json");
    }
    {
        auto m = TestMachine::create(json{{"env", {{"USERPROFILE", nullptr}}}, {"folders", {"C:\\Documents"}}});
        EXPECT_EQ(default_passport_path(), "C:\\Documents\\kibrax-passaporte.json");
    }
    {
        // Neither a profile nor C:\Documents is given, which leaves the root itself, joined with a
        // single backslash.
        auto m = TestMachine::create(json{{"env", {{"USERPROFILE", nullptr}}}});
        EXPECT_EQ(default_passport_path(), "C:\\kibrax-passaporte.json");
    }
}

}  // namespace
}  // namespace kibrax::passport
