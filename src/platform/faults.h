// Fault injection for tests: make an operation on a path fail as the OS would.
// CI runs as root, so permissions cannot stand in for "access denied".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kibrax::platform {

// Which facade calls each op stands for:
//   Open    File::open, read_file, write_file(_atomic), append_file
//   Read    File::read/pread, read_file (after Open)
//   Write   File::write_all, write_file, append_file; also create_dir(s),
//           set_mtime, set_readonly, create_symlink/junction on the new path
//   Rename  rename (the source or the destination)
//   Remove  remove_file, remove_dir, remove_tree (any entry below too)
//   Stat    stat, stat_follow, exists, is_dir, is_file, is_reparse_point, walk entries
//   List    list, and the folders a walk reads
//   Corrupt File::read/pread succeed but hand back other bytes (the first byte
//           of every read inverted), as a failing disk would; errno is unused
enum class FaultOp { Open, Read, Write, Rename, Remove, Stat, List, Corrupt };

// Every op on path (a Windows text or a host path; case folded) fails with the
// given errno until cleared. after_bytes > 0 lets a Read or Write pass that many
// bytes first (a copy that breaks in the middle).
void inject_fault(std::string_view path, FaultOp op, int errno_code, uint64_t after_bytes = 0);
// Makes lock_holders report holder ("app.exe (pid 42)", "service 'x'") for path.
void inject_holder(std::string_view path, std::string holder);
// Clears every injected fault and holder.
void clear_faults();

// The errno an op on path must fail with, or 0. Used by the platform layer.
int fault_for(std::string_view host_path, FaultOp op, uint64_t bytes_so_far = 0);

struct FaultHit {
    int errno_code = 0;
    uint64_t after_bytes = 0;
};
// The fault set for an op on a host path, whatever bytes have passed.
std::optional<FaultHit> find_fault(std::string_view host_path, FaultOp op);
// Injected holders of a host path.
std::vector<std::string> injected_holders(std::string_view host_path);

}  // namespace kibrax::platform
