// The fixed values of the application context.
#include "main/context.h"

#include <charconv>
#include <stdexcept>

#include "shell/bridge_script.h"

namespace kibrax::gui {

// Builds the application context at startup values: a strict three-number version, the permitted
// shell commands, the asset table and the bridge script, throwing when the version text is
// malformed or the page has no asset.
Version parse_version(std::string_view text) {
    unsigned parts[3] = {0, 0, 0};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        // A lone "0" passes but "01" is refused, and a number too large for unsigned fails through
        // ec.
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        // No leading zeros, no empty parts, dots between.
        if (ec != std::errc() || (next - p > 1 && *p == '0')) throw std::invalid_argument("invalid version: " + std::string(text));
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') throw std::invalid_argument("invalid version: " + std::string(text));
            ++p;
        }
    }
    if (p != end) throw std::invalid_argument("invalid version: " + std::string(text));
    return {parts[0], parts[1], parts[2]};
}

AppContext generate_context(std::span<const Asset> assets) {
    AppContext ctx;
    ctx.version = parse_version(ctx.version_text);
    ctx.allowed_shell_commands = {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"};
    ctx.assets = assets;
    // The lookup key is the page name with a leading slash, so asset names must carry one.
    if (find_asset(assets, "/" + ctx.window.page) == nullptr)
        throw std::logic_error("the page is not in the asset table");
    ctx.scripts.push_back(bridge_script(Transport::WebKit));
    return ctx;
}

}  // namespace kibrax::gui
