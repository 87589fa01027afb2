// The big-file finder on a tree of 200,000 files (1,000 folders of 200, in
// two levels; 40 of them sparse files of 64 MiB) against `find DIR -size +NM`
// over the same tree, warm, in one run. Prints the best of five of each and
// their ratio.
//
//   kibrax_cleanup_bench [work-folder]
// (default: the system's temporary folder)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "cleanup/big_files.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kPerFolder = 200;
constexpr int kBigEvery = 5000;        // one big file in this many
constexpr uint64_t kBigSize = 64ull << 20;
constexpr int kMinMb = 10;
constexpr int kRounds = 5;

void make_tree(const stdfs::path& dir) {
    for (int f = 0; f < kFolders; ++f) {
        stdfs::path sub = dir / fmt::format("g{:02}", f / 50) / fmt::format("d{:03}", f);
        stdfs::create_directories(sub);
        for (int i = 0; i < kPerFolder; ++i) {
            const int n = f * kPerFolder + i;
            const std::string p = (sub / fmt::format("f{:06}.dat", n)).string();
            int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) { std::perror(p.c_str()); std::exit(1); }
            if (n % kBigEvery == 0) {
                if (::ftruncate(fd, off_t(kBigSize)) != 0) { std::perror("ftruncate"); std::exit(1); }
            } else if (::write(fd, "kibrax", size_t(n % 7)) < 0) {
                std::perror("write");
                std::exit(1);
            }
            ::close(fd);
        }
    }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
    const stdfs::path dir = base / fmt::format("kibrax-cleanup-bench-{}", ::getpid());
    std::printf("making %d files in %s\n", kFolders * kPerFolder, dir.c_str());
    make_tree(dir);

    const std::string find_cmd = fmt::format("find '{}' -size +{}M > /dev/null", dir.string(), kMinMb);
    size_t found = 0;
    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point t = Clock::now();
        auto list = kibrax::cleanup::find_big_files(dir.string(), uint64_t(kMinMb) << 20, std::chrono::seconds(600), 1000);
        ours = std::min(ours, seconds_since(t));
        found = list.size();
        t = Clock::now();
        if (std::system(find_cmd.c_str()) != 0) { std::fprintf(stderr, "find failed\n"); return 1; }
        theirs = std::min(theirs, seconds_since(t));
    }
    std::printf("big-file finder: %zu files found, %.3f s (best of %d)\n", found, ours, kRounds);
    std::printf("find -size +%dM:  %.3f s (best of %d)\n", kMinMb, theirs, kRounds);
    std::printf("ratio (ours / find): %.2f (goal <= 1.2)\n", ours / theirs);
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    return 0;
}
