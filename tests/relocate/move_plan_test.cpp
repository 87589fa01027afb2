/*
 * Exercises the planning half of a move, where the old folder and the requested destination become
 * a new root plus the registry values, configuration files, shortcuts and links that name the old
 * folder. The small helpers are tried first on tables of inputs, then plan_move is run as a whole
 * for its refusals, its free-space limits and its warnings. The finders and plan_move take no
 * machine argument, so the TestMachine a test creates must stay alive while they run. Expected
 * lists are compared whole, so order matters as much as content.
 */
#include "relocate/move_plan.h"

#include <gtest/gtest.h>

#include "move_support.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "util/digest.h"

#include <map>
#include <set>

namespace kibrax::relocate {
namespace {

TEST(PlanNewRoot, Table) {
    struct Case {
        const char* old_root;
        const char* destination;
        const char* expected;
    } cases[] = {
        {"C:\\Program Files\\Tool", "D:\\Apps", "D:\\Apps\\Tool"},
        {"C:\\Program Files\\Tool", "D:\\Apps\\tool\\", "D:\\Apps\\tool"},
        {"C:\\Program Files\\Tool", "  D:\\Apps\\  ", "D:\\Apps\\Tool"},
        {"C:\\Program Files\\Tool", "   ", "C:\\Program Files\\Tool"},
        {"C:\\Program Files\\Tool", "", "C:\\Program Files\\Tool"},
        {"C:\\Apps\\Tool\\", "c:\\apps", "c:\\apps\\Tool"},
        {"E:\\", "D:\\Apps", "D:\\Apps"},
    };
    for (const Case& c : cases) EXPECT_EQ(plan_new_root(c.old_root, c.destination), c.expected) << c.destination;
}

// The first argument is the Windows value type: 1 is REG_SZ and 2 is REG_EXPAND_SZ, both a single
// UTF-16LE text. Decoding gives nullopt when the bytes cannot be one text, which is distinct from
// an empty text.
TEST(RegistryTexts, DecodedAndEncoded) {
    // Two terminators follow the text, and both must go: leaving one would put a NUL inside the
    // decoded string and spoil later path comparisons.
    const std::vector<uint8_t> abc = {'a', 0, 'b', 0, 'c', 0, 0, 0, 0, 0};
    EXPECT_EQ(reg_string_value(1, abc), "abc");
    EXPECT_EQ(reg_string_value(2, abc), "abc");
    EXPECT_EQ(reg_string_value(7, abc), std::nullopt);  // REG_MULTI_SZ is not one text
    // Three bytes cannot be split into two-byte units, so the value is rejected instead of being
    // cut to "a".
    EXPECT_EQ(reg_string_value(1, std::vector<uint8_t>{'a', 0, 'b'}), std::nullopt);
    EXPECT_EQ(reg_string_value(1, std::vector<uint8_t>{}), "");
    EXPECT_EQ(reg_string_value(1, std::vector<uint8_t>{0x00, 0xD8}), "\xEF\xBF\xBD");  // lone surrogate
    // The encoder writes one terminator of its own: four characters become five units, ten bytes.
    // é is two bytes in UTF-8 but the single unit 00E9 here, low byte first.
    EXPECT_EQ(reg_sz_bytes("D:\\é"), (std::vector<uint8_t>{'D', 0, ':', 0, '\\', 0, 0xE9, 0, 0, 0}));
    // This character lies above U+FFFF and takes a surrogate pair, so the round trip shows that a
    // valid pair survives while a lone half is replaced.
    EXPECT_EQ(reg_string_value(1, reg_sz_bytes("C:\\Jogos\\𝄞")), "C:\\Jogos\\𝄞");
}

// The added keys mark the edges of the search. Three levels below the uninstall key are read and a
// fourth is not; a service contributes its own values but not those of its Parameters subkey; a
// number is passed over, and so is an ImagePath that does not name the folder.
TEST(RegistryRefs, UninstallKeyServicesAndAppPathsSortedWithoutRepeats) {
    auto m = testing::TestMachine::create(test::tool_machine(nlohmann::json::parse(R"({"registry": [
      {"key": "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe",
       "values": [{"name": "", "data": "C:\\Program Files\\Tool\\tool.exe"}]},
      {"key": "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ToolDll",
       "values": [{"name": "ImagePath", "data": "svchost.exe -k tool"},
                  {"name": "ServiceDll", "type": "REG_EXPAND_SZ", "data": "C:\\Program Files\\Tool\\t.dll"}]},
      {"key": "HKLM\\SYSTEM\\CurrentControlSet\\Services\\ToolDll\\Parameters",
       "values": [{"name": "ServiceDll", "data": "C:\\Program Files\\Tool\\deep.dll"}]},
      {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool\\a\\b\\c\\d",
       "values": [{"name": "Deep", "data": "C:\\Program Files\\Tool\\too-deep"}]},
      {"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool\\a\\b\\c",
       "values": [{"name": "Level3", "data": "C:\\Program Files\\Tool"},
                  {"name": "Number", "type": "REG_DWORD", "data": 5}]}
    ]})")));
    const auto refs = find_registry_refs(test::program_named("Tool"), test::kToolRoot, "D:\\Apps\\Tool");
    std::vector<std::string> got;
    for (const RegRef& r : refs) got.push_back(fmt::format("{} {} [{}] {} -> {}", r.hive, r.view, r.name, r.path, r.new_value));
    const std::string U = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool";
    // The order is hive, then key path, then value name, with the view playing no part: the x86
    // App Paths entry precedes the x64 uninstall entries. Paths compare by byte, so Components
    // comes before a.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "HKCU x64 [] SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe -> D:\\Apps\\Tool\\tool.exe",
                       "HKLM x86 [] SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe -> D:\\Apps\\Tool\\tool.exe",
                       "HKLM x64 [DisplayIcon] " + U + " -> D:\\Apps\\Tool\\tool.exe,0",
                       "HKLM x64 [InstallLocation] " + U + " -> D:\\Apps\\Tool",
                       "HKLM x64 [UninstallString] " + U + " -> \"D:\\Apps\\Tool\\uninstall.exe\" /S",
                       "HKLM x64 [Path] " + U + "\\Components\\Core -> D:\\Apps\\Tool\\core",
                       "HKLM x64 [Level3] " + U + "\\a\\b\\c -> D:\\Apps\\Tool",
                       "HKLM x64 [ServiceDll] SYSTEM\\CurrentControlSet\\Services\\ToolDll -> D:\\Apps\\Tool\\t.dll",
                       "HKLM x64 [ImagePath] SYSTEM\\CurrentControlSet\\Services\\ToolSvc -> \"D:\\Apps\\Tool\\svc.exe\" -k",
                   }));
    // The old value is kept as stored, icon index included, while the new value swaps just the
    // folder part and leaves ",0" in place.
    EXPECT_EQ(refs[2].old_value, "C:\\Program Files\\Tool\\tool.exe,0");
}

// A candidate needs a text extension, at most 2 MiB and at most five folders between it and the
// root; it is listed when it names the old folder. Extension and folder name are both matched
// without case, so NOTES.TXT counts two occurrences.
TEST(ConfigRefs, CandidatesBySizeDepthAndExtension) {
    nlohmann::json files = nlohmann::json::array();
    auto add = [&](const std::string& rel, const std::string& text) {
        files.push_back({{"path", std::string("C:\\App\\") + rel}, {"text", text}});
    };
    // The prefix C:\App\a is 8 bytes, so 8 + (2097152 - 8) lands exactly on the limit; the next
    // file is one byte longer and must drop out.
    add("exact.ini", "C:\\App\\a" + std::string(2 * 1024 * 1024 - 8, 'y'));
    add("over.ini", "C:\\App\\a" + std::string(2 * 1024 * 1024 - 7, 'y'));
    add("empty.ini", "");
    add("1\\2\\3\\4\\5\\six.cfg", "C:\\App");
    add("1\\2\\3\\4\\5\\6\\seven.cfg", "C:\\App");
    add("tool.exe", "C:\\App");
    add("NOTES.TXT", "c:\\app and C:\\APP\\x");
    auto m = testing::TestMachine::create(nlohmann::json{{"files", files}});
    // Guards the fixture: if the prefix changed length, the two files would no longer sit on
    // either side of the limit and the test would prove nothing.
    ASSERT_EQ(fs::stat("C:\\App\\exact.ini")->size, 2u * 1024 * 1024);
    ASSERT_EQ(fs::stat("C:\\App\\over.ini")->size, 2u * 1024 * 1024 + 1);
    // The scan reads the old folder, yet each result names the file under the new root, because
    // the copy is what gets rewritten. The backup name is the relative path with backslashes
    // turned into underscores, plus .bak.
    const auto refs = find_config_refs("C:\\App\\", "D:\\X", "C:\\j.json.files");
    std::vector<std::string> got;
    for (const ConfigRef& c : refs) got.push_back(fmt::format("{} {} {}", c.file, c.occurrences, c.backup));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "D:\\X\\1\\2\\3\\4\\5\\six.cfg 1 C:\\j.json.files\\1_2_3_4_5_six.cfg.bak",
                       "D:\\X\\NOTES.TXT 2 C:\\j.json.files\\NOTES.TXT.bak",
                       "D:\\X\\exact.ini 1 C:\\j.json.files\\exact.ini.bak",
                   }));
}

// Flattening folders into underscores can give two files one backup name, and the second backup
// would then overwrite the first. The same test checks that UTF-16 text is searched as text and
// not as raw bytes.
TEST(ConfigRefs, Utf16FilesAndBackupNamesThatWouldCollide) {
    auto utf16 = [](std::string_view ascii) {
        std::string out = "\xFF\xFE";
        // The braces matter: they build a two-character string from the character and a zero byte,
        // which is its UTF-16LE form. Parentheses would select the constructor taking a count and
        // a character.
        for (char c : ascii) out += std::string{c, '\0'};
        return out;
    };
    auto m = testing::TestMachine::create(R"({"folders": ["C:\\App\\a", "C:\\App\\sub"]})");
    m.write("C:\\App\\wide.ini", utf16("a=C:\\App\\1\r\nb=C:\\App\\2\r\nc=c:\\app\r\n"));
    m.write("C:\\App\\narrow.ini", "a=C:\\App\\1\r\nb=C:\\App\\2\r\nc=c:\\app\r\n");
    m.write("C:\\App\\a\\b.ini", "C:\\App");
    // Both a\b.ini and a_b.ini flatten to a_b.ini, so one of them needs a different backup name.
    m.write("C:\\App\\a_b.ini", "C:\\App");
    // Names that differ only in letter case are one file on the backup's drive.
    m.write("C:\\App\\sub\\Conf.ini", "C:\\App");
    m.write("C:\\App\\sub_conf.ini", "C:\\App");
    const auto refs = find_config_refs("C:\\App", "D:\\X", "C:\\j.files");
    // Looking up a missing file inserts an empty ConfigRef, so an unlisted file shows up below as
    // a failed comparison and not as a crash.
    std::map<std::string, ConfigRef> by_file;
    for (const ConfigRef& c : refs) by_file[c.file] = c;
    EXPECT_EQ(by_file["D:\\X\\wide.ini"].occurrences, 3u);
    EXPECT_EQ(by_file["D:\\X\\narrow.ini"].occurrences, 3u);
    // Lowercasing before the set is filled makes sub_Conf.ini and sub_conf.ini count as one; equal
    // sizes therefore mean that no two backups clash even when case is ignored.
    std::set<std::string> folded;
    for (const ConfigRef& c : refs) folded.insert(winpath::ascii_lower(c.backup));
    EXPECT_EQ(folded.size(), refs.size());
    // The first walked keeps the plain name (this drive lists by name without case).
    EXPECT_EQ(by_file["D:\\X\\a\\b.ini"].backup, "C:\\j.files\\a_b.ini.bak");
    // The later file gets the first eight hex digits of the SHA-256 of its old full path, so the
    // suffix depends on the path and not on the file's contents.
    EXPECT_EQ(by_file["D:\\X\\a_b.ini"].backup,
              fmt::format("C:\\j.files\\a_b.ini-{}.bak", sha256_bytes_hex("C:\\App\\a_b.ini").substr(0, 8)));
}

// Each case must fail with its exact message and leave no journal behind. A path given in from is
// used ahead of the install location, and a path that leads to a file is refused like a missing
// folder. In the last two cases the computed root equals the current one, once through a blank
// destination and once ignoring case.
TEST(PlanMove, RefusalsBeforeAnythingIsRead) {
    auto m = testing::TestMachine::create(test::tool_machine());
    test::ShortcutShell ps;
    auto program = test::program_named("Tool");
    struct Case {
        std::optional<std::string> install_location;
        std::optional<std::string> from;
        std::string destination;
        std::string error;
    } cases[] = {
        {std::nullopt, std::nullopt, "D:\\Apps", "cannot tell where 'Tool' is installed from"},
        {"C:\\Nowhere", std::nullopt, "D:\\Apps", "install folder does not exist: C:\\Nowhere"},
        {std::nullopt, "C:\\Program Files\\Tool\\tool.exe", "D:\\Apps",
         "install folder does not exist: C:\\Program Files\\Tool\\tool.exe"},
        {std::nullopt, "C:\\Program Files\\Tool", " ", "destination is the same as the current folder"},
        {std::nullopt, "C:\\Program Files\\Tool\\", "c:\\program files", "destination is the same as the current folder"},
    };
    for (const Case& c : cases) {
        program.install_location = c.install_location;
        // One program object serves the whole table, so the uninstall text is cleared too;
        // otherwise the first case would still hold a path into the install folder.
        program.uninstall_string.reset();
        MoveOptions o;
        o.from = c.from;
        auto plan = plan_move(program, c.destination, o, test::kToolJournal);
        ASSERT_FALSE(plan.has_value()) << c.error;
        EXPECT_EQ(plan.error().message(), c.error);
    }
    EXPECT_FALSE(fs::exists(test::kToolJournal));
}

// For a program of 1,000,000 bytes the planner wants 1,050,000 free. One byte less is refused, the
// exact amount passes with a warning, and the warning ends at twice the need, 2,100,000. Messages
// round in units of 1024, which is why the refusal shows 1.0 MB on both sides and the program
// appears as 976.6 KB.
TEST(PlanMove, FreeSpaceOfTheDestinationDrive) {
    struct Case {
        uint64_t free;
        std::string outcome;
    } cases[] = {
        {1'049'999, "espaço insuficiente em E:\\: precisa 1.0 MB (com folga), tem 1.0 MB livres"},
        {1'050'000, "o destino vai ficar apertado: 1.0 MB livres em E:\\ para 976.6 KB de programa"},
        {2'099'999, "o destino vai ficar apertado: 2.0 MB livres em E:\\ para 976.6 KB de programa"},
        {2'100'000, ""},
    };
    for (const Case& c : cases) {
        auto m = testing::TestMachine::create(nlohmann::json{
            {"drives", {{{"letter", "E"}, {"free_bytes", c.free}, {"total_bytes", 1u << 30}}}},
            {"files", {{{"path", "C:\\App\\a.bin"}, {"size", 1'000'000}}}}});
        test::ShortcutShell ps;
        scan::InstalledProgram p;
        p.name = "App";
        p.install_location = "C:\\App";
        auto plan = plan_move(p, "E:\\", {}, "C:\\j.json");
        // The outcome text also selects the kind of result: this prefix means a refusal, other
        // text a warning on a valid plan, and an empty string a plan without warnings.
        if (c.outcome.starts_with("espaço")) {
            ASSERT_FALSE(plan.has_value());
            EXPECT_EQ(plan.error().message(), c.outcome);
            continue;
        }
        ASSERT_TRUE(plan.has_value()) << plan.error().chain();
        EXPECT_EQ(plan->new_root, "E:\\App");
        EXPECT_EQ(plan->files, 1u);
        EXPECT_EQ(plan->bytes, 1'000'000u);
        EXPECT_EQ(plan->warnings, c.outcome.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.outcome});
    }
}

// Drive D: is given zero free bytes and tool.exe two holders, a process and a service. Problems
// that do not prevent a move are reported as warnings, and the plan is still returned.
TEST(PlanMove, WarningsForShortcutsInUseAndAnEmptyProgramOnANetworkPath) {
    auto m = testing::TestMachine::create(test::tool_machine(nlohmann::json::parse(R"({
      "drives": [{"letter": "D", "free_bytes": 0}],
      "held": [{"path": "C:\\Program Files\\Tool\\tool.exe", "process": "tool.exe", "pid": 42},
               {"path": "C:\\Program Files\\Tool\\tool.exe", "service": "ToolSvc"}]})")));
    const auto program = test::program_named("Tool");
    {
        // Scoped to this block so that the working shell installed after it is the one the next
        // plan meets.
        test::NoPowerShell none;
        // D: has no room; a network destination is not measured.
        auto plan = plan_move(program, "\\\\server\\share\\Apps", {}, test::kToolJournal);
        ASSERT_TRUE(plan.has_value()) << plan.error().chain();
        EXPECT_EQ(plan->new_root, "\\\\server\\share\\Apps\\Tool");
        // Both holders of the same file share one warning, the service named before the process
        // although the fixture lists them the other way round.
        EXPECT_EQ(plan->warnings,
                  (std::vector<std::string>{
                      "não consegui verificar os atalhos desta máquina (chamar o powershell para os atalhos); atalhos "
                      "podem continuar apontando para a pasta antiga",
                      "tool.exe está em uso por service 'ToolSvc', tool.exe (pid 42) — feche antes de mover"}));
        EXPECT_TRUE(plan->shortcuts.empty());
        // Links are found without PowerShell, so they stay in the plan even though the shortcut
        // list is empty.
        ASSERT_EQ(plan->links.size(), 1u);
        EXPECT_EQ(plan->links[0].new_target, "\\\\server\\share\\Apps\\Tool\\tool.exe");
        ASSERT_EQ(plan->configs.size(), 1u);
        EXPECT_EQ(plan->configs[0].backup, std::string(test::kToolJournal) + ".files\\config_settings.ini.bak");
    }
    test::ShortcutShell ps;
    MoveOptions no_configs;
    // Turning this off empties the configuration list alone; shortcuts are still planned with
    // their new targets.
    no_configs.fix_configs = false;
    auto plan = plan_move(program, "\\\\server\\share\\Apps", no_configs, test::kToolJournal);
    ASSERT_TRUE(plan.has_value());
    EXPECT_TRUE(plan->configs.empty());
    ASSERT_EQ(plan->shortcuts.size(), 1u);
    EXPECT_EQ(plan->shortcuts[0].new_target, "\\\\server\\share\\Apps\\Tool\\tool.exe");

    // A program of no bytes passes on a full drive with a letter.
    m.write("C:\\Empty\\keep.txt", "");
    scan::InstalledProgram empty;
    empty.name = "Empty";
    empty.install_location = "C:\\Empty";
    auto zero = plan_move(empty, "D:\\Apps", {}, test::kToolJournal);
    ASSERT_TRUE(zero.has_value()) << zero.error().chain();
    // Zero bytes need zero free space, so a full drive meets the requirement exactly, just as
    // 1,050,000 did in the table above.
    EXPECT_EQ(zero->bytes, 0u);
}

}  // namespace
}  // namespace kibrax::relocate
