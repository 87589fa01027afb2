// Windows path texts to host paths through the machine's drive map.
#include "platform/path_mapping_posix.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "platform/case_index.h"
#include "platform/fs.h"
#include "platform/host_io_posix.h"
#include "platform/machine.h"
#include "platform/winpath.h"
#include "util/format.h"

namespace kibrax::fs {

using detail::Located;
using detail::os_error;

namespace {

bool lexists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Appends comp to cur, picking an existing entry that differs only in ASCII case.
// Returns false once a component is missing (later ones are not looked up).
bool append_resolved(std::string& cur, std::string_view comp) {
    std::string exact = cur;
    if (exact.empty() || exact.back() != '/') exact += '/';
    exact += comp;
    if (lexists(exact)) {
        cur = std::move(exact);
        return true;
    }
    if (std::optional<std::string> stored = find_without_case(cur.empty() ? "/" : cur, comp)) {
        if (cur.empty() || cur.back() != '/') cur += '/';
        cur += *stored;
        return true;
    }
    cur = std::move(exact);
    return false;
}

std::string join_host(std::string base, std::string_view rest) {
    bool found = true;
    std::string cur = std::move(base);
    while (cur.size() > 1 && cur.back() == '/') cur.pop_back();
    size_t root_len = cur.size();
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && winpath::is_separator(rest[i])) ++i;
        size_t end = i;
        while (end < rest.size() && !winpath::is_separator(rest[end])) ++end;
        std::string_view comp = rest.substr(i, end - i);
        i = end;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            // Windows folds ".." in the text and never climbs above the root.
            if (cur.size() > root_len) cur.resize(std::max(cur.rfind('/'), root_len));
            found = lexists(cur);
            continue;
        }
        if (found) {
            found = append_resolved(cur, comp);
        } else {
            if (cur.empty() || cur.back() != '/') cur += '/';
            cur += comp;
        }
    }
    return cur.empty() ? "/" : cur;
}

// "\\?\GLOBALROOT\Device\NAME" (a shadow copy device, say): the file
// devices/NAME of the machine folder; nothing else names such a device here.
std::optional<std::string> global_root_device(const winpath::Parsed& p) {
    if (!winpath::iequals_ascii(p.root, "\\\\?\\GLOBALROOT\\") &&
        !winpath::iequals_ascii(p.root, "\\\\.\\GLOBALROOT\\"))
        return std::nullopt;
    auto parts = winpath::components(p.rest);
    if (parts.size() != 2 || !winpath::iequals_ascii(parts[0], "Device")) return std::nullopt;
    const std::string& folder = platform::machine()->folder();
    if (folder.empty()) return std::nullopt;
    return join_host(folder + "/devices", parts[1]);
}

}  // namespace

namespace detail {

Result<Located> locate(std::string_view path) {
    if (path.empty()) return fail(os_error(ENOENT));
    // The host would cut the text at a NUL and reach another file.
    if (path.find('\0') != std::string_view::npos) return fail(os_error(EINVAL));
    if (path[0] == '/') {
        if (path.size() < 2 || path[1] != '/') {
            std::string host(path);
            auto m = platform::machine();
            char letter = 0;
            size_t best = 0;
            for (const auto& d : m->drives()) {
                const std::string& r = d.host_root;
                bool under = r == "/" || (host.compare(0, r.size(), r) == 0 &&
                                          (host.size() == r.size() || host[r.size()] == '/'));
                if (under && r.size() >= best) {
                    best = r.size();
                    letter = d.letter;
                }
            }
            return Located{std::move(host), letter};
        }
    }
    winpath::Parsed p = winpath::parse(path);
    using winpath::Prefix;
    if (p.prefix == Prefix::Unc || p.prefix == Prefix::VerbatimUnc)
        return fail("{}: network paths are not available on this machine", path);
    auto m = platform::machine();
    if (p.prefix == Prefix::Device || (p.prefix == Prefix::Verbatim && !p.drive)) {
        if (auto dev = global_root_device(p)) return Located{std::move(*dev), 0, true};
    }
    if (p.prefix == Prefix::Device) {
        if (p.drive && p.rest.empty()) {
            const platform::DriveSpec* d = m->drive(*p.drive);
            if (d != nullptr && !d->device.empty()) return Located{d->device, d->letter, true};
        }
        return fail(os_error(ENOENT));
    }
    if (p.prefix == Prefix::Verbatim && !p.drive) return fail(os_error(ENOENT));
    char letter = 0;
    if (p.drive) {
        letter = *p.drive;
    } else if (!p.root.empty()) {
        // "\x" lies on the current drive, which is the system drive here.
        letter = 'C';
    } else {
        // A relative text is relative to the host's working folder.
        std::string host(path);
        for (char& c : host) c = c == '\\' ? '/' : c;
        return Located{std::move(host), 0};
    }
    const platform::DriveSpec* d = m->drive(letter);
    if (d == nullptr) return fail(os_error(ENOENT));
    // Most paths are written in their stored case: one lstat settles them.
    std::string direct = d->host_root;
    bool plain = true;
    for (const auto& c : winpath::components(p.rest)) {
        if (c == "..") {
            plain = false;
            break;
        }
        if (direct.back() != '/') direct += '/';
        direct += c;
    }
    if (plain && lexists(direct)) return Located{std::move(direct), letter};
    // A name about to be made: its folder is most often written as stored,
    // and the name, not there as written (looked at just above), can only
    // be there in another case.
    if (const size_t cut = direct.rfind('/'); plain && cut != std::string::npos && cut >= d->host_root.size()) {
        std::string folder = direct.substr(0, cut);
        struct stat st;
        if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::optional<std::string> stored = find_without_case(folder, std::string_view(direct).substr(cut + 1));
            if (!stored.has_value()) return Located{std::move(direct), letter};
            return Located{folder + "/" + *stored, letter};
        }
    }
    return Located{join_host(d->host_root, p.rest), letter};
}

}  // namespace detail

Result<std::string> host_path(std::string_view path) {
    auto loc = KX_TRY(detail::locate(path));
    return std::move(loc.host);
}

bool is_host_path(std::string_view path) { return path.size() >= 1 && path[0] == '/' && !(path.size() >= 2 && path[1] == '/'); }

std::string windows_path(std::string_view host) {
    if (host.empty() || host[0] != '/') return std::string(host);
    auto m = platform::machine();
    const platform::DriveSpec* best = nullptr;
    for (const auto& d : m->drives()) {
        const std::string& r = d.host_root;
        if (r.empty()) continue;
        bool under = r == "/" || (host.compare(0, r.size(), r) == 0 &&
                                  (host.size() == r.size() || host[r.size()] == '/'));
        if (under && (best == nullptr || r.size() > best->host_root.size())) best = &d;
    }
    if (best == nullptr) return std::string(host);
    std::string out = fmt::format("{}:\\", best->letter);
    std::string_view rest = host.substr(best->host_root == "/" ? 1 : best->host_root.size());
    while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    for (char c : rest) out += c == '/' ? '\\' : c;
    while (out.size() > 3 && out.back() == '\\') out.pop_back();
    return out;
}

bool path_fits(std::string_view path) {
    if (!winpath::within_windows_limits(path)) return false;
    auto host = host_path(path);
    if (!host.has_value() || host->size() >= PATH_MAX) return false;
    size_t start = 0;
    while (start <= host->size()) {
        size_t end = host->find('/', start);
        if (end == std::string::npos) end = host->size();
        if (end - start > NAME_MAX) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace kibrax::fs
