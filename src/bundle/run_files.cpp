// Part files, copies and digests for the bundle apply and rollback.
#include "bundle/run_files.h"

#include <memory>

#include <fmt/format.h>


namespace kibrax::bundle {

namespace {
// Streams bytes between open files in blocks, and makes the part file that stands beside a target
// under a temporary name, clearing any leftover file of that name first.
constexpr size_t kCopyBuffer = 256 * 1024;
}  // namespace

std::string part_name(std::string_view name) { return fmt::format("{}{}", name, kPartSuffix); }

bool stop_asked(const RunControl& control) { return control.stop.stopped(); }

Status copy_stream(fs::File& in, fs::File& out, const std::function<void(uint64_t)>& on_bytes) {
    auto buffer = std::make_unique<char[]>(kCopyBuffer);
    for (;;) {
        size_t n = KX_TRY(in.read(buffer.get(), kCopyBuffer));
        if (n == 0) return {};
        KX_TRY(out.write_all(buffer.get(), n));
        // Told only after the whole block is written, so a failed write is never counted as
        // progress.
        if (on_bytes) on_bytes(n);
    }
}

Result<fs::File> create_part(const fs::HeldFolder& folder, std::string_view name) {
    const std::string part = part_name(name);
    // A folder under that name is not removed.
    if (Result<fs::Stat> st = folder.stat(part); st.has_value() && st->kind != fs::Kind::Dir) KX_TRY(folder.remove_file(part));
    return folder.create_new(part);
}

}  // namespace kibrax::bundle
