// Packing and verifying a bundle of one 1 GiB file and of 20,000 files of
// 16 KiB, each timed against `zip -r -6` followed by `sha256sum` of the same
// files, in one run; the verification of the 1 GiB member also against
// `unzip -p` of it piped to `openssl dgst -sha256`; then applying the bundle
// of the 20,000 files into an empty folder, against `unzip` + `sha256sum` +
// `sync` of the same bundle.
//
//   kibrax_bundle_bench [work-folder [big|small|apply]]
// (default: the system's temporary folder, every case)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "bundle/apply.h"
#include "bundle/verify.h"
#include "bundle/writer.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace {

using namespace kibrax::bench;

constexpr uint64_t kBigSize = uint64_t(1) << 30;
// The labels printed by main and bench_apply spell these figures out as text, so a change here has
// to be made there too.
constexpr int kSmallCount = 20000;
constexpr size_t kSmallSize = 16 * 1024;

// Half of every 64 KiB is noise, half text-like runs of words: Deflate
// shrinks it to about 60 %, as it does program folders.
void fill(std::string& buf, uint64_t seed) {
    static const char* kWords[] = {"alpha ", "kibrax ", "bundle ", "setting ", "value ", "program ", "file ", "data ",
                                   "window ", "layer ", "key ", "zip ", "path ", "user ", "the ", "and "};
    // The multiplier spreads neighbouring seeds far apart. With seed 0 the + 1 leaves x at 1; a
    // xorshift state of zero would stay zero and give nothing but zeros.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    size_t i = 0;
    while (i < buf.size()) {
        const bool noise = (i / 32768) % 2 == 0;
        // The end of the 32 KiB half that i lies in, cut to the buffer. At i = 32768 the half
        // number is 1, so it holds words and ends at 65536.
        const size_t end = std::min(buf.size(), (i / 32768 + 1) * 32768);
        while (i < end) {
            if (noise) {
                buf[i++] = char(next());
            } else {
                const char* w = kWords[next() % 16];
                // The word is cut off at the end of its half, so the next half starts exactly on
                // its boundary and nothing is written past the buffer.
                for (; *w != 0 && i < end; ++w) buf[i++] = *w;
            }
        }
    }
}

// The shell enters src first, so names in the archive are relative to it, and a relative out would
// be looked up inside src. Names pass to xargs separated by zero bytes, which keeps spaces in them
// intact.
double time_zip_sha(const stdfs::path& src, const stdfs::path& out) {
    return time_command(
        fmt::format("cd {} && zip -r -6 -q {} . && find . -type f -print0 | xargs -0 sha256sum > /dev/null",
                    quoted(src), quoted(out)),
        "zip/sha256sum");
}

struct Timing {
    double pack = 0;
    double verify = 0;
};

// Packs src as the one tree of a one-app plan, then reads the finished bundle back, each step on
// its own clock. A failure ends the process, so a returned Timing belongs to a bundle whose files
// were all checked.
Timing time_bundle(const stdfs::path& src, const stdfs::path& out, uint64_t files) {
    using namespace kibrax::bundle;
    // Nothing is applied here, so the tree's destination is a mere "x"; bench_apply gives a real
    // one.
    Plan plan{std::string(kPlanSchema), SourceInfo{"bench", "bench", std::nullopt, "0.6.1", 0},
              {PlannedApp{"Bench", std::nullopt, std::nullopt, "x64", "", {TreeItem{"t", src.string(), "x", {}}}, {}, {}}},
              {}};
    auto start = Clock::now();
    auto built = build_bundle(plan, out.string());
    Timing t;
    t.pack = seconds_since(start);
    start = Clock::now();
    // A packing error is carried over into check, so the one test below reports a failure of
    // either step.
    auto check = built.has_value() ? bundle_info(out.string()) : kibrax::Result<BundleCheck>(std::unexpected(built.error()));
    t.verify = seconds_since(start);
    // Comparing the count catches a bundle that verifies but holds fewer files than were packed.
    // Mismatched and missing members are reported as "count" too.
    if (!check.has_value() || check->checked != files || !check->mismatched.empty() || !check->missing.empty()) {
        std::fprintf(stderr, "bundle failed: %s\n", check.has_value() ? "count" : check.error().chain().c_str());
        std::exit(1);
    }
    return t;
}

void bench(const char* name, const stdfs::path& src, const stdfs::path& work, uint64_t files) {
    stdfs::create_directories(work / "out");
    int n = 0;
    // The number gives each run a new name: 0.zip, 1.zip, then 2.kbx. This matters for zip, which
    // updates an archive that already exists instead of writing a new one. The sync keeps one
    // run's write-back out of the next.
    auto fresh = [&](const char* ext) {
        ::sync();
        return work / "out" / fmt::format("{}.{}", n++, ext);
    };
    time_zip_sha(src, fresh("zip"));  // warm-up: the source is in the page cache for everyone
    double zip = time_zip_sha(src, fresh("zip"));
    // Kept by name because unzip reads the same bundle again below, before the folder is removed.
    const stdfs::path kbx = fresh("kbx");
    Timing kx = time_bundle(src, kbx, files);
    // Verifying one large member against inflating it and digesting the
    // output in another process.
    double unzip = 0;
    // With more files unzip stays 0, and the line that divides by it is skipped by the same test.
    if (files == 1)
        unzip = time_command(fmt::format("unzip -p {} 'payload/*' | openssl dgst -sha256 > /dev/null", quoted(kbx)),
                             "unzip -p | openssl dgst");
    stdfs::remove_all(work / "out");
    ::sync();
    // Packing and verifying count together because the yardstick also does both. Pack 2 s and
    // verify 1 s against 4 s give a ratio of 0.75.
    double ours = kx.pack + kx.verify;
    std::printf("%-22s bundle %.3f s (pack %.3f + verify %.3f)   zip -6 + sha256sum %.3f s   ratio %.2f (goal <= 1.0)\n",
                name, ours, kx.pack, kx.verify, zip, ours / zip);
    if (files == 1)
        std::printf("%-22s verify %.3f s   unzip -p | openssl dgst -sha256 %.3f s   ratio %.2f (goal <= 1.0)\n", name,
                    kx.verify, unzip, kx.verify / unzip);
}

// The bundle of src, applied by us into D:\apply of a machine whose D: is
// work/drive, and unpacked, digested and synced by the yardstick.
void bench_apply(const stdfs::path& src, const stdfs::path& work, uint64_t files) {
    using namespace kibrax::bundle;
    // Packed once, untimed, and outside the folders emptied between runs, so both contenders
    // unpack the same file each time.
    const stdfs::path bundle = work / "apply.kbx";
    Plan plan{std::string(kPlanSchema), SourceInfo{"bench", "bench", std::nullopt, "0.6.1", 0},
              {PlannedApp{"Bench", std::nullopt, std::nullopt, "x64", "", {TreeItem{"t", src.string(), "D:\\apply", {}}}, {}, {}}},
              {}};
    if (auto built = build_bundle(plan, bundle.string()); !built.has_value()) {
        std::fprintf(stderr, "pack failed: %s\n", built.error().chain().c_str());
        std::exit(1);
    }
    stdfs::create_directories(work / "machine");
    stdfs::create_directories(work / "drive");
    // The stream is a temporary, closed at the end of this statement, so the description is
    // complete on disk before use_machine is given its folder.
    std::ofstream(work / "machine" / "machine.json")
        << fmt::format(R"({{"drives": [{{"letter": "C", "host_root": "/"}}, {{"letter": "D", "host_root": "{}"}}]}})",
                       (work / "drive").string());
    if (auto used = kibrax::platform::use_machine((work / "machine").string()); !used.has_value()) {
        std::fprintf(stderr, "machine: %s\n", used.error().chain().c_str());
        std::exit(1);
    }
    // Larger than any real run, so the first time measured replaces it. The two minima are kept
    // apart and may come from different runs.
    double best_ours = 1e9, best_yard = 1e9;
    for (int run = 0; run < 3; ++run) {
        // Both targets and the journal of the previous run go, so each run starts from empty
        // folders. remove_all deletes the folders themselves, and they are made again because the
        // shell enters yard and D: is mapped to drive.
        stdfs::remove_all(work / "drive");
        stdfs::remove_all(work / "yard");
        stdfs::remove(work / "journal.json");
        stdfs::remove_all(work / "journal.json.before");
        stdfs::create_directories(work / "drive");
        stdfs::create_directories(work / "yard");
        ::sync();
        warm_page_cache(work, uint64_t(1) << 30);
        best_yard = std::min(best_yard, time_command(fmt::format("cd {} && unzip -q {} && find . -type f -print0 | xargs -0 "
                                                                 "sha256sum > /dev/null && sync",
                                                                 quoted(work / "yard"), quoted(bundle)),
                                                     "unzip/sha256sum/sync"));
        ::sync();
        warm_page_cache(work, uint64_t(1) << 30);
        auto start = Clock::now();
        auto applied = bundle_apply(bundle.string(), false, (work / "journal.json").string());
        const double ours = seconds_since(start);
        // A run that skipped a file or applied too few would look fast, so it ends the benchmark
        // instead of being timed.
        if (!applied.has_value() || apply_counts(*applied).files != files || !applied->skipped.empty()) {
            std::fprintf(stderr, "apply failed: %s\n", applied.has_value() ? "count" : applied.error().chain().c_str());
            std::exit(1);
        }
        best_ours = std::min(best_ours, ours);
    }
    (void)kibrax::platform::use_machine("");
    std::printf("%-22s apply %.3f s   unzip + sha256sum + sync %.3f s   ratio %.2f (goal <= 1.5)\n",
                "apply 20,000 x 16 KiB", best_ours, best_yard, best_ours / best_yard);
}

}  // namespace

int main(int argc, char** argv) {
    stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
    stdfs::path work = make_work_folder(base, "kx-bundle-bench");
    std::printf("working in %s\n", work.c_str());
    std::string only = argc > 2 ? argv[2] : "";
    if (only != "small" && only != "apply") make_big(work / "big", kBigSize, fill);
    // The apply case packs this same tree, so only "big" can do without it.
    if (only != "big") make_small(work / "small", kSmallCount, kSmallSize, fill);
    ::sync();
    // The count of 1 also makes bench run the unzip and openssl comparison.
    if (only.empty() || only == "big") bench("1 GiB file", work / "big", work, 1);
    if (only.empty() || only == "small") bench("20,000 files of 16 KiB", work / "small", work, kSmallCount);
    if (only.empty() || only == "apply") bench_apply(work / "small", work, kSmallCount);
    stdfs::remove_all(work);
    return 0;
}
