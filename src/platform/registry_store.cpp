// The registry store's API: key paths and views resolved in the tree of a
// folder, access checked, changes made under the folder's lock (the file
// itself is registry_store_file.cpp's).
#include "platform/registry_store.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/registry_store_tree.h"

namespace kibrax::platform::reg {


namespace {

using detail::Node;
using detail::StoreState;
using detail::Val;
using detail::fold_name;
using detail::refresh;
using detail::save;
using detail::ensure_user_key;

// Answers registry calls from a tree of keys held in memory per folder. Store methods that touch
// the tree hand a closure to read_op or write_op, which takes the state's mutex and refreshes the
// tree; inside it, resolve turns hive, path and view into names, walk follows them while checking
// access, and the closure copies out or changes what it finds. write_op also holds the folder's
// lock file and saves when the closure reports a change. Stores on the same folder share one
// state, so node pointers are valid only inside the closure.
constexpr int kFileNotFound = kErrorFileNotFound;
constexpr int kAccessDenied = kErrorAccessDenied;
constexpr int kInvalidParameter = kErrorInvalidParameter;
constexpr int kBadPathname = kErrorBadPathname;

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
    // The suffix is a contract with error_code, which finds the number by this exact text;
    // make_change depends on that to recognise a missing key.
    return Error(fmt::format("{} (os error {})", text, code));
}

std::unexpected<Error> win_fail(int code) { return std::unexpected(win_error(code)); }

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
            // Only SOFTWARE under HKLM is redirected: SOFTWARE\Foo becomes
            // SOFTWARE\WOW6432Node\Foo, and SOFTWARE alone becomes SOFTWARE\WOW6432Node. A path
            // that already names WOW6432Node is left alone, or it would be redirected twice.
            if (view == View::Bits32 && !names.empty() && fold_name(names[0]) == "software" &&
                !(names.size() > 1 && fold_name(names[1]) == "wow6432node"))
                names.insert(names.begin() + 1, "WOW6432Node");
            break;
        case Hive::CurrentUser:
            t.root = &s.hku;
            t.users = true;
            // HKCU is no tree of its own but the user's key below HKU, looked up at each call, so
            // it follows set_current_user_sid at once and its changes also show under HKU.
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

// Compares the enumerators as numbers, so Access has to stay declared from loosest to strictest.
Access stricter(Access a, Access b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

bool allowed(Access a, bool elevated) {
    return a == Access::Open || (a == Access::AdminOnly && elevated);
}

Access builtin_access(const Target& t) {
    // S-1-5-19 is the LocalService account. walk starts from this value and only tightens it, so
    // the whole subtree needs elevation, whatever its nodes say.
    if (t.users && !t.folded.empty() && t.folded[0] == "s-1-5-19") return Access::AdminOnly;
    return Access::Open;
}

// When the key is missing, parent is the deepest key that exists and depth the index of the first
// missing name: for SOFTWARE\A\B with only SOFTWARE present, parent is SOFTWARE and depth is 1.
// When the key is found, parent is the key above it, or nullptr if the path is the root itself.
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
        // Access adds up along the path: a key below a closed one is closed too. The check comes
        // before the next child is looked up, so the caller gets access denied whether or not
        // something exists beneath.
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
    // walk fails before a node is added, so a refused path leaves the tree as it was. The loop
    // then starts at depth, the first missing name, beneath the deepest existing key.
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

// above carries the access gathered from the ancestors. One closed descendant makes the whole
// answer false, so remove_key does not delete half a tree.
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
    // Works on the text, without following symbolic links: /a/b/../c/ ends up as /a/c. Different
    // spellings of a folder thus meet in one state. If absolute fails, the text is used as it
    // came.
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
    // Weak, as is the map: only recent and live Stores keep a tree loaded. The state found here is
    // also the front of recent, both being set together, so the shortcut need not reorder that
    // list.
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
        // Moves st to the front; a ninth folder pushes out the one at the back, which is freed
        // once no Store holds it.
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
    // refresh runs under the mutex, and f must return copies: once the lock goes, another thread
    // may change or replace the tree.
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
    FileLock held = KX_TRY(detail::lock_store(s));
    // Refreshing only after the lock file is held brings in what another process saved last; done
    // earlier, this save could overwrite it.
    KX_TRY(refresh(s));
    auto changed = f();
    // An error from f is not undone here: f must fail before it touches the tree, or call forget
    // itself as apply does.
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
    if (e.cause() != nullptr) return 0;
    const std::string& m = e.message();
    constexpr std::string_view tag = " (os error ";
    const size_t at = m.rfind(tag);
    if (at == std::string::npos || m.back() != ')') return 0;
    // In "Access is denied. (os error 5)" the tag starts at 17 and is 11 long, so of 30 characters
    // 30 - 1 - 17 - 11 = 1 remains, the 5. Text between tag and bracket that is not all digits
    // gives 0.
    const std::string digits = m.substr(at + tag.size(), m.size() - 1 - at - tag.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoi(digits);
}

Store::Store(std::string dir, bool elevated) : state_(state_for(dir)), elevated_(elevated) {}

const std::string& Store::dir() const { return state_->dir; }

bool Store::key_exists(Hive hive, std::string_view path, View view) const {
    auto r = read_op(*state_, [&]() -> Result<bool> {
        Target t = KX_TRY(resolve(*state_, hive, path, view));
        KX_TRY(open_key(t, elevated_));
        return true;
    });
    // Any failure reads as false: a missing key, a denied one, a bad path or a store that cannot
    // be read.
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
    // A value that exists keeps the spelling of its name; only type and data are replaced.
    // Identical content returns false, which by itself causes no save.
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

// All or nothing: the first edit that fails discards the tree in memory, and since write_op saves
// only on success, the file keeps none of the batch. An edit without a value just creates its key.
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
            // The call stands left of ||: with changed first, the batch would stop writing values
            // after its first change.
            if (e.value.has_value()) changed = put_value(*made->first, *e.value) || changed;
        }
        return changed;
    });
    return done;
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
    // parent is not nullptr here, because the size check above let only paths with at least one
    // name through.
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
    // A closed key yields its name alone, so a listing shows it without its contents.
    if (!out.readable) return out;
    out.values.reserve(n.values.size());
    for (const auto& v : n.values) out.values.push_back(raw_of(v));
    // depth counts levels below this key: 0 gives its values only, 1 also its direct subkeys with
    // theirs.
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

Status Store::set_value(Hive hive, std::string_view path, View view, const RawValue& value) const {
    const Change c{Change::Kind::SetValue, hive, std::string(path), view, value};
    bool made_key = false;
    return write_op(*state_, [&] { return make_change(*state_, c, elevated_, made_key); });
}

Status Store::delete_value(Hive hive, std::string_view path, View view, std::string_view name) const {
    const Change c{Change::Kind::DeleteValue, hive, std::string(path), view, RawValue{std::string(name), kNone, {}}};
    bool made_key = false;
    return write_op(*state_, [&] { return make_change(*state_, c, elevated_, made_key); });
}

// Unlike apply, the changes stand on their own and run in order: if the second of three fails, its
// outcome holds the error while the first and third are saved together in one write.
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
    // No folder, no lock or a failed save hits the whole batch: changes that had gone well in
    // memory get this error too, and those that failed on their own keep theirs.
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
        // Names of closed subkeys are listed too; access is checked only down to the key asked
        // for.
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
        // Without Check::None, a key closed even to elevated callers could not be opened again
        // through this call.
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
        // The sid becomes a single key name under HKU; with a backslash in it no HKU path could
        // reach that key, as resolve splits there.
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
