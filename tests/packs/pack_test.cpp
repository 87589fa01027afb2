// Export, inspection and restore of packs on test machines, with fake
// editors and icacls.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "packs/export.h"
#include "packs/preview.h"
#include "packs/restore.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "transfer/file_copy.h"
#include "support/fake_tools.h"
#include "support/kill_point.h"
#include "support/test_machine.h"

namespace kibrax::packs {
namespace {

using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;

const char* kMachine = R"({"files": [
    {"path": "C:\\Users\\ana\\.ssh\\id_ed25519", "text": "-----BEGIN OPENSSH PRIVATE KEY-----"},
    {"path": "C:\\Users\\ana\\.ssh\\id_ed25519.pub", "text": "ssh-ed25519 AAAA"},
    {"path": "C:\\Users\\ana\\.ssh\\chave", "text": "-----BEGIN RSA PRIVATE KEY-----"},
    {"path": "C:\\Users\\ana\\.gitconfig", "text": "[user]\n\tname = Ana\n"},
    {"path": "C:\\Users\\ana\\.npmrc", "text": "//registry/:_authToken=segredo"},
    {"path": "C:\\Users\\ana\\AppData\\Roaming\\Code\\User\\settings.json", "text": "{}"}]})";

// The names in a folder, sorted.
std::vector<std::string> folder_names(const TestMachine& m, const std::string& win) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(m.host(win))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

PackItem find(const std::vector<PackItem>& items, std::string_view id) {
    for (const auto& i : items)
        if (i.id == id) return i;
    throw std::runtime_error("no item");
}

unsigned mode_of(const TestMachine& m, const std::string& win) {
    struct stat st {};
    EXPECT_EQ(::stat(m.host(win).c_str(), &st), 0) << win;
    return st.st_mode & 0777;
}

std::vector<PackItem> chosen(std::initializer_list<const char*> ids) {
    const auto all = pack_catalogue();
    std::vector<PackItem> out;
    for (const char* id : ids) out.push_back(find(all, id));
    return out;
}

TEST(PackExport, CopiesItemsWritesListsAndManifestAndResumes) {
    TestMachine m = TestMachine::create(kMachine);
    FakeTools tools;
    tools.install("wsl", {.exit_code = 1});
    tools.install("code", {.out = "ms-python.python\nesbenp.prettier-vscode\n"});
    std::atomic<bool> stop{false};
    const auto items = chosen({"dev-ssh", "dev-gitconfig", "dev-vscode", "dev-npmrc", "dev-wsl"});
    const auto rep = pack_export(items, "D:\\Pack", stop, resolve_user_dirs());
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->items_exported, 4u);
    EXPECT_EQ(rep->files, 6u);
    EXPECT_EQ(rep->verified, 6u);
    EXPECT_TRUE(rep->errors.empty());
    ASSERT_EQ(rep->results.size(), 5u);
    EXPECT_EQ(rep->results[1].dst, "D:\\Pack\\dev-gitconfig");
    EXPECT_TRUE(rep->results[4].skipped);  // dev-wsl: no single source
    EXPECT_EQ(m.read("D:\\Pack\\dev-gitconfig\\.gitconfig"), "[user]\n\tname = Ana\n");
    EXPECT_EQ(m.read("D:\\Pack\\vscode-extensions.txt"), "ms-python.python\nesbenp.prettier-vscode\n");
    EXPECT_FALSE(fs::exists("D:\\Pack\\dev-wsl"));
    // Keys and registry tokens stay readable by their owner only in the pack.
    EXPECT_EQ(mode_of(m, "D:\\Pack\\dev-ssh\\id_ed25519"), 0600u);
    EXPECT_EQ(mode_of(m, "D:\\Pack\\dev-ssh\\chave"), 0600u);
    EXPECT_EQ(mode_of(m, "D:\\Pack\\dev-npmrc\\.npmrc"), 0600u);

    const std::string text = m.read("D:\\Pack\\pack-manifest.json");
    EXPECT_EQ(text.back(), '}');
    const auto manifest = read_manifest(text);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->host, "PC-ANA");
    EXPECT_EQ(manifest->items.size(), 5u);
    EXPECT_EQ(manifest->notes, manifest_notes());
    // bytes before files in a catalogue item, files before bytes in a result.
    EXPECT_LT(text.find("\"bytes\""), text.find("\"files\""));
    const std::string answer = json::write_compact(*rep);
    EXPECT_LT(answer.find("\"files\""), answer.find("\"bytes\""));

    const auto again = pack_export(items, "D:\\Pack", stop, resolve_user_dirs());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->resumed, 6u);
    EXPECT_EQ(again->results[1].resumed, 1u);
}

// The export tells how far it is by bytes, through a folder item and a
// large file item alike, and ends on all of them.
TEST(PackExport, TellsItsProgressByBytesAndEndsOnTheTotal) {
    TestMachine m = TestMachine::create(kMachine);
    m.write("C:\\Users\\ana\\.gitconfig", std::string(24u << 20, 'g'));
    std::atomic<bool> stop{false};
    const auto items = chosen({"dev-ssh", "dev-gitconfig"});
    std::vector<PackExportProgress> seen;
    const auto rep = pack_export(items, "D:\\Pack", stop, resolve_user_dirs(),
                                 [&](const PackExportProgress& p) { seen.push_back(p); });
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    ASSERT_FALSE(seen.empty());
    const uint64_t all = rep->bytes;
    EXPECT_EQ(seen.back().bytes_done, all);
    EXPECT_EQ(seen.back().bytes_total, all);
    EXPECT_EQ(seen.back().items_done, 2u);
    EXPECT_EQ(seen.back().files_done, rep->files);
    size_t inside_the_large_file = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_LE(seen[i].bytes_done, seen[i].bytes_total);
        if (i > 0) EXPECT_GE(seen[i].bytes_done, seen[i - 1].bytes_done) << i;
        if (seen[i].item == "dev-gitconfig" && seen[i].bytes_done > all - (24u << 20) && seen[i].bytes_done < all)
            ++inside_the_large_file;
    }
    EXPECT_GE(inside_the_large_file, 1u);
}

// A stop pressed while one large file is copied ends the export there: the
// file is not left half-written in the pack, and the answer says stopped.
TEST(PackExport, AStopDuringALargeFileEndsTheExportAndLeavesNoPartOfIt) {
    TestMachine m = TestMachine::create(kMachine);
    m.write("C:\\Users\\ana\\.gitconfig", std::string(24u << 20, 'g'));
    std::atomic<bool> stop{false};
    const auto rep = pack_export(chosen({"dev-gitconfig", "dev-npmrc"}), "D:\\Pack", stop, resolve_user_dirs(),
                                 [&](const PackExportProgress& p) {
                                     if (p.item == "dev-gitconfig" && p.bytes_done > 0) stop.store(true);
                                 });
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_TRUE(rep->cancelled);
    EXPECT_EQ(rep->items_exported, 0u);
    EXPECT_TRUE(rep->errors.empty());
    EXPECT_FALSE(fs::exists("D:\\Pack\\dev-gitconfig\\.gitconfig"));
    EXPECT_FALSE(fs::exists("D:\\Pack\\dev-npmrc"));
    EXPECT_TRUE(fs::exists("D:\\Pack\\pack-manifest.json"));
}

TEST(PackExport, StoppedBeforeTheFirstItemStillWritesTheManifest) {
    TestMachine m = TestMachine::create(kMachine);
    std::atomic<bool> stop{true};
    const auto items = chosen({"dev-ssh", "dev-gitconfig"});
    const auto rep = pack_export(items, "D:\\Pack", stop, resolve_user_dirs());
    ASSERT_TRUE(rep.has_value());
    EXPECT_TRUE(rep->cancelled);
    const auto manifest = read_manifest(m.read("D:\\Pack\\pack-manifest.json"));
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->items.size(), 2u);
    EXPECT_TRUE(manifest->results.empty());
}

TEST(PackExport, ACopyThatDoesNotMatchIsNotLeftInThePack) {
    TestMachine m = TestMachine::create(kMachine);
    m.write("D:\\Pack\\dev-gitconfig\\.gitconfig", "older content");
    platform::inject_fault("D:\\Pack\\dev-gitconfig\\.gitconfig", platform::FaultOp::Corrupt, 0);
    std::atomic<bool> stop{false};
    const auto rep = pack_export(chosen({"dev-gitconfig"}), "D:\\Pack", stop, resolve_user_dirs());
    platform::clear_faults();
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(rep->errors, (std::vector<std::string>{
                               "dev-gitconfig: SHA-256 divergente após copiar C:\\Users\\ana\\.gitconfig"}));
    EXPECT_EQ(rep->items_exported, 0u);
    EXPECT_FALSE(fs::exists("D:\\Pack\\dev-gitconfig\\.gitconfig"));
}

TEST(PackRecords, ManifestReaderIsStrict) {
    PackManifest good{kPackSchema, 1, "PC", "ana",
                      {{"dev-ssh", PackKind::Dev, "t", "p", true, 1, 1, "n", "folder"}}, {}, manifest_notes()};
    const std::string text = write_manifest(good);
    ASSERT_TRUE(read_manifest(text).has_value());
    auto edit = [&](std::string from, std::string to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    EXPECT_FALSE(read_manifest(edit("\"kind_detail\": \"folder\"", "\"x\": 1")).has_value());
    EXPECT_FALSE(read_manifest(edit("\"kind\": \"dev\"", "\"kind\": \"Dev\"")).has_value());
    EXPECT_FALSE(read_manifest(edit("\"bytes\": 1", "\"bytes\": -1")).has_value());
    EXPECT_FALSE(read_manifest(edit("\"bytes\": 1", "\"bytes\": 1.5")).has_value());
    EXPECT_TRUE(read_manifest(edit("\"note\": \"n\"", "\"note\": \"n\", \"extra\": {\"a\": [1]}")).has_value());
    EXPECT_TRUE(read_manifest(edit("kibrax/pack/1", "kibrax/pack/9")).has_value());
    EXPECT_EQ(extension_list_text({"a.b", "c.d"}), "a.b\nc.d\n");

    struct Case {
        std::string id, folder;
    };
    for (const Case& c : std::vector<Case>{{"gamer-steam-0", "gamer-steam-0"}, {"a.b c", "a_b_c"},
                                           {"çã", "__"}, {"", "item"}, {"..\\x", "___x"}})
        EXPECT_EQ(sanitize_pack_id(c.id), c.folder) << c.id;
}

// A pack folder written by hand: a manifest of the given items, each item's
// folder with the given files.
void write_pack(TestMachine& m, const std::vector<PackItem>& items,
                const std::vector<std::pair<std::string, std::string>>& files) {
    PackManifest man{kPackSchema, 1700000000, "PC-VELHO", "ana", items, {}, manifest_notes()};
    m.write("D:\\Pack\\pack-manifest.json", write_manifest(man));
    for (const auto& [path, text] : files) m.write("D:\\Pack\\" + path, text);
}

PackItem folder_item(std::string id, std::string detail = "folder") {
    return {std::move(id), PackKind::Gamer, "Título", "X:\\old", true, 0, 0, "", std::move(detail)};
}

TEST(PackInspect, TargetsStayBelowTheirBaseFolders) {
    TestMachine m = TestMachine::create(R"({})");
    write_pack(m,
               {folder_item("gamer-steam-..\\..\\..\\Windows"), folder_item("estranho"),
                folder_item("outro", "steam-library"), folder_item("creator-obs"), folder_item("sumido")},
               {{sanitize_pack_id("gamer-steam-..\\..\\..\\Windows") + "\\a.txt", "a"}, {"estranho\\b.txt", "b"}, {"outro\\c.txt", "c"},
                {"creator-obs\\d.txt", "dd"}});
    const auto rep = pack_inspect("  D:\\Pack  ", resolve_user_dirs());
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    ASSERT_EQ(rep->items.size(), 4u);
    EXPECT_EQ(rep->items[0].target_path, "C:\\Users\\ana\\SteamLibrary-_________Windows");
    EXPECT_EQ(rep->items[1].target_path, "C:\\Users\\ana\\Documents\\Kibrax Packs Restored\\estranho");
    EXPECT_EQ(rep->items[2].target_path, "C:\\Users\\ana\\SteamLibrary-extra");
    EXPECT_EQ(rep->items[3].target_path, "C:\\Users\\ana\\AppData\\Roaming\\obs-studio");
    EXPECT_EQ(rep->items[3].bytes, 2u);
    EXPECT_EQ(rep->warnings,
              (std::vector<std::string>{
                  "Item 'estranho' não tem destino padrão conhecido; será restaurado com segurança em "
                  "C:\\Users\\ana\\Documents\\Kibrax Packs Restored\\estranho.",
                  "Item 'Título' consta no manifesto mas a pasta 'sumido' não existe no pack."}));
    EXPECT_EQ(pack_inspect("   ", resolve_user_dirs()).error().message(),
              "informe a pasta do pack ou o arquivo pack-manifest.json");
    EXPECT_EQ(pack_inspect("D:\\Nada", resolve_user_dirs()).error().message(), "pack não encontrado: D:\\Nada");
}

TEST(PackRestore, KeepsReplacedFilesAndRestrictsSsh) {
    TestMachine m = TestMachine::create(kMachine);
    FakeTools tools;
    tools.install("wsl", {.exit_code = 1});
    tools.install("code", {.exit_code = 1});
    std::atomic<bool> stop{false};
    ASSERT_TRUE(pack_export(chosen({"dev-ssh", "dev-gitconfig"}), "D:\\Pack", stop, resolve_user_dirs()).has_value());
    m.write("C:\\Users\\ana\\.gitconfig", "[user]\n\tname = Nova\n");
    tools.install("icacls", {});

    const auto dry = pack_restore("D:\\Pack", {}, true, stop);
    ASSERT_TRUE(dry.has_value());
    EXPECT_EQ(dry->items_restored, 2u);
    EXPECT_EQ(dry->files, 4u);
    EXPECT_TRUE(tools.calls("icacls").empty());
    EXPECT_EQ(m.read("C:\\Users\\ana\\.gitconfig"), "[user]\n\tname = Nova\n");

    const auto rep = pack_restore("D:\\Pack", {"dev-gitconfig", "dev-ssh", "dev-gitconfig"}, false, stop);
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->items_restored, 2u);
    EXPECT_TRUE(rep->errors.empty());
    EXPECT_TRUE(rep->ssh_acl_applied);
    EXPECT_EQ(m.read("C:\\Users\\ana\\.gitconfig"), "[user]\n\tname = Ana\n");
    ASSERT_FALSE(rep->warnings.empty());
    const std::string& last = rep->warnings.back();
    const std::string prefix = "Conteúdo anterior dos arquivos substituídos guardado em ";
    ASSERT_EQ(last.substr(0, prefix.size()), prefix);
    const std::string kept = last.substr(prefix.size(), last.size() - prefix.size() - 1);
    EXPECT_EQ(m.read(kept + "\\dev-gitconfig\\.gitconfig"), "[user]\n\tname = Nova\n");
    EXPECT_FALSE(fs::exists(kept + "\\dev-ssh"));  // identical keys are left as they are, not kept twice

    const auto calls = tools.calls("icacls");
    ASSERT_EQ(calls.size(), 3u);  // the folder, then the two private keys (not the .pub)
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"C:\\Users\\ana\\.ssh", "/inheritance:r", "/grant:r",
                                                       "ana:(OI)(CI)F"}));
    EXPECT_EQ(calls[1].args.back(), "ana:F");
    EXPECT_EQ(pack_restore("D:\\Pack", {"DEV-SSH"}, false, stop).error().message(),
              "nenhum item válido selecionado para restaurar neste pack");
}

TEST(PackRestore, SshWithCopyErrorsStillGetsItsRightsAndAKeyFailureClearsTheFlag) {
    TestMachine m = TestMachine::create(kMachine);
    FakeTools tools;
    tools.install("wsl", {.exit_code = 1});
    std::atomic<bool> stop{false};
    ASSERT_TRUE(pack_export(chosen({"dev-ssh"}), "D:\\Pack", stop, resolve_user_dirs()).has_value());
    tools.install("icacls", {});
    tools.reply("icacls", {.args = {"C:\\Users\\ana\\.ssh\\chave", "..."}, .out = "negado\n", .exit_code = 5});
    m.write("C:\\Users\\ana\\.ssh\\id_ed25519.pub", "mudou");
    platform::inject_fault("C:\\Users\\ana\\.ssh\\id_ed25519.pub", platform::FaultOp::Rename, EACCES);
    const auto rep = pack_restore("D:\\Pack", {"dev-ssh"}, false, stop);
    platform::clear_faults();
    ASSERT_TRUE(rep.has_value());
    EXPECT_EQ(rep->errors.size(), 1u);
    EXPECT_EQ(tools.calls("icacls").size(), 3u);  // rights set despite the failed copy
    EXPECT_FALSE(rep->ssh_acl_applied);
    EXPECT_NE(std::find(rep->warnings.begin(), rep->warnings.end(),
                        "Falha ao aplicar ACL na chave privada C:\\Users\\ana\\.ssh\\chave: icacls retornou Some(5): "
                        "negado"),
              rep->warnings.end());
}

TEST(PackRestore, SteamLibraryNeverReplacesTheLiveLibraryFolders) {
    TestMachine m = TestMachine::create(R"({"files": [
        {"path": "C:\\Program Files (x86)\\Steam\\steamapps\\libraryfolders.vdf",
         "text": "\"libraryfolders\" { \"0\" { \"path\" \"C:\\\\Program Files (x86)\\\\Steam\" } }"}]})");
    write_pack(m, {folder_item("gamer-steam-0", "steam-library"), folder_item("gamer-steam-1", "steam-library")},
               {{"gamer-steam-0\\steamapps\\libraryfolders.vdf", "velho"},
                {"gamer-steam-0\\steamapps\\appmanifest_1.acf", "\"AppState\" {}"},
                {"gamer-steam-1\\steamapps\\appmanifest_2.acf", "\"AppState\" {}"}});
    std::atomic<bool> stop{false};
    const auto rep = pack_restore("D:\\Pack", {}, false, stop);
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_TRUE(rep->errors.empty());
    EXPECT_TRUE(rep->steam_registered);
    EXPECT_EQ(m.read("C:\\Program Files (x86)\\Steam\\steamapps\\libraryfolders.vdf").substr(0, 16), "\"libraryfolders\"");
    EXPECT_EQ(m.read("C:\\Program Files (x86)\\Steam\\steamapps\\appmanifest_1.acf"), "\"AppState\" {}");
    EXPECT_EQ(m.read("C:\\Users\\ana\\SteamLibrary-1\\steamapps\\appmanifest_2.acf"), "\"AppState\" {}");
}

}  // namespace
}  // namespace kibrax::packs

namespace kibrax::packs {
namespace {

TEST(PackRestore, PrivateKeysByNameAndByContent) {
    TestMachine m = TestMachine::create(R"({"files": [
        {"path": "C:\\k\\chave", "text": "-----BEGIN RSA PRIVATE KEY-----\nMII"},
        {"path": "C:\\k\\vazio", "text": ""},
        {"path": "C:\\k\\texto", "text": "nada aqui"}]})");
    struct Case {
        const char* path;
        bool key;
    };
    for (const Case& c : std::vector<Case>{{"C:\\k\\ID_RSA", true}, {"C:\\k\\id_rsa.pub", false},
                                           {"C:\\k\\server.PEM", true}, {"C:\\k\\server.pem.pub", false},
                                           {"C:\\k\\Known_Hosts", false}, {"C:\\k\\config", false},
                                           {"C:\\k\\chave", true}, {"C:\\k\\vazio", false}, {"C:\\k\\texto", false}})
        EXPECT_EQ(is_private_key_file(c.path), c.key) << c.path;
}

TEST(PackRestore, ToolFailuresBecomeWarnings) {
    TestMachine m = TestMachine::create(R"({})");
    FakeTools tools;
    tools.install("icacls", {.out = "  saída  \n", .exit_code = 2});
    EXPECT_EQ(run_icacls({"x"}).error().message(), "icacls retornou Some(2): saída");
    std::atomic<bool> stop{false};
    std::vector<std::string> warnings;
    EXPECT_EQ(install_editor_extensions({"nao-ha-code-aqui"}, "VS Code", {"a.b", "c.d"}, stop, warnings), 0u);
    EXPECT_EQ(warnings, (std::vector<std::string>{"CLI do VS Code não encontrado neste PC; 2 extensão(ões) ficaram "
                                                  "pendentes para instalar após instalar o VS Code."}));
    warnings.clear();
    tools.install("code", {});
    tools.reply("code", {.args = {"--install-extension", "c.d"}, .err = "sem rede\n", .exit_code = 1});
    EXPECT_EQ(install_editor_extensions({"code"}, "VS Code", {"a.b", "-bad", "c.d"}, stop, warnings), 1u);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Extensão '-bad' rejeitada na instalação do VS Code por formato inválido.",
                            "VS Code: falha ao instalar extensão 'c.d' (sem rede)"}));
}

TEST(PackRestore, DryRunWarnsOfAnUnlistedSteamLibraryAndStopEndsTheLoop) {
    TestMachine m = TestMachine::create(R"({})");
    write_pack(m, {folder_item("gamer-steam-1", "steam-library")}, {{"gamer-steam-1\\steamapps\\a.acf", "x"}});
    std::atomic<bool> stop{false};
    const auto dry = pack_restore("D:\\Pack", {}, true, stop);
    ASSERT_TRUE(dry.has_value());
    EXPECT_FALSE(dry->steam_registered);
    EXPECT_EQ(dry->files, 1u);
    ASSERT_EQ(dry->warnings.size(), 1u);
    EXPECT_TRUE(dry->warnings[0].starts_with("Biblioteca Steam (C:\\Users\\ana\\SteamLibrary-1) ainda não consta")) << dry->warnings[0];
    stop = true;
    const auto stopped = pack_restore("D:\\Pack", {}, false, stop);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->warnings, (std::vector<std::string>{"Restauração interrompida pelo usuário."}));
    EXPECT_EQ(stopped->items_restored, 0u);
    EXPECT_FALSE(fs::exists("C:\\Users\\ana\\SteamLibrary-1"));
}

// The folder the last warning of a real restore names as holding the former
// content of what it replaced.
std::string kept_folder(const PackRestoreReport& rep) {
    const std::string prefix = "Conteúdo anterior dos arquivos substituídos guardado em ";
    if (rep.warnings.empty() || !rep.warnings.back().starts_with(prefix)) return "";
    const std::string& last = rep.warnings.back();
    return last.substr(prefix.size(), last.size() - prefix.size() - 1);
}

TEST(PackRestore, KeepsReplacedFilesInSubfoldersAndOverSameSizeDifferentContent) {
    TestMachine m = TestMachine::create(R"({"files": [
        {"path": "C:\\Users\\ana\\AppData\\Roaming\\obs-studio\\basic\\scenes\\cena.json", "text": "cena velha"},
        {"path": "C:\\Users\\ana\\AppData\\Roaming\\obs-studio\\igual.ini", "text": "igual"}]})");
    write_pack(m, {folder_item("creator-obs")},
               {{"creator-obs\\basic\\scenes\\cena.json", "cena nova!"}, {"creator-obs\\igual.ini", "igual"}});
    std::atomic<bool> stop{false};
    const auto rep = pack_restore("D:\\Pack", {}, false, stop);
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->errors, std::vector<std::string>{});
    EXPECT_EQ(m.read("C:\\Users\\ana\\AppData\\Roaming\\obs-studio\\basic\\scenes\\cena.json"), "cena nova!");
    const std::string kept = kept_folder(*rep);
    ASSERT_FALSE(kept.empty());
    // Same size, other bytes: still kept, under its own subfolder.
    EXPECT_EQ(m.read(kept + "\\creator-obs\\basic\\scenes\\cena.json"), "cena velha");
    EXPECT_FALSE(fs::exists(kept + "\\creator-obs\\igual.ini"));  // identical: not replaced, not kept
}

TEST(PackRestore, NothingIsReplacedWhenItsFormerContentCannotBeKept) {
    TestMachine m = TestMachine::create(R"({"files": [
        {"path": "C:\\Users\\ana\\AppData\\Roaming\\obs-studio\\basic\\cena.json", "text": "cena velha"},
        {"path": "C:\\Users\\ana\\Documents\\Kibrax Packs Backup", "text": "um arquivo onde iria a pasta"}]})");
    write_pack(m, {folder_item("creator-obs")}, {{"creator-obs\\basic\\cena.json", "cena nova!"}, {"creator-obs\\novo.ini", "n"}});
    std::atomic<bool> stop{false};
    const auto rep = pack_restore("D:\\Pack", {}, false, stop);
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    ASSERT_EQ(rep->errors.size(), 1u);
    EXPECT_TRUE(rep->errors[0].starts_with(
        "creator-obs: guardar C:\\Users\\ana\\AppData\\Roaming\\obs-studio\\basic\\cena.json"))
        << rep->errors[0];
    EXPECT_EQ(rep->items_restored, 0u);
    EXPECT_EQ(m.read("C:\\Users\\ana\\AppData\\Roaming\\obs-studio\\basic\\cena.json"), "cena velha");
    EXPECT_FALSE(fs::exists("C:\\Users\\ana\\AppData\\Roaming\\obs-studio\\novo.ini"));
    EXPECT_EQ(kept_folder(*rep), "");
}

TEST(PackRestore, AKeptSecretIsReadableByItsOwnerOnly) {
    TestMachine m = TestMachine::create(kMachine);
    FakeTools tools;
    tools.install("wsl", {.exit_code = 1});
    tools.install("icacls", {});
    std::atomic<bool> stop{false};
    ASSERT_TRUE(pack_export(chosen({"dev-ssh", "dev-npmrc", "dev-gitconfig"}), "D:\\Pack", stop, resolve_user_dirs()).has_value());
    m.write("C:\\Users\\ana\\.ssh\\id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY----- antiga");
    m.write("C:\\Users\\ana\\.npmrc", "//registry/:_authToken=antigo");
    m.write("C:\\Users\\ana\\.gitconfig", "[user]\n\tname = Bia\n");
    const auto rep = pack_restore("D:\\Pack", {}, false, stop);
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->errors, std::vector<std::string>{});
    const std::string kept = kept_folder(*rep);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(m.read(kept + "\\dev-ssh\\id_ed25519"), "-----BEGIN OPENSSH PRIVATE KEY----- antiga");
    EXPECT_EQ(mode_of(m, kept + "\\dev-ssh\\id_ed25519"), 0600u);
    EXPECT_EQ(mode_of(m, kept + "\\dev-ssh"), 0700u);
    EXPECT_EQ(mode_of(m, kept + "\\dev-npmrc\\.npmrc"), 0600u);
    EXPECT_EQ(mode_of(m, kept + "\\dev-gitconfig\\.gitconfig"), 0644u);  // not a secret
}

TEST(PackRestore, AFileIsRestoredOnlyWithTheBytesItsManifestRecords) {
    TestMachine m = TestMachine::create(kMachine);
    FakeTools tools;
    tools.install("wsl", {.exit_code = 1});
    tools.install("icacls", {});
    std::atomic<bool> stop{false};
    ASSERT_TRUE(pack_export(chosen({"dev-ssh", "dev-gitconfig"}), "D:\\Pack", stop, resolve_user_dirs()).has_value());
    const auto manifest = read_manifest(m.read("D:\\Pack\\pack-manifest.json"));
    ASSERT_TRUE(manifest.has_value());
    ASSERT_EQ(manifest->digests.size(), 4u);
    EXPECT_EQ(manifest->digests[3].path, "dev-gitconfig\\.gitconfig");
    m.write("C:\\Users\\ana\\.gitconfig", "[user]\n\tname = Bia\n");
    // The pack's disk hands back other bytes for one file.
    platform::inject_fault("D:\\Pack\\dev-gitconfig\\.gitconfig", platform::FaultOp::Corrupt, 0);
    const auto rep = pack_restore("D:\\Pack", {}, false, stop);
    platform::clear_faults();
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->errors, std::vector<std::string>{"dev-gitconfig: dev-gitconfig\\.gitconfig: SHA-256 diferente do manifesto"});
    EXPECT_EQ(m.read("C:\\Users\\ana\\.gitconfig"), "[user]\n\tname = Bia\n");
    EXPECT_EQ(rep->items_restored, 1u);
    EXPECT_EQ(rep->verified, 3u);
}

TEST(PackRestore, RefusesATargetReachedThroughALinkAtOrAboveIt) {
    TestMachine m = TestMachine::create(kMachine);
    FakeTools tools;
    tools.install("wsl", {.exit_code = 1});
    tools.install("code", {.exit_code = 1});
    tools.install("icacls", {});
    std::atomic<bool> stop{false};
    ASSERT_TRUE(pack_export(chosen({"dev-ssh", "dev-vscode", "dev-gitconfig"}), "D:\\Pack", stop, resolve_user_dirs()).has_value());
    ASSERT_TRUE(fs::remove_tree("C:\\Users\\ana\\.ssh").has_value());
    ASSERT_TRUE(fs::remove_tree("C:\\Users\\ana\\AppData\\Roaming\\Code").has_value());
    ASSERT_TRUE(fs::remove_file("C:\\Users\\ana\\.gitconfig").has_value());
    m.write("C:\\Users\\ana\\Documents\\victim\\x", "x");
    m.write("C:\\Users\\ana\\Documents\\victim2\\User\\x", "x");
    m.write("C:\\Users\\ana\\Documents\\victim.txt", "meu");
    ASSERT_TRUE(fs::create_symlink("C:\\Users\\ana\\Documents\\victim", "C:\\Users\\ana\\.ssh", true).has_value());
    ASSERT_TRUE(fs::create_junction("C:\\Users\\ana\\Documents\\victim2", "C:\\Users\\ana\\AppData\\Roaming\\Code").has_value());
    ASSERT_TRUE(fs::create_symlink("C:\\Users\\ana\\Documents\\victim.txt", "C:\\Users\\ana\\.gitconfig", false).has_value());
    const auto before = m.state();
    const auto rep = pack_restore("D:\\Pack", {}, false, stop);
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->errors,
              (std::vector<std::string>{
                  "dev-ssh: C:\\Users\\ana\\.ssh: a link stands at the destination, not written through",
                  "dev-vscode: C:\\Users\\ana\\AppData\\Roaming\\Code: a link stands at the destination, not written through",
                  "dev-gitconfig: C:\\Users\\ana\\.gitconfig: a link stands at the destination, not written through"}));
    EXPECT_EQ(rep->items_restored, 0u);
    EXPECT_TRUE(tools.calls("icacls").empty());
    EXPECT_EQ(kibrax::testing::state_diff(before, m.state()), std::vector<std::string>{});
}

TEST(PackRestore, ABackupFolderThatIsALinkIsNamedAsTheCause) {
    TestMachine m = TestMachine::create(kMachine);
    FakeTools tools;
    tools.install("wsl", {.exit_code = 1});
    std::atomic<bool> stop{false};
    ASSERT_TRUE(pack_export(chosen({"dev-gitconfig"}), "D:\\Pack", stop, resolve_user_dirs()).has_value());
    m.write("C:\\Users\\ana\\.gitconfig", "[user]\n\tname = Nova\n");
    m.write("D:\\outra\\x", "x");
    ASSERT_TRUE(fs::create_symlink("D:\\outra", "C:\\Users\\ana\\Documents\\Kibrax Packs Backup", true).has_value());
    const auto rep = pack_restore("D:\\Pack", {}, false, stop);
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->errors, std::vector<std::string>{
                               "dev-gitconfig: guardar C:\\Users\\ana\\.gitconfig: C:\\Users\\ana\\Documents\\Kibrax "
                               "Packs Backup: a link stands at the destination, not written through"});
    EXPECT_EQ(m.read("C:\\Users\\ana\\.gitconfig"), "[user]\n\tname = Nova\n");
    EXPECT_EQ(folder_names(m, "D:\\outra"), std::vector<std::string>{"x"});
}

// A subfolder of an item's target replaced by a link to a folder of the
// user's while the restore fills it: nothing lands there, and the answer
// counts and verifies only files that stand in the folder the restore made.
TEST(PackRestore, ASubfolderSwappedForALinkMidRestoreIsNotWrittenThrough) {
    TestMachine m = TestMachine::create(R"({})");
    constexpr int kFiles = 3000;
    std::vector<std::pair<std::string, std::string>> files;
    for (int n = 0; n < kFiles; ++n) files.push_back({fmt::format("creator-obs\\data\\f{:04}.txt", n), fmt::format("pack {}", n)});
    write_pack(m, {folder_item("creator-obs")}, files);
    const std::string victim = "C:\\Users\\ana\\Documents\\victim";
    for (int n = 0; n < kFiles; n += 100) m.write(fmt::format("{}\\f{:04}.txt", victim, n), "victim's own");
    const std::string data = m.host("C:\\Users\\ana\\AppData\\Roaming\\obs-studio\\data");
    const auto victim_before = folder_names(m, victim);

    std::atomic<bool> swapped{false};
    std::thread swapper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            size_t placed = 0;
            for (std::filesystem::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) ++placed;
            if (placed >= 50) {
                std::filesystem::rename(data, data + "-moved");
                std::filesystem::create_directory_symlink(m.host(victim), data);
                swapped = true;
                return;
            }
            std::this_thread::yield();
        }
    });
    std::atomic<bool> stop{false};
    const auto rep = pack_restore("D:\\Pack", {}, false, stop);
    swapper.join();
    ASSERT_TRUE(swapped.load());
    ASSERT_TRUE(rep.has_value()) << rep.error().message();

    EXPECT_EQ(folder_names(m, victim), victim_before);
    for (const std::string& name : victim_before) EXPECT_EQ(m.read(victim + "\\" + name), "victim's own") << name;
    size_t landed = 0;
    for (const auto& e : std::filesystem::directory_iterator(data + "-moved"))
        if (!fs::is_leftover_temp(e.path().filename().string())) ++landed;
    EXPECT_LT(landed, size_t(kFiles));
    EXPECT_LE(rep->files, landed);
    EXPECT_GE(rep->files + 16, landed);
    EXPECT_EQ(rep->verified, rep->files);
    ASSERT_FALSE(rep->errors.empty());
    for (const std::string& e : rep->errors) EXPECT_THAT(e, ::testing::HasSubstr(transfer::kFolderReplaced));
}

// A restore killed while it writes leaves a temporary file of its own in the
// target; the next run restores everything and removes what the ended run
// left, in the folders it copies into and beside a file it restores.
TEST(PackRestore, ARestoreKilledPartWayIsRunAgainToTheEnd) {
    const std::string big1 = std::string(4 << 20, 'a') + "1", big2 = std::string(4 << 20, 'b') + "2";
    int killed = 0;
    for (const uint64_t at : {uint64_t(1), uint64_t(1) << 20, uint64_t(3) << 20}) {
        SCOPED_TRACE(at);
        TestMachine m = TestMachine::create(kMachine);
        FakeTools tools;
        tools.install("wsl", {.exit_code = 1});
        tools.install("icacls", {});
        m.write("C:\\Users\\ana\\.ssh\\grande1.bin", big1);
        m.write("C:\\Users\\ana\\.ssh\\grande2.bin", big2);
        std::atomic<bool> stop{false};
        ASSERT_TRUE(pack_export(chosen({"dev-ssh", "dev-gitconfig"}), "D:\\Pack", stop, resolve_user_dirs()).has_value());
        ASSERT_TRUE(fs::remove_tree("C:\\Users\\ana\\.ssh").has_value());
        ASSERT_TRUE(fs::remove_file("C:\\Users\\ana\\.gitconfig").has_value());
        ASSERT_TRUE(fs::create_dirs("C:\\Users\\ana\\.ssh").has_value());
        const pid_t child = kibrax::testing::run_killed_when_temp_holds(m.host("C:\\Users\\ana\\.ssh"), at, [&] {
            (void)pack_restore("D:\\Pack", {}, false, stop);
        });
        if (child == 0) continue;
        ++killed;
        const auto left = folder_names(m, "C:\\Users\\ana\\.ssh");
        EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& n) { return fs::is_leftover_temp(n); }))
            << ::testing::PrintToString(left);
        // As a kill while the file item was written would leave it.
        const std::string beside = fmt::format("C:\\Users\\ana\\.kibrax-{}-7.tmp", child);
        m.write(beside, "[user]");

        const auto rep = pack_restore("D:\\Pack", {}, false, stop);
        ASSERT_TRUE(rep.has_value()) << rep.error().message();
        EXPECT_EQ(rep->errors, std::vector<std::string>{});
        EXPECT_EQ(rep->items_restored, 2u);
        EXPECT_EQ(rep->files, 6u);
        EXPECT_EQ(rep->verified, 6u);
        EXPECT_EQ(m.read("C:\\Users\\ana\\.ssh\\grande1.bin"), big1);
        EXPECT_EQ(m.read("C:\\Users\\ana\\.ssh\\grande2.bin"), big2);
        EXPECT_EQ(m.read("C:\\Users\\ana\\.gitconfig"), "[user]\n\tname = Ana\n");
        EXPECT_EQ(folder_names(m, "C:\\Users\\ana\\.ssh"),
                  (std::vector<std::string>{"chave", "grande1.bin", "grande2.bin", "id_ed25519", "id_ed25519.pub"}));
        EXPECT_FALSE(fs::exists(beside));
    }
    EXPECT_GE(killed, 2);
}

TEST(PackInspect, APackFileIsReadWithinItsLimit) {
    TestMachine m = TestMachine::create(R"({})");
    write_pack(m, {folder_item("creator-obs")}, {{"creator-obs\\a.ini", "a"}});
    // An extension list that is a pipe is not read (nothing would ever end it).
    ASSERT_EQ(::mkfifo(m.host("D:\\Pack\\vscode-extensions.txt").c_str(), 0600), 0);
    const auto rep = pack_inspect("D:\\Pack", resolve_user_dirs());
    ASSERT_TRUE(rep.has_value()) << rep.error().message();
    EXPECT_EQ(rep->vscode_extensions, std::vector<std::string>{});
    ASSERT_EQ(::truncate(m.host("D:\\Pack\\pack-manifest.json").c_str(), 1ll << 30), 0);
    EXPECT_EQ(pack_inspect("D:\\Pack", resolve_user_dirs()).error().message(),
              "D:\\Pack\\pack-manifest.json is larger than 67108864 bytes");
}

}  // namespace
}  // namespace kibrax::packs
