// The registry store's file: registry.json read into the tree and the tree
// written back whole, beside it and renamed over it, under the folder's lock.
#include "platform/registry_store_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/faults.h"
#include "util/hex.h"
#include "util/json.h"

namespace kibrax::platform::reg::detail {

namespace {

using Doc = nlohmann::json;

// Reads the JSON file into the Node tree of a StoreState and writes that tree back whole. refresh
// compares the file's identity with the one hold kept and, when they differ, reads it through
// read_all and parse_into; save walks the tree with put_node and writes it out. Both finish in
// hold, so a process need not read back its own save. A failed read goes through forget, which
// makes the next refresh start over. A change needs the order lock_store, refresh, edit, save, or
// it could overwrite what another process saved in between.
constexpr std::string_view kSchema = "kibrax/registry/1";

// Joins both fields so that two times compare as one number: 1 s and 500000000 ns give 1500000000.
// The cast comes first so the product is computed in 64 bits.
int64_t nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// A text as the JSON writer wrote it (bytes it had to stand for as
// characters turned back into bytes).
std::string text_of(const Doc& j) { return json::decode_text(j.get_ref<const std::string&>()); }

// Strings and DWORDs are written readably when that form gives back exactly
// the stored bytes; everything else as hexadecimal.
void put_value(json::Writer& w, const Val& v) {
    w.begin_object();
    w.key("name");
    w.string(v.name);
    w.key("type");
    w.unsigned_integer(v.type);
    // Decides by a round trip: 41 00 00 00 decodes to "A" and encodes back to the same four bytes,
    // so it is written as "sz". With a second NUL, 41 00 00 00 00 00, the text is still "A" but
    // the bytes differ, and the value falls through to "hex".
    if ((v.type == kSz || v.type == kExpandSz) && !v.data.empty()) {
        const std::string text = sz_text(v.data);
        if (sz_bytes(text) == v.data) {
            w.key("sz");
            w.string(text);
            return w.end_object();
        }
    }
    if (v.type == kDword && v.data.size() == 4) {
        // Little-endian: 78 56 34 12 becomes 0x12345678, written as 305419896. The top byte is
        // widened to unsigned before its shift because 0x80 << 24 does not fit an int.
        const uint32_t d = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24;
        w.key("dword");
        w.unsigned_integer(d);
        return w.end_object();
    }
    w.key("hex");
    w.string(to_hex(v.data));
    w.end_object();
}

// Writes a key and, by recursion, everything below it in stored order. Open access and empty lists
// are left out; node_from_json takes their absence to mean the same.
void put_node(json::Writer& w, const Node& n) {
    w.begin_object();
    w.key("name");
    w.string(n.name);
    if (n.access != Access::Open) {
        w.key("access");
        w.string(n.access == Access::AdminOnly ? "admin" : "denied");
    }
    if (!n.values.empty()) {
        w.key("values");
        w.begin_array();
        for (const Val& v : n.values) put_value(w, v);
        w.end_array();
    }
    if (!n.keys.empty()) {
        w.key("keys");
        w.begin_array();
        for (const auto& k : n.keys) put_node(w, *k);
        w.end_array();
    }
    w.end_object();
}

// Rebuilds the exact bytes from whichever form is present, trying sz, then dword, then hex. The
// form is not matched against the type, which is kept as read. Negative, fractional or larger than
// 32-bit numbers are refused before get<uint32_t>() could narrow them.
Result<Val> value_from_json(const Doc& j) {
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string() || !j.contains("type") ||
        !j["type"].is_number_unsigned() || j["type"].get<uint64_t>() > UINT32_MAX)
        return fail("a value needs a name and a type");
    Val v;
    v.name = text_of(j["name"]);
    v.folded = fold_name(v.name);
    v.type = j["type"].get<uint32_t>();
    if (j.contains("sz") && j["sz"].is_string()) {
        v.data = sz_bytes(text_of(j["sz"]));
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

// Fills n from j and recurses into its subkeys; depth is 0 for a hive root. On failure n may be
// partly filled, so the caller has to discard the tree. Each level adds its key's name to the
// error, which then reads as a path to the bad entry.
Status node_from_json(const Doc& j, Node& n, int depth) {
    // Bounds the recursion: a key at depth 512 is accepted, one at 513 is refused.
    if (depth > 512) return fail("keys nested too deeply");
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string())
        return fail("a key needs a name");
    n.name = text_of(j["name"]);
    // Only a hive's root has no name; a name with a backslash could never be opened.
    if (depth > 0 && (n.name.empty() || n.name.find('\\') != std::string::npos))
        return fail("a key is named \"{}\"", n.name);
    n.folded = fold_name(n.name);
    n.access = Access::Open;
    if (j.contains("access")) {
        const Doc& a = j["access"];
        if (a == "admin") n.access = Access::AdminOnly;
        else if (a == "denied") n.access = Access::Denied;
        else return fail("key {} has an unknown access", n.name);
    }
    if (j.contains("values")) {
        if (!j["values"].is_array()) return fail("key {}: values is not a list", n.name);
        for (const auto& jv : j["values"]) {
            Val v = KX_TRY_CTX(value_from_json(jv), "key {}", n.name);
            // Compares folded names, so "Run" and "RUN" in one key count as a duplicate; a lookup
            // by folded name could reach only one of them.
            if (n.value(v.folded) != nullptr) return fail("key {}: value {} twice", n.name, v.name);
            n.values.push_back(std::move(v));
        }
    }
    if (j.contains("keys")) {
        if (!j["keys"].is_array()) return fail("key {}: keys is not a list", n.name);
        for (const auto& jk : j["keys"]) {
            auto child = std::make_unique<Node>();
            KX_TRY_CTX(node_from_json(jk, *child, depth + 1), "key {}", n.name);
            // The child is read completely before this check because its folded name is set by
            // node_from_json.
            if (n.child(child->folded) != nullptr)
                return fail("key {}: subkey {} twice", n.name, child->name);
            n.add(std::move(child));
        }
    }
    return {};
}

// Reads until end of file, since one read may return less than was asked for; a call interrupted
// by a signal is repeated.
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

// A write may take only part of the bytes: if 65536 of 100000 are accepted, the loop goes on with
// the remaining 34464.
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

void reset_empty(StoreState& s) {
    s.hklm = Node{};
    s.hku = Node{};
    s.user_sid = std::string(kDefaultUserSid);
}

Status parse_into(StoreState& s, const std::string& text) {
    // With exceptions switched off, malformed JSON comes back as a discarded value, tested on the
    // next line.
    Doc doc = Doc::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
    if (!doc.contains("schema") || doc["schema"] != kSchema)
        return fail("schema is not {}", kSchema);
    // Clears the old tree first, so a hive missing from the file ends up empty instead of keeping
    // its earlier keys.
    reset_empty(s);
    if (doc.contains("current_user")) {
        if (!doc["current_user"].is_string() || doc["current_user"].get<std::string>().empty())
            return fail("current_user is not a SID");
        s.user_sid = text_of(doc["current_user"]);
    }
    if (doc.contains("HKLM")) KX_TRY_CTX(node_from_json(doc["HKLM"], s.hklm, 0), "HKLM");
    if (doc.contains("HKU")) {
        KX_TRY_CTX(node_from_json(doc["HKU"], s.hku, 0), "HKU");
    }
    // Has to follow both current_user and HKU: it needs the final SID, and adds just the keys the
    // file did not bring.
    ensure_user_key(s);
    return {};
}

// Makes fd the file the tree stands for.
void hold(StoreState& s, int fd) {
    struct stat st {};
    if (s.held.fd >= 0) ::close(s.held.fd);
    s.held = HeldFile{};
    s.held.fd = fd;
    if (::fstat(fd, &st) == 0) {
        s.held.dev = st.st_dev;
        s.held.ino = st.st_ino;
        s.held.size = st.st_size;
        s.held.mtime_ns = nanoseconds(st.st_mtim);
        s.held.ctime_ns = nanoseconds(st.st_ctim);
    }
}

}  // namespace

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
    if (s.loaded && s.held.fd >= 0 && ::stat(s.file.c_str(), &st) == 0 && st.st_dev == s.held.dev &&
        st.st_ino == s.held.ino && s.held.ino != 0 && st.st_size == s.held.size &&
        nanoseconds(st.st_mtim) == s.held.mtime_ns && nanoseconds(st.st_ctim) == s.held.ctime_ns)
        return {};
    // Content and identity both come from this descriptor. If another process renames a new file
    // into place during the read, hold records the old one and the next refresh sees the
    // difference.
    const int fd = ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return fail(Error::os(errno, fmt::format("abrir {}", s.file)));
        // A missing file is an empty registry. The tree is reset on first use or when a file that
        // was held has disappeared; otherwise it already stands for the empty registry and is
        // kept.
        if (!s.loaded || s.held.fd >= 0) {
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
    // parse_into may have replaced part of the tree by now, so forget marks it as not loaded.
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
    json::Writer w(json::Writer::Mode::Pretty);
    w.begin_object();
    w.key("schema");
    w.string(kSchema);
    w.key("current_user");
    w.string(s.user_sid);
    w.key("HKLM");
    put_node(w, s.hklm);
    w.key("HKU");
    put_node(w, s.hku);
    w.end_object();
    std::string text = w.take_text();
    text += '\n';

    static std::atomic<uint64_t> counter{0};
    // The process number separates processes and the counter separates saves within one, for
    // example registry.json.tmp.4242.0; O_EXCL refuses a name that already exists. The file sits
    // beside its target because rename cannot cross filesystems.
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
    // Synced before the rename, or a crash could leave the store's name on a file whose content
    // had not reached the disk.
    if (::fsync(fd) != 0) return fail_with(Error::os(errno, fmt::format("gravando {}", tmp)));
    if (::rename(tmp.c_str(), s.file.c_str()) != 0)
        return fail_with(Error::os(errno, fmt::format("renomeando {} para {}", tmp, s.file)));
    // The rename itself must survive a crash too.
    if (const int dfd = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    // Done after the rename, which may alter the file's change time; an identity taken earlier
    // could fail to match and force a needless read. The descriptor now belongs to s and stays
    // open.
    hold(s, fd);
    ++s.counts.saves;
    return {};
}

// Locks a separate file because save replaces registry.json: a lock on that would stay with the
// old inode, and the next process would lock the new one unhindered.
Result<FileLock> lock_store(const StoreState& s) { return FileLock::acquire(s.lock_file, FileLock::Kind::Exclusive); }

StoreState::~StoreState() {
    if (held.fd >= 0) ::close(held.fd);
}

// Leaves the tree and the other held fields as they are; refresh tests loaded and the descriptor
// before relying on them.
void StoreState::forget() {
    if (held.fd >= 0) ::close(held.fd);
    held.fd = -1;
    loaded = false;
}

}  // namespace kibrax::platform::reg::detail
