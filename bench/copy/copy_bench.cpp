// Verified copy of one 1 GiB file and of 20,000 files of 16 KiB, each timed
// against `cp` followed by `sha256sum` of the copy, in one run.
//
//   kibrax_copy_bench [work-folder [big|small]]
// (default: the system's temporary folder, both cases)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/fs.h"
#include "transfer/copy_tree.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBigSize = uint64_t(1) << 30;
constexpr int kSmallCount = 20000;
constexpr size_t kSmallSize = 16 * 1024;

void fill(std::string& buf, uint64_t seed) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&buf[i], &x, 8);
    }
}

void make_big(const stdfs::path& dir) {
    stdfs::create_directories(dir);
    std::ofstream out(dir / "big.bin", std::ios::binary);
    std::string block(8 << 20, '\0');
    for (uint64_t done = 0, i = 0; done < kBigSize; done += block.size(), ++i) {
        fill(block, i);
        out.write(block.data(), std::streamsize(block.size()));
    }
}

void make_small(const stdfs::path& dir) {
    std::string bytes(kSmallSize, '\0');
    for (int i = 0; i < kSmallCount; ++i) {
        stdfs::path sub = dir / fmt::format("d{:03}", i / 200);
        if (i % 200 == 0) stdfs::create_directories(sub);
        fill(bytes, uint64_t(i) + 1000);
        std::ofstream(sub / fmt::format("f{:05}.dat", i), std::ios::binary)
            .write(bytes.data(), std::streamsize(bytes.size()));
    }
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Quoting for the shell: our own temporary paths, single-quoted.
std::string quoted(const stdfs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// cp, then a digest of every file of the copy with `digest` (a command that
// takes file names).
double time_cp_sha(const stdfs::path& src, const stdfs::path& dst, const char* digest = "sha256sum") {
    auto start = Clock::now();
    std::string cmd = fmt::format("cp -r {} {} && cd {} && find . -type f -print0 | xargs -0 {} > /dev/null",
                                  quoted(src), quoted(dst), quoted(dst), digest);
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "cp/sha256sum failed\n");
        std::exit(1);
    }
    return seconds_since(start);
}

double time_cp_only(const stdfs::path& src, const stdfs::path& dst) {
    auto start = Clock::now();
    std::string cmd = fmt::format("cp -r {} {}", quoted(src), quoted(dst));
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "cp failed\n");
        std::exit(1);
    }
    return seconds_since(start);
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

void bench(const char* name, const stdfs::path& src, const stdfs::path& work, uint64_t files,
           double goal) {
    // Every run writes a folder of its own and nothing is removed until the
    // end: a file system that has just freed thousands of inodes creates new
    // ones more slowly, which would favour whichever run came first. A sync
    // before each run keeps one run's write-back out of the next.
    stdfs::create_directories(work / "out");
    int n = 0;
    auto fresh = [&] {
        ::sync();
        return work / "out" / std::to_string(n++);
    };
    time_cp_sha(src, fresh());  // warm-up: the source is in the page cache for everyone
    double cp = time_cp_sha(src, fresh());
    double engine = time_engine(src, fresh(), files);
    double cp_only = time_cp_only(src, fresh());
    // The same with OpenSSL's digest, which uses the processor's SHA
    // instructions where coreutils may not: the stricter yardstick.
    double cp_openssl = time_cp_sha(src, fresh(), "openssl dgst -sha256");
    stdfs::remove_all(work / "out");
    ::sync();
    std::printf("%-22s engine %.3f s   cp+sha256sum %.3f s   ratio %.2f (goal <= %.1f)\n", name, engine,
                cp, engine / cp, goal);
    std::printf("%-22s [cp alone %.3f s; cp+openssl sha256 %.3f s, ratio %.2f]\n", "", cp_only, cp_openssl,
                engine / cp_openssl);
}

}  // namespace

int main(int argc, char** argv) {
    stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
    std::string tmpl = (base / "kx-copy-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    stdfs::path work = tmpl;
    std::printf("working in %s\n", work.c_str());
    std::string only = argc > 2 ? argv[2] : "";
    if (only != "small") make_big(work / "big");
    if (only != "big") make_small(work / "small");
    ::sync();
    if (only != "small") bench("1 GiB file", work / "big", work, 1, 1.0);
    if (only != "big") bench("20,000 files of 16 KiB", work / "small", work, kSmallCount, 1.5);
    stdfs::remove_all(work);
    return 0;
}
