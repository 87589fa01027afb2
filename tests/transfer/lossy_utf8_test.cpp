// Page texts stay valid UTF-8 whatever bytes a file name holds.
#include "transfer/lossy_utf8.h"

#include <gtest/gtest.h>

namespace kibrax::transfer {
namespace {

TEST(LossyUtf8, ReplacesEachIllFormedPartOnce) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain\\path.txt", "plain\\path.txt"},
        {"Vídeos \xE2\x82\xAC \xF0\x9F\x98\x80", "Vídeos \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC3", r},                                    // cut short at the end
        {"\xE2\x82x", r + "x"},                         // cut short before ASCII
        {"\xED\xA0\x80", r + r + r},                    // an encoded UTF-16 surrogate
        {"\xC0\xAF", r + r},                            // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},            // beyond U+10FFFF
        {"\xF0\x9F\x98", r},
    };
    for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kibrax::transfer
