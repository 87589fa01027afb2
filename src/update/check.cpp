// The check itself: the Store decision and the fetch through PowerShell.
#include "update/update_check.h"

#include "platform/env_text.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/winpath.h"
#include "update/endpoints.h"
#include "util/text.h"

namespace kibrax::update {
namespace {

// Bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // A length still 0 after the tests marks a byte that cannot begin a character: 80 to C1,
        // or F5 and above. The narrowed second-byte ranges shut out overlong forms (E0, F0),
        // surrogates (ED) and values above U+10FFFF (F4).
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) { len = 3; lo = 0xA0; }
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
        else if (b == 0xED) { len = 3; hi = 0x9F; }
        else if (b == 0xF0) { len = 4; lo = 0x90; }
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) { len = 4; hi = 0x8F; }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t k = i + 1;
        bool good = k < n && byte(k) >= lo && byte(k) <= hi;
        if (good) {
            for (++k; k < i + len; ++k) {
                if (k >= n || byte(k) < 0x80 || byte(k) > 0xBF) {
                    good = false;
                    break;
                }
            }
        }
        if (!good) {
            out += kReplacement;
            // k stands on the first byte that did not fit, which is then read again as a possible
            // start. E2 82 41 becomes one U+FFFD followed by "A".
            i = std::max(k, i + 1);
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// The running executable as a path text, nothing when it cannot be found.
std::optional<std::string> own_executable() {
    Result<std::string> exe = fs::read_link("/proc/self/exe");
    if (!exe.has_value() || exe->empty()) return std::nullopt;
    return *exe;
}

}  // namespace

// The evidence is tried in a fixed order, and the first clear answer wins: the override, the
// package identity, the folder in the executable's path, then a marker file beside it. Without a
// known path only the first two can count.
bool decide_store_managed(const std::optional<std::string>& exe,
                          const std::optional<std::string>& override_value, bool has_identity) {
    if (override_value.has_value()) {
        // Case and surrounding blanks do not matter, so " Yes " means yes. Other text, such as
        // "on", decides nothing and the tests below go on.
        std::string v = winpath::ascii_lower(trim_unicode(*override_value));
        if (v == "1" || v == "yes" || v == "true") return true;
        if (v == "0" || v == "no" || v == "false") return false;
    }
    if (has_identity) return true;
    if (!exe.has_value()) return false;
    // The folded copy serves only the searches; the marker's path is built from the original
    // spelling.
    std::string folded = winpath::ascii_lower(*exe);
    for (char& c : folded)
        if (c == '/') c = '\\';
    if (folded.find("\\windowsapps\\") != std::string::npos ||
        folded.find("\\microsoft.windowsstore") != std::string::npos)
        return true;
    size_t sep = exe->find_last_of("\\/");
    if (sep == std::string::npos) return false;
    // The separator is kept: C:\Apps\k.exe leads to C:\Apps\store-managed.flag. A folder of that
    // name does not count.
    std::string flag = exe->substr(0, sep + 1) + "store-managed.flag";
    Result<fs::Stat> st = fs::stat_follow(flag);
    return st.has_value() && st->kind == fs::Kind::File;
}

bool is_store_managed() {
    std::optional<std::string> override_value = platform::env_text("KIBRAX_STORE_MANAGED");
    std::optional<std::string> family = platform::env("PackageFamilyName");
    // A variable that is set but blank is no identity.
    bool identity = family.has_value() && !is_blank(*family);
    return decide_store_managed(own_executable(), override_value, identity);
}

// Filled in without any request: both versions are the program's own, so no update is reported.
UpdateStatus store_status() {
    UpdateStatus s;
    s.current_version = std::string(kOwnVersion);
    s.latest_version = std::string(kOwnVersion);
    s.update_available = false;
    s.managed_by_store = true;
    s.checksums_url = checksums_url();
    s.notes = std::string(kStoreNotes);
    return s;
}

// The url lands between single quotes and must not contain one; latest_json_url keeps to this, as
// is_plain_host refuses quotes in a configured host. The protocol has to be set before the request
// and the output encoding before the content is written, because check_update reads the output as
// UTF-8. A literal brace added to this text must be doubled for fmt.
std::string fetch_script(std::string_view url) {
    return fmt::format(
        "$ProgressPreference='SilentlyContinue'; "
        "[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12; "
        "$r = Invoke-WebRequest -Uri '{}' -UseBasicParsing -TimeoutSec 10; "
        "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
        "Write-Output $r.Content",
        url);
}

Result<UpdateStatus> check_update() {
    // Decided first, so that an install managed by the Store starts no process.
    if (is_store_managed()) return store_status();

    platform::Command cmd;
    cmd.program = "powershell.exe";
    cmd.args = {"-NoProfile", "-NonInteractive", "-Command", fetch_script(latest_json_url())};
    cmd.window = platform::Window::Hidden;
    Result<platform::Output> out = platform::run(cmd);
    // Two kinds of failure are kept apart: here PowerShell could not be run at all, while below it
    // ran and reported an error, whose text is passed on. That text need not be UTF-8, hence the
    // conversion.
    if (!out.has_value()) return fail(Error("consultando latest.json", std::move(out.error())));
    if (!out->success())
        return fail("não foi possível consultar atualizações: {}", trim_unicode(lossy_utf8(out->err)));
    return parse_latest_json(kOwnVersion, lossy_utf8(out->out));
}

}  // namespace kibrax::update
