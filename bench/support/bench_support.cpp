/*
 * Prepares and times file work for the benchmarks: a fresh work folder, files of a chosen size,
 * and the seconds a step took. The two file makers hand their Fill a buffer and a number, so a
 * Fill that depends on the number alone gives the same files in each run. Failing to make the work
 * folder or to run a command ends the process with 1.
 */
#include "bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace kibrax::bench {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void warm_page_cache(const stdfs::path& folder, uint64_t bytes) {
    const stdfs::path scratch = folder / "warm.bin";
    {
        std::ofstream out(scratch, std::ios::binary);
        const std::string block(8u << 20, 'w');
        for (uint64_t done = 0; done < bytes; done += block.size()) out.write(block.data(), std::streamsize(block.size()));
    }
    stdfs::remove(scratch);
}

// The + 1 gives seed 0 a nonzero start; from zero the shifts would yield only zeros. A tail under
// 8 bytes keeps its old content: of 20 bytes, 16 are filled.
void fill_random(std::string& buf, uint64_t seed) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&buf[i], &x, 8);
    }
}

// Writes whole blocks of 8 MiB, so the size rounds up: 20 MiB gives 24 MiB, filled with numbers 0,
// 1 and 2.
void make_big(const stdfs::path& dir, uint64_t size, Fill fill) {
    stdfs::create_directories(dir);
    std::ofstream out(dir / "big.bin", std::ios::binary);
    std::string block(8 << 20, '\0');
    for (uint64_t done = 0, i = 0; done < size; done += block.size(), ++i) {
        fill(block, i);
        out.write(block.data(), std::streamsize(block.size()));
    }
}

// File 450 becomes d002/f00450.dat with fill number 1450; every 200th file opens a new folder.
void make_small(const stdfs::path& dir, int count, size_t size, Fill fill) {
    std::string bytes(size, '\0');
    for (int i = 0; i < count; ++i) {
        stdfs::path sub = dir / fmt::format("d{:03}", i / 200);
        if (i % 200 == 0) stdfs::create_directories(sub);
        fill(bytes, uint64_t(i) + 1000);
        std::ofstream(sub / fmt::format("f{:05}.dat", i), std::ios::binary)
            .write(bytes.data(), std::streamsize(bytes.size()));
    }
}

// A quote inside the path closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string quoted(const stdfs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

double time_command(const std::string& cmd, const char* what) {
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
    return seconds_since(start);
}

stdfs::path make_work_folder(const stdfs::path& base, const char* prefix) {
    std::string tmpl = (base / fmt::format("{}-XXXXXX", prefix)).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return tmpl;
}

}  // namespace kibrax::bench
