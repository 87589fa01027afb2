// Verified copy of one 1 GiB file, of 20,000 files of 16 KiB and of 200,000
// empty and tiny files, each timed against `cp` (followed by a digest of the
// copy for the first two), in one run; the fastest of three of each counts.
//
//   kibrax_copy_bench [work-folder [big|small|tiny]]
// (default: the system's temporary folder, every case)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "platform/fs.h"
#include "transfer/copy_tree.h"
#include "util/digest.h"

namespace {

using namespace kibrax::bench;

constexpr uint64_t kBigSize = uint64_t(1) << 30;
constexpr int kSmallCount = 20000;
constexpr size_t kSmallSize = 16 * 1024;
constexpr int kTinyCount = 200000;

// Half of them empty, the others of 1 to 100 bytes, 200 to a folder.
void make_tiny(const stdfs::path& dir) {
    std::string bytes(104, '\0');
    for (int i = 0; i < kTinyCount; ++i) {
        stdfs::path sub = dir / fmt::format("t{:04}", i / 200);
        if (i % 200 == 0) stdfs::create_directories(sub);
        fill_random(bytes, uint64_t(i) + 5000);
        const size_t size = i % 2 == 0 ? 0 : size_t(1 + i % 100);
        std::ofstream(sub / fmt::format("n{:06}.txt", i), std::ios::binary)
            .write(bytes.data(), std::streamsize(size));
    }
}

// cp, then a digest of every file of the copy with `digest` (a command that
// takes file names).
double time_cp_sha(const stdfs::path& src, const stdfs::path& dst, const char* digest = "sha256sum") {
    return time_command(fmt::format("cp -r {} {} && cd {} && find . -type f -print0 | xargs -0 {} > /dev/null",
                                    quoted(src), quoted(dst), quoted(dst), digest),
                        "cp/sha256sum");
}

double time_cp_only(const stdfs::path& src, const stdfs::path& dst) {
    return time_command(fmt::format("cp -r {} {}", quoted(src), quoted(dst)), "cp");
}

double time_engine(const stdfs::path& src, const stdfs::path& dst, uint64_t expect_files) {
    std::atomic<bool> cancel{false};
    kibrax::transfer::TransferOptions options{true, true, false, true};
    auto start = Clock::now();
    auto stats = kibrax::transfer::copy_tree_verified(kibrax::fs::windows_path(src.string()),
                                                      kibrax::fs::windows_path(dst.string()), options,
                                                      cancel, [](const kibrax::transfer::CopyProgress&) {});
    double t = seconds_since(start);
    if (!stats.has_value() || !stats->errors.empty() || stats->verified != expect_files) {
        std::fprintf(stderr, "engine copy failed: %s\n",
                     stats.has_value() ? (stats->errors.empty() ? "count" : stats->errors[0].c_str())
                                       : stats.error().chain().c_str());
        std::exit(1);
    }
    return t;
}

// What a verified copy cannot beat: one SHA-256 pass over the file's bytes,
// read into memory 64 MiB at a time beforehand; only the digesting is timed.
double sha256_in_memory(const stdfs::path& file) {
    constexpr size_t kPart = 64u << 20;
    std::vector<char> part(kPart);
    std::ifstream in(file, std::ios::binary);
    kibrax::Sha256 sha;
    Clock::duration spent{};
    while (in) {
        in.read(part.data(), std::streamsize(part.size()));
        const auto got = size_t(in.gcount());
        if (got == 0) break;
        auto start = Clock::now();
        sha.update(part.data(), got);
        spent += Clock::now() - start;
    }
    (void)sha.finish_hex();
    return std::chrono::duration<double>(spent).count();
}

// What the goal is set against: cp followed by OpenSSL's digest of every
// copied file (OpenSSL uses the processor's SHA instructions where coreutils
// may not: the stricter yardstick), or cp alone.
enum class Yardstick { CpAndDigest, CpAlone };

// Each contender runs this many times, in turn with the others, and its
// fastest run counts: on a shared machine a single run of the same copy
// varied by a factor of three.
constexpr int kRounds = 3;

void bench(const char* name, const stdfs::path& src, const stdfs::path& work, uint64_t files, Yardstick goal_of,
           double goal, bool with_digests) {
    // Every run writes a folder of its own. Trees stay until the end: a file
    // system that has just freed thousands of inodes creates new ones more
    // slowly, which would favour whichever run came first. A single file
    // goes before the next run: a dozen copies of a large one would fill the
    // page cache and slow the last runs. A sync before each run keeps one
    // run's write-back out of the next.
    stdfs::create_directories(work / "out");
    int n = 0;
    auto fresh = [&] {
        if (files == 1 && n > 0) stdfs::remove_all(work / "out" / std::to_string(n - 1));
        ::sync();
        warm_page_cache(work, uint64_t(3) << 29);
        return work / "out" / std::to_string(n++);
    };
    auto best = [](double& slot, double t) { slot = slot == 0 || t < slot ? t : slot; };
    time_cp_only(src, fresh());  // warm-up: the source is in the page cache for everyone
    double engine = 0, cp_only = 0, cp_openssl = 0, cp_sha256sum = 0, sha_pass = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (files == 1) best(sha_pass, sha256_in_memory(src / "big.bin"));
        best(engine, time_engine(src, fresh(), files));
        best(cp_only, time_cp_only(src, fresh()));
        if (with_digests) {
            best(cp_openssl, time_cp_sha(src, fresh(), "openssl dgst -sha256"));
            best(cp_sha256sum, time_cp_sha(src, fresh()));
        }
    }
    stdfs::remove_all(work / "out");
    ::sync();
    const double yardstick = goal_of == Yardstick::CpAlone ? cp_only : cp_openssl;
    std::printf("%-24s engine %.3f s   %s %.3f s   ratio %.2f (goal <= %.1f)\n", name, engine,
                goal_of == Yardstick::CpAlone ? "cp -r" : "cp -r + openssl dgst -sha256", yardstick,
                engine / yardstick, goal);
    if (files == 1)
        std::printf("%-24s [one SHA-256 pass over it in memory %.3f s, ratio %.2f]\n", "", sha_pass, engine / sha_pass);
    if (goal_of == Yardstick::CpAlone && with_digests)
        std::printf("%-24s [cp -r + openssl dgst -sha256 %.3f s, ratio %.2f]\n", "", cp_openssl, engine / cp_openssl);
    if (goal_of == Yardstick::CpAndDigest)
        std::printf("%-24s [cp -r alone %.3f s, ratio %.2f]\n", "", cp_only, engine / cp_only);
    if (with_digests)
        std::printf("%-24s [cp -r + sha256sum %.3f s, ratio %.2f]\n", "", cp_sha256sum, engine / cp_sha256sum);
}

}  // namespace

int main(int argc, char** argv) {
    stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
    stdfs::path work = make_work_folder(base, "kx-copy-bench");
    std::printf("working in %s\n", work.c_str());
    std::string only = argc > 2 ? argv[2] : "";
    auto wanted = [&](const char* name) { return only.empty() || only == name; };
    if (wanted("big")) make_big(work / "big", kBigSize, fill_random);
    if (wanted("small")) make_small(work / "small", kSmallCount, kSmallSize, fill_random);
    if (wanted("tiny")) make_tiny(work / "tiny");
    ::sync();
    if (wanted("big")) bench("1 GiB file", work / "big", work, 1, Yardstick::CpAlone, 1.1, true);
    if (wanted("small"))
        bench("20,000 files of 16 KiB", work / "small", work, kSmallCount, Yardstick::CpAndDigest, 1.0, true);
    if (wanted("tiny")) bench("200,000 tiny files", work / "tiny", work, kTinyCount, Yardstick::CpAlone, 1.0, false);
    stdfs::remove_all(work);
    return 0;
}
