// Turning a machine description into a machine folder.
#include "machine_description.h"

#include "hive_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/registry_store.h"
#include "platform/winpath.h"
#include "registry/place.h"

namespace kibrax::testing {

using nlohmann::json;
namespace reg = platform::reg;

namespace {

// Unsigned 64-bit, so that products such as 1024 * kGiB (2^40) do not overflow an int.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// Keeps the data as readable text; value_of turns it into registry bytes when the machine is
// built.
json text_value(std::string name, std::string data, std::string type = "REG_SZ") {
    return json{{"name", std::move(name)}, {"type", std::move(type)}, {"data", std::move(data)}};
}

}  // namespace

// Everything tied to the user comes from the one name and kDefaultSid, so the environment, folders
// and registry agree. For "ana" the profile is C:\Users\ana in USERPROFILE, in the folder list and
// in ProfileImagePath alike.
json default_description(std::string_view user_view) {
    std::string user(user_view);
    std::string profile = "C:\\Users\\" + user;
    std::string sid(kDefaultSid);
    json env = json::object();
    auto set = [&](const char* k, std::string v) { env[k] = std::move(v); };
    set("COMPUTERNAME", "PC-" + winpath::ascii_lower(user).substr(0, 12));
    // Changes the stored string in place and must run before USERDOMAIN copies it. With at most 12
    // bytes of the user name after "PC-", the name stays within the 15 characters of a NetBIOS
    // name: "ana" gives PC-ANA.
    for (char& c : env["COMPUTERNAME"].get_ref<std::string&>()) c = char(std::toupper(static_cast<unsigned char>(c)));
    set("USERNAME", user);
    set("USERDOMAIN", env["COMPUTERNAME"].get<std::string>());
    set("USERPROFILE", profile);
    set("HOMEDRIVE", "C:");
    set("HOMEPATH", "\\Users\\" + user);
    set("APPDATA", profile + "\\AppData\\Roaming");
    set("LOCALAPPDATA", profile + "\\AppData\\Local");
    set("TEMP", profile + "\\AppData\\Local\\Temp");
    set("TMP", profile + "\\AppData\\Local\\Temp");
    set("ProgramData", "C:\\ProgramData");
    set("ALLUSERSPROFILE", "C:\\ProgramData");
    set("ProgramFiles", "C:\\Program Files");
    set("ProgramFiles(x86)", "C:\\Program Files (x86)");
    set("ProgramW6432", "C:\\Program Files");
    set("CommonProgramFiles", "C:\\Program Files\\Common Files");
    set("CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files");
    set("windir", "C:\\Windows");
    set("SystemRoot", "C:\\Windows");
    set("SystemDrive", "C:");
    set("PUBLIC", "C:\\Users\\Public");
    set("ComSpec", "C:\\Windows\\system32\\cmd.exe");
    set("OS", "Windows_NT");
    set("PROCESSOR_ARCHITECTURE", "AMD64");

    // These are relative to the profile, while the next list holds full paths of folders outside
    // it.
    json folders = json::array();
    for (const char* f : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos", "AppData\\Roaming",
                          "AppData\\Local\\Temp", "AppData\\LocalLow"})
        folders.push_back(profile + "\\" + f);
    for (const char* f : {"C:\\Users\\Public\\Desktop", "C:\\Users\\Public\\Documents", "C:\\Program Files",
                          "C:\\Program Files\\Common Files", "C:\\Program Files (x86)", "C:\\ProgramData",
                          "C:\\Windows\\System32"})
        folders.push_back(f);

    // The values under this key keep %USERPROFILE% unexpanded, as REG_EXPAND_SZ allows, so a
    // reader has to expand them with the environment set above.
    const char* shell = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    // An entry without "values" stands for the key alone. The Uninstall key of HKLM appears twice
    // because the 32-bit view is an entry of its own; without "view" an entry means the 64-bit
    // one.
    json registry = json::array({
        {{"key", "HKU\\S-1-5-19"}},
        {{"key", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"},
         {"values", json::array({text_value("ProductName", "Windows 10 Pro"), text_value("EditionID", "Professional"),
                                 text_value("DisplayVersion", "23H2"), text_value("CurrentBuild", "22631"),
                                 {{"name", "UBR"}, {"type", "REG_DWORD"}, {"data", 4460}}})}},
        {{"key", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid},
         {"values", json::array({text_value("ProfileImagePath", profile, "REG_EXPAND_SZ")})}},
        {{"key", shell},
         {"values", json::array({text_value("Desktop", "%USERPROFILE%\\Desktop", "REG_EXPAND_SZ"),
                                 text_value("Personal", "%USERPROFILE%\\Documents", "REG_EXPAND_SZ"),
                                 text_value("{374DE290-123F-4565-9164-39C4925E467B}", "%USERPROFILE%\\Downloads",
                                            "REG_EXPAND_SZ"),
                                 text_value("My Music", "%USERPROFILE%\\Music", "REG_EXPAND_SZ"),
                                 text_value("My Pictures", "%USERPROFILE%\\Pictures", "REG_EXPAND_SZ"),
                                 text_value("My Video", "%USERPROFILE%\\Videos", "REG_EXPAND_SZ"),
                                 text_value("AppData", "%USERPROFILE%\\AppData\\Roaming", "REG_EXPAND_SZ"),
                                 text_value("Local AppData", "%USERPROFILE%\\AppData\\Local", "REG_EXPAND_SZ")})}},
        {{"key", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}},
        {{"key", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}, {"view", "32"}},
        {{"key", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}},
        {{"key", "HKLM\\SYSTEM\\CurrentControlSet\\Services"}},
    });

    // The section names here are the ones build_machine and its helpers read, so a renamed key
    // would be silently taken as missing there and fall back to its default.
    return json{
        {"user", user},
        {"user_sid", sid},
        {"elevated", false},
        {"drives", json::array({
                       {{"letter", "C"}, {"label", "Windows"}, {"filesystem", "NTFS"}, {"kind", "fixed"},
                        {"total_bytes", 256 * kGiB}, {"free_bytes", 100 * kGiB}},
                       {{"letter", "D"}, {"label", "Dados"}, {"filesystem", "NTFS"}, {"kind", "fixed"},
                        {"total_bytes", 1024 * kGiB}, {"free_bytes", 800 * kGiB}},
                   })},
        {"env", std::move(env)},
        {"folders", std::move(folders)},
        {"files", json::array()},
        {"links", json::array()},
        {"registry", std::move(registry)},
        {"held", json::array()},
    };
}

// Works on its own copy of base and merges by section: drives by letter, environment variables by
// name, other lists by appending, and the rest by replacing. If extra is not an object, base comes
// back unchanged.
json extend_description(json base, const json& extra) {
    if (!extra.is_object()) return base;
    for (const auto& [key, value] : extra.items()) {
        if (key == "drives" && value.is_array()) {
            json& drives = base["drives"];
            if (!drives.is_array()) drives = json::array();
            for (const auto& d : value) {
                std::string letter = winpath::ascii_lower(d.value("letter", std::string()));
                bool merged = false;
                for (auto& have : drives) {
                    // Letters match whatever their case. {"letter": "c", "free_bytes": 0} changes
                    // the free space of drive C and keeps its label and total, but update() also
                    // copies the letter, so the drive is then spelled "c".
                    if (winpath::ascii_lower(have.value("letter", std::string())) == letter) {
                        have.update(d);
                        merged = true;
                    }
                }
                // A drive added here can be matched by a later entry of the same list, which then
                // updates it instead of adding a second one.
                if (!merged) drives.push_back(d);
            }
        } else if (key == "env" && value.is_object()) {
            json& env = base["env"];
            if (!env.is_object()) env = json::object();
            for (const auto& [name, v] : value.items()) {
                // Windows names are one variable whatever their case.
                for (auto it = env.begin(); it != env.end();) {
                    // erase returns the next position, so the loop steps forward only when it
                    // keeps an entry.
                    if (winpath::iequals_ascii(it.key(), name))
                        it = env.erase(it);
                    else
                        ++it;
                }
                // A null value removes the variable: {"temp": null} erases TEMP above and puts
                // nothing back. Any other value is stored under the spelling given last.
                if (!v.is_null()) env[name] = v;
            }
        } else if (value.is_array() && base.contains(key) && base[key].is_array()) {
            // Appending keeps the default entries, so one extra folder makes 17 out of 16. Later
            // registry entries also come later in the batch that write_registry applies.
            for (const auto& item : value) base[key].push_back(item);
        } else {
            // Also reached when a list is given something else: "folders": null takes the place of
            // the whole default list, and write_files then loops over nothing.
            base[key] = value;
        }
    }
    return base;
}

// Anything but an object gives the plain default machine of user "ana". With "base": "none" the
// description is returned as it stands, with no default drives, environment or registry.
json complete_description(const json& description) {
    if (description.is_object() && description.value("base", std::string("default")) == "none") return description;
    // The user has to be known before the defaults are made, because the profile paths derive from
    // it; merging "user" in afterwards would change only that one field.
    std::string user = description.is_object() ? description.value("user", std::string("ana")) : "ana";
    json extra = description.is_object() ? description : json::object();
    // "base" only steers this function and is not part of the finished description.
    extra.erase("base");
    return extend_description(default_description(user), extra);
}

namespace {

// Takes names in any case, with or without the prefix, so "REG_DWORD" and "dword" are the same. A
// number passes through without a check against the known types, but it must be held as unsigned:
// one put into the json as a C++ int is refused even when positive.
Result<uint32_t> type_number(const json& t) {
    if (t.is_number_unsigned()) return t.get<uint32_t>();
    if (!t.is_string()) return fail("a value type is a name or a number");
    std::string name = winpath::ascii_lower(t.get<std::string>());
    if (name.starts_with("reg_")) name = name.substr(4);
    static const std::pair<const char*, uint32_t> names[] = {
        {"none", reg::kNone}, {"sz", reg::kSz}, {"expand_sz", reg::kExpandSz}, {"binary", reg::kBinary},
        {"dword", reg::kDword}, {"dword_big_endian", reg::kDwordBigEndian}, {"link", reg::kLink},
        {"multi_sz", reg::kMultiSz}, {"qword", reg::kQword}};
    for (const auto& [n, v] : names)
        if (name == n) return v;
    return fail("unknown value type \"{}\"", t.get<std::string>());
}

// Spaces, commas and colons are skipped wherever they stand, even between the two digits of a
// byte. An empty text gives no bytes.
Result<std::vector<uint8_t>> hex_bytes(std::string_view hex) {
    std::vector<uint8_t> out;
    int pending = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == ',' || c == ':') continue;
        else return fail("bad hex digit '{}'", c);
        // The first digit waits in pending until the second arrives: in "4d" the 4 waits, then 4 *
        // 16 + 13 gives 77. A negative pending means that no digit is waiting.
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(uint8_t(pending * 16 + v));
            pending = -1;
        }
    }
    if (pending >= 0) return fail("odd number of hex digits");
    return out;
}

Result<reg::RawValue> value_of(const json& v) {
    reg::RawValue out;
    out.name = v.value("name", std::string());
    out.type = KX_TRY(type_number(v.value("type", json("REG_SZ"))));
    // Raw bytes win over "data" and are stored as given whatever the type, so a test can write a
    // malformed value, such as a REG_DWORD of three bytes.
    if (v.contains("hex")) {
        out.data = KX_TRY(hex_bytes(v["hex"].get<std::string>()));
        return out;
    }
    // Missing data is null here: text types become an empty string and binary stays empty, while
    // the number types throw, which build_machine reports as a failure.
    const json data = v.value("data", json());
    // Low byte first: 4460 is 0x116C, so a REG_DWORD becomes 6C 11 00 00.
    auto le = [&](uint64_t n, int bytes) {
        for (int i = 0; i < bytes; ++i) out.data.push_back(uint8_t(n >> (8 * i)));
    };
    switch (out.type) {
        case reg::kSz:
        case reg::kExpandSz:
        case reg::kLink:
            out.data = reg::sz_bytes(data.is_string() ? data.get<std::string>() : std::string());
            break;
        case reg::kMultiSz:
            // A plain string works as a list of one, since looping over a json string yields the
            // string itself. The two zero bytes after the loop end the list.
            for (const auto& s : data) {
                auto piece = reg::sz_bytes(s.get<std::string>());
                out.data.insert(out.data.end(), piece.begin(), piece.end());
            }
            out.data.push_back(0);
            out.data.push_back(0);
            break;
        case reg::kDword: le(data.get<uint32_t>(), 4); break;
        case reg::kQword: le(data.get<uint64_t>(), 8); break;
        case reg::kDwordBigEndian: {
            // The same number with its high byte first: 4460 becomes 00 00 11 6C.
            uint32_t n = data.get<uint32_t>();
            for (int i = 3; i >= 0; --i) out.data.push_back(uint8_t(n >> (8 * i)));
            break;
        }
        // Binary data and types without a case of their own: a string is read as hex digits, an
        // array as one number for each byte.
        default:
            if (data.is_string()) out.data = KX_TRY(hex_bytes(data.get<std::string>()));
            else if (data.is_array())
                for (const auto& b : data) out.data.push_back(b.get<uint8_t>());
    }
    return out;
}

// Splits at the first backslash: "HKCU\Software\X" gives CurrentUser and "Software\X", and a bare
// "HKLM" gives an empty path. Short and long hive names work in any case; other hives are refused.
Result<std::pair<reg::Hive, std::string>> split_key(std::string_view key) {
    size_t cut = key.find('\\');
    std::string_view hive = key.substr(0, cut);
    std::string rest = cut == std::string_view::npos ? "" : std::string(key.substr(cut + 1));
    if (winpath::iequals_ascii(hive, "HKLM") || winpath::iequals_ascii(hive, "HKEY_LOCAL_MACHINE"))
        return std::pair{reg::Hive::LocalMachine, rest};
    if (winpath::iequals_ascii(hive, "HKCU") || winpath::iequals_ascii(hive, "HKEY_CURRENT_USER"))
        return std::pair{reg::Hive::CurrentUser, rest};
    if (winpath::iequals_ascii(hive, "HKU") || winpath::iequals_ascii(hive, "HKEY_USERS"))
        return std::pair{reg::Hive::Users, rest};
    return fail("unknown hive \"{}\"", hive);
}

// Collects every edit before applying the first, so a bad key, value or access word ends the call
// with no key of the description written.
Status write_registry(const json& description, const std::string& dir) {
    reg::Store store(dir, true);
    KX_TRY_CTX(store.set_current_user_sid(description.value("user_sid", std::string(kDefaultSid))), "user_sid");
    // One batch, one save: a machine's registry is written in one change.
    std::vector<reg::Edit> edits;
    struct Marked { reg::Hive hive; std::string path; reg::View view; reg::Access access; };
    // Access marks wait here until the batch is applied, so each key gets its values before its
    // access is set.
    std::vector<Marked> marks;
    for (const auto& k : description.value("registry", json::array())) {
        std::string key = k.at("key").get<std::string>();
        auto [hive, path] = KX_TRY_CTX(split_key(key), "registry key {}", key);
        std::string view_text = k.value("view", std::string("64"));
        const reg::View view = registry::view_of(view_text);
        // An edit without a value asks for the key itself, which lets an entry with no values
        // still count. The root of a hive needs no such edit, though its values are still written.
        if (!path.empty()) edits.push_back(reg::Edit{hive, path, view, std::nullopt});
        for (const auto& v : k.value("values", json::array())) {
            reg::RawValue value = KX_TRY_CTX(value_of(v), "registry key {}", key);
            edits.push_back(reg::Edit{hive, path, view, std::move(value)});
        }
        std::string access = k.value("access", std::string());
        if (!access.empty()) {
            // An unknown word is an error, so a misspelled "denied" cannot quietly leave the key
            // open.
            if (access != "admin" && access != "denied" && access != "open")
                return fail("registry key {}: unknown access \"{}\"", key, access);
            reg::Access a = access == "admin" ? reg::Access::AdminOnly
                            : access == "denied" ? reg::Access::Denied
                                                 : reg::Access::Open;
            marks.push_back(Marked{hive, path, view, a});
        }
    }
    KX_TRY_CTX(store.apply(edits), "registry");
    for (const auto& m : marks)
        KX_TRY_CTX(store.set_access(m.hive, m.path, m.view, m.access), "registry key {}", m.path);
    return {};
}

// The first of "text", "hex" and "size" that is present decides; with none of them the file is
// empty.
Result<std::string> file_bytes(const json& f) {
    if (f.contains("text")) return f["text"].get<std::string>();
    if (f.contains("hex")) {
        auto b = KX_TRY(hex_bytes(f["hex"].get<std::string>()));
        return std::string(b.begin(), b.end());
    }
    if (f.contains("size")) {
        // A repeating pattern, so a copy that shifts bytes shows.
        uint64_t n = f["size"].get<uint64_t>();
        std::string out(n, '\0');
        // Starts a, h, o, v, c. The i * 7 part alone repeats after 26 bytes; i / 251 moves the
        // letters on by one every 251 bytes, so a shift by a multiple of 26 shows as well.
        for (uint64_t i = 0; i < n; ++i) out[i] = char('a' + (i * 7 + i / 251) % 26);
        return out;
    }
    return std::string();
}

// Paths resolve on the machine in use, so build_machine selects the new one before calling this.
// Folders come first, then files, links and hives, so a file cannot be written through a link
// listed in the same description.
Status write_files(const json& description) {
    for (const auto& d : description.value("folders", json::array())) {
        std::string path = d.is_string() ? d.get<std::string>() : d.at("path").get<std::string>();
        KX_TRY_CTX(fs::create_dirs(path), "folder {}", path);
    }
    for (const auto& f : description.value("files", json::array())) {
        std::string path = f.at("path").get<std::string>();
        std::string parent = winpath::parent(path);
        if (!parent.empty()) KX_TRY_CTX(fs::create_dirs(parent), "file {}", path);
        std::string bytes = KX_TRY_CTX(file_bytes(f), "file {}", path);
        KX_TRY_CTX(fs::write_file(path, bytes), "file {}", path);
        // Given in seconds and turned into nanoseconds. The time is set after the write, which
        // would otherwise replace it with the present.
        if (f.contains("mtime")) KX_TRY_CTX(fs::set_mtime(path, f["mtime"].get<int64_t>() * 1'000'000'000), "file {}", path);
        // Set second, so it wins over "mtime" when a file has both.
        if (f.contains("mtime_ns")) KX_TRY_CTX(fs::set_mtime(path, f["mtime_ns"].get<int64_t>()), "file {}", path);
        // Comes last, while the bytes and times above still need a writable file.
        if (f.value("readonly", false)) KX_TRY_CTX(fs::set_readonly(path, true), "file {}", path);
    }
    for (const auto& l : description.value("links", json::array())) {
        std::string path = l.at("path").get<std::string>();
        std::string target = l.at("target").get<std::string>();
        std::string type = l.value("type", std::string("dir"));
        std::string parent = winpath::parent(path);
        if (!parent.empty()) KX_TRY_CTX(fs::create_dirs(parent), "link {}", path);
        if (type == "junction")
            KX_TRY_CTX(fs::create_junction(target, path), "link {}", path);
        else if (type == "dir" || type == "file")
            KX_TRY_CTX(fs::create_symlink(target, path, type == "dir"), "link {}", path);
        else
            return fail("link {}: unknown type \"{}\"", path, type);
    }
    // Offline hive files (a dead PC's disk): keys and values as in
    // "registry", written by hivex into a minimal hive.
    for (const auto& h : description.value("hives", json::array())) {
        std::string path = h.at("path").get<std::string>();
        std::vector<HiveKey> keys;
        for (const auto& k : h.value("keys", json::array())) {
            // The key is a path below the root of this hive file and goes to hivex as it is,
            // without a hive name such as HKLM in front, because split_key is not used here.
            HiveKey key{k.at("key").get<std::string>(), {}};
            for (const auto& v : k.value("values", json::array())) {
                reg::RawValue raw = KX_TRY_CTX(value_of(v), "hive {}", path);
                key.values.push_back({raw.name, raw.type, raw.data});
            }
            keys.push_back(std::move(key));
        }
        std::string parent = winpath::parent(path);
        if (!parent.empty()) KX_TRY_CTX(fs::create_dirs(parent), "hive {}", path);
        // hivex opens files of the host, so the Windows path has to be resolved first. write_hive
        // throws when it fails, and build_machine turns that into a failed Status.
        std::string host = KX_TRY_CTX(fs::host_path(path), "hive {}", path);
        write_hive(host, keys);
    }
    return {};
}

// Closes before testing the stream, as buffered text may fail only when it is flushed. One test
// covers open, write and close; the stream keeps no error number, so EIO stands for all of them.
Status write_text(const std::string& host, const std::string& text) {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return fail(Error::os(EIO, host));
    return {};
}

}  // namespace

// Takes the description as it stands, so defaults must already be merged in by
// complete_description. machine.json has to be on disk before the folder is loaded as a machine,
// and files come last because they need that machine. Missing or mistyped fields make the json
// calls throw, which the catch below turns into a failed Status.
Status build_machine(const json& description, const std::string& folder) {
    try {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail(Error::os(ec.value(), folder));
        json machine{{"drives", json::array()}, {"env", description.value("env", json::object())},
                     {"elevated", description.value("elevated", false)}};
        for (const auto& d : description.value("drives", json::array())) {
            json drive = d;
            std::string letter = drive.at("letter").get<std::string>();
            // A drive with its own "host_root" gets no folder here; the others get drives/LETTER,
            // spelled as in the description.
            if (!drive.contains("host_root")) {
                std::filesystem::create_directories(folder + "/drives/" + letter, ec);
                if (ec) return fail(Error::os(ec.value(), folder));
            }
            if (drive.contains("device_size")) {
                std::filesystem::create_directories(folder + "/devices", ec);
                std::string dev = "devices/" + letter + ".img";
                int fd = ::open((folder + "/" + dev).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0) return fail(Error::os(errno, dev));
                // Gives the image its full length without writing data, so on file systems with
                // sparse files a large device takes hardly any space.
                int r = ::ftruncate(fd, off_t(drive["device_size"].get<uint64_t>()));
                ::close(fd);
                if (r != 0) return fail(Error::os(errno, dev));
                // In machine.json the size gives way to the image's path, relative to the machine
                // folder: drive D with a "device_size" ends up with "device": "devices/D.img".
                drive.erase("device_size");
                drive["device"] = dev;
            }
            machine["drives"].push_back(std::move(drive));
        }
        KX_TRY(write_text(folder + "/machine.json", machine.dump(2)));
        // Written only when something is held, so a machine without holders has no holders.json.
        if (!description.value("held", json::array()).empty())
            KX_TRY(write_text(folder + "/holders.json", description["held"].dump(2)));
        std::filesystem::create_directories(folder + "/registry", ec);
        KX_TRY_CTX(write_registry(description, folder + "/registry"), "registry");

        // Files go through the facade of the new machine, so their paths
        // resolve exactly as the code under test will resolve them.
        auto built = KX_TRY(platform::Machine::load(folder));
        // Must follow the load and precede write_files, whose paths resolve through whichever
        // machine is selected.
        auto previous = platform::machine();
        platform::use_machine(built);
        Status files = write_files(description);
        platform::use_machine(previous);
        return files;
    } catch (const std::exception& e) {
        return fail("machine description: {}", e.what());
    }
}

}  // namespace kibrax::testing
