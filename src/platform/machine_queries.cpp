// Machine queries over the current machine: registry, drive map, holders.
#include "platform/machine_queries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/faults.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "platform/winpath.h"

namespace kibrax::platform {

namespace {

// Answers queries about the current machine from the registry store, the drive map and, for file
// holders, /proc or the machine folder's description. An empty folder() means the host itself, and
// several queries branch on it. Most failures become an absent value or a shorter list rather than
// an error. The elevation pair works across two processes: relaunch_as_admin passes a file name
// through the environment and polls for that file, and announce_elevated_start creates it in the
// elevated copy.
constexpr std::string_view kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::optional<std::string> text_value(std::string_view name) {
    auto v = reg::get_value(reg::Hive::LocalMachine, kVersionKey, reg::View::Bits64, name);
    // A value of another type counts as absent, so callers need only one fallback for both cases.
    if (!v.has_value() || (v->type != reg::kSz && v->type != reg::kExpandSz)) return std::nullopt;
    return reg::sz_text(v->data);
}

std::optional<uint32_t> dword_value(std::string_view name) {
    auto v = reg::get_value(reg::Hive::LocalMachine, kVersionKey, reg::View::Bits64, name);
    if (!v.has_value() || v->type != reg::kDword || v->data.size() < 4) return std::nullopt;
    // The data is little-endian: the bytes 6C 11 00 00 give 0x116C, which is 4460. The size check
    // above keeps these four reads in range.
    return uint32_t(v->data[0]) | uint32_t(v->data[1]) << 8 | uint32_t(v->data[2]) << 16 |
           uint32_t(v->data[3]) << 24;
}

// An optional "+", then only digits, within 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    // Reached with an empty text and also with a lone "+", since the sign is already gone.
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + uint64_t(c - '0');
        // Checked after each digit, so n never grows beyond ten times the 32-bit limit plus nine
        // and the 64-bit sum cannot wrap, however long the text is.
        if (n > 0xFFFFFFFFull) return std::nullopt;
    }
    return uint32_t(n);
}

// Unicode White_Space: length of the white-space character at s[i], or 0.
size_t white_space_at(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    // Reads past the end give 0, which matches no byte tested below, so a character cut off at the
    // end of the text is not taken for white space.
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && at(1) == 0x80) {
        unsigned char d = at(2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Turns each run of white space into one space and drops it at both ends. A space is written only
// when a further character follows, so a trailing run leaves nothing behind.
std::string collapse_white_space(std::string_view s) {
    std::string out;
    bool pending_space = false;
    for (size_t i = 0; i < s.size();) {
        if (size_t w = white_space_at(s, i); w > 0) {
            // False while nothing has been written yet, which drops leading white space.
            pending_space = !out.empty();
            i += w;
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += s[i++];
    }
    return out;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e) {
        size_t w = white_space_at(s, b);
        if (w == 0) break;
        b += w;
    }
    // Trailing: walk back over complete white-space characters.
    while (e > b) {
        // Steps back over continuation bytes to the start of the last character. For "a" followed
        // by C2 A0, e is 3 and k goes from 2 to 1; white_space_at finds 2 bytes there, equal to e
        // - k, so both are cut.
        size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        if (white_space_at(s, k) != e - k) break;
        e = k;
    }
    return std::string(s.substr(b, e - b));
}

// Makes the key by which paths are compared: the host path without trailing slashes, in ASCII
// lower case. A path that cannot be mapped is compared by its own text. Both sides of a comparison
// must go through here.
std::string folded_host(std::string_view path) {
    auto host = fs::host_path(path);
    std::string p = host.has_value() ? *host : std::string(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return winpath::ascii_lower(p);
}

void holders_from_description(const Machine& m, const std::string& key, std::vector<std::string>& out) {
    if (m.holders_file().empty()) return;
    std::ifstream in(m.holders_file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, a text that is not JSON gives a discarded value, which is no
    // array, so the query ends without holders.
    nlohmann::json list = nlohmann::json::parse(text.str(), nullptr, false);
    if (!list.is_array()) return;
    for (const auto& h : list) {
        if (!h.is_object() || !h.contains("path") || !h["path"].is_string()) continue;
        if (folded_host(h["path"].get<std::string>()) != key) continue;
        // The file may be edited by hand: a field of the wrong type counts as
        // absent rather than throwing out of a query that never fails.
        const auto text = [&h](const char* name) {
            auto it = h.find(name);
            return it != h.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
        };
        const std::string process = text("process");
        const std::string service = text("service");
        const auto pid = h.find("pid");
        // A process name takes precedence over a service name. A missing pid is shown as 0, but a
        // pid that is negative or not a whole number drops the entry, and its service is not tried
        // either.
        if (!process.empty()) {
            if (pid == h.end())
                out.push_back(fmt::format("{} (pid 0)", process));
            else if (pid->is_number_unsigned())
                out.push_back(fmt::format("{} (pid {})", process, pid->get<uint64_t>()));
        } else if (!service.empty()) {
            out.push_back(fmt::format("service '{}'", service));
        }
    }
}

// Finds holders by reading where each open descriptor of each process points. The comparison is
// byte for byte, so it needs the host path in its stored case, not the folded key.
void holders_from_proc(const std::string& host, std::vector<std::string>& out) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* e = ::readdir(proc)) {
        std::string_view pid = e->d_name;
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::string fd_dir = fmt::format("/proc/{}/fd", pid);
        DIR* fds = ::opendir(fd_dir.c_str());
        // The descriptors of another user's process usually cannot be listed without root, and a
        // process may end during the scan; both are passed over, so the list can be incomplete.
        if (fds == nullptr) continue;
        bool holds = false;
        char target[4096];
        while (dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            std::string link = fd_dir + "/" + f->d_name;
            ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            // readlink writes no closing NUL, so the text is taken by the length it returned.
            if (n > 0 && std::string_view(target, size_t(n)) == host) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (!holds) continue;
        // The process may have ended since its descriptors were read; the name is then empty and
        // no entry is added.
        std::ifstream comm(fmt::format("/proc/{}/comm", pid));
        std::string name;
        std::getline(comm, name);
        name = trim(name);
        if (!name.empty()) out.push_back(fmt::format("{} (pid {})", name, pid));
    }
    ::closedir(proc);
}

}  // namespace

bool is_admin() {
    auto m = machine();
    if (m->folder().empty()) return m->elevated();
    return reg::key_exists(reg::Hive::Users, "S-1-5-19", reg::View::Bits64);
}

// Environment variable that carries the name of the file by which the elevated copy reports that
// it has started.
constexpr const char* kElevatedReady = "KIBRAX_ELEVATED_READY";
constexpr auto kElevationPromptLimit = std::chrono::minutes(5);

Status relaunch_as_admin() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return fail(Error::os(errno));
    std::string exe(buf, size_t(n));
    // pkexec clears the environment: what the program needs to find its
    // machine and its display goes through env(1).
    Command cmd;
    cmd.program = "pkexec";
    cmd.args.push_back("/usr/bin/env");
    // Only variables that are set and not empty are passed on, as NAME=value arguments that env(1)
    // reads before the program's path. That path must therefore come last.
    for (const char* name : {"KIBRAX_MACHINE", "KIBRAX_DATA_DIR", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                             "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') cmd.args.push_back(fmt::format("{}={}", name, v));
    }
    // The elevated copy creates this file once it runs (pkexec keeps its
    // descriptors from it, a file name passes).
    static std::atomic<unsigned> counter{0};
    const char* tmp = std::getenv("TMPDIR");
    // The process id and the counter keep attempts apart, both between processes and within one:
    // the first try of process 812 uses /tmp/kibrax-elevated-812-0. A leftover of that name is
    // removed first, since it would look like a start.
    const std::string ready = fmt::format("{}/kibrax-elevated-{}-{}", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp",
                                          ::getpid(), counter++);
    ::unlink(ready.c_str());
    cmd.args.push_back(fmt::format("{}={}", kElevatedReady, ready));
    cmd.args.push_back(exe);
    cmd.window = Window::Shown;
    const auto refused = [] { return fail("o Windows não abriu como administrador (o aviso do UAC foi cancelado?)"); };
    auto child = Child::start_own_session(cmd);
    if (!child.has_value()) return refused();
    // As long as the prompt stays open, within a bound: a prompt nobody
    // answers counts as refused.
    const auto deadline = std::chrono::steady_clock::now() + kElevationPromptLimit;
    for (;;) {
        struct stat st;
        // Looked at before the child's exit code: once the file is there the elevation has worked,
        // whatever the copy does afterwards. The child is released, not waited for, as it may run
        // for long.
        if (::stat(ready.c_str(), &st) == 0) {
            ::unlink(ready.c_str());
            child->release();
            return {};
        }
        // The child ended and this pass had not seen the file. A zero code still counts as
        // success, which covers a copy that ran and ended between two looks.
        if (std::optional<int> code = child->poll(); code.has_value()) {
            ::unlink(ready.c_str());
            if (*code == 0) return {};
            return refused();
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Ends the child and collects it, so an answer given after the limit does not start a
            // copy that the caller has been told was refused.
            child->kill();
            (void)child->wait();
            return refused();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void announce_elevated_start() {
    const char* ready = std::getenv(kElevatedReady);
    if (ready == nullptr || *ready == '\0') return;
    // Copied before the variable is removed, because the pointer from getenv leads into the
    // environment. Removing it keeps programs started from here from inheriting it and announcing
    // themselves too.
    const std::string path = ready;
    ::unsetenv(kElevatedReady);
    // O_EXCL makes the call fail if the name already exists. The file stays empty, as the waiting
    // process looks only for its existence; a failure here is silent and leaves that process to go
    // by the exit code or its time limit.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

std::optional<std::string> windows_name() {
    if (!reg::key_exists(reg::Hive::LocalMachine, kVersionKey, reg::View::Bits64)) return std::nullopt;
    std::string product_name = text_value("ProductName").value_or("");
    std::string build = text_value("CurrentBuild").value_or("");
    uint32_t ubr = dword_value("UBR").value_or(0);
    // Without a DisplayVersion the build number takes its place, and so appears twice in the
    // result.
    std::string display = text_value("DisplayVersion").value_or(build);
    std::string product;
    auto build_number = parse_u32(build);
    // The build number outranks ProductName: "Windows 10 Pro" with build 22631 is reported as
    // Windows 11. Below 22000, or with an unreadable build, a name starting with "Windows 1"
    // becomes Windows 10, and any other name is kept whole.
    if (build_number.has_value() && *build_number >= 22000)
        product = "Windows 11";
    else if (product_name.size() >= 9 && product_name.starts_with("Windows 1"))
        product = "Windows 10";
    else
        product = product_name;
    std::string edition = product_name.find("Pro") != std::string::npos    ? "Pro"
                          : product_name.find("Home") != std::string::npos ? "Home"
                                                                           : "";
    // An edition or version that is empty would leave double spaces in the text; collapsing
    // removes them.
    return collapse_white_space(fmt::format("{} {} {} (build {}.{})", product, edition, display, build, ubr));
}

std::optional<std::string> machine_guid() {
    std::string text;
    if (machine()->folder().empty()) {
        // If the file cannot be read, text stays empty and the check at the end returns nothing.
        std::ifstream in("/etc/machine-id");
        std::getline(in, text);
    } else {
        auto v = reg::get_value(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", reg::View::Bits64,
                                "MachineGuid");
        if (!v.has_value() || (v->type != reg::kSz && v->type != reg::kExpandSz)) return std::nullopt;
        text = reg::sz_text(v->data);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
    if (text.empty()) return std::nullopt;
    return text;
}

namespace {
// The drive of a root text "X:\\" (or "X:"), nothing for anything else.
const DriveSpec* drive_of_root(std::string_view root) {
    auto p = winpath::parse(root);
    // Only a bare root passes: "F:\data" leaves a rest and is turned down, as are UNC, device and
    // verbatim forms.
    if (p.prefix != winpath::Prefix::None || !p.drive || !p.rest.empty()) return nullptr;
    return machine()->drive(*p.drive);
}
}  // namespace

Result<DiskGeometry> disk_geometry(std::string_view root) {
    const DriveSpec* d = drive_of_root(root);
    if (d == nullptr) return fail(Error::os(EINVAL));
    // Injected faults are checked before the disk is touched, so a test sees its own error even
    // when the root is missing.
    if (int e = fault_for(d->host_root, FaultOp::Read); e != 0) return fail(Error::os(e));
    struct statvfs v;
    if (::statvfs(d->host_root.c_str(), &v) != 0) return fail(Error::os(errno));
    auto space = KX_TRY(fs::space(fmt::format("{}:\\", d->letter)));
    constexpr uint32_t kSector = 512;
    // A cluster is never smaller than a sector, which keeps sectors_per_cluster at 1 or more and
    // the division below valid. With 4096-byte fragments it is 8, and a drive of 1,000,000,000
    // bytes has 244140 clusters, the remainder being dropped.
    uint64_t cluster = std::max<uint64_t>(kSector, v.f_frsize);
    DiskGeometry g;
    g.bytes_per_sector = kSector;
    g.sectors_per_cluster = uint32_t(cluster / kSector);
    g.total_clusters = space.total / (uint64_t(g.sectors_per_cluster) * kSector);
    return g;
}

std::optional<std::string> volume_filesystem(std::string_view root) {
    const DriveSpec* d = drive_of_root(root);
    if (d == nullptr || d->filesystem.empty()) return std::nullopt;
    struct stat st;
    // The name comes from the machine's drive map, not from the disk, so this check is what makes
    // a drive with a missing root give nothing.
    if (::stat(d->host_root.c_str(), &st) != 0) return std::nullopt;
    return d->filesystem;
}

std::vector<DriveInfo> list_drives() {
    auto m = machine();
    // These point into the machine's own list; m is held until the end of the function and keeps
    // them valid. Sorting pointers leaves the shared list untouched.
    std::vector<const DriveSpec*> drives;
    for (const auto& d : m->drives()) drives.push_back(&d);
    std::sort(drives.begin(), drives.end(), [](auto* a, auto* b) { return a->letter < b->letter; });
    std::vector<DriveInfo> out;
    for (const DriveSpec* d : drives) {
        if (d->letter < 'A' || d->letter > 'Z') continue;
        // Compared and reported in lower case, so a drive described as "Fixed" is listed as
        // "fixed".
        std::string kind = winpath::ascii_lower(d->kind);
        if (kind != "fixed" && kind != "removable" && kind != "network" && kind != "ram") continue;
        struct stat st;
        if (::stat(d->host_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::string root = fmt::format("{}:\\", d->letter);
        auto space = fs::space(root);
        // A drive that cannot be measured is skipped on its own; the others are still listed.
        if (!space.has_value()) continue;
        DriveInfo info;
        info.root = root;
        info.label = d->label.empty() ? fmt::format("Disco {}:", d->letter) : d->label;
        if (!d->filesystem.empty()) info.filesystem = d->filesystem;
        info.kind = kind;
        info.total_bytes = space->total;
        info.free_bytes = space->free;
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<std::string> lock_holders(std::string_view path) {
    std::vector<std::string> out;
    if (path.empty()) return out;
    auto m = machine();
    std::string key = folded_host(path);
    // Injected holders are looked up by the folded key and come on top of the real ones, on the
    // host as well as on a machine folder.
    for (auto& h : injected_holders(key)) out.push_back(trim(h));
    if (!m->folder().empty()) {
        holders_from_description(*m, key, out);
    } else if (auto host = fs::host_path(path); host.has_value()) {
        holders_from_proc(*host, out);
    }
    // Trimming can leave blank entries, which are removed here. The sort has to come before
    // unique, which drops only equal neighbours.
    out.erase(std::remove(out.begin(), out.end(), std::string()), out.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace kibrax::platform
