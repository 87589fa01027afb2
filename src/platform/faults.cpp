// The table of injected faults, keyed by case-folded host path.
#include "platform/faults.h"

#include <atomic>
#include <mutex>

#include "platform/fs.h"
#include "platform/winpath.h"

namespace kibrax::platform {

namespace {

struct Fault {
    std::string key;  // case-folded host path
    FaultOp op;
    FaultHit hit;
};

// Guards both lists below; the flag is set under it too, but read without it.
std::mutex g_mutex;
std::vector<Fault> g_faults;
std::vector<std::pair<std::string, std::string>> g_holders;
// Lets the facade skip the lock entirely when no test injected anything.
std::atomic<bool> g_any{false};

// A path that cannot be mapped is keyed by its own text, so injecting on it still succeeds.
// Trailing slashes go, but a lone "/" stays: "/tmp/X/" becomes "/tmp/x".
std::string key_of(std::string_view path) {
    auto host = fs::host_path(path);
    std::string p = host.has_value() ? *host : std::string(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return winpath::ascii_lower(p);
}

}  // namespace

void inject_fault(std::string_view path, FaultOp op, int errno_code, uint64_t after_bytes) {
    // Mapped before locking, so the mutex is held only for the insertion.
    std::string key = key_of(path);
    std::lock_guard lock(g_mutex);
    g_faults.push_back({std::move(key), op, {errno_code, after_bytes}});
    g_any = true;
}

void inject_holder(std::string_view path, std::string holder) {
    std::string key = key_of(path);
    std::lock_guard lock(g_mutex);
    g_holders.emplace_back(std::move(key), std::move(holder));
    g_any = true;
}

void clear_faults() {
    std::lock_guard lock(g_mutex);
    g_faults.clear();
    g_holders.clear();
    g_any = false;
}

std::optional<FaultHit> find_fault(std::string_view host_path, FaultOp op) {
    if (!g_any) return std::nullopt;
    std::string key(host_path);
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    key = winpath::ascii_lower(key);
    std::lock_guard lock(g_mutex);
    // Newest first: after errno 13 and then errno 5 are injected for the same path and op, 5 is
    // answered.
    for (auto it = g_faults.rbegin(); it != g_faults.rend(); ++it)
        if (it->op == op && it->key == key) return it->hit;
    return std::nullopt;
}

int fault_for(std::string_view host_path, FaultOp op, uint64_t bytes_so_far) {
    auto hit = find_fault(host_path, op);
    if (!hit.has_value()) return 0;
    // With after_bytes 100, a caller at 99 bytes still passes and one at 100 fails. Nothing is
    // clipped here; File::check_fault does that for streamed blocks.
    if (bytes_so_far < hit->after_bytes) return 0;
    return hit->errno_code;
}

std::vector<std::string> injected_holders(std::string_view host_path) {
    std::vector<std::string> out;
    if (!g_any) return out;
    std::string key = winpath::ascii_lower(host_path);
    std::lock_guard lock(g_mutex);
    // Holders add up instead of replacing one another: each match is reported, in the order
    // injected, duplicates included.
    for (const auto& [k, h] : g_holders)
        if (k == key) out.push_back(h);
    return out;
}

}  // namespace kibrax::platform
