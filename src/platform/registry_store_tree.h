// The registry store's insides, shared by its API (registry_store.cpp) and
// its file (registry_store_file.cpp): the in-memory tree of one folder and
// how it is loaded from and saved to registry.json.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_lock.h"
#include "platform/registry_store.h"
#include "util/error.h"

namespace kibrax::platform::reg::detail {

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

// The file the tree was read from or written to, held open so that its
// inode cannot be reused: the same inode at the path means nothing changed.
// Size and times are compared too, for a writer that rewrites the file in
// place.
struct HeldFile {
    int fd = -1;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
};

struct StoreState {
    std::mutex mu;
    std::string dir;
    std::string file;       // registry.json
    std::string lock_file;  // registry.lock
    bool loaded = false;
    HeldFile held;
    Node hklm;
    Node hku;
    std::string user_sid;
    StoreCounts counts;

    StoreState() = default;
    StoreState(const StoreState&) = delete;
    ~StoreState();
    // Drops the tree: the next refresh reads the file again.
    void forget();
};

// Brings the tree up to date with the file (one stat when nothing changed);
// a folder without the file is an empty registry. Called with s.mu held.
// Errors: "abrir {}", "ler {}" over the host's error, "registry store {} is
// damaged" over what is wrong in it.
Status refresh(StoreState& s);
// Writes the whole tree beside the file, syncs it and renames it over the
// file. Called with s.mu and the lock held.
Status save(StoreState& s);
// The exclusive lock on the folder's lock file, between threads and processes.
Result<FileLock> lock_store(const StoreState& s);
// Adds the keys Windows always has loaded under HKU that are missing.
void ensure_user_key(StoreState& s);

}  // namespace kibrax::platform::reg::detail
