// The offline rescue scan over test disks: a machine drive holding a dead
// PC's Windows, its user profiles and a SOFTWARE hive written by hivex.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/faults.h"
#include "platform/fs.h"
#include "platform/hive.h"
#include "rescue/offline_scan.h"
#include "support/hive_fixture.h"
#include "support/test_machine.h"

namespace kibrax::rescue {
namespace {

using nlohmann::json;
using testing::HiveKey;
using testing::HiveValue;
using testing::TestMachine;

// Runs the offline scan on a made-up dead PC and checks what it finds, what it skips and which
// notes it leaves. dead_disk describes the files, folders and links on E:, and dead_pc_software
// the registry keys, which write_hive stores at kHive once the machine exists. Most tests go
// through scan_offline_windows, the whole path from root to notes; the Windows name test hands
// hive bytes straight to read_offline_software. Problems with the root are errors, while problems
// found further in become notes on a scan that still succeeds. Injected faults stay on until
// clear_faults, so they are cleared before the next scan.
const std::string kUn = "Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// The 32-bit branch of the hive. Programs found here are reported as x86, those under kUn as x64.
const std::string kUn32 = "WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// A path inside the test machine. Code that touches the real file, such as write_hive or
// resize_file, needs m.host(kHive) instead.
const std::string kHive = "E:\\Windows\\System32\\config\\SOFTWARE";

// The key number is stored with its lowest byte first, so setting byte 52 alone gives 1. That
// changes just the last character of the key, from B to C, and this last group is the one masking
// leaves visible.
std::vector<uint8_t> product_id_of_one() {
    std::vector<uint8_t> v(164, 0);
    v[52] = 1;  // the number 1: the key BBBBB-BBBBB-BBBBB-BBBBB-BBBBC
    return v;
}

// Each uninstall entry meets one rule. Zip1 has spaces to trim and Zip2 repeats it in capitals;
// Comp is a system component, Patch belongs to a parent and Blank has no real name, so these three
// are dropped. Editor is listed last among the 64-bit entries but must be sorted by name. The
// 32-bit Zip shares a name with Zip1 and stays because its architecture differs; its size is text
// and must be ignored.
std::vector<HiveKey> dead_pc_software() {
    return {
        {"Microsoft\\Windows NT\\CurrentVersion",
         {HiveValue::sz("ProductName", "Windows 10 Pro"), HiveValue::sz("DisplayVersion", "23H2"),
          HiveValue::sz("CurrentBuild", "22631"), HiveValue::binary("DigitalProductId", product_id_of_one())}},
        {"Microsoft\\Cryptography", {HiveValue::sz("MachineGuid", "dead-pc-guid")}},
        {kUn + "Zip1", {HiveValue::sz("DisplayName", " 7-Zip "), HiveValue::sz("DisplayVersion", "23.01"),
                        HiveValue::sz("Publisher", "Igor"), HiveValue::sz("InstallLocation", "C:\\Program Files\\7-Zip\\"),
                        HiveValue::dword("EstimatedSize", 5000)}},
        {kUn + "Zip2", {HiveValue::sz("DisplayName", "7-ZIP")}},
        {kUn + "Comp", {HiveValue::sz("DisplayName", "Runtime"), HiveValue::dword("SystemComponent", 1)}},
        {kUn + "Patch", {HiveValue::sz("DisplayName", "Patch"), HiveValue::sz("ParentKeyName", "Office")}},
        {kUn + "Blank", {HiveValue::sz("DisplayName", "   ")}},
        {kUn + "Editor", {HiveValue::sz("DisplayName", "editor")}},
        {kUn32 + "Zip", {HiveValue::sz("DisplayName", "7-Zip"), HiveValue::sz("EstimatedSize", "not a number")}},
    };
}

// Bruno has files and anna just an empty folder, while Public and Default hold files but are not
// people's profiles. Three links lead out of the profiles, two of them to D:\Fora with its
// 4096-byte file, so following one would show up as an extra user or a larger total.
json dead_disk(json extra_files = json::array()) {
    json files = json::array({
        {{"path", "E:\\Users\\Bruno\\Documents\\a.txt"}, {"text", "12345"}},
        {{"path", "E:\\Users\\Bruno\\Documents\\sub\\b.bin"}, {"size", 1000}},
        {{"path", "E:\\Users\\Bruno\\Desktop\\c.txt"}, {"text", "x"}},
        {{"path", "E:\\Users\\Public\\Documents\\p.txt"}, {"text", "public"}},
        {{"path", "E:\\Users\\Default\\Desktop\\d.txt"}, {"text", "default"}},
        {{"path", "D:\\Fora\\grande.bin"}, {"size", 4096}},
    });
    for (auto& f : extra_files) files.push_back(f);
    // The config folder exists without a hive, so a fresh disk counts as having Windows and yields
    // the missing-hive note.
    return {{"drives", json::array({{{"letter", "E"}, {"label", "Velho"}, {"kind", "fixed"}}})},
            {"folders", json::array({"E:\\Windows\\System32\\config", "E:\\Users\\anna", "E:\\Users\\Bruno\\Pictures",
                                     "E:\\Users\\Bruno\\Downloads", "E:\\Users\\Bruno\\Music"})},
            {"files", files},
            {"links", json::array({{{"path", "E:\\Users\\All Users"}, {"target", "E:\\ProgramData"}, {"type", "junction"}},
                                   {{"path", "E:\\Users\\Link"}, {"target", "D:\\Fora"}, {"type", "dir"}},
                                   {{"path", "E:\\Users\\Bruno\\Documents\\fora"}, {"target", "D:\\Fora"}, {"type", "junction"}}})}};
}

TEST(OfflineScan, ReadsWindowsProgramsAndProfilesAndChangesNothing) {
    auto m = TestMachine::create(dead_disk());
    testing::write_hive(m.host(kHive), dead_pc_software());
    // The snapshot comes after the hive is written; otherwise the fixture's own file would show up
    // as a change made by the scan.
    const auto before = m.state();

    // Spaces around the root are trimmed, and later paths and notes are built from the trimmed
    // form.
    auto scan = scan_offline_windows("  E:\\ ");
    ASSERT_TRUE(scan.has_value()) << scan.error().message();
    EXPECT_EQ(scan->root, "E:\\");
    EXPECT_TRUE(scan->windows_found);
    // ProductName says Windows 10, but build 22631 is a Windows 11 build, so the name is corrected
    // from the build number.
    EXPECT_EQ(scan->os_name, "Windows 11 Pro 23H2 (build 22631)");
    EXPECT_EQ(scan->windows_key_masked, "XXXXX-XXXXX-XXXXX-XXXXX-BBBBC");
    EXPECT_EQ(scan->machine_guid, "dead-pc-guid");

    std::vector<std::string> programs;
    for (const auto& p : scan->programs) programs.push_back(p.name + "|" + p.arch + "|" + p.version.value_or("-"));
    // Seven uninstall entries shrink to three. Zip2 is dropped although it has no version and Zip1
    // does, so here a repeat is judged by name without letter case and by architecture.
    EXPECT_EQ(programs, (std::vector<std::string>{"7-Zip|x64|23.01", "7-Zip|x86|-", "editor|x64|-"}));
    // The name is trimmed, but the install folder keeps its closing backslash as stored.
    EXPECT_EQ(scan->programs[0], (OfflineProgram{"7-Zip", "23.01", "Igor", "x64", "C:\\Program Files\\7-Zip\\", 5000}));
    EXPECT_EQ(scan->programs[1].estimated_size_kb, std::nullopt);

    // anna comes before Bruno, so the order ignores letter case; plain byte order would put the
    // capital B first.
    ASSERT_EQ(scan->users.size(), 2u);
    EXPECT_EQ(scan->users[0], (OfflineUser{"anna", "E:\\Users\\anna", 0, 0, {}}));
    const OfflineUser& b = scan->users[1];
    EXPECT_EQ(b.name, "Bruno");
    // Documents holds 5 + 1000 bytes and Desktop 1, giving 1006 in three files. Following the
    // junction inside Documents would add a fourth file and 4096 bytes.
    EXPECT_EQ(b.total_files, 3u);
    EXPECT_EQ(b.total_bytes, 1006u);
    std::vector<std::string> folders;
    for (const auto& f : b.folders) folders.push_back(fmt::format("{} {} {} {}", f.name, f.files, f.bytes, f.partial));
    // The columns are name, files, bytes and partial. Folders come in a fixed order, not the
    // alphabet's, and empty ones are listed as long as they exist; anna has none of them and gets
    // an empty list.
    EXPECT_EQ(folders, (std::vector<std::string>{"Desktop 1 1 false", "Documents 2 1005 false", "Downloads 0 0 false",
                                                 "Pictures 0 0 false", "Music 0 0 false"}));
    EXPECT_EQ(b.folders[1].path, "E:\\Users\\Bruno\\Documents");
    EXPECT_EQ(scan->notes,
              (std::vector<std::string>{"Varredura realizada 100% em modo só-leitura: nenhum byte foi alterado no disco de origem."}));
    EXPECT_EQ(testing::state_diff(before, m.state()), std::vector<std::string>{});

    // The order of the JSON fields is checked along with their values, so reordering the struct's
    // fields can break this text.
    EXPECT_TRUE(kibrax::json::write_compact(*scan).starts_with(
        R"J({"root":"E:\\","windows_found":true,"os_name":"Windows 11 Pro 23H2 (build 22631)","users":[{"name":"anna")J"));
    EXPECT_EQ(kibrax::json::write_compact(scan->users[0]),
              R"({"name":"anna","path":"E:\\Users\\anna","total_bytes":0,"total_files":0,"folders":[]})");
}

TEST(OfflineScan, RootErrorsAndADiskWithoutWindows) {
    auto m = TestMachine::create(dead_disk());
    // A root of nothing but spaces and tabs is treated as missing, and the message asks for one
    // instead of naming a path.
    EXPECT_EQ(scan_offline_windows(" \t").error().message(), "informe a letra ou pasta raiz do disco offline (ex.: E:\\)");
    EXPECT_EQ(scan_offline_windows(" Q:\\ ").error().message(), "unidade ou pasta não encontrada: Q:\\");
    // Losing the Windows folder costs the programs but not the users, so files can still be
    // rescued from a disk or partition without a system.
    std::filesystem::remove_all(m.host("E:\\Windows"));
    auto scan = scan_offline_windows("E:\\");
    ASSERT_TRUE(scan.has_value());
    EXPECT_FALSE(scan->windows_found);
    EXPECT_EQ(scan->users.size(), 2u);
    EXPECT_TRUE(scan->programs.empty());
    EXPECT_EQ(scan->notes, (std::vector<std::string>{
                               "Pasta Windows\\ não encontrada em E:\\ — verifique se esta é a partição do sistema.",
                               "Varredura realizada 100% em modo só-leitura: nenhum byte foi alterado no disco de origem."}));
    // Error 13 is permission denied. The profiles cannot be listed, yet the scan still succeeds
    // with no users; the note sits at index 1 because the missing Windows folder is reported
    // first.
    platform::inject_fault("E:\\Users", platform::FaultOp::List, 13);
    auto denied = scan_offline_windows("E:\\");
    platform::clear_faults();
    ASSERT_TRUE(denied.has_value());
    EXPECT_TRUE(denied->users.empty());
    EXPECT_EQ(denied->notes[1], "Sem permissão para listar E:\\Users (tente abrir o Kibrax como administrador).");
    // A plain folder is accepted as a root too. With neither Windows nor Users in it, the result
    // is two notes, not an error.
    auto bare = scan_offline_windows("D:\\Fora");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->notes[1], "Pasta Users não encontrada em D:\\Fora.");
}

TEST(OfflineScan, EachHiveProblemIsANote) {
    auto m = TestMachine::create(dead_disk());
    // Checks that the read-only note is present and last, then removes it so that each case
    // compares just the notes about its own problem.
    auto notes_of = [] {
        auto scan = scan_offline_windows("E:\\");
        EXPECT_TRUE(scan.has_value());
        EXPECT_EQ(scan->notes.back(), "Varredura realizada 100% em modo só-leitura: nenhum byte foi alterado no disco de origem.");
        return std::vector<std::string>(scan->notes.begin(), scan->notes.end() - 1);
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(notes_of(), V{"Hive SOFTWARE não encontrado em E:\\Windows\\System32\\config\\SOFTWARE (somente pastas de "
                            "usuários serão resgatáveis)."});

    const std::string signature_note =
        "Arquivo SOFTWARE não parece ser um hive válido do Windows (assinatura 'regf' ausente ou truncado).";
    // Each check on its own: long enough without the signature, and the signature on too little.
    for (const std::string& bytes : {std::string(5000, 'r'), "regf" + std::string(1000, '\0')}) {
        m.write(kHive, bytes);
        EXPECT_EQ(notes_of(), V{signature_note}) << bytes.substr(0, 4) << " " << bytes.size();
    }
    // 5004 bytes with the signature pass the first check, so reading goes on. The rest is zeros,
    // which gives the recovery note first and then the unreadable root.
    m.write(kHive, "regf" + std::string(5000, '\0'));
    EXPECT_EQ(notes_of(), (V{"Hive SOFTWARE não estava limpo (desligamento abrupto ou hibernação); lido em modo "
                             "só-leitura de recuperação.",
                             "Hive SOFTWARE corrompido: nó raiz ilegível."}));

    // One byte over the limit, to test the exact edge: 512 MiB is 536870912 bytes, and the note
    // shows the file's size of 536870913. Resizing reaches it without building that much data in
    // memory.
    std::filesystem::resize_file(m.host(kHive), fs::kOfflineHiveLimit + 1);
    EXPECT_EQ(notes_of(), V{"Hive SOFTWARE excede o limite de segurança (536870913 bytes)."});
    std::filesystem::resize_file(m.host(kHive), 0);

    testing::write_hive(m.host(kHive), dead_pc_software());
    // Error 5 is an input/output error. The hive underneath is valid, so the note can only come
    // from the failed read.
    platform::inject_fault(kHive, platform::FaultOp::Read, 5);
    EXPECT_EQ(notes_of(), V{"Falha ao ler E:\\Windows\\System32\\config\\SOFTWARE em modo só-leitura: Input/output error "
                            "(os error 5) (se for o disco do Windows em execução, ele fica bloqueado pelo sistema)."});
    platform::clear_faults();

    // Left dirty by a crash: sequence numbers differ, the programs are still read.
    std::string dirty = testing::hive_bytes(dead_pc_software());
    // Byte 4 begins the first of the header's two sequence numbers. Changing it makes them differ,
    // the sign of a write that never finished.
    dirty[4] = static_cast<char>(dirty[4] + 1);
    // Must be computed after byte 4 changes, because the checksum covers that byte. With the old
    // sum the header would be wrong in two ways and the test would no longer be about the sequence
    // numbers alone.
    const uint32_t sum = platform::hive_base_block_checksum(dirty);  // Windows keeps the checksum right
    // Stores the sum at 0x1FC with its lowest byte first: 0x11223344 would be written as 44 33 22
    // 11.
    for (int i = 0; i < 4; ++i) dirty[0x1FC + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
    m.write(kHive, dirty);
    auto scan = scan_offline_windows("E:\\");
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->notes.front(), "Hive SOFTWARE não estava limpo (desligamento abrupto ou hibernação); lido em modo "
                                   "só-leitura de recuperação.");
    EXPECT_EQ(scan->programs.size(), 3u);
}

TEST(OfflineScan, WindowsNameFromTheOfflineRegistry) {
    struct Case {
        std::vector<HiveValue> values;
        std::optional<std::string> name;
    };
    // From build 22000 on, Windows 10 in the name becomes Windows 11, but a Server name is left
    // alone even at 25000. ReleaseId and CurrentBuildNumber serve when DisplayVersion and
    // CurrentBuild are absent. A build too large for 32 bits stays as text and changes no name.
    // Without a ProductName, a build is enough to produce "Windows", while ReleaseId alone is not.
    const Case cases[] = {
        {{HiveValue::sz("ProductName", "Windows 10 Pro"), HiveValue::sz("DisplayVersion", "22H2"),
          HiveValue::sz("CurrentBuild", "19045")},
         "Windows 10 Pro 22H2 (build 19045)"},
        {{HiveValue::sz("ProductName", "Windows 10 Home"), HiveValue::sz("ReleaseId", "2009"),
          HiveValue::sz("CurrentBuildNumber", "22000")},
         "Windows 11 Home 2009 (build 22000)"},
        {{HiveValue::sz("ProductName", "Windows Server 2022"), HiveValue::sz("CurrentBuild", "25000")},
         "Windows Server 2022 (build 25000)"},
        {{HiveValue::sz("ProductName", "Windows 10 Pro"), HiveValue::sz("CurrentBuild", "99999999999")},
         "Windows 10 Pro (build 99999999999)"},
        {{HiveValue::sz("ReleaseId", "2009")}, std::nullopt},
        {{HiveValue::sz("ReleaseId", "2009"), HiveValue::sz("CurrentBuildNumber", "19041")}, "Windows 2009 (build 19041)"},
        {{HiveValue::sz("CurrentBuild", "19041")}, "Windows (build 19041)"},
        {{HiveValue::dword("ProductName", 7)}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh scan for each case, since read_offline_software fills the object it is given and
        // an earlier name or note could hide a missing one.
        OfflineScan scan;
        read_offline_software(testing::hive_bytes({{"Microsoft\\Windows NT\\CurrentVersion", c.values}}), scan);
        EXPECT_EQ(scan.os_name, c.name) << c.name.value_or("none");
        // A missing or wrongly typed name is no problem worth a note; os_name simply stays empty.
        EXPECT_TRUE(scan.notes.empty());
    }
}

}  // namespace
}  // namespace kibrax::rescue
