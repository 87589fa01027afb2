// Elevated restart, external link and update commands.
#include "main/commands.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/machine_queries.h"
#include "platform/process.h"
#include "update/endpoints.h"
#include "update/update_check.h"
#include "util/text.h"

namespace kibrax::gui {

namespace {

constexpr auto kExitDelay = std::chrono::milliseconds(1500);

void end_process(int code) { std::_Exit(code); }
ExitAction exit_action = end_process;

bool link_character(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '#' || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '_';
}

}  // namespace

void set_exit_after_relaunch(ExitAction action) { exit_action = action != nullptr ? action : end_process; }

std::string site_settings_script() {
    // As a JSON string, with "<" escaped so that no host text can end a <script> tag.
    std::string root = nlohmann::json(update::site_root_url()).dump(-1, ' ', true);
    std::string escaped;
    for (char c : root) escaped += c == '<' ? std::string("\\u003c") : std::string(1, c);
    return "Object.defineProperty(window, '__kibraxSiteRoot', { value: " + escaped + " });\n";
}

bool is_allowed_link(std::string_view url) {
    const std::string site = update::site_root_url();
    const std::string download = update::download_root_url();
    if (!url.starts_with(site) && !url.starts_with(download)) return false;
    if (url.find("..") != std::string_view::npos) return false;
    for (unsigned char c : url)
        if (!link_character(c)) return false;
    return true;
}

Answer cmd_relaunch_elevated(CommandContext&) {
    KX_TRY(platform::relaunch_as_admin());
    // The answer reaches the page first; then this copy ends, whatever the
    // page is doing, and the elevated copy carries on.
    try {
        std::thread([] {
            std::this_thread::sleep_for(kExitDelay);
            exit_action(0);
        }).detach();
    } catch (const std::system_error& e) {
        return fail("o Kibrax já abriu como administrador; feche esta janela ({})", e.what());
    }
    return answer_null();
}

Answer cmd_open_external(CommandContext& c) {
    const std::string url = KX_TRY(c.args.text("url"));
    const std::string trimmed(trim_unicode(url));
    if (!is_allowed_link(trimmed)) return fail("link externo não permitido");
    // The address passed all checks above, and goes as one argument, never
    // through a shell.
    platform::Command cmd;
    cmd.program = "xdg-open";
    cmd.args = {trimmed};
    cmd.window = platform::Window::Shown;
    auto started = platform::start_detached(cmd);
    if (!started.has_value()) return fail("não consegui abrir o navegador: {}", started.error().message());
    return answer_null();
}

Answer cmd_update_check(CommandContext&) {
    update::UpdateStatus status = KX_TRY(update::check_update());
    return answer_json(update::to_json(status));
}

}  // namespace kibrax::gui
