// The site and download-server addresses come from settings.
#include <gtest/gtest.h>

#include "platform/machine.h"
#include "update/endpoints.h"

namespace kibrax::update {
namespace {

// The settings live in the process environment and outlast a test, so both are removed after each
// one.
struct HostSettings : ::testing::Test {
    void TearDown() override {
        platform::set_process_env("KIBRAX_SITE_HOST", std::nullopt);
        platform::set_process_env("KIBRAX_DOWNLOAD_HOST", std::nullopt);
    }
};

TEST_F(HostSettings, DefaultsAreHttpsUnderOneDomain) {
    platform::set_process_env("KIBRAX_SITE_HOST", std::nullopt);
    platform::set_process_env("KIBRAX_DOWNLOAD_HOST", std::nullopt);
    EXPECT_TRUE(site_root_url().starts_with("https://"));
    EXPECT_TRUE(site_root_url().ends_with("/"));
    // The file names are appended directly, so the root address has to end in a slash.
    EXPECT_EQ(latest_json_url(), download_root_url() + "latest.json");
    EXPECT_EQ(checksums_url(), download_root_url() + "SHA256SUMS.txt");
    // The built-in hosts must pass the same check as a host taken from the settings.
    EXPECT_TRUE(is_plain_host(site_host()));
    EXPECT_TRUE(is_plain_host(download_host()));
}

TEST_F(HostSettings, SettingsReplaceTheHosts) {
    platform::set_process_env("KIBRAX_SITE_HOST", "site.test");
    platform::set_process_env("KIBRAX_DOWNLOAD_HOST", "127.0.0.1:8443");
    EXPECT_EQ(site_root_url(), "https://site.test/");
    EXPECT_EQ(download_root_url(), "https://127.0.0.1:8443/download/");
    EXPECT_EQ(latest_json_url(), "https://127.0.0.1:8443/download/latest.json");
}

TEST_F(HostSettings, AHostThatIsNotPlainIsIgnored) {
    // Cleared first, so that fallback holds the built-in host and not a value left in the
    // environment.
    platform::set_process_env("KIBRAX_DOWNLOAD_HOST", std::nullopt);
    const std::string fallback = download_host();
    // A quote would end the script's string; a slash or "@" would change the address.
    for (const char* bad : {"x'; Remove-Item C:\\ -Recurse; '", "a/b", "user@host", "", " host",
                            "-a.b", "a-.b", "a..b", ".a", "a:", "a:99999x", "a:123456", "h\xC3\xA9.test"}) {
        // The short entries each break one rule: a label may not be empty or begin or end with
        // "-", and a port needs digits only. "a:" has none, "a:99999x" ends in a letter and
        // "a:123456" has six digits. A refused value is dropped whole, not repaired.
        platform::set_process_env("KIBRAX_DOWNLOAD_HOST", bad);
        EXPECT_EQ(download_host(), fallback) << bad;
        EXPECT_FALSE(is_plain_host(bad)) << bad;
    }
    for (const char* good : {"localhost", "a-b.c9.test", "x.test:443", "10.0.0.1"})
        EXPECT_TRUE(is_plain_host(good)) << good;
}

}  // namespace
}  // namespace kibrax::update
