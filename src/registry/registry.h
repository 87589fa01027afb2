// The registry functions by three texts (hive, key path, view), over the
// places, key reads and changes of place.h, key_read.h and changes.h. Every
// operation acts in the view it is given.
//
// Only reg_write_value reports errors; every other operation answers absent,
// false or an empty list on any failure, without a message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry_store.h"
#include "registry/changes.h"
#include "registry/key_read.h"
#include "registry/place.h"
#include "util/error.h"

namespace kibrax::registry {

// The value's type and exact bytes; absent for a missing or unreadable value
// or key, an unsupported hive, or a type number above 11.
std::optional<RegValue> reg_read_value(std::string_view hive, std::string_view path,
                                       std::string_view name, std::string_view view);
// The text of a REG_SZ or REG_EXPAND_SZ value (not expanded, every NUL at
// its end dropped); absent for any other type.
std::optional<std::string> reg_read_sz(std::string_view hive, std::string_view path,
                                       std::string_view name, std::string_view view);
// Creates the key and its missing parents, then sets the value. A type
// number above 11 is written as REG_BINARY with the same bytes. Errors:
// "unsupported hive: {}", "cannot create {}\{} (view {}): {}", "cannot write
// value {} in {}\{}" (the last with the system's error as its cause). A failed
// write leaves nothing.
Status reg_write_value(std::string_view hive, std::string_view path, std::string_view name,
                       uint32_t vtype, std::span<const uint8_t> data, std::string_view view);
// True when the value was deleted.
bool reg_delete_value(std::string_view hive, std::string_view path, std::string_view name,
                      std::string_view view);
// Deletes the key with everything below it, within the view. True when it
// was deleted or was already absent; false for an unsupported hive, an empty
// key path (a hive root is never emptied) and a key that could not be deleted.
bool reg_delete_key(std::string_view hive, std::string_view path, std::string_view view);
// The names of the key's direct subkeys in ascending byte order.
std::vector<std::string> reg_list_subkeys(std::string_view hive, std::string_view path,
                                          std::string_view view);
// True when the key opens for reading (access denied counts as absent).
bool reg_key_exists(std::string_view hive, std::string_view path, std::string_view view);
// True only when the key is not there: a key that exists but may not be read
// is not absent. An unsupported hive has no keys.
bool reg_key_absent(std::string_view hive, std::string_view path, std::string_view view);

// What the machine's store has done in this process (its visits, locked
// writes and saves), for benchmarks and tests that count them.
platform::reg::StoreCounts store_counts();

struct ServiceFacts {
    uint32_t service_type = 0;  // 1 and 2 are kernel and file-system drivers
    bool running = false;
    bool operator==(const ServiceFacts&) const = default;
};
// Type from HKLM\SYSTEM\CurrentControlSet\Services\{name}; running from the
// STATE line of "sc query {name}" (false when sc cannot run).
ServiceFacts service_type_and_state(std::string_view service);

struct ServiceEntry {
    std::string name;
    std::string image_path;  // the ImagePath value as read
    bool operator==(const ServiceEntry&) const = default;
};
// The services whose program lies in folder or below it (ASCII case folded;
// C:\App does not take C:\Apps\svc.exe), in byte order of their names.
std::vector<ServiceEntry> services_under_folder(std::string_view folder);

// What services_under_folder compares: the folder of an ImagePath text
// (quotes dropped, cut at a remaining quote, ASCII lower case, up to its last
// backslash).
std::string image_folder(std::string_view image_path);
// The running state in the output of "sc query".
bool sc_output_running(std::string_view output);

}  // namespace kibrax::registry
