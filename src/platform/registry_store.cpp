// The registry store: one in-memory tree per folder and process, loaded from
// registry.json when another process replaced the file, and saved by atomic
// replace while an exclusive lock on registry.lock is held.
#include "platform/registry_store.h"

#include "platform/faults.h"
#include "util/hex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kibrax::platform::reg {

namespace detail {

struct Val {
    std::string name;
    std::string folded;
    uint32_t type = kNone;
    std::vector<uint8_t> data;
};

struct Node {
    std::string name;
    std::string folded;
    Access access = Access::Open;
    std::vector<Val> values;
    std::vector<std::unique_ptr<Node>> keys;  // in the order they were created
    // keys by folded name: a service key has hundreds of subkeys.
    std::map<std::string, Node*, std::less<>> index;

    Node* child(std::string_view folded_name) const {
        const auto it = index.find(folded_name);
        return it == index.end() ? nullptr : it->second;
    }
    Node* add(std::unique_ptr<Node> key) {
        Node* raw = key.get();
        index.emplace(raw->folded, raw);
        keys.push_back(std::move(key));
        return raw;
    }
    void remove(const Node* key) {
        index.erase(key->folded);
        std::erase_if(keys, [&](const auto& k) { return k.get() == key; });
    }
    Val* value(std::string_view folded_name) {
        for (auto& v : values)
            if (v.folded == folded_name) return &v;
        return nullptr;
    }
};

struct StoreState {
    std::mutex mu;
    std::string dir;
    std::string file;
    std::string lock_file;
    bool loaded = false;
    // The file the tree was read from or written to, held open so that its
    // inode cannot be reused: the same inode at the path means nothing changed.
    int held_fd = -1;
    dev_t held_dev = 0;
    ino_t held_ino = 0;
    // Also compared, for a writer that rewrites the file in place.
    off_t held_size = 0;
    struct timespec held_mtime {};
    struct timespec held_ctime {};
    Node hklm;
    Node hku;
    std::string user_sid;
    StoreCounts counts;

    ~StoreState() {
        if (held_fd >= 0) ::close(held_fd);
    }
    void forget() {
        if (held_fd >= 0) ::close(held_fd);
        held_fd = -1;
        loaded = false;
    }
};

}  // namespace detail

namespace {

using detail::Node;
using detail::StoreState;
using detail::Val;
using detail::fold_name;
using json = nlohmann::json;

constexpr int kFileNotFound = kErrorFileNotFound;
constexpr int kAccessDenied = kErrorAccessDenied;
constexpr int kInvalidParameter = kErrorInvalidParameter;
constexpr int kBadPathname = kErrorBadPathname;
constexpr std::string_view kSchema = "kibrax/registry/1";

Error win_error(int code) {
    std::string_view text;
    switch (code) {
        case kFileNotFound: text = "The system cannot find the file specified."; break;
        case kAccessDenied: text = "Access is denied."; break;
        case kInvalidParameter: text = "The parameter is incorrect."; break;
        case kErrorDirNotEmpty: text = "The directory is not empty."; break;
        case kBadPathname: text = "The specified path is invalid."; break;
        default: text = "Unknown error."; break;
    }
    return Error(fmt::format("{} (os error {})", text, code));
}

std::unexpected<Error> win_fail(int code) { return std::unexpected(win_error(code)); }

// ---------------------------------------------------------------- the file

void put_json_string(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    size_t plain = 0;  // start of the run not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 15];
        }
    }
    out.append(text.substr(plain));
    out += '"';
}

void put_indent(std::string& out, int level) {
    out += '\n';
    out.append(static_cast<size_t>(level), ' ');
}

// Strings and DWORDs are written readably when that form gives back exactly
// the stored bytes; everything else as hexadecimal. Written by hand, not
// through a JSON tree: the whole file is written on every change.
void put_value(std::string& out, const Val& v, int level) {
    put_indent(out, level);
    out += "{\"name\": ";
    put_json_string(out, v.name);
    out += fmt::format(", \"type\": {}, ", v.type);
    if ((v.type == kSz || v.type == kExpandSz) && !v.data.empty()) {
        const std::string text = sz_text(v.data);
        if (sz_bytes(text) == v.data) {
            out += "\"sz\": ";
            put_json_string(out, text);
            out += '}';
            return;
        }
    }
    if (v.type == kDword && v.data.size() == 4) {
        const uint32_t d = v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                           static_cast<uint32_t>(v.data[3]) << 24;
        out += fmt::format("\"dword\": {}}}", d);
        return;
    }
    out += "\"hex\": \"";
    out += to_hex(v.data);
    out += "\"}";
}

void put_node(std::string& out, const Node& n, int level) {
    out += "{\"name\": ";
    put_json_string(out, n.name);
    if (n.access == Access::AdminOnly) out += ", \"access\": \"admin\"";
    if (n.access == Access::Denied) out += ", \"access\": \"denied\"";
    if (!n.values.empty()) {
        out += ", \"values\": [";
        for (size_t i = 0; i < n.values.size(); ++i) {
            if (i > 0) out += ',';
            put_value(out, n.values[i], level + 1);
        }
        out += ']';
    }
    if (!n.keys.empty()) {
        out += ", \"keys\": [";
        for (size_t i = 0; i < n.keys.size(); ++i) {
            if (i > 0) out += ',';
            put_indent(out, level + 1);
            put_node(out, *n.keys[i], level + 1);
        }
        out += ']';
    }
    out += '}';
}

Result<Val> value_from_json(const json& j) {
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string() || !j.contains("type") ||
        !j["type"].is_number_unsigned() || j["type"].get<uint64_t>() > UINT32_MAX)
        return fail("a value needs a name and a type");
    Val v;
    v.name = j["name"].get<std::string>();
    v.folded = fold_name(v.name);
    v.type = j["type"].get<uint32_t>();
    if (j.contains("sz") && j["sz"].is_string()) {
        v.data = sz_bytes(j["sz"].get<std::string>());
    } else if (j.contains("dword") && j["dword"].is_number_unsigned() &&
               j["dword"].get<uint64_t>() <= UINT32_MAX) {
        const auto d = j["dword"].get<uint32_t>();
        v.data = {static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8),
                  static_cast<uint8_t>(d >> 16), static_cast<uint8_t>(d >> 24)};
    } else if (j.contains("hex") && j["hex"].is_string()) {
        auto bytes = from_hex(j["hex"].get<std::string>());
        if (!bytes.has_value()) return fail("value {} has bad hexadecimal data", v.name);
        v.data = std::move(*bytes);
    } else {
        return fail("value {} has no data", v.name);
    }
    return v;
}

Status node_from_json(const json& j, Node& n, int depth) {
    if (depth > 512) return fail("keys nested too deeply");
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string())
        return fail("a key needs a name");
    n.name = j["name"].get<std::string>();
    // Only a hive's root has no name; a name with a backslash could never be opened.
    if (depth > 0 && (n.name.empty() || n.name.find('\\') != std::string::npos))
        return fail("a key is named \"{}\"", n.name);
    n.folded = fold_name(n.name);
    n.access = Access::Open;
    if (j.contains("access")) {
        const json& a = j["access"];
        if (a == "admin") n.access = Access::AdminOnly;
        else if (a == "denied") n.access = Access::Denied;
        else return fail("key {} has an unknown access", n.name);
    }
    if (j.contains("values")) {
        if (!j["values"].is_array()) return fail("key {}: values is not a list", n.name);
        for (const auto& jv : j["values"]) {
            Val v = KX_TRY_CTX(value_from_json(jv), "key {}", n.name);
            if (n.value(v.folded) != nullptr) return fail("key {}: value {} twice", n.name, v.name);
            n.values.push_back(std::move(v));
        }
    }
    if (j.contains("keys")) {
        if (!j["keys"].is_array()) return fail("key {}: keys is not a list", n.name);
        for (const auto& jk : j["keys"]) {
            auto child = std::make_unique<Node>();
            KX_TRY_CTX(node_from_json(jk, *child, depth + 1), "key {}", n.name);
            if (n.child(child->folded) != nullptr)
                return fail("key {}: subkey {} twice", n.name, child->name);
            n.add(std::move(child));
        }
    }
    return {};
}

Result<std::string> read_all(int fd) {
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno));
        }
        if (got == 0) return text;
        text.append(buf, static_cast<size_t>(got));
    }
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(put));
    }
    return {};
}

// The hives Windows always has loaded under HKU: the default profile, the
// three service accounts and the current user's (so HKCU always opens, and
// HKU\S-1-5-19 tells whether the process is elevated).
void ensure_user_key(StoreState& s) {
    for (std::string_view sid : {std::string_view(".DEFAULT"), std::string_view("S-1-5-18"),
                                 std::string_view("S-1-5-19"), std::string_view("S-1-5-20"),
                                 std::string_view(s.user_sid)}) {
        std::string folded = fold_name(sid);
        if (s.hku.child(folded) != nullptr) continue;
        auto key = std::make_unique<Node>();
        key->name = std::string(sid);
        key->folded = std::move(folded);
        s.hku.add(std::move(key));
    }
}

void reset_empty(StoreState& s) {
    s.hklm = Node{};
    s.hku = Node{};
    s.user_sid = std::string(kDefaultUserSid);
}

Status parse_into(StoreState& s, const std::string& text) {
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
    if (!doc.contains("schema") || doc["schema"] != kSchema)
        return fail("schema is not {}", kSchema);
    reset_empty(s);
    if (doc.contains("current_user")) {
        if (!doc["current_user"].is_string() || doc["current_user"].get<std::string>().empty())
            return fail("current_user is not a SID");
        s.user_sid = doc["current_user"].get<std::string>();
    }
    if (doc.contains("HKLM")) KX_TRY_CTX(node_from_json(doc["HKLM"], s.hklm, 0), "HKLM");
    if (doc.contains("HKU")) {
        KX_TRY_CTX(node_from_json(doc["HKU"], s.hku, 0), "HKU");
    }
    ensure_user_key(s);
    return {};
}

// Makes fd the file the tree stands for.
void hold(StoreState& s, int fd) {
    struct stat st {};
    if (s.held_fd >= 0) ::close(s.held_fd);
    s.held_fd = fd;
    s.held_dev = 0;
    s.held_ino = 0;
    if (::fstat(fd, &st) == 0) {
        s.held_dev = st.st_dev;
        s.held_ino = st.st_ino;
        s.held_size = st.st_size;
        s.held_mtime = st.st_mtim;
        s.held_ctime = st.st_ctim;
    }
}

// Brings the tree up to date with the file. Called with s.mu held.
Status refresh(StoreState& s) {
    if (s.dir.empty()) return fail("the machine has no registry folder");
    // Injected faults make the store unreadable or unwritable for a test.
    if (const int err = fault_for(s.file, FaultOp::Read); err != 0) {
        s.forget();
        return fail(Error::os(err, fmt::format("ler {}", s.file)));
    }
    // One stat when nothing changed: the held file's inode cannot be reused.
    struct stat st {};
    auto same_time = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (s.loaded && s.held_fd >= 0 && ::stat(s.file.c_str(), &st) == 0 &&
        st.st_dev == s.held_dev && st.st_ino == s.held_ino && s.held_ino != 0 &&
        st.st_size == s.held_size && same_time(st.st_mtim, s.held_mtime) &&
        same_time(st.st_ctim, s.held_ctime))
        return {};
    const int fd = ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return fail(Error::os(errno, fmt::format("abrir {}", s.file)));
        if (!s.loaded || s.held_fd >= 0) {
            s.forget();
            reset_empty(s);
            ensure_user_key(s);
            s.loaded = true;
        }
        return {};
    }
    auto text = read_all(fd);
    if (!text.has_value()) {
        ::close(fd);
        s.forget();
        return fail(std::move(text.error()).context(fmt::format("ler {}", s.file)));
    }
    auto parsed = parse_into(s, *text);
    if (!parsed.has_value()) {
        ::close(fd);
        s.forget();
        return fail(Error(fmt::format("registry store {} is damaged", s.file),
                          std::move(parsed.error())));
    }
    hold(s, fd);
    s.loaded = true;
    return {};
}

Status save(StoreState& s) {
    std::string text = "{\"schema\": ";
    put_json_string(text, kSchema);
    text += ",\n\"current_user\": ";
    put_json_string(text, s.user_sid);
    text += ",\n\"HKLM\": ";
    put_node(text, s.hklm, 0);
    text += ",\n\"HKU\": ";
    put_node(text, s.hku, 0);
    text += "}\n";

    static std::atomic<uint64_t> counter{0};
    const std::string tmp = fmt::format("{}.tmp.{}.{}", s.file, ::getpid(), counter++);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::os(errno, fmt::format("criando {}", tmp)));
    if (const int err = fault_for(s.file, FaultOp::Write); err != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(Error::os(err, fmt::format("gravando {}", s.file)));
    }
    auto fail_with = [&](Error e) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    if (auto w = write_all(fd, text); !w.has_value())
        return fail_with(std::move(w.error()).context(fmt::format("gravando {}", tmp)));
    if (::fsync(fd) != 0) return fail_with(Error::os(errno, fmt::format("gravando {}", tmp)));
    if (::rename(tmp.c_str(), s.file.c_str()) != 0)
        return fail_with(Error::os(errno, fmt::format("renomeando {} para {}", tmp, s.file)));
    // The rename itself must survive a crash too.
    if (const int dfd = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    hold(s, fd);
    ++s.counts.saves;
    return {};
}

class LockFile {
public:
    static Result<LockFile> acquire(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return fail(Error::os(errno, fmt::format("abrir {}", path)));
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(Error::os(err, fmt::format("travando {}", path)));
        }
        return LockFile(fd);
    }
    LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    LockFile(const LockFile&) = delete;
    ~LockFile() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    explicit LockFile(int fd) : fd_(fd) {}
    int fd_;
};

// ---------------------------------------------------------------- paths

struct Target {
    Node* root = nullptr;
    bool users = false;               // root is HKU
    std::vector<std::string> names;   // below the root, redirection applied
    std::vector<std::string> folded;
};

Result<Target> resolve(StoreState& s, Hive hive, std::string_view path, View view) {
    Target t;
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t bs = path.find('\\', start);
        names.emplace_back(path.substr(start, bs == std::string_view::npos ? bs : bs - start));
        if (bs == std::string_view::npos) break;
        start = bs + 1;
    }
    while (!names.empty() && names.back().empty()) names.pop_back();
    for (const auto& n : names)
        if (n.empty()) return win_fail(kBadPathname);

    switch (hive) {
        case Hive::LocalMachine:
            t.root = &s.hklm;
            if (view == View::Bits32 && !names.empty() && fold_name(names[0]) == "software" &&
                !(names.size() > 1 && fold_name(names[1]) == "wow6432node"))
                names.insert(names.begin() + 1, "WOW6432Node");
            break;
        case Hive::CurrentUser:
            t.root = &s.hku;
            t.users = true;
            names.insert(names.begin(), s.user_sid);
            break;
        case Hive::Users:
            t.root = &s.hku;
            t.users = true;
            break;
    }
    t.folded.reserve(names.size());
    for (auto& n : names) {
        n = detail::lossy_utf8(n);
        t.folded.push_back(fold_name(n));
    }
    t.names = std::move(names);
    return t;
}

Access stricter(Access a, Access b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

bool allowed(Access a, bool elevated) {
    return a == Access::Open || (a == Access::AdminOnly && elevated);
}

Access builtin_access(const Target& t) {
    if (t.users && !t.folded.empty() && t.folded[0] == "s-1-5-19") return Access::AdminOnly;
    return Access::Open;
}

struct Found {
    Node* node = nullptr;        // the key, or nullptr when missing
    Node* parent = nullptr;      // for the key itself
    size_t depth = 0;            // how many names exist
    Access access = Access::Open;  // of the deepest key that exists
};

enum class Check { Access, None };

// Walks as far as the path exists, failing with access denied at the first
// key the process may not open.
Result<Found> walk(const Target& t, bool elevated, Check check = Check::Access) {
    Found f;
    Node* cur = t.root;
    f.access = builtin_access(t);
    if (check == Check::Access && !allowed(f.access, elevated)) return win_fail(kAccessDenied);
    for (size_t i = 0; i < t.folded.size(); ++i) {
        Node* next = cur->child(t.folded[i]);
        if (next == nullptr) {
            f.node = nullptr;
            f.parent = cur;
            f.depth = i;
            return f;
        }
        f.access = stricter(f.access, next->access);
        if (check == Check::Access && !allowed(f.access, elevated)) return win_fail(kAccessDenied);
        f.parent = cur;
        cur = next;
    }
    f.node = cur;
    f.depth = t.folded.size();
    return f;
}

Result<Node*> open_key(const Target& t, bool elevated) {
    Found f = KX_TRY(walk(t, elevated));
    if (f.node == nullptr) return win_fail(kFileNotFound);
    return f.node;
}

// Creates the missing keys of the path; true when something was created.
Result<std::pair<Node*, bool>> create_path(const Target& t, bool elevated) {
    Found f = KX_TRY(walk(t, elevated));
    if (f.node != nullptr) return std::pair{f.node, false};
    Node* cur = f.parent;
    for (size_t i = f.depth; i < t.names.size(); ++i) {
        auto child = std::make_unique<Node>();
        child->name = t.names[i];
        child->folded = t.folded[i];
        cur = cur->add(std::move(child));
    }
    return std::pair{cur, true};
}

// HKLM\SOFTWARE, HKLM\SYSTEM and the like, and each user's hive under HKU.
bool is_hive_root(const Target& t) {
    if (t.folded.size() != 1) return false;
    if (t.users) return true;
    static constexpr std::string_view kMachineHives[] = {"software", "system", "sam", "security",
                                                         "hardware", "bcd00000000"};
    for (std::string_view h : kMachineHives)
        if (t.folded[0] == h) return true;
    return false;
}

bool tree_allowed(const Node& n, Access above, bool elevated) {
    const Access a = stricter(above, n.access);
    if (!allowed(a, elevated)) return false;
    for (const auto& k : n.keys)
        if (!tree_allowed(*k, a, elevated)) return false;
    return true;
}

RawValue raw_of(const Val& v) { return RawValue{v.name, v.type, v.data}; }

// ---------------------------------------------------------------- states

std::string normal_dir(const std::string& dir) {
    if (dir.empty()) return dir;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(dir, ec);
    if (ec) p = dir;
    std::string out = p.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// One state per folder; the last few folders used stay loaded, so that the
// current machine's tree is not read again on every call.
std::shared_ptr<StoreState> state_for(const std::string& dir) {
    static std::mutex mu;
    static std::map<std::string, std::weak_ptr<StoreState>> states;
    static std::deque<std::shared_ptr<StoreState>> recent;
    constexpr size_t kRecent = 8;

    std::lock_guard lock(mu);
    // The current machine asks with the same text every time.
    static std::string last_dir;
    static std::weak_ptr<StoreState> last;
    if (dir == last_dir) {
        if (auto st = last.lock()) return st;
    }
    const std::string key = normal_dir(dir);
    std::shared_ptr<StoreState> st = states[key].lock();
    if (!st) {
        st = std::make_shared<StoreState>();
        st->dir = key;
        if (!key.empty()) {
            st->file = key + "/registry.json";
            st->lock_file = key + "/registry.lock";
        }
        states[key] = st;
        for (auto it = states.begin(); it != states.end();)
            it = it->second.expired() ? states.erase(it) : std::next(it);
        states[key] = st;
    }
    if (recent.empty() || recent.front() != st) {
        std::erase(recent, st);
        recent.push_front(st);
        if (recent.size() > kRecent) recent.pop_back();
    }
    last_dir = dir;
    last = st;
    return st;
}

template <class F>
auto read_op(StoreState& s, F&& f) -> decltype(f()) {
    std::lock_guard lock(s.mu);
    ++s.counts.visits;
    KX_TRY(refresh(s));
    return f();
}

// f changes the tree and answers whether it changed anything; the change is
// saved before the lock file is let go. A failed save drops the tree, so the
// next call reads the file again.
template <class F>
Status write_op(StoreState& s, F&& f) {
    std::lock_guard lock(s.mu);
    ++s.counts.visits;
    ++s.counts.locked_writes;
    if (s.dir.empty()) return fail("the machine has no registry folder");
    std::error_code ec;
    std::filesystem::create_directories(s.dir, ec);
    if (ec) return fail(Error::os(ec.value(), fmt::format("criando {}", s.dir)));
    LockFile held = KX_TRY(LockFile::acquire(s.lock_file));
    KX_TRY(refresh(s));
    auto changed = f();
    if (!changed.has_value()) return fail(std::move(changed.error()));
    if (!*changed) return {};
    if (auto saved = save(s); !saved.has_value()) {
        s.forget();
        return saved;
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------- Store

int error_code(const Error& e) {
    int code = 0;
    for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
        const std::string& m = cur->message();
        constexpr std::string_view tag = " (os error ";
        const size_t at = m.rfind(tag);
        if (at == std::string::npos || m.back() != ')') continue;
        const std::string digits = m.substr(at + tag.size(), m.size() - 1 - at - tag.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        code = std::stoi(digits);
    }
    return code;
}

Store::Store(std::string dir, bool elevated) : state_(state_for(dir)), elevated_(elevated) {}

const std::string& Store::dir() const { return state_->dir; }

bool Store::key_exists(Hive hive, std::string_view path, View view) const {
    auto r = read_op(*state_, [&]() -> Result<bool> {
        Target t = KX_TRY(resolve(*state_, hive, path, view));
        KX_TRY(open_key(t, elevated_));
        return true;
    });
    return r.has_value() && *r;
}

Status Store::create_key(Hive hive, std::string_view path, View view) const {
    return write_op(*state_, [&]() -> Result<bool> {
        Target t = KX_TRY(resolve(*state_, hive, path, view));
        auto [node, created] = KX_TRY(create_path(t, elevated_));
        (void)node;
        return created;
    });
}

Result<RawValue> Store::get_value(Hive hive, std::string_view path, View view,
                                  std::string_view name) const {
    return read_op(*state_, [&]() -> Result<RawValue> {
        Target t = KX_TRY(resolve(*state_, hive, path, view));
        Node* node = KX_TRY(open_key(t, elevated_));
        const Val* v = node->value(fold_name(name));
        if (v == nullptr) return win_fail(kFileNotFound);
        return raw_of(*v);
    });
}

namespace {

// Sets a value in a node; true when that changed it.
bool put_value(Node& node, const RawValue& value) {
    std::string name = detail::lossy_utf8(value.name);
    const std::string folded = fold_name(name);
    if (Val* v = node.value(folded); v != nullptr) {
        if (v->type == value.type && v->data == value.data) return false;
        v->type = value.type;
        v->data = value.data;
        return true;
    }
    node.values.push_back(Val{std::move(name), folded, value.type, value.data});
    return true;
}

}  // namespace

Status Store::set_value(Hive hive, std::string_view path, View view, const RawValue& value) const {
    return write_op(*state_, [&]() -> Result<bool> {
        Target t = KX_TRY(resolve(*state_, hive, path, view));
        auto [node, created] = KX_TRY(create_path(t, elevated_));
        return put_value(*node, value) || created;
    });
}

Status Store::apply(const std::vector<Edit>& edits) const {
    auto done = write_op(*state_, [&]() -> Result<bool> {
        bool changed = false;
        for (const auto& e : edits) {
            auto t = resolve(*state_, e.hive, e.path, e.view);
            auto made = t.has_value() ? create_path(*t, elevated_)
                                      : Result<std::pair<Node*, bool>>(std::unexpected(t.error()));
            if (!made.has_value()) {
                // Earlier edits of the batch are in the tree: read it again.
                state_->forget();
                return fail(std::move(made.error()).context(fmt::format("chave {}", e.path)));
            }
            changed = made->second || changed;
            if (e.value.has_value()) changed = put_value(*made->first, *e.value) || changed;
        }
        return changed;
    });
    return done;
}

Status Store::delete_value(Hive hive, std::string_view path, View view, std::string_view name) const {
    return write_op(*state_, [&]() -> Result<bool> {
        Target t = KX_TRY(resolve(*state_, hive, path, view));
        Node* node = KX_TRY(open_key(t, elevated_));
        const std::string folded = fold_name(name);
        const auto it = std::find_if(node->values.begin(), node->values.end(),
                                     [&](const Val& v) { return v.folded == folded; });
        if (it == node->values.end()) return win_fail(kFileNotFound);
        node->values.erase(it);
        return true;
    });
}

namespace {

enum class Removal { Tree, OnlyEmpty };

// Removes a key from the tree: true when it did.
Result<bool> remove_key(StoreState& s, Hive hive, std::string_view path, View view, bool elevated,
                        Removal removal) {
    Target t = KX_TRY(resolve(s, hive, path, view));
    if (removal == Removal::OnlyEmpty) {
        // A key that holds something is kept whatever else it is.
        Found f = KX_TRY(walk(t, elevated));
        if (f.node == nullptr) return win_fail(kFileNotFound);
        if (!f.node->values.empty() || !f.node->keys.empty()) return win_fail(kErrorDirNotEmpty);
    }
    // A hive root, HKCU's included, is never emptied: the caller's path
    // decides, before HKCU is turned into the user's key.
    const size_t base = hive == Hive::CurrentUser ? 1 : 0;
    if (t.names.size() <= base) return win_fail(kInvalidParameter);
    // The root key of a loaded hive cannot be deleted, as on Windows.
    if (is_hive_root(t)) return win_fail(kAccessDenied);
    Found f = KX_TRY(walk(t, elevated));
    if (f.node == nullptr) return win_fail(kFileNotFound);
    if (!tree_allowed(*f.node, f.access, elevated)) return win_fail(kAccessDenied);
    f.parent->remove(f.node);
    return true;
}

// One change of a commit made in the tree: true when it changed it.
Result<bool> make_change(StoreState& s, const Change& c, bool elevated, bool& made_key) {
    switch (c.kind) {
        case Change::Kind::SetValue: {
            Target t = KX_TRY(resolve(s, c.hive, c.path, c.view));
            auto [node, created] = KX_TRY(create_path(t, elevated));
            made_key = created;
            return put_value(*node, c.value) || created;
        }
        case Change::Kind::DeleteValue: {
            Target t = KX_TRY(resolve(s, c.hive, c.path, c.view));
            Node* node = KX_TRY(open_key(t, elevated));
            const std::string folded = fold_name(c.value.name);
            const auto it = std::find_if(node->values.begin(), node->values.end(),
                                         [&](const Val& v) { return v.folded == folded; });
            if (it == node->values.end()) return win_fail(kFileNotFound);
            node->values.erase(it);
            return true;
        }
        case Change::Kind::DeleteTree: {
            auto removed = remove_key(s, c.hive, c.path, c.view, elevated, Removal::Tree);
            // Already gone is what was asked for.
            if (!removed.has_value() && error_code(removed.error()) == kFileNotFound) return false;
            return removed;
        }
        case Change::Kind::DeleteEmptyKey:
            return remove_key(s, c.hive, c.path, c.view, elevated, Removal::OnlyEmpty);
    }
    return false;
}

KeyTree tree_of(const Node& n, Access above, bool elevated, uint32_t depth) {
    KeyTree out;
    out.name = n.name;
    const Access a = stricter(above, n.access);
    out.readable = allowed(a, elevated);
    if (!out.readable) return out;
    out.values.reserve(n.values.size());
    for (const auto& v : n.values) out.values.push_back(raw_of(v));
    if (depth == 0) return out;
    out.keys.reserve(n.keys.size());
    for (const auto& k : n.keys) out.keys.push_back(tree_of(*k, a, elevated, depth - 1));
    return out;
}

}  // namespace

Status Store::delete_tree(Hive hive, std::string_view path, View view) const {
    return write_op(*state_, [&]() -> Result<bool> {
        return remove_key(*state_, hive, path, view, elevated_, Removal::Tree);
    });
}

std::vector<ChangeOutcome> Store::commit(const std::vector<Change>& changes) const {
    std::vector<ChangeOutcome> out(changes.size());
    if (changes.empty()) return out;
    Status done = write_op(*state_, [&]() -> Result<bool> {
        bool changed = false;
        for (size_t i = 0; i < changes.size(); ++i) {
            Result<bool> made = make_change(*state_, changes[i], elevated_, out[i].made_key);
            if (made.has_value())
                changed = *made || changed;
            else
                out[i].status = fail(std::move(made.error()));
        }
        return changed;
    });
    if (!done.has_value())
        for (ChangeOutcome& o : out)
            if (o.status.has_value()) o.status = fail(done.error());
    return out;
}

Result<KeyTree> Store::read_tree(Hive hive, std::string_view path, View view, uint32_t depth) const {
    return read_op(*state_, [&]() -> Result<KeyTree> {
        Target t = KX_TRY(resolve(*state_, hive, path, view));
        Found f = KX_TRY(walk(t, elevated_));
        if (f.node == nullptr) return win_fail(kFileNotFound);
        return tree_of(*f.node, f.access, elevated_, depth);
    });
}

StoreCounts Store::counts() const {
    std::lock_guard lock(state_->mu);
    return state_->counts;
}

Result<std::vector<std::string>> Store::subkeys(Hive hive, std::string_view path, View view) const {
    return read_op(*state_, [&]() -> Result<std::vector<std::string>> {
        Target t = KX_TRY(resolve(*state_, hive, path, view));
        Node* node = KX_TRY(open_key(t, elevated_));
        std::vector<std::string> out;
        out.reserve(node->keys.size());
        for (const auto& k : node->keys) out.push_back(k->name);
        return out;
    });
}

Result<std::vector<RawValue>> Store::values(Hive hive, std::string_view path, View view) const {
    return read_op(*state_, [&]() -> Result<std::vector<RawValue>> {
        Target t = KX_TRY(resolve(*state_, hive, path, view));
        Node* node = KX_TRY(open_key(t, elevated_));
        std::vector<RawValue> out;
        out.reserve(node->values.size());
        for (const auto& v : node->values) out.push_back(raw_of(v));
        return out;
    });
}

Status Store::set_access(Hive hive, std::string_view path, View view, Access access) const {
    return write_op(*state_, [&]() -> Result<bool> {
        Target t = KX_TRY(resolve(*state_, hive, path, view));
        if (t.names.empty()) return win_fail(kInvalidParameter);
        Found f = KX_TRY(walk(t, elevated_, Check::None));
        if (f.node == nullptr) return win_fail(kFileNotFound);
        Node* node = f.node;
        if (node->access == access) return false;
        node->access = access;
        return true;
    });
}

Result<std::string> Store::current_user_sid() const {
    return read_op(*state_, [&]() -> Result<std::string> { return state_->user_sid; });
}

Status Store::set_current_user_sid(std::string_view sid) const {
    return write_op(*state_, [&]() -> Result<bool> {
        if (sid.empty() || sid.find('\\') != std::string_view::npos)
            return win_fail(kInvalidParameter);
        const std::string clean = detail::lossy_utf8(sid);
        if (state_->user_sid == clean) return false;
        state_->user_sid = clean;
        ensure_user_key(*state_);
        return true;
    });
}

}  // namespace kibrax::platform::reg
