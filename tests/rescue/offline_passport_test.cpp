// The passport of a dead PC's disk and the rescue copy of one of its folders.
#include <gtest/gtest.h>

#include "passport/passport.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "rescue/offline_passport.h"
#include "support/test_machine.h"

namespace kibrax::rescue {
namespace {

using nlohmann::json;
using testing::TestMachine;

// Exercises three steps of an offline rescue: turning a scan into a passport, choosing the folder
// a copy goes to, and copying with verification. scan_of builds the scan by hand, with two
// programs and two users, so no hive or disk is read for it and a test changes just the fields it
// is about. The tests that write or copy files first create a TestMachine and keep it in scope
// until they finish; the ones for machine ids and target names work on values alone and need none.
// The passport test also loads the written file again, so writer and loader are held to the same
// format.
OfflineScan scan_of(std::string root) {
    OfflineScan s;
    s.root = std::move(root);
    s.windows_found = true;
    s.programs = {{"7-Zip", "23.01", "Igor", "x64", "C:\\Program Files\\7-Zip", 5000},
                  {"Jogo", std::nullopt, std::nullopt, "x86", std::nullopt, std::nullopt}};
    s.users = {{"Ana", "E:\\Users\\Ana", 3650722202ull, 1200, {}}, {"Bruno", "E:\\Users\\Bruno", 10, 1, {}}};
    return s;
}

TEST(OfflinePassport, DescribesTheDiskAndLoadsBack) {
    auto m = TestMachine::create();
    OfflineScan scan = scan_of("E:\\");
    // Already masked, so it has to come out of the passport unchanged; KeyMaskingUsersAndRefusals
    // passes in a full key to show the other path.
    scan.windows_key_masked = "XXXXX-XXXXX-XXXXX-XXXXX-BBBBC";
    auto p = offline_passport(scan, "C:\\Resgate\\novo\\passaporte.json");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->host, "PC-Offline (E:\\)");
    EXPECT_EQ(p->user, "Ana, Bruno");
    EXPECT_EQ(p->os, "Windows (offline)");
    // The scan carries no architecture for Windows itself, and one of its programs is x86, yet the
    // passport still says x86_64.
    EXPECT_EQ(p->arch, "x86_64");
    EXPECT_EQ(p->counts, (passport::Counts{2, 0, 0}));
    EXPECT_TRUE(p->disks.empty());
    ASSERT_EQ(p->keys.size(), 1u);
    EXPECT_EQ(p->keys[0], (passport::KeyLine{"Windows (hive SOFTWARE offline)", "XXXXX-XXXXX-XXXXX-XXXXX-BBBBC",
                                             "Extraído em modo só-leitura do disco do PC antigo (sempre mascarado)."}));
    // Three fixed notes come first, then one per user in scan order. Ana's 3650722202 bytes
    // divided by 1024 three times is just over 3.4, so sizes use 1024-based units; dividing by
    // powers of 1000 would print 3.7 GB.
    EXPECT_EQ(p->notes, (std::vector<std::string>{
                            "Passaporte gerado por resgate offline a partir de E:\\.",
                            "Este arquivo DESCREVE o PC antigo; ele não contém os programas nem os seus arquivos.",
                            "Chaves de produto entram MASCARADAS de propósito.",
                            "Usuário offline 'Ana': 1200 arquivo(s), 3.4 GB",
                            "Usuário offline 'Bruno': 1 arquivo(s), 10 B"}));
    // Programs on a disk that does not boot can only be reinstalled, so every entry is marked as
    // not movable and gets the same advice, even 7-Zip, whose folder is known.
    for (const auto& prog : p->programs) {
        EXPECT_FALSE(prog.movable);
        EXPECT_EQ(prog.winget_id, std::nullopt);
        EXPECT_EQ(prog.note, "Disco offline (PC que não liga): reinstale no PC novo e resgate seus arquivos da pasta Users.");
    }
    EXPECT_EQ(p->programs[0].root, "C:\\Program Files\\7-Zip");
    auto back = passport::passport_load("C:\\Resgate\\novo\\passaporte.json");
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Full equality after the reload means that a passport field which is written but not read
    // back, or the reverse, fails here. The absent version, publisher and folder of Jogo go
    // through the same round trip.
    EXPECT_EQ(*back, *p);
}

TEST(OfflinePassport, MachineIdComesFromTheDisk) {
    OfflineScan on_e = scan_of("E:\\");
    on_e.machine_guid = "disk-one";
    OfflineScan on_f = scan_of("F:\\");
    on_f.machine_guid = "disk-one";
    OfflineScan other = scan_of("E:\\");
    other.machine_guid = "disk-two";
    const std::string id = offline_machine_id(on_e);
    // Eight characters of "offline-" plus twelve hexadecimal digits make 20. The digit check below
    // starts at index 8 because the prefix itself holds letters outside a to f.
    EXPECT_EQ(id.size(), 20u);
    EXPECT_TRUE(id.starts_with("offline-"));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos);
    EXPECT_EQ(offline_machine_id(on_f), id);      // the same disk under another letter
    EXPECT_NE(offline_machine_id(other), id);     // two disks never share one
    // Without a MachineGuid the root is all there is.
    EXPECT_NE(offline_machine_id(scan_of("E:\\")), offline_machine_id(scan_of("F:\\")));
    // Equal input gives an equal id, so nothing random or time-based may enter it; otherwise a
    // second scan of the same disk would look like another PC.
    EXPECT_EQ(offline_machine_id(scan_of("E:\\")), offline_machine_id(scan_of("E:\\")));
}

TEST(OfflinePassport, KeyMaskingUsersAndRefusals) {
    auto m = TestMachine::create();
    OfflineScan scan = scan_of("E:\\");
    // With no users the owner falls back to a fixed word, and just the three fixed notes remain.
    scan.users.clear();
    scan.os_name = "Windows 10 Pro";
    scan.windows_key_masked = "ABCDE-FGHJK-MNPQR-TVWXY-23467";  // not masked yet
    auto p = offline_passport(scan, "C:\\p.json");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->user, "desconhecido");
    EXPECT_EQ(p->notes.size(), 3u);
    EXPECT_EQ(p->os, "Windows 10 Pro");
    // The passport masks the key itself instead of relying on the scan: the first four groups are
    // replaced and the last group, 23467, is kept.
    EXPECT_EQ(p->keys[0].masked, "XXXXX-XXXXX-XXXXX-XXXXX-23467");

    // A scan without programs is refused before anything is written, which the exists check below
    // confirms. The users were cleared earlier, but the first call shows that this alone is no
    // reason to refuse.
    scan.programs.clear();
    auto empty = offline_passport(scan, "C:\\vazio.json");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(),
              "nenhum programa encontrado no registro de E:\\: um passaporte vazio não poderia ser aberto depois");
    EXPECT_FALSE(fs::exists("C:\\vazio.json"));

    // An ordinary file sits where the parent folder is needed, so creating that folder fails. The
    // outer error names the passport being written, and its cause names the step that failed.
    m.write("C:\\ocupado", "x");
    auto bad = offline_passport(scan_of("E:\\"), "C:\\ocupado\\p.json");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "gravar passaporte offline em C:\\ocupado\\p.json");
    EXPECT_EQ(bad.error().cause()->message(), "criar a pasta de C:\\ocupado");
}

TEST(RescueTarget, NamesOfTheParentAndTheFolderNeverLeavingTheDestination) {
    struct Case {
        const char* src;
        const char* target;
    };
    // The target keeps at most the last two names of the source, without the drive. Dots are
    // resolved first: E:\Users\Ana\.. becomes E:\Users and gives Users, and a climb above the root
    // stays at the root, so E:\Users\..\..\..\Windows gives Windows. If ".." were copied into the
    // target instead, the rescue could write outside the destination.
    const Case cases[] = {
        {"E:\\Users\\Ana\\Documents", "D:\\Resgate\\Ana\\Documents"},
        {"E:\\Users\\Ana", "D:\\Resgate\\Users\\Ana"},
        {"E:\\Dados", "D:\\Resgate\\Dados"},
        {"E:\\", "D:\\Resgate"},
        {"E:\\Users\\Ana\\..", "D:\\Resgate\\Users"},
        {"E:\\Users\\.", "D:\\Resgate\\Users"},
        {"E:\\..\\..", "D:\\Resgate"},
        {"E:\\Users\\..\\..\\..\\Windows", "D:\\Resgate\\Windows"},
        {"E:\\Users\\Ana\\Documents\\", "D:\\Resgate\\Ana\\Documents"},
    };
    for (const auto& c : cases) EXPECT_EQ(rescue_target(c.src, "D:\\Resgate"), c.target) << c.src;
}

TEST(RescueCopy, VerifiedResumingAndTheSourceUntouched) {
    // The destination starts half done: a.txt already matches the source, while b.txt exists with
    // other text and must be replaced.
    auto m = TestMachine::create(json{
        {"drives", json::array({{{"letter", "E"}, {"kind", "fixed"}}})},
        {"files", json::array({{{"path", "E:\\Users\\Ana\\Documents\\a.txt"}, {"text", "alfa"}},
                               {{"path", "E:\\Users\\Ana\\Documents\\sub\\b.txt"}, {"text", "beta"}},
                               {{"path", "D:\\Resgate\\Ana\\Documents\\a.txt"}, {"text", "alfa"}},
                               {{"path", "D:\\Resgate\\Ana\\Documents\\sub\\b.txt"}, {"text", "velho"}}})}});
    // Taken before the copy so that the diff afterwards can be searched for lines naming E:.
    // Changes on D: are expected and pass.
    const auto source_before = m.state();
    std::atomic<bool> stop{false};
    auto stats = rescue_copy_folder("E:\\Users\\Ana\\Documents", "D:\\Resgate\\Ana\\Documents", stop, {});
    ASSERT_TRUE(stats.has_value()) << stats.error().message();
    EXPECT_EQ(stats->files, 2u);
    EXPECT_EQ(stats->resumed, 1u);
    EXPECT_EQ(stats->verified, 2u);  // the resumed file was compared too
    EXPECT_TRUE(stats->errors.empty());
    EXPECT_EQ(m.read("D:\\Resgate\\Ana\\Documents\\sub\\b.txt"), "beta");
    for (const auto& line : testing::state_diff(source_before, m.state())) EXPECT_TRUE(line.find("E:") == std::string::npos) << line;

    // The flag is already set when the copy starts. Cancelling is reported as a successful result
    // with cancelled set, not as an error.
    stop = true;
    auto stopped = rescue_copy_folder("E:\\Users\\Ana\\Documents", "D:\\Outro", stop, {});
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(stopped->cancelled);
    // The flag is still set here, so a missing source is reported as an error even when the copy
    // is to stop.
    EXPECT_EQ(rescue_copy_folder("E:\\Nada", "D:\\X", stop, {}).error().message(), "source is not a folder: E:\\Nada");
}

TEST(RescueCopy, AFileWhoseTwoReadsDifferIsUnreadableNotVerified) {
    // A failing disk: the bytes of one read are not those of the next. The
    // fault is on for the copy and off for the read after it, or the reverse.
    for (const bool corrupt_first : {true, false}) {
        auto m = TestMachine::create(json{
            {"drives", json::array({{{"letter", "E"}, {"kind", "fixed"}}})},
            {"files", json::array({{{"path", "E:\\Docs\\a.txt"}, {"text", "alfa"}},
                                   {{"path", "E:\\Docs\\b.txt"}, {"text", "beta"}}})}});
        const std::string flaky = m.host("E:\\Docs\\a.txt");
        // In this pass the first read, the one being copied, is corrupt and the later one is good;
        // the other pass swaps them. Either way the two reads disagree, and nothing tells which of
        // them was right.
        if (corrupt_first) platform::inject_fault(flaky, platform::FaultOp::Corrupt, 0);
        std::atomic<bool> stop{false};
        auto stats = rescue_copy_folder("E:\\Docs", "D:\\Resgate", stop, [&](const transfer::CopyProgress& p) {
            // Reports before the last file is done are ignored. The faults are switched once
            // files_done reaches files_total, between the copying and the second read of the
            // source.
            if (p.files_done < p.files_total) return;
            platform::clear_faults();
            if (!corrupt_first) platform::inject_fault(flaky, platform::FaultOp::Corrupt, 0);
        });
        // Faults outlive the copy, so they are cleared before any assertion can leave the test and
        // carry one into the next pass.
        platform::clear_faults();
        ASSERT_TRUE(stats.has_value()) << stats.error().message();
        // One bad file does not fail the whole copy: b.txt is still verified, while a.txt appears
        // in both failed and errors.
        EXPECT_EQ(stats->verified, 1u) << corrupt_first;
        EXPECT_EQ(stats->failed, std::vector<std::string>{"a.txt"}) << corrupt_first;
        EXPECT_EQ(stats->errors, std::vector<std::string>{"a.txt: ilegível: duas leituras da origem deram bytes "
                                                          "diferentes; a cópia não foi verificada"})
            << corrupt_first;
        // A digest is recorded for the verified file alone, so the unreadable one cannot pass for
        // a checked copy.
        ASSERT_EQ(stats->digests.size(), 1u);
        EXPECT_EQ(stats->digests[0].rel, "b.txt");
    }
}

}  // namespace
}  // namespace kibrax::rescue
