// Folder copy commands: the side-by-side listing and the verified copy.
#include "main/commands.h"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "main/long_job.h"
#include "main/progress.h"
#include "main/stop_flags.h"
#include "platform/winpath.h"
#include "transfer/destination.h"
#include "transfer/copy_tree.h"
#include "transfer/folder_scan.h"
#include "util/text.h"

namespace kibrax::gui {

namespace {

using Clock = std::chrono::steady_clock;

// 0.9 seconds, the time budget handed to the folder count.
constexpr auto kScanBudget = std::chrono::nanoseconds(900'000'000);

// Where the copy goes: dst, or dst\{last name of src} with subfolder.
std::string transfer_target(std::string_view src, std::string_view dst, bool subfolder) {
    // With subfolder, C:\Games\Foo copied to D:\Bak lands in D:\Bak\Foo. A source that yields no
    // last name falls back to dst itself.
    if (!subfolder) return std::string(dst);
    std::string name = winpath::file_name(src);
    if (name.empty()) return std::string(dst);
    return winpath::join(dst, name);
}

}  // namespace

// Takes no argument naming a copy, so the stop is not limited to one, and the answer is null
// whether or not a copy was running.
Answer cmd_cancel_transfer(CommandContext&) {
    TransferStops.stop_all();
    return answer_null();
}

Answer cmd_scan_folder(CommandContext& c) {
    const std::string path = KX_TRY(c.args.text("path"));
    std::vector<transfer::ScanEntry> entries = KX_TRY(transfer::count_folder(path, kScanBudget));
    return answer_json(json::to_ordered_value(entries));
}

Answer cmd_start_transfer(CommandContext& c) {
    const std::string src = KX_TRY(c.args.text("src"));
    const std::string dst = KX_TRY(c.args.text("dst"));
    const bool verify = KX_TRY(c.args.boolean("verify"));
    const bool overwrite = KX_TRY(c.args.boolean("overwrite"));
    const bool delete_source = KX_TRY(c.args.boolean("deleteSource"));
    const bool subfolder = KX_TRY(c.args.boolean("subfolder"));
    // Checks dst as the caller gave it, before the subfolder name is added, and a refusal returns
    // before the job starts.
    KX_TRY(transfer::require_full_destination(dst));

    const std::string target = transfer_target(src, dst, subfolder);
    // The clock starts before the job is launched, so the reported seconds and rate cover
    // everything run_long_job does, not just the copying.
    const Clock::time_point start = Clock::now();
    transfer::TransferOptions options;
    options.verify = verify;
    options.overwrite = overwrite;
    options.delete_source = delete_source;
    // Resuming is always on and, unlike the other options, is not read from the call's arguments.
    options.resume = true;
    // Each copy has a flag of its own: a stop pressed before this copy
    // started is not meant for it, and its start takes back no stop meant
    // for a copy that runs already.
    const LongJobSpec spec{.stop_by = StopBy::CancelTransfer, .event = "transfer-progress"};
    const transfer::TransferStats stats = KX_TRY(run_long_job(c.app, spec, [&](LongJob& job) {
        return transfer::copy_tree_verified(
            src, target, options, job.stop(),
            [&](const transfer::CopyProgress& p) { job.progress().offer(json::to_ordered_value(p)); }, progress_now);
    }));

    // The floor of one millisecond keeps the division below from dividing by zero. 5000 bytes in
    // no measurable time count as 0.001 s, so 5,000,000 bytes per second, and the answer's seconds
    // show the raised value too.
    const double seconds =
        std::max(std::chrono::duration<double>(Clock::now() - start).count(), 0.001);
    const double rate = static_cast<double>(stats.bytes) / seconds;
    // The constant is 2^64, the first double too large for uint64_t. Converting such a value would
    // be undefined behaviour, so the rate is capped at the maximum before the cast.
    const uint64_t bytes_per_second = rate >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                                     : static_cast<uint64_t>(rate);
    nlohmann::json out;
    out["bytes"] = stats.bytes;
    out["bytes_per_second"] = bytes_per_second;
    out["cancelled"] = stats.cancelled;
    out["dirs"] = stats.dirs;
    out["errors"] = stats.errors;
    out["files"] = stats.files;
    out["seconds"] = seconds;
    out["skipped"] = stats.skipped;
    // The folder actually used, which differs from the dst argument when a subfolder name was
    // added.
    out["target"] = target;
    out["verified"] = stats.verified;
    return answer_json(out);
}

}  // namespace kibrax::gui
