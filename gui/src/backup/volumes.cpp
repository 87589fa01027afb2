// Volume image commands and the stop of the running long job.
#include <nlohmann/json.hpp>

#include "backup/image_files.h"
#include "image/shadow_copy.h"
#include "image/volume_image.h"
#include "image/volume_source.h"
#include "main/commands.h"
#include "main/job_history.h"
#include "main/long_job.h"
#include "main/outputs.h"
#include "main/stop_flags.h"
#include "platform/machine_queries.h"
#include "transfer/destination.h"
#include "util/format.h"

namespace kibrax::gui {

namespace {

// Creates, describes and restores image files of a volume and answers with JSON. Creating and
// restoring run as long jobs with the same stop kind and send progress under their own event
// names, while the info and show commands read and answer directly. Creation can first take a
// shadow-copy snapshot, whose guard is made before the job and released inside it. The stop
// command reaches a running job through the shared stop slot.
constexpr uint64_t kMiB = 1048576;
// Spacing of progress events for both long jobs; 200 ms is about five a second.
constexpr std::chrono::milliseconds kVolumeProgressGap{200};

// Keeps a key in the answer with null when there is no value, so the page sees the same set of
// keys either way.
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
    // Both branches are spelled as json because ?: needs one common type.
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

Answer cmd_volume_info(CommandContext& c) {
    auto source = KX_TRY(c.args.text("source"));
    auto g = KX_TRY(image::volume_geometry(source));
    nlohmann::json answer;
    answer["cluster_bytes"] = g.cluster_bytes;
    answer["device"] = source;
    // Lets the page know beforehand whether a snapshot can be asked for, since one is refused
    // without elevation.
    answer["elevated"] = platform::is_admin();
    answer["filesystem"] = or_null(g.filesystem);
    answer["raw_device"] = or_null(image::raw_volume_path(source));
    answer["sector_bytes"] = g.sector_bytes;
    answer["size_bytes"] = g.total_bytes;
    return answer_json(answer);
}

Answer cmd_volume_create(CommandContext& c) {
    auto source = KX_TRY(c.args.text("source"));
    auto out = KX_TRY(c.args.text("out"));
    auto block_mb = KX_TRY(c.args.unsigned64("blockMb"));
    auto compress = KX_TRY(c.args.boolean("compress"));
    auto limit_mb = KX_TRY(c.args.optional_unsigned("limitMb"));
    auto base = KX_TRY(c.args.optional_text("base"));
    auto snapshot = KX_TRY(c.args.boolean("snapshot"));
    KX_TRY(require_full_output(out));
    KX_TRY(transfer::make_output_folder(out));
    // A snapshot refused (not elevated) stops no running job.
    std::optional<image::SnapshotGuard> guard;
    // Without the snapshot option the guard stays empty, and that emptiness later picks the
    // imaging function.
    if (snapshot) guard.emplace(KX_TRY(image::vss_create_snapshot(source)));
    // Started after the snapshot is taken, so the reported seconds leave out the time that took.
    // The steady clock is not disturbed by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    const LongJobSpec spec{.stop_by = StopBy::VolumeStop, .event = "volume-progress", .gap = kVolumeProgressGap};
    image::VolumeImage v = KX_TRY(run_long_job(c.app, spec, [&](LongJob& job) {
        image::VolumeCreate req;
        req.source = source;
        req.output = out;
        // A block size of 0 is raised to 1 MiB; 4 gives 4194304 bytes.
        req.block_size = std::max<uint64_t>(block_mb, 1) * kMiB;
        req.compress = compress;
        // An absent limit leaves the request's default in place, while a given 0 is passed on as a
        // limit of 0.
        if (limit_mb) req.limit = *limit_mb * kMiB;
        req.base = base;
        req.stop = job.stop();
        // Captures the job by reference, so the callback may be used only while this job body is
        // running.
        req.progress = [&](const image::VolumeProgress& p) { job.progress().offer(json::to_ordered_value(p)); };
        // Kept as a result with its possible error still inside. Unwrapping it here with KX_TRY
        // would return on failure and skip the release below.
        auto made = guard ? image::create_volume_image_from_snapshot(*guard, req) : image::create_volume_image(req);
        // The snapshot lives exactly as long as the imaging, whatever its outcome.
        if (guard) guard->release();
        return made;
    }));

    // Measured after the job has ended, so the size is that of the finished output.
    const uint64_t on_disk = image_size_on_disk(out);
    nlohmann::json answer;
    answer["block_bytes"] = v.block_size;
    answer["bytes"] = v.total_bytes;
    answer["imaged_bytes"] = v.imaged_bytes;
    answer["on_disk"] = on_disk;
    answer["path"] = out;
    answer["snapshot"] = snapshot;
    answer["source"] = source;
    // The history entry branches off here with the keys set so far. Keys added to answer below,
    // such as seconds, do not reach it; a key meant for both must be set above this line.
    nlohmann::json detail = answer;
    detail["base"] = or_null(base);
    detail["created"] = v.created;
    // The same number the answer calls blocks.
    detail["files"] = v.blocks.size();
    answer["blocks"] = v.blocks.size();
    record_job_history(HistoryKind::Volume, made_image_title(source, out, on_disk), true, detail);
    answer["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return answer_json(answer);
}

Answer cmd_volume_show(CommandContext& c) {
    auto path = KX_TRY(c.args.text("path"));
    // Read as a stream: a manifest of millions of blocks is counted, never held.
    auto [v, tally] = KX_TRY(image::read_volume_overview(path));
    nlohmann::json answer;
    answer["base"] = or_null(v.base);
    answer["block_size"] = v.block_size;
    // Figures about blocks come from the tally counted while streaming; the descriptive fields
    // come from the manifest's overview.
    answer["blocks"] = tally.blocks;
    answer["changed_blocks"] = tally.changed;
    answer["created"] = v.created;
    // The creation time is sent twice, as stored and as readable UTC text.
    answer["created_utc"] = format_utc_seconds(v.created);
    answer["host"] = v.host;
    answer["imaged_bytes"] = v.imaged_bytes;
    answer["kind"] = v.kind;
    answer["path"] = path;
    answer["snapshot"] = or_null(v.snapshot);
    answer["source"] = v.source;
    answer["source_total_bytes"] = or_null(v.source_total_bytes);
    answer["stored_bytes"] = tally.stored;
    answer["summary"] = image::volume_summary_text(v, tally);
    answer["total_bytes"] = v.total_bytes;
    return answer_json(answer);
}

Answer cmd_volume_restore(CommandContext& c) {
    auto image_path = KX_TRY(c.args.text("image"));
    auto target = KX_TRY(c.args.text("target"));
    auto for_real = KX_TRY(c.args.boolean("forReal"));
    KX_TRY(require_full_output(target));
    // The job and the restore call below get the same negated flag. They must agree, or the job
    // would treat a real write as a rehearsal or the reverse.
    const LongJobSpec spec{.stop_by = StopBy::VolumeStop,
                           .dry_run = !for_real,
                           .event = "volume-restore-progress",
                           .gap = kVolumeProgressGap};
    auto r = KX_TRY(run_long_job(c.app, spec, [&](LongJob& job) {
        return image::restore_volume_image(image_path, target, !for_real, job.stop(),
                                           [&](const image::VolumeProgress& p) {
                                               job.progress().offer(json::to_ordered_value(p));
                                           });
    }));
    nlohmann::json answer;
    answer["blocks_skipped"] = r.blocks_skipped;
    answer["blocks_written"] = r.blocks_written;
    answer["bytes"] = r.bytes;
    answer["cancelled"] = r.cancelled;
    answer["dry_run"] = r.dry_run;
    answer["errors"] = r.errors;
    answer["mismatches"] = r.mismatches;
    answer["target"] = target;
    answer["verified"] = r.verified;
    // A dry run leaves no history entry.
    if (for_real) {
        nlohmann::json detail = answer;
        // Entries are written for real runs alone, so the flag would tell nothing there.
        detail.erase("dry_run");
        detail["image"] = image_path;
        // An error, a mismatch or a cancel marks the entry as failed. The command itself still
        // answers normally, so the page has to read these fields to learn of it.
        bool ok = r.errors.empty() && r.mismatches.empty() && !r.cancelled;
        record_job_history(HistoryKind::Volume,
                           fmt::format("restauração de {}  ->  {}  ({} bloco(s), {})", image_path, target,
                                       r.blocks_written, format_bytes(r.bytes)),
                           ok, detail);
    }
    return answer_json(answer);
}

// Answers null whether or not a job was there to stop. The folder rescue uses the same stop kind
// as the volume jobs.
Answer cmd_volume_stop(CommandContext&) {
    // Stops the long job started last; a poisoned slot does nothing.
    (void)JobStopSlot.take();
    return answer_null();
}

}  // namespace kibrax::gui
