// Registry access by hive, key path and view texts on a machine's registry.
#include "registry/registry.h"

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/faults.h"
#include "support/test_machine.h"

namespace kibrax::registry {
namespace {

namespace reg = platform::reg;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests drive the text-based registry functions on a test machine and check both what they
// return and what is left in the store. Hive and view texts are parsed first, then come reads,
// writes, listings and deletions, and last the service lookups that build on them. Most set-up
// goes through reg_write_value; the platform store is called directly for what that function
// cannot do, such as denying access, storing a foreign type or making an empty key. Read functions
// answer failure with nullopt, false or an empty list, while writes return an error with a
// message.
std::vector<uint8_t> le32(uint32_t n) {
    return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
}

TEST(ParseHive, AcceptsTheThreeHivesInAnyCaseWithSpaceAround) {
    struct Case { std::string_view text; std::optional<Hive> hive; };
    // Space around the name is dropped but space inside it is not, and a name with even a bare
    // backslash after it is refused, so callers must split the hive from the path first.
    const Case cases[] = {
        {"HKLM", Hive::LocalMachine},      {"hkey_local_machine", Hive::LocalMachine},
        {"  hkcu  ", Hive::CurrentUser},   {"HKEY_Current_User", Hive::CurrentUser},
        {"\tHKU\n", Hive::Users},          {"HKEY_USERS", Hive::Users},
        {"HKCR", std::nullopt},            {"HKEY_CLASSES_ROOT", std::nullopt},
        {"HKCC", std::nullopt},            {"HKEY_CURRENT_CONFIG", std::nullopt},
        {"HKLM\\", std::nullopt},          {"HKLM\\SOFTWARE", std::nullopt},
        {"", std::nullopt},                {"HK LM", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hive(c.text), c.hive) << "[" << c.text << "]";
}

TEST(ParseRegView, OnlyThe32BitNamesSelectThe32BitView) {
    for (std::string_view t : {"32", "x86", "X86", "x32", "X32"})
        EXPECT_EQ(parse_reg_view(t), kKeyWow64_32Key) << t;
    // Nothing is refused here: unknown text selects the 64-bit view. Unlike hive names, view names
    // are not trimmed, so " x86" also ends up in the 64-bit view.
    for (std::string_view t : {"native", "x64", "64", "", "wow64", " x86", "x86 ", "32bit"})
        EXPECT_EQ(parse_reg_view(t), kKeyWow64_64Key) << "[" << t << "]";
}

class RegistryTest : public ::testing::Test {
protected:
    // Google Test builds a new fixture object for each test, so each one gets a machine of its
    // own.
    kibrax::testing::TestMachine machine_ = kibrax::testing::TestMachine::create();
};

TEST_F(RegistryTest, WrittenValuesReadBackWithTheirTypeAndBytes) {
    // No key was made beforehand: the write creates the whole path, and the check on Deep below
    // shows that the keys in between exist too.
    ASSERT_TRUE(reg_write_value("HKLM", "SOFTWARE\\V\\Deep\\Er", "Flag", 4, le32(7), "native").has_value());
    EXPECT_EQ(reg_read_value("hklm", "software\\v\\deep\\er", "FLAG", "x64"), (RegValue{4, le32(7)}));
    EXPECT_TRUE(reg_key_exists("HKLM", "SOFTWARE\\V\\Deep", "native"));

    const std::vector<uint8_t> blob = {9, 8, 7};
    ASSERT_TRUE(reg_write_value("HKCU", "Software\\V", "Odd", 42, blob, "native").has_value());
    // Type 42 comes back as 3 (REG_BINARY) with its bytes unchanged. The change happens on
    // writing, since a type above 11 put straight into the store is not readable at all.
    EXPECT_EQ(reg_read_value("HKCU", "Software\\V", "Odd", "native"), (RegValue{3, blob}));

    ASSERT_TRUE(reg_write_value("HKCU", "Software\\V", "", 1, reg::sz_bytes("padrão"), "").has_value());
    // The empty name is the key's default value. It was written with an empty view text and is
    // read with "native", which both mean the 64-bit view.
    EXPECT_EQ(reg_read_sz("HKCU", "Software\\V", "", "native"), "padrão");

    EXPECT_EQ(reg_read_value("HKLM", "SOFTWARE\\V", "Missing", "native"), std::nullopt);
    EXPECT_EQ(reg_read_value("HKLM", "SOFTWARE\\Missing", "Flag", "native"), std::nullopt);
    // An unsupported hive looks the same to a reader as a missing key or value.
    EXPECT_EQ(reg_read_value("HKCR", "SOFTWARE\\V\\Deep\\Er", "Flag", "native"), std::nullopt);
}

TEST_F(RegistryTest, EveryOperationActsInItsView) {
    ASSERT_TRUE(reg_write_value("HKLM", "SOFTWARE\\Example", "Bits", 4, le32(32), "x86").has_value());
    EXPECT_EQ(reg_read_value("HKLM", "SOFTWARE\\Example", "Bits", "x86"), (RegValue{4, le32(32)}));
    EXPECT_EQ(reg_read_value("HKLM", "SOFTWARE\\Example", "Bits", "x64"), std::nullopt);
    EXPECT_TRUE(reg_key_exists("HKLM", "SOFTWARE\\Example", "32"));
    // The write to the 32-bit view must not create the key in the 64-bit view; until the next
    // write, Example exists on one side only.
    EXPECT_FALSE(reg_key_exists("HKLM", "SOFTWARE\\Example", "native"));
    EXPECT_THAT(reg_list_subkeys("HKLM", "SOFTWARE", "X32"), ::testing::Contains("Example"));
    EXPECT_THAT(reg_list_subkeys("HKLM", "SOFTWARE", "x64"), ::testing::Not(::testing::Contains("Example")));

    ASSERT_TRUE(reg_write_value("HKLM", "SOFTWARE\\Example", "Bits", 4, le32(64), "native").has_value());
    EXPECT_TRUE(reg_delete_value("HKLM", "SOFTWARE\\Example", "Bits", "x86"));
    // Both views held a value named Bits, so reading 64 here proves that the deletion took only
    // the 32-bit one.
    EXPECT_EQ(reg_read_value("HKLM", "SOFTWARE\\Example", "Bits", "native"), (RegValue{4, le32(64)}));
}

TEST_F(RegistryTest, TextValuesDropTheirNulsAndOtherTypesAreNoText) {
    const std::string key = "Software\\T";
    // The bytes are "ab" followed by two NUL units. Both go, not just the one terminator.
    ASSERT_TRUE(reg_write_value("HKCU", key, "two", 1, std::vector<uint8_t>{'a', 0, 'b', 0, 0, 0, 0, 0}, "").has_value());
    ASSERT_TRUE(reg_write_value("HKCU", key, "exp", 2, reg::sz_bytes("%TEMP%\\x"), "").has_value());
    ASSERT_TRUE(reg_write_value("HKCU", key, "num", 4, le32(1), "").has_value());
    ASSERT_TRUE(reg_write_value("HKCU", key, "empty", 1, std::vector<uint8_t>{}, "").has_value());
    EXPECT_EQ(reg_read_sz("HKCU", key, "two", ""), "ab");
    // Expandable text is returned as stored, with %TEMP% left in place.
    EXPECT_EQ(reg_read_sz("HKCU", key, "exp", ""), "%TEMP%\\x");
    EXPECT_EQ(reg_read_sz("HKCU", key, "num", ""), std::nullopt);
    // A text value without data reads as "", which callers can tell from nullopt for a number or a
    // missing value.
    EXPECT_EQ(reg_read_sz("HKCU", key, "empty", ""), "");
    EXPECT_EQ(reg_read_sz("HKCU", key, "none", ""), std::nullopt);
}

TEST_F(RegistryTest, TypesAboveElevenAreUnreadable) {
    // Another program may store any type number; ours are 0 to 11.
    ASSERT_TRUE(reg::set_value(Hive::CurrentUser, "Software\\T", View::Bits64, {"big", 12, {1}}).has_value());
    // 12 is the first number past the range, and the reader treats it like a missing value.
    EXPECT_EQ(reg_read_value("HKCU", "Software\\T", "big", ""), std::nullopt);
}

TEST_F(RegistryTest, WriteErrorsNameTheHivePathAndView) {
    auto unsupported = reg_write_value(" hkcr ", "x", "v", 1, std::vector<uint8_t>{}, "native");
    // The message quotes the hive text as it was passed, spaces included, hence the two spaces
    // after the colon.
    EXPECT_EQ(unsupported.error().message(), "unsupported hive:  hkcr ");

    ASSERT_TRUE(reg::create_key(Hive::LocalMachine, "SOFTWARE\\Locked", View::Bits64).has_value());
    ASSERT_TRUE(reg::set_access(Hive::LocalMachine, "SOFTWARE\\Locked", View::Bits64,
                                reg::Access::Denied).has_value());
    // The locked key is the parent, so the write already fails when creating Sub. The message
    // therefore says "create" and repeats the view text as given.
    auto denied = reg_write_value("HKLM", "SOFTWARE\\Locked\\Sub", "v", 4, le32(1), "x64");
    EXPECT_EQ(denied.error().message(),
              "cannot create HKLM\\SOFTWARE\\Locked\\Sub (view x64): Access is denied. (os error 5)");

    // The key exists, so only the value's write reaches the failing disk.
    ASSERT_TRUE(reg_write_value("HKLM", "SOFTWARE\\V", "v", 4, le32(1), "native").has_value());
    // The fault makes writes to the registry's file fail with ENOSPC, which is error 28 on Linux
    // and turns up in the chain below.
    platform::inject_fault(reg::current_store().dir() + "/registry.json", platform::FaultOp::Write, ENOSPC);
    auto full = reg_write_value("HKLM", "SOFTWARE\\V", "Flag", 4, le32(2), "native");
    ASSERT_FALSE(full.has_value());
    // The message names only the value and the key; the system's reason sits further down the
    // chain.
    EXPECT_EQ(full.error().message(), "cannot write value Flag in HKLM\\SOFTWARE\\V");
    EXPECT_THAT(full.error().chain(), ::testing::HasSubstr("(os error 28)"));
    platform::clear_faults();
    // A failed write must leave the registry as it was: the new value is absent and the older one
    // still reads 1.
    EXPECT_EQ(reg_read_value("HKLM", "SOFTWARE\\V", "Flag", "native"), std::nullopt);
    EXPECT_EQ(reg_read_value("HKLM", "SOFTWARE\\V", "v", "native"), (RegValue{4, le32(1)}));
}

TEST_F(RegistryTest, DeletingAValueSaysWhetherItWasThere) {
    ASSERT_TRUE(reg_write_value("HKCU", "Software\\D", "v", 4, le32(1), "").has_value());
    // True means that this call removed a value. A wrong name, a second deletion, a missing key
    // and an unsupported hive all give false.
    EXPECT_FALSE(reg_delete_value("HKCU", "Software\\D", "other", ""));
    EXPECT_TRUE(reg_delete_value("HKCU", "Software\\D", "V", ""));
    EXPECT_EQ(reg_read_value("HKCU", "Software\\D", "v", ""), std::nullopt);
    EXPECT_FALSE(reg_delete_value("HKCU", "Software\\D", "v", ""));
    EXPECT_FALSE(reg_delete_value("HKCU", "Software\\Missing", "v", ""));
    EXPECT_FALSE(reg_delete_value("HKCR", "Software\\D", "v", ""));
}

TEST_F(RegistryTest, SubkeysComeInByteOrderAndMissingKeysGiveNone) {
    for (std::string_view name : {"b", "A", "a1", "B2"})
        ASSERT_TRUE(reg::create_key(Hive::CurrentUser, fmt::format("Software\\L\\{}", name), View::Bits64).has_value());
    // Comparison is by byte, so capitals come before small letters: A, B2, a1, b. Ignoring case
    // would give A, a1, B2, b.
    EXPECT_THAT(reg_list_subkeys("HKCU", "Software\\L", ""), ElementsAre("A", "B2", "a1", "b"));
    EXPECT_THAT(reg_list_subkeys("HKCU", "Software\\Nope", ""), IsEmpty());
    EXPECT_THAT(reg_list_subkeys("HKCR", "Software\\L", ""), IsEmpty());
}

TEST_F(RegistryTest, AKeyTheUserMayNotOpenDoesNotExistForHim) {
    // A second store on the same folder, opened with true, may create a key below S-1-5-19, where
    // the current store is refused. The key is thus really there when the checks below run.
    const reg::Store admin(reg::current_store().dir(), true);
    ASSERT_TRUE(admin.create_key(Hive::Users, "S-1-5-19\\Software", View::Bits64).has_value());
    EXPECT_FALSE(reg::create_key(Hive::Users, "S-1-5-19\\Other", View::Bits64).has_value());
    // To this user, no access and no key give the same answer, so false does not prove that the
    // key is absent.
    EXPECT_FALSE(reg_key_exists("HKU", "S-1-5-19\\Software", "native"));
    EXPECT_EQ(reg_read_value("HKU", "S-1-5-19", "x", "native"), std::nullopt);
    EXPECT_THAT(reg_list_subkeys("HKU", "S-1-5-19", "native"), IsEmpty());
}

TEST(ElevatedMachine, OpensTheLocalServiceHive) {
    // The elevated flag makes the difference: the same hive that refused access in the test above
    // can be written and read here.
    auto admin = kibrax::testing::TestMachine::create(R"({"elevated": true})");
    ASSERT_TRUE(reg_write_value("HKU", "S-1-5-19\\Software\\V", "v", 4, le32(5), "").has_value());
    EXPECT_TRUE(reg_key_exists("HKU", "S-1-5-19\\Software\\V", "native"));
    EXPECT_EQ(reg_read_value("HKU", "S-1-5-19\\Software\\V", "v", ""), (RegValue{4, le32(5)}));
}

TEST_F(RegistryTest, KeyTreeDeletionRefusesHiveRootsAndStaysInItsView) {
    // One key in each of two hives, so that a root deletion that went through would be noticed
    // below.
    ASSERT_TRUE(reg_write_value("HKCU", "Software\\Keep", "v", 4, le32(1), "").has_value());
    ASSERT_TRUE(reg_write_value("HKLM", "SOFTWARE\\Keep", "v", 4, le32(1), "").has_value());
    // An empty path and a path of only backslashes both name the hive root, and deleting that
    // would take everything below it.
    for (std::string_view hive : {"HKCU", "HKLM", "HKU"})
        for (std::string_view path : {"", "\\", "\\\\\\"}) EXPECT_FALSE(reg_delete_key(hive, path, "native"));
    EXPECT_TRUE(reg_key_exists("HKCU", "Software\\Keep", ""));
    EXPECT_TRUE(reg_key_exists("HKLM", "SOFTWARE\\Keep", ""));

    ASSERT_TRUE(reg_write_value("HKLM", "SOFTWARE\\App\\Sub", "v", 4, le32(64), "native").has_value());
    ASSERT_TRUE(reg_write_value("HKLM", "SOFTWARE\\App\\Sub", "v", 4, le32(32), "x86").has_value());
    EXPECT_TRUE(reg_delete_key("HKLM", "SOFTWARE\\App", "x86"));
    EXPECT_FALSE(reg_key_exists("HKLM", "SOFTWARE\\App", "x86"));
    // The same tree was written in both views with different numbers; 64 shows that the native one
    // survived the x86 deletion.
    EXPECT_EQ(reg_read_value("HKLM", "SOFTWARE\\App\\Sub", "v", "native"), (RegValue{4, le32(64)}));
    // Already gone is as good as deleted; the unsupported hive is not.
    EXPECT_TRUE(reg_delete_key("HKLM", "SOFTWARE\\App", "x86"));
    EXPECT_FALSE(reg_delete_key("HKCR", "SOFTWARE\\App", "native"));
}

TEST_F(RegistryTest, AKeyTreeThatCannotBeDeletedIsReportedSo) {
    ASSERT_TRUE(reg_write_value("HKLM", "SOFTWARE\\App\\Locked", "v", 4, le32(1), "").has_value());
    ASSERT_TRUE(reg::set_access(Hive::LocalMachine, "SOFTWARE\\App\\Locked", View::Bits64,
                                reg::Access::Denied).has_value());
    EXPECT_FALSE(reg_delete_key("HKLM", "SOFTWARE\\App", "native"));
    // One locked subkey is enough to make the deletion fail, and the top key is then still there.
    // The test does not say what becomes of other subkeys.
    EXPECT_TRUE(reg_key_exists("HKLM", "SOFTWARE\\App", "native"));
}

TEST(ImageFolder, CutsQuotesArgumentsAndTheProgramName) {
    struct Case { std::string_view image; std::string_view folder; };
    // The result is in lower case, without quotes, and ends before the last backslash. In the
    // second case that backslash belongs to the argument, so the folder keeps "svc.exe -config
    // c:\\data". Text without a backslash comes back whole, and variables are not expanded.
    const Case cases[] = {
        {"\"C:\\Program Files\\Vendor\\svc.exe\" -k run", "c:\\program files\\vendor"},
        {"C:\\Program Files\\Vendor\\svc.exe -config C:\\Data\\x.ini",
         "c:\\program files\\vendor\\svc.exe -config c:\\data"},
        {"  \"\"C:\\A\\b.exe\"\"  ", "c:\\a"},
        {"svc.exe", "svc.exe"},
        {"%SystemRoot%\\System32\\svchost.exe -k netsvcs", "%systemroot%\\system32"},
        {"\\SystemRoot\\System32\\drivers\\x.sys", "\\systemroot\\system32\\drivers"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(image_folder(c.image), c.folder) << c.image;
}

class ServicesTest : public RegistryTest {
protected:
    // The services are written out of name order, and each is there for one rule: quotes and
    // leading space, a neighbouring folder with the same beginning, arguments holding a path, or
    // an unexpanded variable.
    void SetUp() override {
        const std::string base = "SYSTEM\\CurrentControlSet\\Services\\";
        auto image = [&](std::string_view name, std::string_view path) {
            ASSERT_TRUE(reg_write_value("HKLM", base + std::string(name), "ImagePath", 2,
                                        reg::sz_bytes(path), "native").has_value());
        };
        image("Beta", " \"C:\\Program Files\\Vendor\\svc.exe\" -k run");
        image("Alpha", "C:\\Program Files\\Vendor\\bin\\a.exe");
        image("Gamma", "C:\\Program Files\\VendorX\\g.exe");
        image("Delta", "C:\\Program Files\\Vendor\\d.exe -config C:\\Data\\x.ini");
        image("Env", "%ProgramFiles%\\Vendor\\e.exe");
        image("App", "C:\\App\\app.exe");
        image("Apps", "C:\\Apps\\svc.exe");
        image("Root", "C:\\root.exe");
        // Neither of these two has a usable path: one lacks ImagePath, the other stores a number
        // there. They must drop out without stopping the search.
        ASSERT_TRUE(reg_write_value("HKLM", base + "NoImage", "Type", 4, le32(16), "native").has_value());
        ASSERT_TRUE(reg_write_value("HKLM", base + "Number", "ImagePath", 4, le32(1), "native").has_value());
    }
    static std::vector<std::string> names(const std::vector<ServiceEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        return out;
    }
};

TEST_F(ServicesTest, OnlyProgramsInTheFolderOrBelowItCount) {
    const auto vendor = services_under_folder("c:\\program files\\vendor");
    // Gamma is left out although "VendorX" starts with "Vendor", because folder names must match
    // whole. Delta counts despite the second path in its arguments.
    EXPECT_THAT(names(vendor), ElementsAre("Alpha", "Beta", "Delta"));
    // Entries are sorted by name, so index 1 is Beta. Its image path is the stored text, not the
    // lower-case form without quotes.
    EXPECT_EQ(vendor[1].image_path, " \"C:\\Program Files\\Vendor\\svc.exe\" -k run");
    for (std::string_view same : {"C:\\Program Files\\Vendor\\", "C:\\PROGRAM FILES\\VENDOR\\\\\\"})
        EXPECT_EQ(services_under_folder(same), vendor) << same;
    EXPECT_THAT(names(services_under_folder("C:\\App")), ElementsAre("App"));
    EXPECT_THAT(names(services_under_folder("C:\\Apps\\")), ElementsAre("Apps"));
    EXPECT_THAT(names(services_under_folder("C:\\Program Files\\Vendor\\bin")), ElementsAre("Alpha"));
    // A drive root takes every program on C:. Env stays out because its path still starts with
    // %ProgramFiles%, and NoImage and Number have no path text.
    EXPECT_THAT(names(services_under_folder("C:\\")),
                ElementsAre("Alpha", "App", "Apps", "Beta", "Delta", "Gamma", "Root"));
}

TEST_F(ServicesTest, AFolderOfOnlyBackslashesTakesNothing) {
    // Without its trailing backslashes this text is empty, and an empty beginning would match
    // every service.
    EXPECT_THAT(services_under_folder("\\\\"), IsEmpty());
    EXPECT_THAT(services_under_folder(""), IsEmpty());
}

TEST(ScOutput, TheFirstStateLineDecides) {
    struct Case { std::string_view output; bool running; };
    // STATE must stand as a word of its own, in any case, and its number must be exactly 4, with a
    // plus sign allowed. So "STATE:4", "4x" and "-4" do not count as running. A first state line
    // with 1, or with a number too large for 32 bits, settles the answer even if a later line says
    // 4. Bytes that are not valid UTF-8 do no harm.
    const Case cases[] = {
        {"\r\nSERVICE_NAME: svc\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
         "        STATE              : 4  RUNNING\r\n", true},
        {"        STATE              : 1  STOPPED\r\n", false},
        {"state : +4", true},
        {"STATE : - + 4 RUNNING", true},
        {"STATE : 4x RUNNING", false},
        {"STATE : -4", false},
        {"STATE : 1\nSTATE : 4", false},
        {"XSTATE : 4\nSTATE : 4", true},
        {"STATE:4", false},
        {"TYPE : 4\n", false},
        {"", false},
        {"\xff\xfe STATE\nSTATE : 4 \xff", true},
        {"STATE : 99999999999 \nSTATE : 4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sc_output_running(c.output), c.running) << c.output;
}

}  // namespace
}  // namespace kibrax::registry
