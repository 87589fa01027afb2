// The registry functions of the current machine: each call resolves the
// machine's registry folder and elevation, so use_machine() takes effect at once.
#include "platform/registry_store.h"

#include "platform/machine.h"

namespace kibrax::platform::reg {

// Runs each free function on a Store built for that one call from the current machine's folder and
// elevation. machine() is read once into m, so the folder and the elevation come from the same
// machine even if use_machine() runs meanwhile. The temporary Store costs no consistency, because
// every Store of one folder in a process shares its data. Arguments and results pass through
// unchanged, errors included.
Store current_store() {
    const auto m = machine();
    return Store(m->registry_dir(), m->elevated());
}

bool key_exists(Hive hive, std::string_view path, View view) {
    return current_store().key_exists(hive, path, view);
}
Status create_key(Hive hive, std::string_view path, View view) {
    return current_store().create_key(hive, path, view);
}
Result<RawValue> get_value(Hive hive, std::string_view path, View view, std::string_view name) {
    return current_store().get_value(hive, path, view, name);
}
Status set_value(Hive hive, std::string_view path, View view, const RawValue& value) {
    return current_store().set_value(hive, path, view, value);
}
Status delete_value(Hive hive, std::string_view path, View view, std::string_view name) {
    return current_store().delete_value(hive, path, view, name);
}
Status delete_tree(Hive hive, std::string_view path, View view) {
    return current_store().delete_tree(hive, path, view);
}
Result<std::vector<std::string>> subkeys(Hive hive, std::string_view path, View view) {
    return current_store().subkeys(hive, path, view);
}
Result<std::vector<RawValue>> values(Hive hive, std::string_view path, View view) {
    return current_store().values(hive, path, view);
}
// The machine is resolved once for the whole list, so every change goes to one store; the same
// changes made as separate calls could be split over two if use_machine() ran between them.
std::vector<ChangeOutcome> commit(const std::vector<Change>& changes) {
    return current_store().commit(changes);
}
Result<KeyTree> read_tree(Hive hive, std::string_view path, View view, uint32_t depth) {
    return current_store().read_tree(hive, path, view, depth);
}
Status set_access(Hive hive, std::string_view path, View view, Access access) {
    return current_store().set_access(hive, path, view, access);
}
Result<std::string> current_user_sid() { return current_store().current_user_sid(); }
Status set_current_user_sid(std::string_view sid) {
    return current_store().set_current_user_sid(sid);
}

}  // namespace kibrax::platform::reg
