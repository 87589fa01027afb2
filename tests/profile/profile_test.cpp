// The settings profile on test machines: its file read back strictly, the
// export of the catalogue's keys with wallpaper and fonts, the plan, the
// import with its journal and the undo that puts the machine back.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/faults.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/registry_store.h"
#include "profile/export.h"
#include "profile/import.h"
#include "profile/profile_format.h"
#include "registry/registry.h"
#include "support/fake_tools.h"
#include "support/lock_waiters.h"
#include "support/test_machine.h"
#include "util/hex.h"

namespace kibrax::profile {
namespace {

using nlohmann::json;
using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;

// Written without the hive, because key() and the registry reads add HKCU themselves.
constexpr const char* kFontsKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";

// Builds one registry key of a machine description; the hive is put in front here, so callers pass
// only the path below HKCU.
json key(const std::string& path, json values) { return {{"key", "HKCU\\" + path}, {"values", std::move(values)}}; }
// No type is given, and the tests read such a value back as a string: UTF-16 data with a closing
// NUL.
json sz(const std::string& name, const std::string& data) { return {{"name", name}, {"data", data}}; }
json dword(const std::string& name, int v) { return {{"name", name}, {"type", "REG_DWORD"}, {"data", v}}; }

// An old PC with settings in most sections, a wallpaper and two fonts.
json old_pc() {
    const std::string fonts = "C:\\Users\\ana\\AppData\\Local\\Microsoft\\Windows\\Fonts\\";
    // Some entries are here to be sorted or left out: Network\Z stands before Network\Y, c.woff
    // has an ending the export does not take, and d.ttf is a folder. The mouse section is written
    // only when machine-specific settings are asked for.
    return {{"registry", json::array({key("Environment", {sz("Path", "C:\\Tools"), sz("EDITOR", "vim")}),
                                      key("Control Panel\\International", {sz("sShortDate", "dd/MM/yyyy")}),
                                      key("Control Panel\\Desktop", {sz("WallPaper", "C:\\Users\\ana\\Pictures\\mar.jpg"),
                                                                     dword("IconSize", 48)}),
                                      key("Control Panel\\Mouse", {sz("MouseSpeed", "1")}),
                                      key("Network\\Z", {sz("RemotePath", "\\\\nas\\z")}),
                                      key("Network\\Y", {sz("RemotePath", "\\\\nas\\y")}),
                                      key("Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts",
                                          {sz("Fira (TrueType)", fonts + "A.TTF")})})},
            {"files", json::array({{{"path", "C:\\Users\\ana\\Pictures\\mar.jpg"}, {"text", "jpeg do mar"}},
                                   {{"path", fonts + "A.TTF"}, {"text", "fonte A"}},
                                   {{"path", fonts + "b.otf"}, {"text", "fonte b"}},
                                   {{"path", fonts + "c.woff"}, {"text", "web"}}})},
            {"folders", json::array({fonts + "d.ttf"})}};
}

// Keeps the order of the sections, so a comparison checks the sequence as well as the set.
std::vector<std::string> ids(const ProfileImage& p) {
    std::vector<std::string> out;
    for (const auto& s : p.sections) out.push_back(s.id);
    return out;
}

// The reference points into the image passed in, so the image must outlive it. A missing section
// throws, which fails the test at once instead of handing back something empty.
const SectionSnapshot& section(const ProfileImage& p, const std::string& id) {
    for (const auto& s : p.sections)
        if (s.id == id) return s;
    throw std::runtime_error("no section " + id);
}

class Profile : public ::testing::Test {
protected:
    // An export also asks schtasks for the user's tasks, so each test of this fixture needs the
    // fake in place before it exports. Its one row is what extras.user_tasks is compared with.
    Profile() { tools_.install("schtasks", {.out = "\"\\Backup diário\",\"N/A\",\"Pronto\"\r\n"}); }
    FakeTools tools_;
};

TEST_F(Profile, ExportCapturesTheCatalogueAndReadsBackEqual) {
    auto m = TestMachine::create(old_pc());
    const std::string path = "D:\\perfil\\kibrax-perfil.kprof";
    // The export does not make the folder it writes into; without this step it fails, as
    // ExportEdgeCases checks for D:\nada.
    ASSERT_TRUE(fs::create_dirs("D:\\perfil").has_value());
    auto image = export_profile(path, false);
    ASSERT_TRUE(image.has_value()) << image.error().chain();
    // The machine-specific mouse section stays out; keys that do not exist are absent.
    EXPECT_EQ(ids(*image), (std::vector<std::string>{"env", "regional", "desktop", "mapped-drives", "user-fonts"}));
    EXPECT_EQ(image->host, "PC-ANA");
    EXPECT_EQ(image->user, "ana");
    EXPECT_EQ(image->extras.user_tasks, std::vector<std::string>{"\\Backup diário"});
    EXPECT_EQ(image->extras.wifi_security_note, std::nullopt);

    const auto& env = section(*image, "env");
    ASSERT_EQ(env.values.size(), 2u);
    EXPECT_EQ(env.values[0].name, "EDITOR");  // sorted by name bytes
    // vim as a registry string: two bytes for each character, low byte first, then a two-byte
    // terminator, which makes eight bytes or 760069006d000000 in hex.
    EXPECT_EQ(env.values[0].bytes_hex, to_hex(std::vector<uint8_t>{'v', 0, 'i', 0, 'm', 0, 0, 0}));
    const auto& drives = section(*image, "mapped-drives");
    // Each subkey is a pair of its name and its values. The machine lists Z first, so finding Y at
    // index 0 shows that the export sorts them.
    ASSERT_EQ(drives.subkeys.size(), 2u);
    EXPECT_EQ(drives.subkeys[0].first, "Y");
    EXPECT_EQ(drives.subkeys[1].first, "Z");
    // A file reference keeps the full path on the old PC and the name under which the copy is
    // stored. The prefix wallpaper- or font- tells the kinds apart in the companion folder, whose
    // name is the profile's path plus .files.
    EXPECT_EQ(section(*image, "desktop").files,
              (std::vector<FileRef>{{"C:\\Users\\ana\\Pictures\\mar.jpg", "wallpaper-mar.jpg"}}));
    // Only real font files of the four extensions; a folder named d.ttf is not one.
    const auto& fonts = section(*image, "user-fonts").files;
    ASSERT_EQ(fonts.size(), 2u);
    EXPECT_EQ(fonts[0].stored, "font-A.TTF");
    EXPECT_EQ(fonts[1].stored, "font-b.otf");
    EXPECT_EQ(m.read(path + ".files\\wallpaper-mar.jpg"), "jpeg do mar");
    EXPECT_EQ(m.read(path + ".files\\font-b.otf"), "fonte b");
    // The eight values are 2 in env, 1 in regional, 2 in desktop, 2 in mapped-drives (one in each
    // subkey) and 1 in user-fonts.
    EXPECT_EQ(summarize_profile(*image), "5 seção(ões), 8 valor(es)");

    auto back = read_profile(path);
    ASSERT_TRUE(back.has_value()) << back.error().chain();
    // The image returned by the export must equal the one read from disk, so a field that is
    // written but not read, or the reverse, shows up here.
    EXPECT_EQ(*back, *image);
    const std::string text = m.read(path);
    // The file is indented by two spaces and ends without a line break; both are part of the
    // format these checks hold.
    EXPECT_NE(text.find("\n  \"schema\": \"kibrax/profile/1\",\n"), std::string::npos);
    EXPECT_NE(text.back(), '\n');

    // With true the machine-specific section is included, and it takes its place in the
    // catalogue's order, between desktop and mapped-drives, instead of being added at the end.
    auto everything = export_profile(path, true);
    EXPECT_EQ(ids(*everything),
              (std::vector<std::string>{"env", "regional", "desktop", "mouse", "mapped-drives", "user-fonts"}));
}

TEST_F(Profile, ExportEdgeCases) {
    auto m = TestMachine::create(json{{"env", {{"COMPUTERNAME", nullptr}, {"USERNAME", nullptr}}},
                                      {"registry", json::array({key("Control Panel\\Desktop", {sz("WallPaper", "")})})}});
    // The names are removed from the process environment as well as from the machine description,
    // so that the fallbacks PC and user are what remains.
    platform::set_process_env("COMPUTERNAME", std::nullopt);
    platform::set_process_env("USERNAME", std::nullopt);
    auto image = export_profile("D:\\p.kprof", false);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->host, "PC");
    EXPECT_EQ(image->user, "user");
    // An empty WallPaper value is still exported, but it names no file, so no reference is made
    // and the companion folder is not created either.
    EXPECT_TRUE(section(*image, "desktop").files.empty());
    EXPECT_FALSE(fs::exists("D:\\p.kprof.files"));

    auto missing = export_profile("D:\\nada\\p.kprof", false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "gravando D:\\nada\\p.kprof");
}

struct ReadCase {
    const char* what;
    std::string text;
    // Compared as a part of the message, not as the whole of it.
    std::string error;  // "" reads
};

// The text stops inside the values array, so section_tail has to supply any values, close the
// array and add the other members of the section. extra lands after the sections array, as a
// further member of the document, and must start with a comma.
std::string minimal(const std::string& section_tail, const std::string& extra = "") {
    return R"({"schema":"kibrax/profile/1","created":1,"host":"h","user":"u","sections":[{"id":"env","title":"t",)"
           R"("description":"d","hive":"HKCU","path":"Environment","machine_specific":false,"values":[)" +
           section_tail + "}]" + extra + "}";
}

TEST(ProfileRead, StrictReadingRules) {
    // Unknown members are passed over and an unknown type number such as 99 is accepted, but a
    // missing member, a pair of the wrong length or text after the document is refused. 4294967296
    // is 2^32, one more than an unsigned 32-bit type can hold. The schema is compared exactly,
    // case and version included.
    const std::vector<ReadCase> cases = {
        {"plain", minimal(R"({"name":"a","vtype":99,"bytes_hex":""}],"subkeys":[],"files":[])"), ""},
        {"unknown members", minimal(R"({"name":"a","vtype":1,"bytes_hex":"","x":[1]}],"subkeys":[],"files":[],"y":0)", R"(,"z":{})"), ""},
        {"no files", minimal(R"(],"subkeys":[])"), "missing field `files`"},
        {"one-element pair", minimal(R"(],"subkeys":[["Z"]],"files":[])"), "invalid length 1, expected a tuple of size 2"},
        {"three-element pair", minimal(R"(],"subkeys":[["Z",[],1]],"files":[])"), "trailing characters"},
        {"vtype too big", minimal(R"({"name":"a","vtype":4294967296,"bytes_hex":""}],"subkeys":[],"files":[])"), "invalid value"},
        {"vtype negative", minimal(R"({"name":"a","vtype":-1,"bytes_hex":""}],"subkeys":[],"files":[])"), "invalid value"},
        {"empty", "", "at line 1 column"},
        {"two documents", minimal(R"(],"subkeys":[],"files":[])") + "{}", "trailing characters"},
        {"schema case", R"({"schema":"Kibrax/profile/1","created":1,"host":"h","user":"u","sections":[]})",
         "arquivo não é um perfil Kibrax (schema Kibrax/profile/1)"},
        {"schema version", R"({"schema":"kibrax/profile/2","created":1,"host":"h","user":"u","sections":[]})",
         "arquivo não é um perfil Kibrax (schema kibrax/profile/2)"},
    };
    auto m = TestMachine::create();
    for (const auto& c : cases) {
        m.write("C:\\p.kprof", c.text);
        auto r = read_profile("C:\\p.kprof");
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.what << ": " << r.error().message();
        }
    }
    // An extras object holding only part of its members still reads, and what is absent takes its
    // default, so the result equals an empty ProfileExtras. Sections are stricter: a missing files
    // member is an error there.
    m.write("C:\\p.kprof", R"({"schema":"kibrax/profile/1","created":1,"host":"h","user":"u","sections":[],)"
                           R"("extras":{"browsers":[]}})");
    auto extras = read_profile("C:\\p.kprof");
    ASSERT_TRUE(extras.has_value());
    EXPECT_EQ(extras->extras, ProfileExtras{});
    auto absent = read_profile("C:\\nao.kprof");
    EXPECT_EQ(absent.error().message(), "abrir C:\\nao.kprof");
}

TEST(ProfileRead, APickedFileIsBoundedAndMustBeAFile) {
    auto m = TestMachine::create();
    m.write("D:\\big.kprof", "");
    // truncate sets a length of 1 GiB (1073741824 bytes) without writing data, so the test is
    // quick. The limit in the message, 67108864, is 64 MiB.
    ASSERT_EQ(::truncate(m.host("D:\\big.kprof").c_str(), 1ll << 30), 0);
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so the
    // kind of file has to be settled without such a wait or the test would hang.
    ASSERT_EQ(::mkfifo(m.host("D:\\pipe.kprof").c_str(), 0600), 0);
    struct Case {
        std::string path, error;
    };
    for (const Case& c : std::vector<Case>{{"D:\\big.kprof", "D:\\big.kprof is larger than 67108864 bytes"},
                                           {"D:\\pipe.kprof", "D:\\pipe.kprof is not a file"},
                                           {"/dev/zero", "/dev/zero is not a file"}}) {
        // The profile reader and the journal reader share these limits: reading, importing and
        // undoing, dry or real, give the same message for the same path.
        EXPECT_EQ(read_profile(c.path).error().message(), c.error);
        EXPECT_EQ(import_profile(c.path, false, true, "D:\\j.json").error().message(), c.error);
        EXPECT_EQ(undo_profile_import(c.path, true).error().message(), c.error);
        EXPECT_EQ(undo_profile_import(c.path, false).error().message(), c.error);
    }
    // A real undo takes a lock named after its journal. A path that was refused must not leave
    // that lock file behind.
    EXPECT_FALSE(fs::exists("D:\\pipe.kprof.lock"));
}

// A profile made on the old PC, then the new PC it is imported on.
class ProfileImport : public Profile {
protected:
    // The old machine lasts only for this function. What an import needs is kept in members, which
    // new_pc writes to the next machine, so this must run first. A test may edit profile_text_ in
    // between to give the new PC an altered profile.
    std::string export_old(bool all = false) {
        auto m = TestMachine::create(old_pc());
        auto image = export_profile(path_, all);
        EXPECT_TRUE(image.has_value());
        profile_text_ = m.read(path_);
        wallpaper_ = m.read(path_ + ".files\\wallpaper-mar.jpg");
        font_ = m.read(path_ + ".files\\font-A.TTF");
        return profile_text_;
    }
    // The new PC holding the exported profile and its companion files.
    TestMachine new_pc(json extra = json::object()) {
        // Path and IconSize differ from the exported values, EDITOR is equal, and the other keys
        // are absent. Plans and journals therefore cover a changed value, an unchanged one and
        // values that did not exist.
        json d = {{"registry", json::array({key("Environment", {sz("Path", "C:\\Old"), sz("EDITOR", "vim")}),
                                            key("Control Panel\\Desktop", {dword("IconSize", 32)})})}};
        // extra replaces whole top-level members and does not merge them. A test that passes its
        // own registry loses the keys above and has to repeat those it needs.
        for (auto& [k, v] : extra.items()) d[k] = v;
        auto m = TestMachine::create(d);
        m.write(path_, profile_text_);
        // Only two of the three companion files are carried over: the profile also lists
        // font-b.otf, which is absent here, and the import in the first test still reports no
        // errors.
        m.write(path_ + ".files\\wallpaper-mar.jpg", wallpaper_);
        m.write(path_ + ".files\\font-A.TTF", font_);
        return m;
    }
    // Gives nothing when the value is absent, which is how the tests check that an undo took away
    // a value the import had added.
    std::optional<std::string> sz_value(const std::string& path, const std::string& name) {
        return registry::reg_read_sz("HKCU", path, name, "x64");
    }
    const std::string path_ = "D:\\perfil.kprof";
    const std::string journal_ = "D:\\perfil.kprof.journal.json";
    std::string profile_text_, wallpaper_, font_;
};

TEST_F(ProfileImport, PlanImportAndUndoPutTheMachineBack) {
    export_old();
    auto m = new_pc();
    auto image = read_profile(path_);
    ASSERT_TRUE(image.has_value());
    const ProfileImportPlan plan = plan_profile_import(*image, false);
    EXPECT_EQ(plan.unchanged, 1u);  // EDITOR
    // The seven are Path, sShortDate, IconSize, WallPaper, the two RemotePath values and the font.
    // Unchanged values are only counted and do not enter changes, so Path is at index 0 although
    // EDITOR sorts before it.
    ASSERT_EQ(plan.changed, 7u);
    EXPECT_EQ(plan.changes[0].name, "Path");
    EXPECT_FALSE(plan.changes[0].missing_key);
    EXPECT_EQ(plan.changes[0].old_type, 1u);
    const auto icon = std::find_if(plan.changes.begin(), plan.changes.end(), [](auto& c) { return c.name == "IconSize"; });
    // The old IconSize is 32, or 0x20, stored as four bytes with the lowest first: 20 00 00 00.
    EXPECT_EQ(icon->old_hex, "20000000");
    const auto drive = std::find_if(plan.changes.begin(), plan.changes.end(), [](auto& c) { return c.path == "Network\\Y"; });
    // missing_key marks an entry with nothing to go back to: its old data is empty, and an undo
    // deletes the value instead of writing one.
    EXPECT_TRUE(drive->missing_key);
    EXPECT_EQ(drive->old_hex, "");

    // The third argument asks for a dry run. The result then names no journal and none is written,
    // even though a path for it was given.
    auto dry = import_profile(path_, false, true, journal_);
    ASSERT_TRUE(dry.has_value());
    EXPECT_TRUE(dry->dry_run);
    EXPECT_EQ(dry->journal, "");
    EXPECT_FALSE(fs::exists(journal_));

    auto real = import_profile(path_, false, false, journal_);
    ASSERT_TRUE(real.has_value()) << real.error().chain();
    EXPECT_EQ(real->errors, std::vector<std::string>{});
    EXPECT_EQ(real->journal, journal_);
    EXPECT_EQ(sz_value("Environment", "Path"), "C:\\Tools");
    EXPECT_EQ(sz_value("Network\\Z", "RemotePath"), "\\\\nas\\z");
    EXPECT_EQ(m.read("C:\\Users\\ana\\AppData\\Local\\Microsoft\\Windows\\Fonts\\A.TTF"), "fonte A");
    // The image goes to the Pictures folder under its stored name. WallPaper, which came from the
    // old PC as mar.jpg, is then pointed at this copy, since the old path does not exist here.
    EXPECT_EQ(m.read("C:\\Users\\ana\\Pictures\\wallpaper-mar.jpg"), "jpeg do mar");
    EXPECT_EQ(sz_value("Control Panel\\Desktop", "WallPaper"), "C:\\Users\\ana\\Pictures\\wallpaper-mar.jpg");

    EXPECT_FALSE(fs::exists(journal_ + ".lock"));
    // The dry undo counts the same seven entries as the real one but leaves the registry and the
    // journal alone, so the real undo after it still finds all its work to do.
    auto dry_undo = undo_profile_import(journal_, true);
    ASSERT_TRUE(dry_undo.has_value()) << dry_undo.error().chain();
    EXPECT_EQ(dry_undo->undone, 7u);
    EXPECT_EQ(sz_value("Environment", "Path"), "C:\\Tools");
    auto undone = undo_profile_import(journal_, false);
    ASSERT_TRUE(undone.has_value()) << undone.error().chain();
    EXPECT_EQ(undone->undone, 7u);
    EXPECT_EQ(undone->not_undone, std::vector<std::string>{});
    EXPECT_EQ(undone->warnings, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(journal_ + ".lock"));
    // Every value is back, the WallPaper the import pointed at the copy too;
    // the keys it created stay, empty.
    EXPECT_EQ(sz_value("Environment", "Path"), "C:\\Old");
    // The new PC had no WallPaper value, so putting it back means removing it, not writing the old
    // PC's path.
    EXPECT_EQ(sz_value("Control Panel\\Desktop", "WallPaper"), std::nullopt);
    EXPECT_EQ(sz_value("Network\\Y", "RemotePath"), std::nullopt);
    EXPECT_TRUE(registry::reg_key_exists("HKCU", "Network\\Y", "x64"));
}

TEST_F(ProfileImport, OnlyTheProfilesOwnKeysAreWritten) {
    export_old();
    // The sections are addressed by index in the exported order: 0 is env, 1 regional and 3
    // mapped-drives. env is redirected to a key that starts programs at logon, and mapped-drives
    // gains a subkey whose name tries to climb out of Network.
    json doc = json::parse(profile_text_);
    auto& env = doc["sections"][0];
    env["hive"] = "HKLM";
    env["path"] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    // Only the hive is foreign here: the key path is the regional section's own.
    doc["sections"][1]["hive"] = "HKLM";
    doc["sections"][3]["subkeys"].push_back(json::array({"Y\\..\\..\\Software\\Evil", json::array({{{"name", "x"}, {"vtype", 1}, {"bytes_hex", "6100"}}})}));
    profile_text_ = doc.dump();
    auto m = new_pc();
    auto r = import_profile(path_, false, false, journal_);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    // A foreign key does not fail the import. Each of its values is reported and passed over,
    // while the rest, such as the genuine Network\Y, is still written.
    EXPECT_EQ(r->errors,
              (std::vector<std::string>{
                  "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run::EDITOR: chave fora do que um perfil guarda; não gravada",
                  "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run::Path: chave fora do que um perfil guarda; não gravada",
                  "HKLM\\Control Panel\\International::sShortDate: chave fora do que um perfil guarda; não gravada",
                  "HKCU\\Network\\Y\\..\\..\\Software\\Evil::x: chave fora do que um perfil guarda; não gravada"}));
    EXPECT_EQ(registry::reg_read_value("HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", "Path", "x64"), std::nullopt);
    EXPECT_FALSE(registry::reg_key_exists("HKCU", "Software\\Evil", "x64"));
    EXPECT_FALSE(registry::reg_key_exists("HKLM", "Control Panel\\International", "x64"));
    EXPECT_EQ(sz_value("Network\\Y", "RemotePath"), "\\\\nas\\y");
    // The refused keys must stay out of the journal as well: an undo rejects a journal that names
    // even one of them, and then nothing could be put back.
    const auto journal = parse_journal(m.read(journal_));
    for (const auto& c : *journal) EXPECT_TRUE(profile_may_write(c.hive, c.path)) << c.path;
}

TEST_F(ProfileImport, ASecondImportKeepsTheFirstOldValues) {
    export_old();
    auto m = new_pc();
    ASSERT_TRUE(import_profile(path_, false, false, journal_).has_value());
    // The user changes a value by hand, then imports again.
    ASSERT_TRUE(registry::reg_write_value("HKCU", "Environment", "Path", 1, platform::reg::sz_bytes("C:\\Mão"), "x64").has_value());
    // Path now holds the user's C:\Mão, so this import changes it again, but the journal already
    // has an entry for Path and keeps C:\Old from the first run. Network\Z is already as the
    // profile wants it, and its earlier entry must survive too, or the undo would leave the drive
    // behind.
    auto second = import_profile(path_, false, false, journal_);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(sz_value("Environment", "Path"), "C:\\Tools");
    ASSERT_TRUE(undo_profile_import(journal_, false).has_value());
    EXPECT_EQ(sz_value("Environment", "Path"), "C:\\Old");
    EXPECT_EQ(sz_value("Network\\Z", "RemotePath"), std::nullopt);
}

TEST_F(ProfileImport, AnUndoneJournalIsRetiredSoTheNextImportRecordsWhatIsThereThen) {
    export_old();
    json doc = json::parse(profile_text_);
    auto& regional = doc["sections"][1]["values"];
    const json locale = {{"name", "LocaleName"}, {"vtype", 1}, {"bytes_hex", to_hex(platform::reg::sz_bytes("pt-BR"))}};
    // Put in front because exported values are sorted by name and the capital L comes before the s
    // of sShortDate.
    regional.insert(regional.begin(), locale);
    profile_text_ = doc.dump();
    auto m = new_pc({{"registry", json::array({key("Environment", {sz("Path", "C:\\Old"), sz("EDITOR", "vim")}),
                                                key("Control Panel\\International", {sz("LocaleName", "en-US")})})}});
    auto first = import_profile(path_, false, false, journal_);
    ASSERT_TRUE(first.has_value()) << first.error().chain();
    ASSERT_TRUE(undo_profile_import(journal_, false).has_value());
    // A completed undo renames its journal. If it stayed in place, the next import would keep its
    // old values, as in the test before, and a later undo would bring back en-US in place of what
    // the user has set since.
    EXPECT_FALSE(fs::exists(journal_));
    EXPECT_TRUE(fs::exists(journal_ + ".undone"));
    EXPECT_EQ(sz_value("Control Panel\\International", "LocaleName"), "en-US");
    EXPECT_EQ(sz_value("Network\\Z", "RemotePath"), std::nullopt);

    // The user changes a setting the import had changed and makes a value it
    // had made; importing and undoing again gives the user's own back.
    ASSERT_TRUE(registry::reg_write_value("HKCU", "Control Panel\\International", "LocaleName", 1,
                                          platform::reg::sz_bytes("fr-FR"), "x64").has_value());
    ASSERT_TRUE(registry::reg_write_value("HKCU", "Network\\Z", "RemotePath", 1,
                                          platform::reg::sz_bytes("\\\\meu\\z"), "x64").has_value());
    // Taken after the first round, so whatever that round left behind, such as empty keys, is in
    // both snapshots and only the second round can show as a difference.
    const auto mine = m.state();
    ASSERT_TRUE(import_profile(path_, false, false, journal_).has_value());
    EXPECT_EQ(sz_value("Control Panel\\International", "LocaleName"), "pt-BR");
    ASSERT_TRUE(undo_profile_import(journal_, false).has_value());
    // The name ending in .undone is taken by the first round, so the second journal gets -2 and
    // neither replaces the other.
    EXPECT_EQ(kibrax::testing::state_diff(mine, m.state()),
              std::vector<std::string>{"added D:\\perfil.kprof.journal.json.undone-2"});

    // Nothing is left to undo, and the answer says why; a retired journal
    // given itself is refused, and nothing changes.
    for (const std::string& again : {journal_, journal_ + ".undone", journal_ + ".undone-2"}) {
        SCOPED_TRACE(again);
        // The plain path no longer exists, so its error starts with the failed open and then gives
        // the reason. The retired files do exist and are refused by name, with the reason alone.
        auto nothing = undo_profile_import(again, false);
        ASSERT_FALSE(nothing.has_value());
        EXPECT_EQ(nothing.error().chain(), again == journal_ ? "abrir " + journal_ + ": este registro já foi revertido"
                                                             : "este registro já foi revertido");
    }
    EXPECT_EQ(kibrax::testing::state_diff(mine, m.state()),
              std::vector<std::string>{"added D:\\perfil.kprof.journal.json.undone-2"});
    // Before any import there is only the system's word.
    auto never = undo_profile_import("D:\\outro.kprof.journal.json", false);
    ASSERT_FALSE(never.has_value());
    // With no retired journal beside it, a missing one is simply a missing file, and the system's
    // code reaches the caller.
    EXPECT_EQ(never.error().os_code(), ENOENT);
}

TEST_F(ProfileImport, FilesNeverReplaceADifferentOneNorComeFromOutside) {
    export_old();
    json doc = json::parse(profile_text_);
    for (auto& s : doc["sections"])
        if (s["id"] == "user-fonts") s["files"].push_back({{"origin", "x"}, {"stored", "..\\..\\segredo.ttf"}});
    profile_text_ = doc.dump();
    // The added stored name climbs out of the companion folder to D:\segredo.ttf. That file is
    // created here on purpose: were the name followed, the import would find it and copy it.
    auto m = new_pc({{"files", json::array({{{"path", "C:\\Users\\ana\\Pictures\\wallpaper-mar.jpg"}, {"text", "minha foto"}},
                                            {{"path", "D:\\segredo.ttf"}, {"text", "fora do perfil"}}})}});
    auto r = import_profile(path_, false, false, journal_);
    ASSERT_TRUE(r.has_value());
    // The image of the same name stays; the incoming one goes beside it and
    // WallPaper names it, never the old PC's path nor the image kept here.
    EXPECT_EQ(m.read("C:\\Users\\ana\\Pictures\\wallpaper-mar.jpg"), "minha foto");
    // The number goes before the extension, so the copy keeps its file type, and counting starts
    // at 2 because the name without a number is the first.
    EXPECT_EQ(m.read("C:\\Users\\ana\\Pictures\\wallpaper-mar (2).jpg"), "jpeg do mar");
    EXPECT_EQ(sz_value("Control Panel\\Desktop", "WallPaper"), "C:\\Users\\ana\\Pictures\\wallpaper-mar (2).jpg");
    EXPECT_FALSE(fs::exists("C:\\Users\\ana\\AppData\\Local\\Microsoft\\Windows\\Fonts\\segredo.ttf"));
    EXPECT_EQ(m.read("C:\\Users\\ana\\AppData\\Local\\Microsoft\\Windows\\Fonts\\A.TTF"), "fonte A");
    // Imported again: the copies already there are used, none is added.
    ASSERT_TRUE(import_profile(path_, false, false, journal_).has_value());
    // One is the user's own image and the other the numbered copy. The second import recognises
    // its copy by content; otherwise a (3) would appear here.
    EXPECT_EQ(fs::list("C:\\Users\\ana\\Pictures")->size(), 2u);
    EXPECT_EQ(sz_value("Control Panel\\Desktop", "WallPaper"), "C:\\Users\\ana\\Pictures\\wallpaper-mar (2).jpg");
}

TEST_F(ProfileImport, AFontOfTheSameNameStaysAndTheIncomingOneGoesBesideIt) {
    export_old();
    const std::string fonts = "C:\\Users\\ana\\AppData\\Local\\Microsoft\\Windows\\Fonts\\";
    // Both A.TTF and A (2).TTF are taken by files with other contents, so the search has to go on
    // to (3). Neither of them may be overwritten.
    auto m = new_pc({{"files", json::array({{{"path", fonts + "A.TTF"}, {"text", "outra fonte"}},
                                            {{"path", fonts + "A (2).TTF"}, {"text", "mais outra"}}})}});
    ASSERT_TRUE(import_profile(path_, false, false, journal_).has_value());
    EXPECT_EQ(m.read(fonts + "A.TTF"), "outra fonte");
    EXPECT_EQ(m.read(fonts + "A (2).TTF"), "mais outra");
    EXPECT_EQ(m.read(fonts + "A (3).TTF"), "fonte A");
    // The font's value names the copy, not this PC's own A.TTF, and the
    // journal holds it so the undo takes it away again.
    EXPECT_EQ(sz_value(kFontsKey, "Fira (TrueType)"), fonts + "A (3).TTF");
    const auto journal = parse_journal(m.read(journal_));
    ASSERT_TRUE(journal.has_value());
    const auto entry = std::find_if(journal->begin(), journal->end(), [](const Change& c) { return c.name == "Fira (TrueType)"; });
    ASSERT_NE(entry, journal->end());
    // The journal must record the value as finally written, with the path of the copy. An undo
    // compares the present value with new_hex and leaves it alone if they differ, so the profile's
    // original path here would keep the undo from removing it.
    EXPECT_EQ(entry->new_hex, to_hex(platform::reg::sz_bytes(fonts + "A (3).TTF")));
    auto undone = undo_profile_import(journal_, false);
    ASSERT_TRUE(undone.has_value()) << undone.error().chain();
    EXPECT_EQ(undone->not_undone, std::vector<std::string>{});
    EXPECT_EQ(sz_value(kFontsKey, "Fira (TrueType)"), std::nullopt);
}

TEST_F(ProfileImport, AnImportStoppedAfterASectionIsUndoneFromItsJournal) {
    export_old();
    auto m = new_pc();
    // The raw type and bytes are kept, not just the text, so the check at the end shows an exact
    // restoration.
    const auto before = registry::reg_read_value("HKCU", "Environment", "Path", "x64");
    // The journal holding the first section fits; the next one does not.
    platform::inject_fault(journal_, platform::FaultOp::Write, 28, 400);
    auto r = import_profile(path_, false, false, journal_);
    platform::clear_faults();
    // A journal that cannot be written stops the whole import, unlike a single value that fails.
    // Going on would change the registry with no record to undo it from.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "gravando journal " + journal_);
    // The journal is saved before the values of each section. env had its entry on disk and was
    // written; the later sections were never begun.
    EXPECT_EQ(sz_value("Environment", "Path"), "C:\\Tools");  // the first section was written
    EXPECT_EQ(sz_value("Network\\Z", "RemotePath"), std::nullopt);
    auto undone = undo_profile_import(journal_, false);
    ASSERT_TRUE(undone.has_value()) << undone.error().chain();
    // Only Path counts: EDITOR was equal and has no entry. The failed write must also have left
    // the earlier journal readable, or this undo would have nothing to work from.
    EXPECT_EQ(undone->undone, 1u);
    EXPECT_EQ(registry::reg_read_value("HKCU", "Environment", "Path", "x64"), before);
}

// The third entry's old data is damaged: the undo refuses the journal before
// it changes anything, the values the entries before it name included.
TEST_F(ProfileImport, AJournalIsCheckedWholeBeforeItsFirstChange) {
    export_old();
    auto m = new_pc();
    ASSERT_TRUE(import_profile(path_, false, false, journal_).has_value());
    auto journal = parse_journal(m.read(journal_));
    ASSERT_TRUE(journal.has_value());
    ASSERT_GE(journal->size(), 3u);
    // An entry with missing_key has no old data, so there would be no digit to damage. The third
    // one is IconSize, whose 20000000 becomes z0000000.
    ASSERT_FALSE((*journal)[2].missing_key);
    (*journal)[2].old_hex = "z" + (*journal)[2].old_hex.substr(1);
    m.write(journal_, journal_text(*journal));
    const auto before = m.state();
    auto r = undo_profile_import(journal_, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Invalid character 'z' at position 0");
    // The entries before the damaged one are valid and could have been undone. An unchanged
    // machine shows that all old data is decoded before the first write.
    EXPECT_EQ(kibrax::testing::state_diff(before, m.state()), std::vector<std::string>{});
}

// Values the user changed or deleted after the import are theirs: the undo
// leaves them, says so (in a dry run too), and puts back the rest.
TEST_F(ProfileImport, AValueChangedSinceTheImportIsLeftAsItIs) {
    export_old();
    auto m = new_pc();
    ASSERT_TRUE(import_profile(path_, false, false, journal_).has_value());
    // Each of the two cases needs its own message: Path holds something other than what the import
    // wrote, and IconSize is gone. In both, the entry's new data no longer matches the registry.
    ASSERT_TRUE(registry::reg_write_value("HKCU", "Environment", "Path", 1, platform::reg::sz_bytes("C:\\Meu"), "x64").has_value());
    ASSERT_TRUE(registry::reg_delete_value("HKCU", "Control Panel\\Desktop", "IconSize", "x64"));
    const std::vector<std::string> left = {
        "HKCU\\Environment::Path: mudou depois da importação; ficou como está",
        "HKCU\\Control Panel\\Desktop::IconSize: foi apagado depois da importação"};
    // The dry run has to come first, because the real undo retires the journal. Both must give the
    // same answer: seven entries less the two left alone make five.
    for (bool dry : {true, false}) {
        SCOPED_TRACE(dry);
        auto r = undo_profile_import(journal_, dry);
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_EQ(r->not_undone, left);
        EXPECT_EQ(r->undone, 5u);
    }
    EXPECT_EQ(sz_value("Environment", "Path"), "C:\\Meu");
    EXPECT_EQ(registry::reg_read_value("HKCU", "Control Panel\\Desktop", "IconSize", "x64"), std::nullopt);
    EXPECT_EQ(sz_value("Network\\Z", "RemotePath"), std::nullopt);
    EXPECT_EQ(sz_value("Control Panel\\Desktop", "WallPaper"), std::nullopt);
    // Entries left to the user are settled, not pending, so they do not keep the journal from
    // being retired.
    EXPECT_TRUE(fs::exists(journal_ + ".undone"));
}

// An undo that stops (a registry that takes no write) or cannot retire its
// journal, then the user sets Path to the imported value again, then the
// retry: the retry repeats nothing the first attempt had done or found
// done, so the user's Path stays, and everything else is put back.
TEST_F(ProfileImport, ARetriedUndoRepeatsNothingAlreadyDone) {
    struct Case {
        const char* name;
        std::function<void(const TestMachine&, const std::string&)> first;  // before the first attempt
        bool stops;                                                         // the first attempt fails
        size_t left;                                                        // entries its journal keeps
    };
    const std::vector<Case> cases = {
        {"the registry takes no write",
         [](const TestMachine& m, const std::string&) {
             // Path is already as before (put back by hand); the store then
             // refuses every change.
             ASSERT_TRUE(registry::reg_write_value("HKCU", "Environment", "Path", 1, platform::reg::sz_bytes("C:\\Old"), "x64").has_value());
             // The fault is set on the host file behind the test registry, so reads still work
             // while each change to a value fails.
             platform::inject_fault(m.folder() + "/registry/registry.json", platform::FaultOp::Write, EIO);
         },
         true, 6},
        {"the journal cannot be retired",
         [](const TestMachine&, const std::string& journal) {
             // The undo itself can finish and save its journal; only the rename that retires it
             // fails.
             platform::inject_fault(journal, platform::FaultOp::Rename, EIO);
         },
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round builds a fresh pair of machines, so the journal and registry of one case do
        // not reach the next.
        export_old();
        auto m = new_pc();
        ASSERT_TRUE(import_profile(path_, false, false, journal_).has_value());
        c.first(m, journal_);
        auto first = undo_profile_import(journal_, false);
        // Cleared before any check, so that a failed assertion cannot leave the fault active and
        // the steps below can write again.
        platform::clear_faults();
        if (c.stops) {
            ASSERT_FALSE(first.has_value());
            // IconSize is the first entry with an old value to write back. Entries that only need
            // deleting do not stop an undo when they fail, so the one before it is not what the
            // error names.
            EXPECT_EQ(first.error().message(), "cannot write value IconSize in HKCU\\Control Panel\\Desktop");
        } else {
            // A journal that cannot be retired is a warning and not a failure, because by then the
            // values are already back.
            ASSERT_TRUE(first.has_value()) << first.error().chain();
            ASSERT_EQ(first->warnings.size(), 1u);
            EXPECT_EQ(first->warnings[0].rfind("não consegui retirar o registro " + journal_ + ": ", 0), 0u)
                << first->warnings[0];
        }
        auto kept = parse_journal(m.read(journal_));
        ASSERT_TRUE(kept.has_value());
        // The undo rewrites its journal without the entries that are done. In the first case Path
        // is dropped and six of seven remain; in the second all are done and an empty list stays
        // at the old path.
        EXPECT_EQ(kept->size(), c.left);
        for (const Change& e : *kept) EXPECT_NE(e.name, "Path");
        EXPECT_FALSE(fs::exists(journal_ + ".lock"));

        // This is exactly what the import had written. If the kept journal still had its Path
        // entry, the retry would take the value for the import's own and put C:\Old back over the
        // user's choice.
        ASSERT_TRUE(registry::reg_write_value("HKCU", "Environment", "Path", 1, platform::reg::sz_bytes("C:\\Tools"), "x64").has_value());
        auto retry = undo_profile_import(journal_, false);
        ASSERT_TRUE(retry.has_value()) << retry.error().chain();
        EXPECT_EQ(retry->not_undone, std::vector<std::string>{});
        EXPECT_EQ(sz_value("Environment", "Path"), "C:\\Tools");
        EXPECT_EQ(registry::reg_read_value("HKCU", "Control Panel\\Desktop", "IconSize", "x64"),
                  (registry::RegValue{4, {32, 0, 0, 0}}));
        EXPECT_EQ(sz_value("Network\\Z", "RemotePath"), std::nullopt);
        EXPECT_FALSE(fs::exists(journal_));
        EXPECT_TRUE(fs::exists(journal_ + ".undone"));
    }
}

// Values the import added that the undo cannot delete (a registry that takes
// no write) are reported and kept for a retry, never counted as put back.
TEST_F(ProfileImport, AValueTheUndoCannotDeleteIsReportedAndKept) {
    export_old();
    auto m = new_pc();
    ASSERT_TRUE(import_profile(path_, false, false, journal_).has_value());
    auto journal = parse_journal(m.read(journal_));
    ASSERT_TRUE(journal.has_value());
    // Only entries that need a deletion are kept. One with an old value to write would stop the
    // undo with an error under the same fault, and the per-entry reports would not be reached.
    std::erase_if(*journal, [](const Change& c) { return !c.missing_key; });
    ASSERT_GE(journal->size(), 2u);
    m.write(journal_, journal_text(*journal));
    std::vector<std::string> failed;
    for (const Change& c : *journal)
        failed.push_back(fmt::format("{}\\{}::{}: não consegui apagar o valor", c.hive, c.path, c.name));

    platform::inject_fault(m.folder() + "/registry/registry.json", platform::FaultOp::Write, EIO);
    auto first = undo_profile_import(journal_, false);
    platform::clear_faults();
    // The undo succeeds as a call although nothing was undone, so a caller has to look at
    // not_undone to learn that values remain.
    ASSERT_TRUE(first.has_value()) << first.error().chain();
    EXPECT_EQ(first->undone, 0u);
    EXPECT_EQ(first->not_undone, failed);
    EXPECT_EQ(sz_value("Network\\Z", "RemotePath"), "\\\\nas\\z");
    auto kept = parse_journal(m.read(journal_));
    ASSERT_TRUE(kept.has_value());
    // Nothing was done, so the saved journal must equal the one before, and it is not retired. The
    // retry needs each entry to be there.
    EXPECT_EQ(*kept, *journal);
    EXPECT_FALSE(fs::exists(journal_ + ".undone"));

    auto retry = undo_profile_import(journal_, false);
    ASSERT_TRUE(retry.has_value()) << retry.error().chain();
    EXPECT_EQ(retry->undone, journal->size());
    EXPECT_EQ(retry->not_undone, std::vector<std::string>{});
    EXPECT_EQ(sz_value("Network\\Z", "RemotePath"), std::nullopt);
    EXPECT_TRUE(fs::exists(journal_ + ".undone"));
}

// An undo holds the journal's lock while it works: with the lock held by
// another run (here the test, as a second undo of the same journal would),
// it waits, changing nothing, and goes on once the lock is free.
TEST_F(ProfileImport, AnUndoWaitsForTheJournalsLock) {
    export_old();
    auto m = new_pc();
    ASSERT_TRUE(import_profile(path_, false, false, journal_).has_value());
    auto held = platform::FileLock::acquire(journal_ + ".lock", platform::FileLock::Kind::Exclusive);
    ASSERT_TRUE(held.has_value());
    // Taken while the lock is held, so the lock file is already there and cannot show as a
    // difference later.
    const auto imported = m.state();
    struct stat lock_file {};
    ASSERT_EQ(::stat(m.host(journal_ + ".lock").c_str(), &lock_file), 0);
    // The undo needs a thread of its own: it blocks until this thread lets go of the lock, so
    // running it here would never end.
    auto undo = std::async(std::launch::async, [&] { return undo_profile_import(journal_, false); });
    // Waits until the undo is either blocked on the lock or done.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool waiting = false;
    // The loop ends when a waiter shows up on the lock file's inode, when the undo finishes
    // without waiting, or after 30 seconds. Only the first is a pass. Looking for the waiter,
    // instead of sleeping a fixed time, means the undo has really reached the lock.
    while (!waiting && undo.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        waiting = kibrax::testing::lock_waiters(lock_file.st_ino) > 0;
    ASSERT_TRUE(waiting) << "the undo did not wait for the journal's lock";
    EXPECT_EQ(kibrax::testing::state_diff(imported, m.state()), std::vector<std::string>{});
    // Assigning an error destroys the FileLock held in the expected, and that releases the lock.
    held = std::unexpected(Error("released"));
    auto done = undo.get();
    ASSERT_TRUE(done.has_value()) << done.error().chain();
    EXPECT_EQ(done->undone, 7u);
    EXPECT_EQ(sz_value("Environment", "Path"), "C:\\Old");
    EXPECT_FALSE(fs::exists(journal_ + ".lock"));
}

// WallPaper and a font's value already name the files here, so only the
// steps that point them at the copies write them: with a registry that takes
// no write, both failures are reported.
TEST_F(ProfileImport, ValuesPointedAtTheCopiesThatCannotBeWrittenAreReported) {
    export_old();
    const std::string fonts = "C:\\Users\\ana\\AppData\\Local\\Microsoft\\Windows\\Fonts\\";
    // This registry replaces the default one. Both values equal the profile's, so the plan sees
    // nothing to change, but A.TTF has other contents: its copy gets another name and the value
    // must be rewritten. The wallpaper is copied under its stored name, with the same effect.
    auto m = new_pc({{"registry", json::array({key("Control Panel\\Desktop", {sz("WallPaper", "C:\\Users\\ana\\Pictures\\mar.jpg")}),
                                                key(kFontsKey, {sz("Fira (TrueType)", fonts + "A.TTF")})})},
                     {"files", json::array({{{"path", fonts + "A.TTF"}, {"text", "outra fonte"}}})}});
    platform::inject_fault(m.folder() + "/registry/registry.json", platform::FaultOp::Write, EIO);
    auto r = import_profile(path_, false, false, journal_);
    platform::clear_faults();
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    auto named = [&](const std::string& prefix) {
        // Entries are counted by how they start because other values, such as Path, fail under the
        // same fault and the rest of the message is the system's. Exactly one shows that a failure
        // is neither lost nor reported twice.
        return std::count_if(r->errors.begin(), r->errors.end(), [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_EQ(named("HKCU\\Control Panel\\Desktop::WallPaper: cannot write value WallPaper"), 1);
    EXPECT_EQ(named(std::string("HKCU\\") + kFontsKey + "::Fira (TrueType): cannot write value"), 1);
    EXPECT_EQ(sz_value("Control Panel\\Desktop", "WallPaper"), "C:\\Users\\ana\\Pictures\\mar.jpg");
}

TEST_F(ProfileImport, ValueErrorsAndUndoFailures) {
    export_old();
    json doc = json::parse(profile_text_);
    // Values are sorted by name, so index 1 is Path. Three digits cannot form whole bytes.
    doc["sections"][0]["values"][1]["bytes_hex"] = "abc";
    profile_text_ = doc.dump();
    auto m = new_pc({{"registry", json::array({key("Environment", {sz("Path", "C:\\Old")}),
                                                {{"key", "HKCU\\Control Panel\\International"}, {"access", "denied"}}})}});
    auto r = import_profile(path_, false, false, journal_);
    ASSERT_TRUE(r.has_value());
    // Neither the unreadable data nor the denied key fails the import; each adds one error. The
    // second is checked only up to the word cannot, leaving the system's reason open.
    ASSERT_EQ(r->errors.size(), 2u);
    EXPECT_EQ(r->errors[0], "Path: Odd number of digits");
    EXPECT_EQ(r->errors[1].rfind("HKCU\\Control Panel\\International::sShortDate: cannot ", 0), 0u) << r->errors[1];

    EXPECT_EQ(decode_hex("0g").error().message(), "Invalid character 'g' at position 1");
    // The first entry has no missing_key and the second is complete. The whole text is refused
    // when parsed, so B is not written either.
    m.write("D:\\j.json", R"([{"hive":"HKCU","path":"Environment","name":"A","old_type":1,"old_hex":"6100","new_type":1,"new_hex":""},)"
                          R"({"hive":"HKCU","path":"Environment","name":"B","old_type":1,"old_hex":"6200","new_type":1,"new_hex":"","missing_key":false}])");
    auto lacking = undo_profile_import("D:\\j.json", false);
    EXPECT_NE(lacking.error().message().find("missing field `missing_key`"), std::string::npos);
    EXPECT_EQ(sz_value("Environment", "B"), std::nullopt);
    // A journal no import could have written changes nothing, not even the
    // entries a profile may hold.
    m.write("D:\\j.json", R"([["HKCU","Environment","A",1,"7a00",1,"",false],)"
                          R"(["HKLM","SYSTEM\\CurrentControlSet\\Services\\x","Start",4,"04000000",4,"",false]])");
    // A holds what the journal says the import left, so only the check keeps it.
    ASSERT_TRUE(registry::reg_write_value("HKCU", "Environment", "A", 1, {}, "x64").has_value());
    // Type 1 with no data is what new_type and new_hex say for A. The value therefore counts as
    // untouched since the import, and an undo that got as far as this entry would write 7a00 over
    // it.
    const registry::RegValue as_imported{1, {}};
    // The allowed entry comes first and the foreign one second, so an unchanged A shows that all
    // keys are checked before any entry is undone.
    auto foreign = undo_profile_import("D:\\j.json", false);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().message(),
              "HKLM\\SYSTEM\\CurrentControlSet\\Services\\x::Start: chave fora do que um perfil guarda; nada desfeito");
    EXPECT_EQ(registry::reg_read_value("HKCU", "Environment", "A", "x64"), as_imported);
    // A profile's own key path in another hive is just as foreign.
    m.write("D:\\j.json", R"([["HKCU","Environment","A",1,"7a00",1,"",false],)"
                          R"(["HKLM","Environment","A",1,"7a00",1,"",false]])");
    // The hive is part of the check, not just the path: Environment is allowed under HKCU and
    // refused under HKLM.
    auto other_hive = undo_profile_import("D:\\j.json", false);
    ASSERT_FALSE(other_hive.has_value());
    EXPECT_EQ(other_hive.error().message(), "HKLM\\Environment::A: chave fora do que um perfil guarda; nada desfeito");
    EXPECT_EQ(registry::reg_read_value("HKCU", "Environment", "A", "x64"), as_imported);
    EXPECT_EQ(registry::reg_read_value("HKLM", "Environment", "A", "x64"), std::nullopt);
    // An empty list and an empty file both read as a journal with no entries, and undoing that is
    // a success with a count of zero.
    for (const char* nothing : {"[]", ""}) {
        m.write("D:\\j.json", nothing);
        auto none = undo_profile_import("D:\\j.json", false);
        ASSERT_TRUE(none.has_value()) << none.error().chain();
        EXPECT_EQ(none->undone, 0u);
    }
}

}  // namespace
}  // namespace kibrax::profile
