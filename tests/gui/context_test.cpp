// The application context and the page built into the program.
#include "main/context.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "shell/assets.h"

using namespace kibrax::gui;

namespace {

// Checks the settings that generate_context() puts into the application context, the version
// parser, and the Brotli-compressed page that the program carries. The context is built from the
// same asset table that find_asset() searches, and a table without the page is refused with an
// exception.
TEST(Context, HoldsTheFixedConfiguration) {
    AppContext ctx = generate_context(embedded_assets());
    EXPECT_EQ(ctx.product_name, "Kibrax");
    EXPECT_EQ(ctx.identifier, "com.fradmil.kibrax");
    EXPECT_EQ((std::tuple{ctx.version.major, ctx.version.minor, ctx.version.patch}), (std::tuple{0u, 6u, 1u}));
    EXPECT_EQ(ctx.window.label, "main");
    EXPECT_EQ(ctx.window.title, "Kibrax");
    EXPECT_EQ((std::tuple{ctx.window.width, ctx.window.height, ctx.window.min_width, ctx.window.min_height}),
              (std::tuple{1120, 780, 900, 620}));
    EXPECT_TRUE(ctx.window.centered);
    EXPECT_EQ(ctx.allowed_shell_commands,
              (std::vector<std::string>{"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}));
    ASSERT_EQ(ctx.scripts.size(), 1u);
    EXPECT_NE(ctx.scripts[0].find("nativeBridge"), std::string::npos);
}

TEST(Context, RefusesAnAssetTableWithoutThePage) {
    EXPECT_THROW(generate_context({}), std::logic_error);
}

TEST(Context, ParsesOnlyPlainVersions) {
    // Zero and numbers of several digits are fine; a leading zero, as in 0.06.1, is not.
    EXPECT_EQ(parse_version("10.0.7").minor, 0u);
    for (const char* bad : {"", "0.6", "0.6.1.2", "0.6.x", "v0.6.1", "0.06.1", "0..1", "0.6.1-beta", " 0.6.1"})
        EXPECT_THROW(parse_version(bad), std::invalid_argument) << bad;
}

TEST(EmbeddedPage, IsThePageAsBuilt) {
    // Binary mode keeps line endings as they are, since the decoded page is compared byte for
    // byte.
    std::ifstream in(KIBRAX_PAGE_SOURCE, std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream page;
    page << in.rdbuf();
    const Asset* asset = find_asset(embedded_assets(), "/index.html");
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(find_asset(embedded_assets(), "/other.html"), nullptr);
    auto decoded = brotli_decode(asset->brotli);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, page.str());
    // Guards against a page stored without any gain from compression.
    EXPECT_LT(asset->brotli.size(), decoded->size());
}

TEST(EmbeddedPage, CorruptedBytesAreAnError) {
    const Asset* asset = find_asset(embedded_assets(), "/index.html");
    ASSERT_NE(asset, nullptr);
    // A stream cut in half has to fail as a whole; the part that could be decoded must not pass
    // for the page.
    std::vector<unsigned char> cut(asset->brotli.begin(), asset->brotli.begin() + asset->brotli.size() / 2);
    EXPECT_FALSE(brotli_decode(cut).has_value());
    const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00};
    EXPECT_FALSE(brotli_decode(junk).has_value());
}

}  // namespace
