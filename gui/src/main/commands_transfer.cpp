// Folder copy commands: the side-by-side listing and the verified copy.
#include "main/commands.h"

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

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

constexpr auto kScanBudget = std::chrono::nanoseconds(900'000'000);
constexpr auto kProgressGap = std::chrono::milliseconds(150);

// Each running copy has a stop flag of its own, so that clearing the
// process-wide flag for a new copy never takes back a stop meant for one
// that runs already. cancel_transfer sets them all.
class RunningCopies {
public:
    std::shared_ptr<std::atomic<bool>> add() {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        flags_.insert(flag);
        return flag;
    }
    void remove(const std::shared_ptr<std::atomic<bool>>& flag) {
        std::lock_guard lock(mutex_);
        flags_.erase(flag);
    }
    void stop_all() {
        std::lock_guard lock(mutex_);
        for (const auto& f : flags_) f->store(true);
    }

private:
    std::mutex mutex_;
    std::set<std::shared_ptr<std::atomic<bool>>> flags_;
};

RunningCopies& running_copies() {
    static RunningCopies copies;
    return copies;
}

class RunningCopy {
public:
    RunningCopy() : flag_(running_copies().add()) {}
    ~RunningCopy() { running_copies().remove(flag_); }
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;
    const std::atomic<bool>& flag() const { return *flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Where the copy goes: dst, or dst\{last name of src} with subfolder.
std::string transfer_target(std::string_view src, std::string_view dst, bool subfolder) {
    if (!subfolder) return std::string(dst);
    std::string name = winpath::file_name(src);
    if (name.empty()) return std::string(dst);
    return winpath::join(dst, name);
}

}  // namespace

Answer cmd_cancel_transfer(CommandContext&) {
    TransferCancel.exchange(true);
    running_copies().stop_all();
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
    KX_TRY(transfer::require_full_destination(dst));

    RunningCopy run;
    // A stop pressed before this copy started is not meant for it.
    TransferCancel.exchange(false);

    const std::string target = transfer_target(src, dst, subfolder);
    const Clock::time_point start = Clock::now();
    AppHandle& app = c.app;
    CopyProgressThrottle emit_transfer_progress(
        kProgressGap, [&app](const transfer::CopyProgress& p) { app.emit("transfer-progress", json::write_compact(p)); });

    transfer::TransferOptions options;
    options.verify = verify;
    options.overwrite = overwrite;
    options.delete_source = delete_source;
    options.resume = true;
    Result<transfer::TransferStats> copied = transfer::copy_tree_verified(
        src, target, options, run.flag(), [&](const transfer::CopyProgress& p) { emit_transfer_progress(p); },
        progress_now);
    emit_transfer_progress.finish();
    const transfer::TransferStats stats = KX_TRY(std::move(copied));

    const double seconds =
        std::max(std::chrono::duration<double>(Clock::now() - start).count(), 0.001);
    const double rate = static_cast<double>(stats.bytes) / seconds;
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
    out["target"] = target;
    out["verified"] = stats.verified;
    return answer_json(out);
}

}  // namespace kibrax::gui
