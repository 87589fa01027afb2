// Fault injection for tests: make an operation on a path fail as the OS would.
// CI runs as root, so permissions cannot stand in for "access denied".
#pragma once

#include <string>
#include <string_view>

namespace kibrax::platform {

enum class FaultOp { Open, Read, Write, Rename, Remove, Stat, List };

// Every op on path (a Windows text or a host path; case folded) fails with the
// given errno until cleared. after_bytes > 0 lets a Read or Write pass that many
// bytes first (a copy that breaks in the middle).
void inject_fault(std::string_view path, FaultOp op, int errno_code, uint64_t after_bytes = 0);
void clear_faults();
// The errno an op on path must fail with, or 0. Used by the platform layer.
int fault_for(std::string_view host_path, FaultOp op, uint64_t bytes_so_far = 0);

}  // namespace kibrax::platform
