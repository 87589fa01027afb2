// Icon data URLs of files on disk, their cache, Base64 and DisplayIcon values.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <thread>

#include "icons/display_icon.h"
#include "icons/icon_url.h"
#include "pe_writer.h"
#include "test_machine.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace kibrax::icons {
namespace testing_support = kibrax::testing;
namespace {

// A test machine with a folder for the files of one test.
class TempFolder {
public:
    // Writing a placeholder file brings the folder into being, so that path() names an existing
    // folder even before file() is called. The body runs after both members are initialised, so
    // path_ is already set.
    TempFolder() : m_(testing_support::TestMachine::create()) { m_.write(path_ + "\\.keep", ""); }
    // Writing a name a second time replaces the content, which the cache test relies on.
    std::string file(const std::string& name, const std::string& bytes) const {
        const std::string p = path_ + "\\" + name;
        m_.write(p, bytes);
        return p;
    }
    const std::string& path() const { return path_; }

private:
    testing_support::TestMachine m_;
    // Every TempFolder has this same path, and icon_data_url caches by path for the life of the
    // process. A new test needs file names that no other test here uses, or it may get their
    // answers.
    std::string path_ = "D:\\Icons";
};

// Expects unwrapped Base64 whose length is a multiple of four, which is what base64_encode
// produces. The buffer is as long as the text, more than the three bytes per four characters that
// are written.
std::string unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts the padding in its length.
    size_t pad = 0;
    while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
    // "Zg==" decodes to a length of 3 with 2 padding characters, leaving the 1 real byte.
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

const std::string kPrefix = "data:image/png;base64,";

TEST(Base64, StandardAlphabetWithPadding) {
    // The inputs of one to six bytes pass through each padding length twice. The bytes FB FF BF
    // split into the six-bit values 62, 63, 62, 63, the two characters in which the URL variant of
    // Base64 differs.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
    const std::string big(100000, 'x');
    const std::string text = base64_encode(big);
    // Four characters for each started group of three bytes: 100000 bytes make 33334 groups and
    // 133336 characters. A line break anywhere would add to this.
    EXPECT_EQ(text.size(), 4 * ((big.size() + 2) / 3));
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(IconDataUrl, AProgramFileGivesItsIconAsAPngDataUrl) {
    TempFolder dir;
    const std::string exe = dir.file("app.exe", testing::exe_with_icons(
                                                    {{32, 32, 32, testing::solid_dib(32, {9, 8, 7, 255})}}));
    auto url = icon_data_url(exe);
    ASSERT_TRUE(url.has_value());
    ASSERT_TRUE(url->starts_with(kPrefix));
    const std::string png = unbase64(url->substr(kPrefix.size()));
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The uncached function must give the very bytes that the URL carries; comparing the optional
    // with a string also fails if it is empty.
    EXPECT_EQ(extract_icon_png(exe), png);
}

TEST(IconDataUrl, NothingForFilesWithoutIcons) {
    TempFolder dir;
    // A file without an icon, an empty file, a missing file and a folder all give the same answer:
    // no value, and no error to handle.
    for (const std::string& path : {dir.file("tool.exe", "#!/bin/sh\n"), dir.file("empty.exe", ""),
                                    dir.path() + "\\missing.exe", dir.path()}) {
        EXPECT_FALSE(extract_icon_png(path).has_value()) << path;
        EXPECT_FALSE(icon_data_url(path).has_value()) << path;
    }
    EXPECT_FALSE(icon_data_url("").has_value());
}

TEST(IconDataUrl, AnswersAreCachedByPathForTheLifeOfTheProcess) {
    TempFolder dir;
    const std::string icon = testing::exe_with_icons({{32, 32, 32, testing::solid_dib(32, {1, 1, 1, 255})}});
    const std::string exe = dir.file("a.exe", icon);
    const auto first = icon_data_url(exe);
    ASSERT_TRUE(first.has_value());
    // The file changes, the answer does not.
    (void)dir.file("a.exe", testing::exe_with_icons({{32, 32, 32, testing::solid_dib(32, {2, 2, 2, 255})}}));
    // Equal to the first answer although the colour on disk is now different, so the file was not
    // read into a new answer.
    EXPECT_EQ(icon_data_url(exe), first);

    // A failure is cached too: the file created later is not looked at.
    const std::string later = dir.path() + "\\later.exe";
    EXPECT_FALSE(icon_data_url(later).has_value());
    (void)dir.file("later.exe", icon);
    // The uncached read finds the icon, which proves that the missing answer on the next line
    // comes from the cache and not from the file.
    EXPECT_TRUE(extract_icon_png(later).has_value());
    EXPECT_FALSE(icon_data_url(later).has_value());
}

TEST(IconDataUrl, ManyThreadsAtOnceAgree) {
    TempFolder dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i)
        paths.push_back(dir.file("p" + std::to_string(i) + ".exe",
                                 testing::exe_with_icons({{32, 32, 32, testing::solid_dib(32, {uint8_t(i), 0, 0, 255})}})));
    // Sized before the threads start, so each thread appends to its own inner vector and none of
    // them needs a lock.
    std::vector<std::vector<std::optional<std::string>>> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // The first round has the threads compete for paths that are not cached yet; later
            // rounds ask again for the same paths. Each thread ends with 3 * 4 = 12 answers in the
            // same order.
            for (int round = 0; round < 3; ++round)
                for (const auto& p : paths) seen[t].push_back(icon_data_url(p));
        });
    for (auto& th : threads) th.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    for (const auto& url : seen[0]) EXPECT_TRUE(url.has_value());
    // The files differ in their red value, so equal answers here would mean that the cache mixed
    // up its paths.
    EXPECT_NE(seen[0][0], seen[0][1]);
}

// A comma ends the path when a number or nothing follows it, so "a,b.exe" stays whole. A quote
// that is not closed gives no path, and neither does a value whose file part is empty.
TEST(DisplayIcon, FilePartOfTheValue) {
    platform::set_process_env("KX_ICON_TEST_ROOT", "C:\\Program Files");
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"\"C:\\X\\app.exe\",0", "C:\\X\\app.exe"},
        {"C:\\X\\app.exe,-101", "C:\\X\\app.exe"},
        {"C:\\X\\app.exe , 3 ", "C:\\X\\app.exe"},
        {"C:\\X\\app.exe,", "C:\\X\\app.exe"},
        {"C:\\X\\a,b.exe", "C:\\X\\a,b.exe"},
        {"  C:\\X\\app.ico  ", "C:\\X\\app.ico"},
        {"\"C:\\X\\app.exe", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"\"\"", std::nullopt},
        {",0", std::nullopt},
        {"%KX_ICON_TEST_ROOT%\\X\\app.ico", "C:\\Program Files\\X\\app.ico"},
        {"\"%KX_ICON_TEST_ROOT%\\X\\app.exe\",1", "C:\\Program Files\\X\\app.exe"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(display_icon_path(value), want) << value;
    // The checks above are expectations, which don't leave the test on failure, so this cleanup is
    // still reached.
    platform::set_process_env("KX_ICON_TEST_ROOT", std::nullopt);
}

// A name that is not set stays as text, and its closing percent sign can open the next reference:
// in "%KX_EXPAND_NOT_SET%KX_EXPAND_A%" the second sign starts the reference to KX_EXPAND_A. A
// result that is too long gives back the whole input unexpanded, not a shortened path.
TEST(ExpandEnvPath, ReferencesAndTheirLimits) {
    platform::set_process_env("KX_EXPAND_A", "alpha");
    platform::set_process_env("KX_EXPAND_EMPTY", "");
    platform::set_process_env("KX_EXPAND_LONG", std::string(1000, 'x'));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%KX_EXPAND_A%\\x", "alpha\\x"},
        {"%kx_expand_a%", "alpha"},  // names without ASCII case
        {"a%KX_EXPAND_EMPTY%b", "ab"},
        {"%KX_EXPAND_NOT_SET%\\x", "%KX_EXPAND_NOT_SET%\\x"},
        {"%KX_EXPAND_NOT_SET%KX_EXPAND_A%", "%KX_EXPAND_NOT_SETalpha"},
        {"50% off", "50% off"},
        {"%%", "%%"},
        {"no refs", "no refs"},
        // 1000 + 23 = 1023 units fit with the NUL; one more does not.
        {"%KX_EXPAND_LONG%" + std::string(23, 'y'), std::string(1000, 'x') + std::string(23, 'y')},
        {"%KX_EXPAND_LONG%" + std::string(24, 'y'), "%KX_EXPAND_LONG%" + std::string(24, 'y')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(expand_env_path(in), out) << in;
    for (auto name : {"KX_EXPAND_A", "KX_EXPAND_EMPTY", "KX_EXPAND_LONG"}) platform::set_process_env(name, std::nullopt);
}

}  // namespace
}  // namespace kibrax::icons
