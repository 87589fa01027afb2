// Making a batch of registry changes through one commit of the store.
#include "registry/changes.h"

#include <fmt/format.h>

namespace kibrax::registry {

namespace reg = platform::reg;

// Queues registry changes and makes them in a single call to the store, turning each outcome into
// a Status with a readable message. Two parallel lists carry the state: the change itself and the
// names its messages need. They grow together only through add, so index i means the same change
// in both lists and in the outcomes. After commit the object is empty and can be filled again;
// not_found and not_empty then classify the errors it returned.
void Changes::add(reg::Change change, const Place& key) {
    changes_.push_back(std::move(change));
    names_.push_back({key.shown(), key.view_name});
}

// The name and the bytes are copied into the queue, so the caller's buffers need to live only for
// this call, not until commit.
void Changes::set_value(const Place& key, std::string_view name, uint32_t vtype, std::span<const uint8_t> data) {
    reg::Change c{reg::Change::Kind::SetValue, key.hive, key.path, key.view,
                  reg::RawValue{std::string(name), vtype > reg::kLastType ? reg::kBinary : vtype,
                                std::vector<uint8_t>(data.begin(), data.end())}};
    add(std::move(c), key);
}

void Changes::delete_value(const Place& key, std::string_view name) {
    reg::Change c{reg::Change::Kind::DeleteValue, key.hive, key.path, key.view, reg::RawValue{std::string(name), 0, {}}};
    add(std::move(c), key);
}

void Changes::delete_key(const Place& key, KeyRemoval removal) {
    const auto kind = removal == KeyRemoval::Tree ? reg::Change::Kind::DeleteTree : reg::Change::Kind::DeleteEmptyKey;
    add(reg::Change{kind, key.hive, key.path, key.view, {}}, key);
}

std::vector<Status> Changes::commit() {
    // Both lists are taken out before the store is called, so the queue ends up empty even when
    // changes fail; a retry has to add them again.
    const std::vector<reg::Change> batch = std::move(changes_);
    const std::vector<Names> names = std::move(names_);
    changes_.clear();
    names_.clear();
    std::vector<reg::ChangeOutcome> outcomes = reg::commit(batch);
    std::vector<Status> out;
    out.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        reg::ChangeOutcome& o = outcomes[i];
        if (o.status.has_value()) {
            // A default Status is success; it is added even so, to keep the answer aligned with
            // the order of the calls.
            out.emplace_back();
            continue;
        }
        const reg::Change& c = batch[i];
        const Names& e = names[i];
        // Only the status is moved from here; o.made_key is still read below.
        Error cause = std::move(o.status.error());
        std::string msg;
        switch (c.kind) {
            case reg::Change::Kind::SetValue:
                // A key that could not be made, or whose making was not
                // saved, is named with its view; the whole chain says why.
                if (reg::error_code(cause) != 0 || o.made_key)
                    msg = fmt::format("cannot create {} (view {}): {}", e.shown, e.view_name, cause.chain());
                else
                    msg = fmt::format("cannot write value {} in {}", c.value.name, e.shown);
                break;
            case reg::Change::Kind::DeleteValue:
                msg = fmt::format("cannot delete value {} in {}", c.value.name, e.shown);
                break;
            case reg::Change::Kind::DeleteTree:
            case reg::Change::Kind::DeleteEmptyKey:
                msg = fmt::format("cannot delete {} (view {})", e.shown, e.view_name);
                break;
        }
        // The store's error becomes the direct cause of the message, which is the level not_found
        // and not_empty inspect.
        out.push_back(fail(Error(std::move(msg), std::move(cause))));
    }
    return out;
}

// Tests the cause and not the error itself, so pass the error as commit returned it; one without a
// cause answers false.
bool not_found(const Error& e) { return e.cause() != nullptr && reg::error_code(*e.cause()) == reg::kErrorFileNotFound; }
bool not_empty(const Error& e) { return e.cause() != nullptr && reg::error_code(*e.cause()) == reg::kErrorDirNotEmpty; }

}  // namespace kibrax::registry
