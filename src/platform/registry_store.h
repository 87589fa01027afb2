// The machine's registry: the stand-in for the Win32 registry API, kept in the
// machine's registry folder. Keys are case-insensitive and case-preserving;
// the default value has the empty name; values are raw (type number and
// bytes). HKLM\SOFTWARE seen through the 32-bit view is HKLM\SOFTWARE\WOW6432Node;
// HKCU is HKU\<the current user's SID> and is shared by both views. HKU always
// holds .DEFAULT, S-1-5-18, S-1-5-19, S-1-5-20 and the current user's key. Safe for
// several threads and processes; every change is durable (atomic replace).
//
// The store is one JSON file, "registry.json", in its folder; a folder without
// that file is an empty registry. Its shape:
//
//   {"schema": "kibrax/registry/1",
//    "current_user": "S-1-5-21-...",          the SID HKCU stands for
//    "HKLM": KEY, "HKU": KEY}                  the hive roots (name "")
//   KEY:   {"name": "SOFTWARE", "access": "admin" | "denied" (absent: open),
//           "values": [VALUE...], "keys": [KEY...]}   (empty lists left out)
//   VALUE: {"name": "", "type": 1, and one of
//           "sz": "text"       REG_SZ/REG_EXPAND_SZ whose bytes are exactly the text and one NUL,
//           "dword": 7         REG_DWORD of exactly four bytes,
//           "hex": "0a0b"      anything else, the raw bytes}
//
// Keys and values are listed in the order they were created, written by the
// JSON writer of util (two-space indent; its texts read back through
// json::decode_text). The file is replaced whole on every change or commit
// (a temporary file, synced, renamed over it) while registry.lock is held;
// readers take no lock. The file's side lives in registry_store_file.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kibrax::platform::reg {

enum class Hive { LocalMachine, CurrentUser, Users };
enum class View { Bits64, Bits32 };

// Who may open a key. A key also takes the strictest access of the keys above
// it (as an inherited access list would). HKU\S-1-5-19 is AdminOnly always.
enum class Access { Open, AdminOnly, Denied };

// Windows value type numbers.
inline constexpr uint32_t kNone = 0, kSz = 1, kExpandSz = 2, kBinary = 3, kDword = 4,
                          kDwordBigEndian = 5, kLink = 6, kMultiSz = 7, kQword = 11;
// The highest type number Windows defines; a higher one is no value of its.
inline constexpr uint32_t kLastType = kQword;

// The SID HKCU stands for until a machine names its user.
inline constexpr std::string_view kDefaultUserSid = "S-1-5-21-1000-1000-1000-1001";

struct RawValue {
    std::string name;            // "" is the default value
    uint32_t type = kNone;
    std::vector<uint8_t> data;   // as Windows stores it (strings UTF-16LE with their NUL)
};

// The Win32 error codes the store fails with.
inline constexpr int kErrorFileNotFound = 2, kErrorAccessDenied = 5, kErrorInvalidParameter = 87,
                     kErrorDirNotEmpty = 145, kErrorBadPathname = 161;
// The Win32 code the store answered about a key or value (its own " (os
// error N)"), or 0: also for a store file that could not be read or
// written, whose host error lies beneath the file's name and is no Win32 code.
int error_code(const Error& e);

namespace detail { struct StoreState; }

// One change of a batch: the key is created (with its parents) and, when a
// value is given, the value is set in it.
struct Edit {
    Hive hive = Hive::LocalMachine;
    std::string path;
    View view = View::Bits64;
    std::optional<RawValue> value;
};

// One change of a commit, named by its key's place.
struct Change {
    enum class Kind {
        SetValue,        // creates the key (and its parents) when missing, then sets value
        DeleteValue,     // value.name; a missing value fails with "not found"
        DeleteTree,      // the key with everything below it; a missing key is no failure
        DeleteEmptyKey,  // the key only while it holds no value and no subkey
    };
    Kind kind = Kind::SetValue;
    Hive hive = Hive::LocalMachine;
    std::string path;
    View view = View::Bits64;
    RawValue value;
};

// How one change of a commit ended. made_key: the change created its key or
// a key above it (or would have, when the save failed).
struct ChangeOutcome {
    Status status;
    bool made_key = false;
};

// A key with its values and, down to a depth, its subkeys, as one read saw
// them. A subkey the process may not open is listed with readable false and
// nothing read below it.
struct KeyTree {
    std::string name;  // as stored; the root's is the last name of its path ("" for a hive root)
    bool readable = true;
    std::vector<RawValue> values;  // in the order they were created
    std::vector<KeyTree> keys;     // in the order they were created; empty at the depth limit
};

// What a store has done in this process since it was first used (all Stores
// of one folder together): calls that looked at the tree, calls that took the
// lock to change it, and saves of the file.
struct StoreCounts {
    uint64_t visits = 0;
    uint64_t locked_writes = 0;
    uint64_t saves = 0;
};

// A registry kept in a host folder, seen by a process that is elevated or
// not. Copies share the folder's state: every Store of one folder in one
// process sees the same data, and other processes see each change once it
// returns.
//
// Errors read as the Win32 API's would: "The system cannot find the file
// specified. (os error 2)" for a missing key or value, "Access is denied.
// (os error 5)" for a key the process may not open, "The specified path is
// invalid. (os error 161)" for a key path with an empty name inside it
// ("a\\b", "\a"; trailing backslashes are ignored). A store file that cannot
// be read or written fails with the host's error beneath the file's name.
class Store {
public:
    Store(std::string dir, bool elevated);

    const std::string& dir() const;
    bool elevated() const { return elevated_; }

    bool key_exists(Hive hive, std::string_view path, View view) const;
    Status create_key(Hive hive, std::string_view path, View view) const;  // with its parents
    Result<RawValue> get_value(Hive hive, std::string_view path, View view,
                               std::string_view name) const;
    // Creates the key (and its parents) when missing, as RegCreateKeyEx +
    // RegSetValueEx would; an existing value keeps its place and its name's case.
    Status set_value(Hive hive, std::string_view path, View view, const RawValue& value) const;
    Status delete_value(Hive hive, std::string_view path, View view, std::string_view name) const;
    // Deletes a key with everything below it. An empty path (a hive root) is
    // refused ("The parameter is incorrect. (os error 87)"), the root key of a
    // loaded hive (HKLM\SOFTWARE, HKLM\SYSTEM, HKU\<SID>...) fails with access
    // denied, and so does a tree holding a key the process may not open,
    // which is left whole.
    Status delete_tree(Hive hive, std::string_view path, View view) const;
    Result<std::vector<std::string>> subkeys(Hive hive, std::string_view path, View view) const;
    Result<std::vector<RawValue>> values(Hive hive, std::string_view path, View view) const;

    // Every edit under one lock and one save (a machine builder writing a
    // whole registry): all of them, or, when one fails, none.
    Status apply(const std::vector<Edit>& edits) const;

    // The changes in their order under one lock and one save, one outcome
    // each. A change that fails (a key that may not be opened, an invalid
    // path, a hive root, a missing value) changes nothing and the others go
    // on, later ones seeing the earlier ones done; a key that is not empty
    // fails DeleteEmptyKey with "The directory is not empty. (os error 145)".
    // When the store cannot be read or the save fails, every change fails with
    // that error and none of them is kept. Nothing changed: nothing saved.
    std::vector<ChangeOutcome> commit(const std::vector<Change>& changes) const;
    // The key and, down to depth levels, its subkeys, in one visit. Fails as
    // get_value does for the key itself (not found, access denied, an
    // invalid path, an unreadable store).
    Result<KeyTree> read_tree(Hive hive, std::string_view path, View view, uint32_t depth) const;
    StoreCounts counts() const;

    // Marks an existing key (machine builders and tests). Not checked against
    // the key's own access: this is the administrator's tool, not the API's.
    Status set_access(Hive hive, std::string_view path, View view, Access access) const;
    // The SID that HKCU stands for.
    Result<std::string> current_user_sid() const;
    Status set_current_user_sid(std::string_view sid) const;

private:
    std::shared_ptr<detail::StoreState> state_;
    bool elevated_ = false;
};

// The current machine's store: machine()->registry_dir(), seen as elevated
// when machine()->elevated().
Store current_store();

// The same operations on the current machine's store.
bool key_exists(Hive hive, std::string_view path, View view);
Status create_key(Hive hive, std::string_view path, View view);  // with its parents
Result<RawValue> get_value(Hive hive, std::string_view path, View view, std::string_view name);
Status set_value(Hive hive, std::string_view path, View view, const RawValue& value);
Status delete_value(Hive hive, std::string_view path, View view, std::string_view name);
// Deletes a key with everything below it (the path must not be empty).
Status delete_tree(Hive hive, std::string_view path, View view);
// Subkey names and values in the order they were created.
Result<std::vector<std::string>> subkeys(Hive hive, std::string_view path, View view);
Result<std::vector<RawValue>> values(Hive hive, std::string_view path, View view);
std::vector<ChangeOutcome> commit(const std::vector<Change>& changes);
Result<KeyTree> read_tree(Hive hive, std::string_view path, View view, uint32_t depth);
Status set_access(Hive hive, std::string_view path, View view, Access access);
Result<std::string> current_user_sid();
Status set_current_user_sid(std::string_view sid);

// UTF-8 <-> the UTF-16LE bytes of a REG_SZ (with its terminating NUL).
// sz_text takes the bytes in little-endian pairs (a last odd byte ignored),
// turns each unpaired surrogate into U+FFFD and drops every NUL at the end.
std::vector<uint8_t> sz_bytes(std::string_view utf8);
std::string sz_text(const std::vector<uint8_t>& data);
// The same decoding without dropping anything (for REG_MULTI_SZ pieces).
std::string utf16le_text(const uint8_t* data, size_t size);

// The form the store compares key and value names in: two names are the
// same name when these are equal.
std::string folded_name(std::string_view name);

namespace detail {
// Decodes the UTF-8 sequence at s[i] and moves i past it; an invalid sequence
// gives U+FFFD and moves one byte.
char32_t next_code_point(std::string_view s, size_t& i);
// The text with each invalid UTF-8 byte turned into U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The form two names are compared in: equal folds, equal names.
std::string fold_name(std::string_view name);
}  // namespace detail

}  // namespace kibrax::platform::reg
