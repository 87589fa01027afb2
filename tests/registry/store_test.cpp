// The registry store on a temporary folder: keys and values, views, access,
// durability, and several threads and processes writing at once.
#include "platform/registry_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/faults.h"
#include "support/temp_folder.h"

namespace kibrax::platform::reg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr auto kLM = Hive::LocalMachine;
constexpr auto kCU = Hive::CurrentUser;
constexpr auto kU = Hive::Users;
constexpr auto k64 = View::Bits64;
constexpr auto k32 = View::Bits32;

// Failures are compared by their whole message, so these texts must match character for character,
// including the Windows error number at the end.
const std::string kNotFound = "The system cannot find the file specified. (os error 2)";
const std::string kDenied = "Access is denied. (os error 5)";

// sz_bytes turns the UTF-8 text into UTF-16 little-endian bytes with one closing NUL, so "a"
// becomes 61 00 00 00. An empty name stands for the key's default value.
RawValue sz(std::string name, std::string_view text) { return {std::move(name), kSz, sz_bytes(text)}; }
// The bytes go in lowest first, whatever the byte order of the host: 300, which is 0x12C, becomes
// 2C 01 00 00. Each cast keeps just the low eight bits of the shifted number.
RawValue dword(std::string name, uint32_t n) {
    return {std::move(name), kDword,
            {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}};
}

// A file that cannot be opened gives an empty string rather than an error.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A second folder holding a copy of the store's file: a Store on it reads the
// file from scratch, as another process would.
std::string reopened_copy(const kibrax::testing::TempFolder& from, const kibrax::testing::TempFolder& to) {
    // This overload throws when the source is absent, so a test must have saved something before
    // it asks for a copy. The folder is returned, not the file, because that is what a Store is
    // opened on.
    std::filesystem::copy_file(from.path() + "/registry.json", to.path() + "/registry.json",
                               std::filesystem::copy_options::overwrite_existing);
    return to.path();
}

// Gives each test its own folder and a store on it that is not elevated. The order of the members
// matters: store_ is built from dir_.path(), so dir_ must be declared first, and it is then
// destroyed last, after the store that uses it.
class StoreTest : public ::testing::Test {
protected:
    // Faults are set through free functions and not on the store, so they could outlive the
    // fixture. TearDown also runs when an ASSERT ends a test early, before that test's own
    // clear_faults call.
    void TearDown() override { platform::clear_faults(); }
    kibrax::testing::TempFolder dir_{"kibrax-store"};
    // The second argument says whether the store acts as an elevated process; tests that need one
    // open another Store on the same folder with true.
    Store store_{dir_.path(), false};
};

TEST_F(StoreTest, KeysAreCaseInsensitiveAndKeepTheirFirstSpelling) {
    ASSERT_TRUE(store_.create_key(kLM, "SOFTWARE\\Vendor\\App", k64).has_value());
    // The path walks down the existing SOFTWARE and Vendor keys although both are spelled
    // differently, and adds Other alone. A second spelling must not make a second key, which is
    // why "Vendor" is listed once below.
    ASSERT_TRUE(store_.create_key(kLM, "software\\VENDOR\\Other", k64).has_value());
    EXPECT_TRUE(store_.key_exists(kLM, "Software\\vendor\\APP", k64));
    EXPECT_THAT(*store_.subkeys(kLM, "software", k64), ElementsAre("Vendor"));
    EXPECT_THAT(*store_.subkeys(kLM, "SOFTWARE\\Vendor", k64), ElementsAre("App", "Other"));
    EXPECT_THAT(*store_.subkeys(kLM, "", k64), ElementsAre("SOFTWARE"));
    EXPECT_FALSE(store_.key_exists(kLM, "SOFTWARE\\Vendor\\Missing", k64));
    // Non-ASCII names fold too.
    ASSERT_TRUE(store_.create_key(kCU, "Software\\Édição Ção", k64).has_value());
    // The last name has the case of every letter flipped, such as É to é and ç to Ç, so folding
    // ASCII letters alone would not find the key.
    EXPECT_TRUE(store_.key_exists(kCU, "software\\éDIÇÃO çÃO", k64));
}

TEST_F(StoreTest, ValuesKeepTypeBytesOrderAndTheirNamesFirstSpelling) {
    const std::string key = "SOFTWARE\\Vendor";
    ASSERT_TRUE(store_.set_value(kLM, key, k64, sz("", "default")).has_value());
    ASSERT_TRUE(store_.set_value(kLM, key, k64, dword("Flag", 7)).has_value());
    // A type number outside the named kinds is legal and must be kept as it is, together with its
    // bytes.
    ASSERT_TRUE(store_.set_value(kLM, key, k64, RawValue{"Blob", 42, {1, 2, 3}}).has_value());
    // This replaces the value written as Flag: the data becomes 9, while the name keeps its first
    // spelling and the value its place in the list. The count therefore stays at three.
    ASSERT_TRUE(store_.set_value(kLM, key, k64, dword("FLAG", 9)).has_value());

    auto vals = store_.values(kLM, key, k64);
    ASSERT_TRUE(vals.has_value());
    ASSERT_EQ(vals->size(), 3u);
    EXPECT_EQ((*vals)[0].name, "");
    EXPECT_EQ((*vals)[1].name, "Flag");
    EXPECT_EQ((*vals)[1].data, dword("", 9).data);
    EXPECT_EQ((*vals)[2].type, 42u);

    auto def = store_.get_value(kLM, key, k64, "");
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(sz_text(def->data), "default");

    // Deletion folds case as lookup does. Deleting the same value again is an error, not a silent
    // success.
    ASSERT_TRUE(store_.delete_value(kLM, key, k64, "flag").has_value());
    EXPECT_EQ(store_.get_value(kLM, key, k64, "Flag").error().message(), kNotFound);
    EXPECT_EQ(store_.delete_value(kLM, key, k64, "Flag").error().message(), kNotFound);
    // A missing key and a missing value give the same message, so a caller cannot tell them apart
    // by it.
    EXPECT_EQ(store_.get_value(kLM, "SOFTWARE\\Nope", k64, "x").error().message(), kNotFound);
    EXPECT_EQ(store_.values(kLM, "SOFTWARE\\Nope", k64).error().message(), kNotFound);
}

TEST_F(StoreTest, EveryKindOfDataComesBackExactlyFromTheFile) {
    // Several cases hold bytes that a trip through readable text would change. The odd-length
    // {'a', 0, 'b'} decodes to "a", which encodes as 61 00 00 00, and the value with two NULs
    // would lose its last two bytes. Such data has to be stored in a form that keeps the raw
    // bytes. The type 4000000000 is above the signed 32-bit limit of 2147483647.
    const std::vector<RawValue> cases = {
        sz("text", "C:\\Program Files\\Ação"),
        {"two nuls", kSz, {'a', 0, 0, 0, 0, 0}},
        {"odd length", kSz, {'a', 0, 'b'}},
        {"unpaired surrogate", kExpandSz, {0x00, 0xD8, 0, 0}},
        {"empty sz", kSz, {}},
        dword("dword", 0xFFFFFFFF),
        {"short dword", kDword, {1, 2, 3}},
        {"empty binary", kBinary, {}},
        {"big type", 4000000000u, {0xFF, 0x00}},
        {"multi", kMultiSz, {'C', 0, 0, 0, 'D', 0, 0, 0, 0, 0}},
        {"qword", kQword, {1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& v : cases) ASSERT_TRUE(store_.set_value(kCU, "Data", k64, v).has_value()) << v.name;

    kibrax::testing::TempFolder other("kibrax-store-copy");
    Store fresh(reopened_copy(dir_, other), false);
    auto back = fresh.values(kCU, "Data", k64);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), cases.size());
    // Comparing index by index also checks that the order of insertion survives the file.
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ((*back)[i].name, cases[i].name);
        EXPECT_EQ((*back)[i].type, cases[i].type) << cases[i].name;
        EXPECT_EQ((*back)[i].data, cases[i].data) << cases[i].name;
    }
}

TEST_F(StoreTest, TheFileIsPlainJsonWithReadableTexts) {
    ASSERT_TRUE(store_.set_value(kLM, "SOFTWARE\\Vendor", k64, sz("Path", "C:\\App")).has_value());
    ASSERT_TRUE(store_.set_value(kLM, "SOFTWARE\\Vendor", k64, dword("Size", 12)).has_value());
    const auto doc = nlohmann::json::parse(read_text(dir_.path() + "/registry.json"));
    EXPECT_EQ(doc["schema"], "kibrax/registry/1");
    // Keys are nested arrays below each hive's root: the first index picks SOFTWARE and the second
    // picks Vendor.
    const auto& vendor = doc["HKLM"]["keys"][0]["keys"][0];
    EXPECT_EQ(vendor["name"], "Vendor");
    // The text is stored without its closing NUL; the reader has to put it back to return the same
    // bytes.
    EXPECT_EQ(vendor["values"][0]["sz"], "C:\\App");
    EXPECT_EQ(vendor["values"][1]["dword"], 12);
    // Nothing is left behind by the atomic replace.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".tmp")));
}

// A store file as the earlier writer laid it out (one value a line, its own
// escapes) is read as it always was.
TEST_F(StoreTest, AFileInTheEarlierLayoutLoads) {
    {
        std::ofstream out(dir_.path() + "/registry.json");
        out << "{\"schema\": \"kibrax/registry/1\",\n\"current_user\": \"S-1-5-21-7\",\n"
               "\"HKLM\": {\"name\": \"\", \"keys\": [\n"
               " {\"name\": \"SOFTWARE\", \"keys\": [\n"
               "  {\"name\": \"Ven\\\"dor\", \"access\": \"admin\", \"values\": [\n"
               "   {\"name\": \"\", \"type\": 1, \"sz\": \"C:\\\\App\\tx\\u0001\"},\n"
               "   {\"name\": \"Size\", \"type\": 4, \"dword\": 12},\n"
               "   {\"name\": \"Raw\", \"type\": 3, \"hex\": \"0aff\"}]}]}]},\n"
               "\"HKU\": {\"name\": \"\", \"keys\": [\n"
               " {\"name\": \"S-1-5-21-7\", \"keys\": [\n"
               "  {\"name\": \"Software\"}]}]}}\n";
    }
    // The key is marked with admin access in the file, so its values can be read only through an
    // elevated store.
    const Store admin(dir_.path(), true);
    EXPECT_EQ(*admin.current_user_sid(), "S-1-5-21-7");
    EXPECT_EQ(admin.get_value(kLM, "SOFTWARE\\Ven\"dor", k64, "")->data, sz_bytes("C:\\App\tx\x01"));
    EXPECT_EQ(admin.get_value(kLM, "SOFTWARE\\Ven\"dor", k64, "size")->data, dword("", 12).data);
    EXPECT_EQ(admin.get_value(kLM, "SOFTWARE\\Ven\"dor", k64, "Raw")->data, (std::vector<uint8_t>{0x0a, 0xff}));
    // store_ was opened before the file was written, yet it must apply the access mark found
    // there. The marked key gives an access error, not a missing one.
    EXPECT_EQ(store_.get_value(kLM, "SOFTWARE\\Ven\"dor", k64, "").error().message(), kDenied);
    // HKCU is resolved through the current_user entry of the file, so this finds the Software key
    // stored under HKU\S-1-5-21-7.
    EXPECT_TRUE(store_.key_exists(kCU, "Software", k64));
}

// What the writer must escape or spell as byte characters reads back as it was.
TEST_F(StoreTest, EveryNameAndTextReadsBackAsWritten) {
    // U+10FF80 lies beyond the 16-bit range, so the value's UTF-16 data holds it as the surrogate
    // pair DBFF DF80.
    const std::string odd = "a\"b\\c\n\x01\b\f \xF4\x8F\xBE\x80 \xC3\xA9";  // U+10FF80 among them
    const std::string key = "a\"b c\n\x01\b\f \xF4\x8F\xBE\x80 \xC3\xA9";  // a key name holds no backslash
    ASSERT_TRUE(store_.set_value(kCU, "Software\\" + key, k64, sz(odd, odd)).has_value());
    // The SID changes after the value was written. The value stays under the default user's key,
    // so the reads below go through HKU with that SID spelled out; HKCU would now lead to another
    // user. The new SID ends in U+10FFFF, the last Unicode code point.
    ASSERT_TRUE(store_.set_current_user_sid("S-1-5-21-\xF4\x8F\xBF\xBF").has_value());
    kibrax::testing::TempFolder other{"kibrax-store"};
    const Store fresh(reopened_copy(dir_, other), false);
    EXPECT_EQ(*fresh.current_user_sid(), "S-1-5-21-\xF4\x8F\xBF\xBF");
    EXPECT_THAT(*fresh.subkeys(kU, "S-1-5-21-1000-1000-1000-1001\\Software", k64), ElementsAre(key));
    // The value name contains a backslash. It must be taken whole and not split, since only the
    // key path uses the backslash as a separator.
    Result<RawValue> back = fresh.get_value(kU, "S-1-5-21-1000-1000-1000-1001\\Software\\" + key, k64, odd);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->name, odd);
    EXPECT_EQ(back->data, sz_bytes(odd));
}

TEST_F(StoreTest, The32BitViewOfMachineSoftwareIsWow6432Node) {
    // The 32-bit view redirects this write to SOFTWARE\WOW6432Node\Example, which is why the
    // 64-bit view finds it there and not under SOFTWARE itself.
    ASSERT_TRUE(store_.set_value(kLM, "SOFTWARE\\Example", k32, dword("Bits", 32)).has_value());
    EXPECT_TRUE(store_.key_exists(kLM, "SOFTWARE\\Example", k32));
    EXPECT_FALSE(store_.key_exists(kLM, "SOFTWARE\\Example", k64));
    EXPECT_TRUE(store_.key_exists(kLM, "SOFTWARE\\WOW6432Node\\Example", k64));
    // Naming the node in the 32-bit view does not redirect twice.
    EXPECT_TRUE(store_.key_exists(kLM, "software\\wow6432node\\Example", k32));
    // Listing is redirected as well: the 32-bit view shows the children of the node, while the
    // 64-bit view shows the node as an ordinary subkey.
    EXPECT_THAT(*store_.subkeys(kLM, "SOFTWARE", k32), ElementsAre("Example"));
    EXPECT_THAT(*store_.subkeys(kLM, "SOFTWARE", k64), ElementsAre("WOW6432Node"));
    // Outside SOFTWARE, and in HKCU, both views are one.
    ASSERT_TRUE(store_.create_key(kLM, "SYSTEM\\Both", k32).has_value());
    EXPECT_TRUE(store_.key_exists(kLM, "SYSTEM\\Both", k64));
    ASSERT_TRUE(store_.create_key(kCU, "Software\\Shared", k32).has_value());
    EXPECT_TRUE(store_.key_exists(kCU, "Software\\Shared", k64));
}

TEST_F(StoreTest, CurrentUserIsTheUsersKeyOfItsSid) {
    // With no file saved yet, the SID falls back to the default, and the root of HKCU already
    // exists.
    EXPECT_EQ(*store_.current_user_sid(), kDefaultUserSid);
    EXPECT_TRUE(store_.key_exists(kCU, "", k64));
    const std::string sid = "S-1-5-21-42-42-42-1001";
    // The SID has to change before the write below, because HKCU is resolved at the time of each
    // call. Environment then lands under the new user's key.
    ASSERT_TRUE(store_.set_current_user_sid(sid).has_value());
    ASSERT_TRUE(store_.set_value(kCU, "Environment", k64, sz("Path", "x")).has_value());
    EXPECT_TRUE(store_.key_exists(kU, sid + "\\Environment", k64));
    EXPECT_THAT(*store_.subkeys(kCU, "", k64), ElementsAre("Environment"));
    auto users = store_.subkeys(kU, "", k64);
    EXPECT_THAT(*users, ::testing::Contains(sid));

    kibrax::testing::TempFolder other("kibrax-store-copy");
    Store fresh(reopened_copy(dir_, other), false);
    // The chosen SID is saved in the file, so a store opened later resolves HKCU to the same user.
    EXPECT_EQ(*fresh.current_user_sid(), sid);
    EXPECT_TRUE(fresh.key_exists(kCU, "Environment", k64));
}

TEST_F(StoreTest, LocalServiceHiveOpensOnlyWhenElevated) {
    // Both stores work on the same folder, so what the elevated one writes is there for store_ to
    // be refused.
    Store admin(dir_.path(), true);
    // Loaded on every machine, even one whose registry is still empty.
    EXPECT_TRUE(admin.key_exists(kU, "S-1-5-19", k64));
    // The loaded hives are listed although nothing was written to create them. ElementsAre also
    // fixes their order and rules out further entries.
    EXPECT_THAT(*admin.subkeys(kU, "", k64),
                ElementsAre(".DEFAULT", "S-1-5-18", "S-1-5-19", "S-1-5-20", kDefaultUserSid));
    ASSERT_TRUE(admin.set_value(kU, "S-1-5-19\\Software\\X", k64, dword("v", 1)).has_value());
    EXPECT_TRUE(admin.key_exists(kU, "S-1-5-19\\Software\\X", k64));
    // key_exists returns a plain bool, so a denied key looks like an absent one. The calls that
    // return an error tell the two apart.
    EXPECT_FALSE(store_.key_exists(kU, "S-1-5-19", k64));
    // The lower-case spelling checks that the access rule folds case too; otherwise another
    // spelling of the SID would get around it.
    EXPECT_EQ(store_.get_value(kU, "s-1-5-19\\Software\\X", k64, "v").error().message(), kDenied);
    EXPECT_EQ(store_.create_key(kU, "S-1-5-19\\New", k64).error().message(), kDenied);
    // The key is still listed under HKU: enumeration needs only the parent.
    EXPECT_THAT(*store_.subkeys(kU, "", k64), ::testing::Contains("S-1-5-19"));
}

TEST_F(StoreTest, ADeniedKeyAndEverythingBelowItStayShut) {
    // Deep must exist before its parent is shut, because afterwards no write gets below Locked.
    ASSERT_TRUE(store_.set_value(kLM, "SOFTWARE\\V\\Locked\\Deep", k64, dword("v", 1)).has_value());
    ASSERT_TRUE(store_.create_key(kLM, "SOFTWARE\\V\\Open", k64).has_value());
    ASSERT_TRUE(store_.set_access(kLM, "SOFTWARE\\V\\Locked", k64, Access::Denied).has_value());

    Store admin(dir_.path(), true);
    // Access::Denied shuts the key to an elevated store as well, unlike the admin mark, so both
    // stores must give the same answers.
    for (const Store* s : {&store_, &admin}) {
        EXPECT_FALSE(s->key_exists(kLM, "SOFTWARE\\V\\Locked", k64));
        EXPECT_FALSE(s->key_exists(kLM, "SOFTWARE\\V\\Locked\\Deep", k64));
        // Deep carries no mark of its own. The refusal comes from Locked, which is met on the way
        // down the path.
        EXPECT_EQ(s->values(kLM, "SOFTWARE\\V\\Locked\\Deep", k64).error().message(), kDenied);
        EXPECT_EQ(s->set_value(kLM, "SOFTWARE\\V\\Locked\\New", k64, dword("v", 2)).error().message(),
                  kDenied);
        EXPECT_THAT(*s->subkeys(kLM, "SOFTWARE\\V", k64), ElementsAre("Locked", "Open"));
    }
    // Deleting the parent would delete the shut key: nothing is deleted.
    EXPECT_EQ(store_.delete_tree(kLM, "SOFTWARE\\V", k64).error().message(), kDenied);
    // Open could have been deleted on its own. That it is still there shows the subtree is checked
    // before anything is removed.
    EXPECT_TRUE(store_.key_exists(kLM, "SOFTWARE\\V\\Open", k64));

    // set_access must work on a key that is shut, or the key could never be opened again. Deep
    // comes back with it, since shutting a key hides its contents without removing them.
    ASSERT_TRUE(store_.set_access(kLM, "SOFTWARE\\V\\Locked", k64, Access::Open).has_value());
    EXPECT_TRUE(store_.key_exists(kLM, "SOFTWARE\\V\\Locked\\Deep", k64));
    ASSERT_TRUE(store_.delete_tree(kLM, "SOFTWARE\\V", k64).has_value());
    EXPECT_FALSE(store_.key_exists(kLM, "SOFTWARE\\V", k64));
    EXPECT_TRUE(store_.key_exists(kLM, "SOFTWARE", k64));
}

TEST_F(StoreTest, TreeDeletesRefuseHiveRootsAndStayInTheirView) {
    ASSERT_TRUE(store_.create_key(kCU, "Software\\Keep", k64).has_value());
    ASSERT_TRUE(store_.create_key(kLM, "SOFTWARE\\Keep", k64).has_value());
    // A path made of separators alone names the hive's root, just as the empty path does. It is
    // refused with error 87, not with the invalid-path error 161 that empty names cause elsewhere.
    for (Hive h : {kLM, kCU, kU})
        for (std::string_view path : {"", "\\", "\\\\"})
            EXPECT_EQ(store_.delete_tree(h, path, k64).error().message(),
                      "The parameter is incorrect. (os error 87)")
                << path;
    EXPECT_TRUE(store_.key_exists(kCU, "Software\\Keep", k64));
    EXPECT_TRUE(store_.key_exists(kLM, "SOFTWARE\\Keep", k64));
    // Nor the root key of a loaded hive.
    ASSERT_TRUE(store_.create_key(kLM, "SYSTEM\\Setup", k64).has_value());
    // These keys are one step below a hive's root and are refused with access denied instead.
    // "system\" checks that neither another case nor a trailing separator gets past the rule. The
    // first pair fixes the text type as const char*, hence data() on the SID.
    for (auto [h, path] : {std::pair{kLM, "SOFTWARE"}, {kLM, "system\\"}, {kU, kDefaultUserSid.data()}})
        EXPECT_EQ(store_.delete_tree(h, path, k64).error().message(), kDenied) << path;
    EXPECT_TRUE(store_.key_exists(kLM, "SYSTEM\\Setup", k64));
    EXPECT_TRUE(store_.key_exists(kCU, "Software\\Keep", k64));

    ASSERT_TRUE(store_.create_key(kLM, "SOFTWARE\\App", k64).has_value());
    // In the 32-bit view this makes a separate App below WOW6432Node. Deleting App in that view
    // removes this one and leaves the 64-bit key of the same name.
    ASSERT_TRUE(store_.create_key(kLM, "SOFTWARE\\App\\Sub", k32).has_value());
    ASSERT_TRUE(store_.delete_tree(kLM, "SOFTWARE\\App", k32).has_value());
    EXPECT_FALSE(store_.key_exists(kLM, "SOFTWARE\\App", k32));
    EXPECT_TRUE(store_.key_exists(kLM, "SOFTWARE\\App", k64));
    // Once the 32-bit key is gone, the delete must report it missing and not fall through to the
    // 64-bit App, which still exists.
    EXPECT_EQ(store_.delete_tree(kLM, "SOFTWARE\\App", k32).error().message(), kNotFound);
}

TEST_F(StoreTest, PathsWithEmptyNamesAreInvalidAndTrailingSeparatorsIgnored) {
    const std::string bad = "The specified path is invalid. (os error 161)";
    // Two separators in a row leave an empty name between them, and a leading one leaves an empty
    // first name. Only a trailing separator is dropped.
    EXPECT_EQ(store_.create_key(kLM, "SOFTWARE\\\\X", k64).error().message(), bad);
    EXPECT_EQ(store_.create_key(kLM, "\\SOFTWARE", k64).error().message(), bad);
    ASSERT_TRUE(store_.create_key(kLM, "SOFTWARE\\X\\", k64).has_value());
    EXPECT_THAT(*store_.subkeys(kLM, "SOFTWARE", k64), ElementsAre("X"));
    // error_code gives the number behind the message, so callers can test for this case without
    // comparing text.
    EXPECT_EQ(error_code(store_.create_key(kLM, "a\\\\b", k64).error()), kErrorBadPathname);
}

TEST_F(StoreTest, AChangeByAnotherProcessIsSeen) {
    ASSERT_TRUE(store_.set_value(kLM, "SOFTWARE\\A", k64, dword("v", 1)).has_value());
    // This read gives the store a chance to hold the current state in memory; the calls after the
    // change must not answer from it.
    EXPECT_TRUE(store_.key_exists(kLM, "SOFTWARE\\A", k64));
    // Another process replaces the file, as the store itself does.
    const std::string file = dir_.path() + "/registry.json";
    auto doc = nlohmann::json::parse(read_text(file));
    doc["HKLM"]["keys"][0]["keys"][0]["name"] = "B";
    {
        std::ofstream out(file + ".new");
        out << doc.dump();
    }
    // The rename puts a different file under the same name, so a reader sees either the whole old
    // content or the whole new one.
    std::filesystem::rename(file + ".new", file);
    EXPECT_FALSE(store_.key_exists(kLM, "SOFTWARE\\A", k64));
    EXPECT_TRUE(store_.key_exists(kLM, "SOFTWARE\\B", k64));
    // Or rewrites it in place.
    doc["HKLM"]["keys"][0]["keys"][0]["name"] = "Cee";
    {
        // Truncating keeps the same file under the name, so a check of the file's identity alone
        // would miss this change. "Cee" is also two bytes longer than "B", which changes the size.
        std::ofstream out(file, std::ios::trunc);
        out << doc.dump();
    }
    EXPECT_FALSE(store_.key_exists(kLM, "SOFTWARE\\B", k64));
    EXPECT_TRUE(store_.key_exists(kLM, "SOFTWARE\\Cee", k64));
}

TEST_F(StoreTest, ADamagedFileFailsEveryCallAndIsNeverOverwritten) {
    const std::string file = dir_.path() + "/registry.json";
    // The cases are broken JSON, a top level that is no object, a foreign schema, hex with an odd
    // number of digits, a key name holding a backslash, and two sibling keys that differ only in
    // case. The last three are valid JSON and break the store's own rules.
    for (std::string_view text : {"{not json", "[]", R"({"schema":"other/1"})",
                                  R"({"schema":"kibrax/registry/1","HKLM":{"name":"","values":[{"name":"x","type":1,"hex":"abc"}]}})",
                                  R"({"schema":"kibrax/registry/1","HKLM":{"name":"","keys":[{"name":"a\\b"}]}})",
                                  R"({"schema":"kibrax/registry/1","HKU":{"name":"","keys":[{"name":"A"},{"name":"a"}]}})"}) {
        {
            std::ofstream out(file, std::ios::trunc);
            out << text;
        }
        // Opening a store on a damaged file does not fail; the error comes with each call that
        // needs the content.
        Store s(dir_.path(), false);
        auto r = s.subkeys(kLM, "", k64);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_THAT(r.error().message(), HasSubstr("is damaged"));
        EXPECT_FALSE(s.key_exists(kLM, "", k64));
        // A write saves the whole tree again, so going on from a file that could not be read would
        // replace everything in it. The write must fail and leave the bytes as they were.
        EXPECT_FALSE(s.set_value(kLM, "SOFTWARE", k64, dword("v", 1)).has_value());
        EXPECT_EQ(read_text(file), text);
    }
}

TEST_F(StoreTest, InjectedFaultsFailReadsAndWritesWithoutLosingTheFile) {
    ASSERT_TRUE(store_.set_value(kLM, "SOFTWARE\\A", k64, dword("v", 1)).has_value());
    // The fault is tied to a path, so the path is built from the store's own dir().
    const std::string file = store_.dir() + "/registry.json";
    const std::string before = read_text(file);

    platform::inject_fault(file, platform::FaultOp::Write, EIO);
    auto w = store_.set_value(kLM, "SOFTWARE\\A", k64, dword("v", 2));
    ASSERT_FALSE(w.has_value());
    // This 5 is the errno value of EIO on Linux, not the access error of kDenied that has the same
    // number. chain() is used because the cause may sit below the outermost message.
    EXPECT_THAT(w.error().chain(), HasSubstr("(os error 5)"));
    // A failed save must not leave the new value in memory: the store still answers 1, in step
    // with the file.
    EXPECT_EQ(store_.get_value(kLM, "SOFTWARE\\A", k64, "v")->data, dword("", 1).data);
    EXPECT_EQ(read_text(file), before);
    platform::clear_faults();

    platform::inject_fault(file, platform::FaultOp::Read, EIO);
    // The key exists, but a read error leaves a bool with nothing better than false; subkeys on
    // the next line carries the reason.
    EXPECT_FALSE(store_.key_exists(kLM, "SOFTWARE\\A", k64));
    EXPECT_THAT(store_.subkeys(kLM, "SOFTWARE", k64).error().chain(), HasSubstr("(os error 5)"));
    // Changing the registry means reading it first. If a failed read were taken for an empty
    // registry, this call would save B alone and lose A.
    EXPECT_FALSE(store_.create_key(kLM, "SOFTWARE\\B", k64).has_value());
    platform::clear_faults();
    EXPECT_TRUE(store_.key_exists(kLM, "SOFTWARE\\A", k64));
    EXPECT_FALSE(store_.key_exists(kLM, "SOFTWARE\\B", k64));
}

TEST_F(StoreTest, ThreadsWritingAtOnceLoseNothing) {
    constexpr int kThreads = 8, kEach = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread opens its own Store, so the threads share the folder and no store
            // object. A write reads the tree, changes it and saves it whole; without a lock around
            // these steps, two threads could start from the same state and the later save would
            // drop the earlier value.
            Store s(dir_.path(), false);
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(s.set_value(kLM, fmt::format("SOFTWARE\\T{}", t), k64,
                                        dword(fmt::format("v{}", i), i))
                                .has_value());
        });
    // The copy below must wait for the last write, so the threads are joined first.
    for (auto& th : threads) th.join();
    kibrax::testing::TempFolder other("kibrax-store-copy");
    Store fresh(reopened_copy(dir_, other), false);
    // Each thread wrote 40 different names, v0 to v39, under its own key, so a lower count means a
    // lost update.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(fresh.values(kLM, fmt::format("SOFTWARE\\T{}", t), k64)->size(), size_t(kEach));
}

TEST_F(StoreTest, ProcessesWritingAtOnceLoseNothing) {
    constexpr int kProcs = 4, kEach = 25;
    ASSERT_TRUE(store_.create_key(kLM, "SOFTWARE", k64).has_value());
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, never by returning. A normal return would run the
        // fixture's destructors and remove the folder that the parent and the other children still
        // use. The exit code is also how a failure reaches the parent, since a failed EXPECT would
        // be recorded in the child's memory alone.
        if (pid == 0) {
            Store s(dir_.path(), false);
            for (int i = 0; i < kEach; ++i)
                if (!s.set_value(kLM, fmt::format("SOFTWARE\\P{}", p), k64, dword(fmt::format("v{}", i), i)).has_value())
                    ::_exit(1);
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        // Waiting for every child comes before the counts, so that the writes are finished when
        // they are read.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcs; ++p) {
        // The parent's store was opened before the children wrote, so it has to notice their
        // saves.
        auto vals = store_.values(kLM, fmt::format("SOFTWARE\\P{}", p), k64);
        ASSERT_TRUE(vals.has_value()) << p;
        EXPECT_EQ(vals->size(), size_t(kEach));
    }
}

TEST_F(StoreTest, AReaderNeverSeesAHalfWrittenStore) {
    constexpr int kWrites = 60;
    ASSERT_TRUE(store_.create_key(kLM, "SOFTWARE\\W", k64).has_value());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Store s(dir_.path(), false);
        // Each pass adds a value of 200 characters, so the file keeps growing while the parent
        // reads it.
        for (int i = 0; i < kWrites; ++i)
            if (!s.set_value(kLM, "SOFTWARE\\W", k64, sz(fmt::format("v{}", i), std::string(200, 'x'))).has_value())
                ::_exit(1);
        ::_exit(0);
    }
    size_t seen = 0;
    int status = 0;
    bool done = false;
    while (!done) {
        // The child's end is checked before the read, not after it. The last pass thus reads once
        // more after the writer has gone, and seen must reach 60; in the other order the final
        // values could be missed.
        done = ::waitpid(pid, &status, WNOHANG) == pid;
        auto vals = store_.values(kLM, "SOFTWARE\\W", k64);
        ASSERT_TRUE(vals.has_value()) << vals.error().chain();
        // The writer only adds values, so a falling count would mean that an older or incomplete
        // state was read.
        EXPECT_GE(vals->size(), seen);
        seen = vals->size();
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(seen, size_t(kWrites));
}

TEST_F(StoreTest, AnEmptyFolderIsAnEmptyRegistryAndAMissingFolderIsMade) {
    kibrax::testing::TempFolder parent("kibrax-store-parent");
    // Two levels of the path are missing. Reading such a store gives an empty registry instead of
    // an error, and a successful write leaves both levels and the file in place.
    Store s(parent.path() + "/not/yet", false);
    EXPECT_FALSE(s.key_exists(kLM, "SOFTWARE", k64));
    EXPECT_THAT(*s.subkeys(kLM, "", k64), IsEmpty());
    ASSERT_TRUE(s.create_key(kLM, "SOFTWARE", k64).has_value());
    EXPECT_TRUE(std::filesystem::exists(parent.path() + "/not/yet/registry.json"));
}

TEST_F(StoreTest, ABatchIsSavedWholeOrNotAtAll) {
    std::vector<Edit> edits;
    for (int i = 0; i < 300; ++i)
        edits.push_back({kLM, fmt::format("SYSTEM\\CurrentControlSet\\Services\\S{}", i), k64,
                         sz("ImagePath", fmt::format("C:\\S{}\\s.exe", i))});
    // An edit without a value just creates the key. The 32-bit view makes no difference in HKCU,
    // so the key is found through the 64-bit view below.
    edits.push_back({kCU, "Software\\Empty", k32, std::nullopt});
    ASSERT_TRUE(store_.apply(edits).has_value());
    kibrax::testing::TempFolder other("kibrax-store-copy");
    Store fresh(reopened_copy(dir_, other), false);
    EXPECT_EQ(fresh.subkeys(kLM, "SYSTEM\\CurrentControlSet\\Services", k64)->size(), 300u);
    // S299 is the last of the 300 services, so a batch cut short would show here.
    EXPECT_EQ(sz_text(fresh.get_value(kLM, "SYSTEM\\CurrentControlSet\\Services\\S299", k64,
                                      "imagepath")->data),
              "C:\\S299\\s.exe");
    EXPECT_TRUE(fresh.key_exists(kCU, "Software\\Empty", k64));

    const std::string before = read_text(dir_.path() + "/registry.json");
    // The middle edit is refused because S-1-5-19 needs elevation. With a good edit on each side,
    // the test shows that a batch neither keeps what came before the failure nor goes on after it.
    const std::vector<Edit> broken = {{kLM, "SOFTWARE\\New", k64, dword("v", 1)},
                                      {kU, "S-1-5-19\\X", k64, dword("v", 1)},
                                      {kLM, "SOFTWARE\\Later", k64, std::nullopt}};
    auto r = store_.apply(broken);
    ASSERT_FALSE(r.has_value());
    // The outer message names the key of the edit that failed, and the cause holds the reason.
    EXPECT_EQ(r.error().message(), "chave S-1-5-19\\X");
    EXPECT_EQ(r.error().cause()->message(), kDenied);
    EXPECT_FALSE(store_.key_exists(kLM, "SOFTWARE\\New", k64));
    EXPECT_EQ(read_text(dir_.path() + "/registry.json"), before);
}

TEST(SzText, DecodesUtf16AndDropsEveryTrailingNul) {
    struct Case { std::vector<uint8_t> bytes; std::string text; };
    // Bytes are read in pairs, low byte first. 3D D8 00 DE gives the units D83D and DE00, which
    // combine to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its partner becomes
    // U+FFFD, and the text after it is still decoded.
    const std::vector<Case> cases = {
        {{'a', 0, 'b', 0, 0, 0}, "ab"},
        {{'a', 0, 0, 0, 0, 0}, "a"},
        {{'a', 0, 'b'}, "a"},                               // last odd byte ignored
        {{0x00, 0xD8, 'x', 0}, "\xEF\xBF\xBDx"},             // unpaired high surrogate
        {{0x3D, 0xD8, 0x00, 0xDE, 0, 0}, "\xF0\x9F\x98\x80"},  // U+1F600
        {{0xE7, 0x00, 0, 0}, "ç"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sz_text(c.bytes), c.text);
    // Encoding appends exactly one closing NUL, whereas decoding drops any number of them. Bytes
    // with a different ending therefore do not survive a trip through text.
    EXPECT_EQ(sz_bytes("ç\xF0\x9F\x98\x80"), (std::vector<uint8_t>{0xE7, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
    EXPECT_EQ(sz_text(sz_bytes("C:\\Program Files (x86)\\Ação")), "C:\\Program Files (x86)\\Ação");
}

}  // namespace
}  // namespace kibrax::platform::reg
