// Commands answered by the command layer itself.
#include <chrono>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_app.h"

using kibrax::gui::testing::TestApp;

namespace {

// Calls suggest_paths with several folders and takes the three suggested file names apart. The
// clock is read in whole seconds before and after each call, so the number in the names must lie
// between both readings, even when a second passes during the call.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(SuggestPaths, UsesTheFolderAsReceivedWithOneBackslash) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"folder": "D:"})", "D:\\"},
        {R"({"folder": "D:\\"})", "D:\\\\"},
        {R"({"folder": ""})", "\\"},
        {R"({"folder": " C:\\Users\\ana "})", " C:\\Users\\ana \\"},
    };
    TestApp app;
    for (auto [args, prefix] : cases) {
        const long long before = now_seconds();
        auto out = app.call("suggest_paths", args);
        const long long after = now_seconds();
        ASSERT_TRUE(out.ok.has_value()) << out.err.value_or("");
        auto answer = nlohmann::json::parse(*out.ok);
        std::smatch m;
        const std::string plan = answer["plan"];
        ASSERT_TRUE(std::regex_match(plan, m, std::regex("(.*)kibrax-plano-(\\d+)\\.json"))) << plan;
        EXPECT_EQ(m[1].str(), prefix);
        const long long secs = std::stoll(m[2].str());
        EXPECT_GE(secs, before);
        EXPECT_LE(secs, after);
        // One timestamp serves the three names, so the number taken from the plan must reappear
        // here.
        EXPECT_EQ(answer["bundle"], std::string(prefix) + "kibrax-" + m[2].str() + ".kbx");
        EXPECT_EQ(answer["journal"], std::string(prefix) + "kibrax-journal-" + m[2].str() + ".json");
        EXPECT_EQ(out.ok->find("\"bundle\""), 1u);  // keys in alphabetical order
    }
}

}  // namespace
