// The current machine on a POSIX host: the host itself or a machine folder.
#include "platform/machine.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/winpath.h"

// Decides which machine the program runs on and answers environment lookups for it. MachineBuilder
// makes a Machine from the running host, or from machine.json in a folder. The current one sits in
// a shared pointer guarded by g_mutex: the first call of machine() picks it from KIBRAX_MACHINE,
// and use_machine replaces it later. env() asks the machine's own variables first, then the
// process, then the machine's defaults, so the order of those three steps decides which value
// wins.
extern char** environ;

namespace kibrax::platform {

namespace {

// "/home/ana" -> "C:\home\ana": the host's root is drive C:.
std::string host_to_c(std::string_view host) {
    std::string out = "C:";
    // A text without a leading slash is placed under the root: "tmp" gives "C:\tmp", and an empty
    // text gives "C:\".
    if (host.empty() || host[0] != '/') out += '\\';
    for (char c : host) out += c == '/' ? '\\' : c;
    return out;
}

// An exact match through getenv wins. Only when there is none does the scan of environ ignore
// ASCII case, so "Path" finds a variable stored as "PATH". The name is copied first because a
// string_view need not end in a NUL.
std::optional<std::string> process_env(std::string_view name) {
    std::string key(name);
    if (const char* v = std::getenv(key.c_str())) return std::string(v);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        if (winpath::iequals_ascii(entry.substr(0, eq), name)) return std::string(entry.substr(eq + 1));
    }
    return std::nullopt;
}

std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& vars,
                                  std::string_view name) {
    // The first match wins, so the order of the pairs matters when two names differ only in case.
    for (const auto& [k, v] : vars)
        if (winpath::iequals_ascii(k, name)) return v;
    return std::nullopt;
}

// File-system type of the mount holding "/" and its device, from the mount table.
std::pair<std::string, std::string> root_mount() {
    std::ifstream in("/proc/self/mounts");
    std::string line;
    std::pair<std::string, std::string> found;
    // When the table cannot be opened the loop never runs and both texts stay empty, which leaves
    // drive C with no file system name and no device.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string dev, dir, type;
        fields >> dev >> dir >> type;
        if (dir == "/") found = {type, dev};  // the last mount on "/" is the visible one
    }
    return found;
}

}  // namespace

struct MachineBuilder {
    static std::shared_ptr<Machine> host() {
        auto m = std::make_shared<Machine>();
        auto [fstype, device] = root_mount();
        DriveSpec c;
        c.letter = 'C';
        c.host_root = "/";
        c.kind = "fixed";
        c.filesystem = fstype;
        // The device field of a mount can be a bare name such as "tmpfs" or "overlay"; only a path
        // is kept as the drive's device.
        if (!device.empty() && device[0] == '/') c.device = device;
        m->drives_.push_back(c);
        m->elevated_ = geteuid() == 0;

        std::string home = process_env("HOME").value_or("");
        std::string user = process_env("USER").value_or("");
        // The password entry fills in only what the environment lacks, so HOME and USER win
        // whenever they are set and not empty.
        if (home.empty() || user.empty()) {
            if (const passwd* pw = getpwuid(getuid())) {
                if (home.empty() && pw->pw_dir) home = pw->pw_dir;
                if (user.empty() && pw->pw_name) user = pw->pw_name;
            }
        }
        if (home.empty()) home = "/";
        // Zero-filled and passed with one byte less than its size, so the name ends in a NUL even
        // when it is cut short, and is empty when the call fails.
        char hostname[256] = {};
        gethostname(hostname, sizeof hostname - 1);
        std::string computer = winpath::ascii_upper(hostname);
        std::string profile = host_to_c(home);
        std::string tmp = host_to_c(process_env("TMPDIR").value_or("/tmp"));
        std::string local = profile + "\\AppData\\Local";
        // env() reaches these last, so a variable set in the process hides the entry here.
        // HOMEPATH is the profile without its "C:": "C:\home\ana" gives "\home\ana".
        m->defaults_ = {
            {"COMPUTERNAME", computer},
            {"USERNAME", user},
            {"USERDOMAIN", computer},
            {"USERPROFILE", profile},
            {"HOMEDRIVE", "C:"},
            {"HOMEPATH", profile.substr(2)},
            {"APPDATA", profile + "\\AppData\\Roaming"},
            {"LOCALAPPDATA", local},
            {"TEMP", tmp},
            {"TMP", tmp},
            {"ProgramData", "C:\\ProgramData"},
            {"ALLUSERSPROFILE", "C:\\ProgramData"},
            {"ProgramFiles", "C:\\Program Files"},
            {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
            {"ProgramW6432", "C:\\Program Files"},
            {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
            {"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
            {"windir", "C:\\Windows"},
            {"SystemRoot", "C:\\Windows"},
            {"SystemDrive", "C:"},
            {"PUBLIC", "C:\\Users\\Public"},
            {"ComSpec", "C:\\Windows\\system32\\cmd.exe"},
            {"OS", "Windows_NT"},
            {"PROCESSOR_ARCHITECTURE", "AMD64"},
        };
        // The host's registry is an empty store in the data folder.
        std::string data = process_env("KIBRAX_DATA_DIR").value_or("");
        if (data.empty()) data = home + "/AppData/Local/Kibrax";
        // The registry folder must be a host path, so a data folder written for drive C is turned
        // back into one: "C:\data\kx" gives "/data/kx". Other texts are used as they stand.
        if (auto d = winpath::drive_letter(data); d && *d == 'C') {
            std::string rest = winpath::parse(data).rest;
            for (char& ch : rest) ch = ch == '\\' ? '/' : ch;
            data = "/" + rest;
        }
        m->registry_dir_ = data + "/registry";
        return m;
    }

    // Every problem with the description fails the whole load with a message that names the file
    // or folder; a half-read machine is never returned.
    static Result<std::shared_ptr<Machine>> load(const std::string& folder_in) {
        std::string folder = folder_in;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // The roots, devices and registry folder below are built on this path. Making it absolute
        // now keeps them valid if the process changes its working folder later.
        if (!folder.empty() && folder[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd) == nullptr) return fail(Error::os(errno, "machine " + folder));
            folder = std::string(cwd) + "/" + folder;
        }
        std::string file = folder + "/machine.json";
        std::ifstream in(file, std::ios::binary);
        // A stream that fails to open need not set errno, so ENOENT stands in when it is zero.
        if (!in) return fail(Error::os(errno ? errno : ENOENT, fmt::format("machine {}", file)));
        std::stringstream text;
        text << in.rdbuf();
        nlohmann::json j;
        try {
            j = nlohmann::json::parse(text.str());
        } catch (const std::exception& e) {
            return fail("machine {}: {}", file, e.what());
        }
        auto m = std::make_shared<Machine>();
        m->folder_ = folder;
        // at(), get() and value() throw on a missing key or a wrong type; the catch below turns
        // that into an ordinary failure. A missing "drives" key is no error and gives a machine
        // without drives.
        try {
            for (const auto& d : j.value("drives", nlohmann::json::array())) {
                DriveSpec spec;
                std::string letter = d.at("letter").get<std::string>();
                if (letter.empty() || !((letter[0] >= 'A' && letter[0] <= 'Z') || (letter[0] >= 'a' && letter[0] <= 'z')))
                    return fail("machine {}: bad drive letter \"{}\"", file, letter);
                // Letters are stored in upper case. Machine::drive() folds only its argument and
                // relies on this.
                spec.letter = letter[0] >= 'a' ? char(letter[0] - 'a' + 'A') : letter[0];
                std::string root = d.value("host_root", std::string());
                // Without a host_root, drive "d" of the folder /m/box gets /m/box/drives/D. A
                // relative host_root is joined to the folder in the same way.
                if (root.empty()) root = fmt::format("drives/{}", spec.letter);
                spec.host_root = root[0] == '/' ? root : folder + "/" + root;
                spec.label = d.value("label", std::string());
                spec.filesystem = d.value("filesystem", std::string());
                spec.kind = d.value("kind", std::string("fixed"));
                // A null size counts as an absent one and leaves the field at its default.
                if (d.contains("total_bytes") && !d["total_bytes"].is_null())
                    spec.total_bytes = d["total_bytes"].get<uint64_t>();
                if (d.contains("free_bytes") && !d["free_bytes"].is_null())
                    spec.free_bytes = d["free_bytes"].get<uint64_t>();
                std::string dev = d.value("device", std::string());
                if (!dev.empty()) spec.device = dev[0] == '/' ? dev : folder + "/" + dev;
                // Compared after the folding to upper case, so "d" and "D" count as the same
                // drive.
                for (const auto& other : m->drives_)
                    if (other.letter == spec.letter)
                        return fail("machine {}: drive {}: given twice", file, spec.letter);
                m->drives_.push_back(std::move(spec));
            }
            if (j.contains("env"))
                for (const auto& [k, v] : j["env"].items()) m->env_.emplace_back(k, v.get<std::string>());
            m->elevated_ = j.value("elevated", false);
        } catch (const std::exception& e) {
            return fail("machine {}: {}", file, e.what());
        }
        m->registry_dir_ = folder + "/registry";
        // The path is set only if the file exists now; an empty holders_file() tells lock_holders
        // that no holders are described.
        if (access((folder + "/holders.json").c_str(), F_OK) == 0) m->holders_file_ = folder + "/holders.json";
        return m;
    }
};

namespace {

// Guards the three variables below. It is not recursive, so code that holds it must not call
// machine() or use_machine().
std::mutex g_mutex;
std::shared_ptr<const Machine> g_current;
// Why the folder in KIBRAX_MACHINE could not be loaded. Set only by the first machine() call and
// cleared by use_machine.
std::optional<Error> g_load_error;
// Set as soon as a machine has been chosen, even by falling back to the host, so a folder that
// failed is not tried again.
bool g_loaded = false;

}  // namespace

std::shared_ptr<const Machine> Machine::host() {
    // Built once, on first use. Later changes to HOME, USER or TMPDIR do not reach its defaults.
    static const std::shared_ptr<const Machine> h = MachineBuilder::host();
    return h;
}

Result<std::shared_ptr<const Machine>> Machine::load(const std::string& folder) {
    auto m = KX_TRY(MachineBuilder::load(folder));
    return std::shared_ptr<const Machine>(std::move(m));
}

// The pointer leads into drives_, so it is valid only while this Machine lives; keep the shared
// pointer for as long as it is used.
const DriveSpec* Machine::drive(char letter) const {
    if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
    for (const auto& d : drives_)
        if (d.letter == letter) return &d;
    return nullptr;
}

std::optional<std::string> Machine::machine_env(std::string_view name) const { return lookup(env_, name); }
std::optional<std::string> Machine::default_env(std::string_view name) const { return lookup(defaults_, name); }

std::shared_ptr<const Machine> machine() {
    // Held during the load as well, so threads that arrive meanwhile wait for the result instead
    // of loading a second time.
    std::lock_guard lock(g_mutex);
    if (!g_loaded) {
        g_loaded = true;
        const char* folder = std::getenv("KIBRAX_MACHINE");
        if (folder != nullptr && *folder != '\0') {
            auto m = Machine::load(folder);
            if (m.has_value()) {
                g_current = *m;
            } else {
                // A broken folder does not stop the program: the host takes its place and the
                // reason is kept for machine_load_error().
                g_load_error = m.error();
                g_current = Machine::host();
            }
        } else {
            g_current = Machine::host();
        }
    }
    return g_current;
}

std::optional<Error> machine_load_error() {
    // Forces the first load, so that there is an error to report. It must come before the lock,
    // because machine() takes the same mutex.
    machine();
    std::lock_guard lock(g_mutex);
    return g_load_error;
}

Status use_machine(const std::string& folder) {
    if (folder.empty()) {
        use_machine(Machine::host());
        return {};
    }
    // A load that fails returns here, before anything is replaced, so the current machine stays as
    // it was.
    auto m = KX_TRY(Machine::load(folder));
    use_machine(std::move(m));
    return {};
}

void use_machine(std::shared_ptr<const Machine> m) {
    std::lock_guard lock(g_mutex);
    g_loaded = true;
    g_load_error.reset();
    // A null pointer selects the host, so g_current is never null once something has been chosen.
    g_current = m ? std::move(m) : Machine::host();
}

std::optional<std::string> env(std::string_view name) {
    auto m = machine();
    if (auto v = m->machine_env(name)) return v;
    if (auto v = process_env(name)) return v;
    return m->default_env(name);
}

// No value removes the variable, while an empty one sets it to an empty text. Both texts are
// copied because the C calls need a closing NUL.
void set_process_env(std::string_view name, std::optional<std::string_view> value) {
    std::string key(name);
    if (value.has_value())
        setenv(key.c_str(), std::string(*value).c_str(), 1);
    else
        unsetenv(key.c_str());
}

}  // namespace kibrax::platform
