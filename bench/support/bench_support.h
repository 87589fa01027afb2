// What the benchmarks share: the clock, made-up file contents and trees, and
// the yardstick commands they run through the shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kibrax::bench {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);

// Incompressible bytes, the same for the same seed.
void fill_random(std::string& buf, uint64_t seed);

using Fill = void (*)(std::string& buf, uint64_t seed);
// One file dir/big.bin of size bytes (8 MiB blocks, each filled afresh).
void make_big(const stdfs::path& dir, uint64_t size, Fill fill);
// count files of size bytes, 200 to a folder: dir/d000/f00000.dat, ...
void make_small(const stdfs::path& dir, int count, size_t size, Fill fill);

// Quoting for the shell: our own temporary paths, single-quoted.
std::string quoted(const stdfs::path& p);
// Runs cmd through the shell and returns its time; a failure ends the
// benchmark with what failed.
double time_command(const std::string& cmd, const char* what);

// Writes a scratch file of `bytes` in folder and deletes it. On a virtual
// machine that hands freed memory back to its host, the first large write
// into the page cache after a pause waits for the host to give the pages
// back (2 s for a GiB on the machine these were tuned on, 0.3 s right after
// a file of that size was deleted). Called before every timed run, so that
// no contender pays that and another not.
void warm_page_cache(const stdfs::path& folder, uint64_t bytes);

// A fresh folder prefix-XXXXXX below base; ends the benchmark when it cannot.
stdfs::path make_work_folder(const stdfs::path& base, const char* prefix);

}  // namespace kibrax::bench
