// Folder image commands.
#include <nlohmann/json.hpp>

#include "backup/image_files.h"
#include "image/folder_image.h"
#include "main/commands.h"
#include "main/job_history.h"
#include "main/long_job.h"
#include "main/outputs.h"
#include "transfer/destination.h"

namespace kibrax::gui {

// Refuses a relative path and makes the output folder before run_long_job, so a bad destination
// fails the call before the job starts. The history entry is written only after the job came back
// without an error.
Answer cmd_image_create(CommandContext& c) {
    auto source = KX_TRY(c.args.text("source"));
    auto out = KX_TRY(c.args.text("out"));
    auto compress = KX_TRY(c.args.boolean("compress"));
    KX_TRY(require_full_output(out));
    KX_TRY(transfer::make_output_folder(out));
    const LongJobSpec spec{.stop_by = StopBy::VolumeStop, .event = "image-progress"};
    auto made = KX_TRY(run_long_job(c.app, spec, [&](LongJob& job) {
        return image::create_folder_image(source, out, compress, job.stop(), [&](const image::ImageProgress& p) {
            job.progress().offer(json::to_ordered_value(p));
        });
    }));
    const image::ImageManifest& m = made.manifest;
    // Read after the job, when the file has its final length. This is the size of the image
    // itself, while bytes comes from the manifest, so compression can set the two apart.
    const uint64_t on_disk = image_size_on_disk(out);
    nlohmann::json answer;
    answer["bytes"] = m.bytes;
    answer["files"] = m.files.size();
    answer["on_disk"] = on_disk;
    answer["path"] = out;
    answer["source"] = source;
    // Copied before compression, dirs and errors are added, so those three stay out of the log.
    // cmd_image_history reads bytes, created, files, path and source back from this detail, and
    // drops an entry whose path no longer names a file: renaming a key here breaks that list.
    nlohmann::json detail = answer;
    detail["created"] = m.created;
    record_job_history(HistoryKind::Image, made_image_title(source, out, on_disk), true, detail);
    answer["compression"] = m.compression;
    answer["dirs"] = m.dirs;
    // What could not be read is not in the image: the user has to know.
    answer["errors"] = made.unreadable;
    return answer_json(answer);
}

Answer cmd_image_info(CommandContext& c) {
    auto path = KX_TRY(c.args.text("path"));
    auto top = KX_TRY(c.args.unsigned64("top"));
    auto m = KX_TRY(image::read_image_manifest(path));
    nlohmann::json biggest = nlohmann::json::array();
    // A top of 0 is raised to 1, so the list is asked for at least one entry; 5 stays 5.
    for (const auto& e : image::biggest_image_entries(m, top == 0 ? 1 : size_t(top))) {
        nlohmann::json row;
        row["bytes"] = e.bytes;
        row["path"] = e.path;
        biggest.push_back(std::move(row));
    }
    nlohmann::json answer;
    answer["biggest"] = std::move(biggest);
    answer["bytes"] = m.bytes;
    answer["compression"] = m.compression;
    answer["created"] = m.created;
    answer["dirs"] = m.dirs;
    answer["files"] = m.files.size();
    answer["host"] = m.host;
    answer["source"] = m.source;
    answer["summary"] = image::folder_image_summary_text(m);
    answer["user"] = m.user;
    return answer_json(answer);
}

Answer cmd_image_apply(CommandContext& c) {
    auto path = KX_TRY(c.args.text("path"));
    auto target = KX_TRY(c.args.text("target"));
    auto overwrite = KX_TRY(c.args.boolean("overwrite"));
    auto for_real = KX_TRY(c.args.boolean("forReal"));
    // Checked for a dry run too, so a preview refuses the same targets as the real restore.
    KX_TRY(require_full_output(target));
    // forReal is negated twice, here for the job and below for the core. Both must agree:
    // otherwise a preview could take the stop as a real run does, or a real restore could run
    // under a job marked dry.
    const LongJobSpec spec{.stop_by = StopBy::VolumeStop, .dry_run = !for_real, .event = "image-restore-progress"};
    auto r = KX_TRY(run_long_job(c.app, spec, [&](LongJob& job) {
        return image::apply_folder_image(path, target, overwrite, /*verify=*/true, !for_real, job.stop(),
                                         [&](const image::ImageProgress& p) {
                                             job.progress().offer(json::to_ordered_value(p));
                                         });
    }));
    nlohmann::json answer;
    answer["bytes"] = r.bytes;
    // A stopped restore is no error, but the page must not take it for a whole one.
    answer["cancelled"] = r.cancelled;
    answer["dirs"] = r.dirs;
    answer["dry_run"] = r.dry_run;
    answer["errors"] = r.errors;
    answer["files"] = r.files;
    answer["mismatches"] = r.mismatches;
    answer["skipped"] = r.skipped;
    answer["target"] = target;
    // Verification is always asked for above; the page cannot turn it off. This command writes no
    // history entry, so the answer is its only report.
    answer["verified"] = r.verified;
    return answer_json(answer);
}

}  // namespace kibrax::gui
