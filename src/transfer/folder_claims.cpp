/*
 * Keeps one process-wide list of folders in use, so a thread is refused a folder that overlaps one
 * another thread holds. A claim's entry is added and erased under g_mutex, and lasts until the
 * claim is destroyed.
 */
#include "transfer/folder_claims.h"

#include <mutex>
#include <optional>
#include <thread>

#include "transfer/path_key.h"

namespace kibrax::transfer {

namespace {

struct Held {
    uint64_t id;
    std::thread::id owner;
    std::vector<PathKey> keys;
};

std::mutex g_mutex;
std::vector<Held> g_held;
uint64_t g_next_id = 1;

// Asked both ways, since either folder may be the one inside the other.
bool overlap(const PathKey& a, const PathKey& b) { return within(a, b) || within(b, a); }

}  // namespace

Result<FolderClaim> FolderClaim::take(const std::vector<std::string>& folders) {
    std::vector<std::pair<std::string, PathKey>> keys;
    for (const std::string& f : folders) {
        std::optional<PathKey> k = resolve_destination(f);
        keys.emplace_back(f, k.has_value() ? std::move(*k) : key_of(f));
    }
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard lock(g_mutex);
    for (const Held& h : g_held) {
        // A thread's own claims never block it, so nested takes of the same folder succeed.
        if (h.owner == me) continue;
        for (const auto& [text, key] : keys)
            for (const PathKey& other : h.keys)
                if (overlap(key, other))
                    return fail("{} já está em uso por outra cópia ou movimentação em andamento; espere ela terminar",
                                text);
    }
    // Reached only when no folder clashed: a refused take records nothing.
    Held h{g_next_id++, me, {}};
    for (auto& [text, key] : keys) h.keys.push_back(std::move(key));
    g_held.push_back(std::move(h));
    return FolderClaim(g_held.back().id);
}

FolderClaim::~FolderClaim() {
    // Ids start at 1, so 0 means no entry to erase.
    if (id_ == 0) return;
    std::lock_guard lock(g_mutex);
    std::erase_if(g_held, [&](const Held& h) { return h.id == id_; });
}

}  // namespace kibrax::transfer
