// A folder image of a mixed tree timed against `zip -r -6` of the same tree,
// and a volume image of a 4 GiB file, full (stored, then deflated and timed
// against `pigz -6` of the same file) and then incremental against it with
// nothing changed; prints the ratio and MB/s of each.
//
//   kibrax_image_bench [work-folder [folder|volume [volume-MiB]]]
// (default: the system's temporary folder, both cases, 4096 MiB)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "image/folder_image.h"
#include "image/volume_image.h"

namespace {

using namespace kibrax::bench;
using kibrax::image::VolumeCreate;

// 4 GiB unless the command line asks for another size (a machine short of
// memory for the page cache).
uint64_t kVolumeSize = uint64_t(4) << 30;

// Text-like bytes that compress about as well as documents and sources do.
void fill_text(std::string& buf, uint64_t seed) {
    static const char* words[] = {"kibrax ", "imagem ", "pasta ", "arquivo ", "volume ", "bloco ", "dados ",
                                  "restaurar ", "copia ", "\n", "config=1 ", "<tag> ", "0x3f2a ", "valor "};
    uint64_t x = seed + 7;
    size_t i = 0;
    while (i < buf.size()) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const char* w = words[(x >> 33) % (sizeof words / sizeof *words)];
        for (; *w != '\0' && i < buf.size(); ++w) buf[i++] = *w;
    }
}

void write_file(const stdfs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// 3,000 small text files, 300 binary files of 256 KiB, 8 large files of 16 MiB (half text, half random).
uint64_t make_tree(const stdfs::path& dir) {
    uint64_t total = 0;
    for (int i = 0; i < 3000; ++i) {
        stdfs::path sub = dir / fmt::format("docs/d{:02}", i / 100);
        if (i % 100 == 0) stdfs::create_directories(sub);
        std::string b(size_t(1024 + (i * 7919) % 60000), '\0');
        fill_text(b, uint64_t(i));
        write_file(sub / fmt::format("nota{:04}.txt", i), b);
        total += b.size();
    }
    stdfs::create_directories(dir / "fotos");
    for (int i = 0; i < 300; ++i) {
        std::string b(256 * 1024, '\0');
        fill_random(b, uint64_t(i) + 5000);
        write_file(dir / "fotos" / fmt::format("img{:03}.jpg", i), b);
        total += b.size();
    }
    stdfs::create_directories(dir / "grandes");
    for (int i = 0; i < 8; ++i) {
        std::string b(16 << 20, '\0');
        std::string half(8 << 20, '\0');
        fill_text(half, uint64_t(i) + 90);
        std::memcpy(b.data(), half.data(), half.size());
        fill_random(half, uint64_t(i) + 9000);
        std::memcpy(b.data() + half.size(), half.data(), half.size());
        write_file(dir / "grandes" / fmt::format("g{}.bin", i), b);
        total += b.size();
    }
    return total;
}

// A volume as disks are: runs of data and runs of zeros.
void make_volume(const stdfs::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::string block(8 << 20, '\0');
    const std::string zeros(8 << 20, '\0');
    for (uint64_t done = 0, i = 0; done < kVolumeSize; done += block.size(), ++i) {
        if (i % 4 == 3) {
            out.write(zeros.data(), std::streamsize(zeros.size()));
            continue;
        }
        if (i % 2 == 0)
            fill_random(block, i);
        else
            fill_text(block, i);
        out.write(block.data(), std::streamsize(block.size()));
    }
}

double mbps(uint64_t bytes, double secs) { return double(bytes) / (1 << 20) / secs; }

int folder_case(const stdfs::path& work) {
    stdfs::path tree = work / "tree";
    stdfs::remove_all(tree);
    uint64_t total = make_tree(tree);
    std::system("sync");
    const std::string kbi = (work / "tree.kbi").string();
    const std::string zip = (work / "tree.zip").string();
    stdfs::remove(zip);
    // One warm-up read so both see the tree in the page cache.
    std::system(fmt::format("cat $(find '{}' -type f) > /dev/null", tree.string()).c_str());

    auto t0 = Clock::now();
    auto made = kibrax::image::create_folder_image(tree.string(), kbi, true, {}, {});
    double ours = seconds_since(t0);
    if (!made.has_value()) {
        fmt::print(stderr, "folder image failed: {}\n", made.error().chain());
        return 1;
    }
    t0 = Clock::now();
    int rc = std::system(fmt::format("cd '{}' && zip -r -6 -q '{}' .", tree.string(), zip).c_str());
    double theirs = seconds_since(t0);
    if (rc != 0) {
        fmt::print(stderr, "zip failed\n");
        return 1;
    }
    fmt::print("folder image, {} files, {:.1f} MiB: kibrax {:.2f} s ({:.0f} MB/s, {:.1f} MiB), zip -r -6 {:.2f} s "
               "({:.0f} MB/s, {:.1f} MiB); ratio {:.2f} (goal <= 1.0)\n",
               made->manifest.files.size(), double(total) / (1 << 20), ours, mbps(total, ours),
               double(stdfs::file_size(kbi)) / (1 << 20), theirs, mbps(total, theirs),
               double(stdfs::file_size(zip)) / (1 << 20), ours / theirs);
    stdfs::remove_all(tree);
    stdfs::remove(kbi);
    stdfs::remove(zip);
    return 0;
}

int volume_case(const stdfs::path& work) {
    const stdfs::path vol = work / "volume.bin";
    make_volume(vol);
    std::system(fmt::format("cat '{}' > /dev/null", vol.string()).c_str());
    for (bool compress : {false, true}) {
        VolumeCreate full;
        full.source = vol.string();
        full.output = (work / "full.kbi").string();
        full.block_size = 4 << 20;
        full.compress = compress;
        auto t0 = Clock::now();
        auto v = kibrax::image::create_volume_image(full);
        double secs = seconds_since(t0);
        if (!v.has_value()) {
            fmt::print(stderr, "volume image failed: {}\n", v.error().chain());
            return 1;
        }
        if (!compress) {
            fmt::print("volume image, {} MiB, stored: full {:.2f} s, {:.0f} MB/s; ratio {:.2f} to 1 GB/s (goal >= 1.0)\n",
                       kVolumeSize >> 20, secs, mbps(kVolumeSize, secs), double(kVolumeSize) / secs / 1e9);
            // What the disk takes to store the same bytes, synced as the
            // image is: a stored image cannot be faster.
            const stdfs::path copy = work / "volume.copy";
            double dd = time_command(fmt::format("dd if={} of={} bs=4M conv=fsync status=none", quoted(vol), quoted(copy)),
                                     "dd");
            fmt::print("{:<35}[dd of the same bytes, synced, {:.2f} s, {:.0f} MB/s; ratio {:.2f}]\n", "", dd,
                       mbps(kVolumeSize, dd), secs / dd);
            stdfs::remove(copy);
            continue;
        }
        // The yardstick: pigz on every core over the same bytes, its output
        // synced as the image is.
        const stdfs::path gz = work / "volume.gz";
        double pigz = time_command(fmt::format("pigz -6 -c {} > {} && sync {}", quoted(vol), quoted(gz), quoted(gz)),
                                   "pigz -6");
        fmt::print("volume image, {} MiB, deflate: full {:.2f} s, {:.0f} MB/s ({:.1f} MiB); pigz -6 {:.2f} s, {:.0f} MB/s "
                   "({:.1f} MiB); ratio {:.2f} (goal >= 1.0)\n",
                   kVolumeSize >> 20, secs, mbps(kVolumeSize, secs), double(stdfs::file_size(full.output)) / (1 << 20), pigz,
                   mbps(kVolumeSize, pigz), double(stdfs::file_size(gz)) / (1 << 20), pigz / secs);
        stdfs::remove(gz);
    }
    VolumeCreate inc;
    inc.source = vol.string();
    inc.output = (work / "inc.kbi").string();
    inc.block_size = 4 << 20;
    inc.compress = true;
    inc.base = (work / "full.kbi").string();
    auto t0 = Clock::now();
    auto v = kibrax::image::create_volume_image(inc);
    double secs = seconds_since(t0);
    if (!v.has_value()) {
        fmt::print(stderr, "incremental image failed: {}\n", v.error().chain());
        return 1;
    }
    fmt::print("volume image, {} MiB, incremental, nothing changed: {:.2f} s, {:.0f} MB/s (goal >= 2048), {} B\n",
               kVolumeSize >> 20, secs, mbps(kVolumeSize, secs), stdfs::file_size(inc.output));
    stdfs::remove(vol);
    stdfs::remove(work / "full.kbi");
    stdfs::remove(inc.output);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    stdfs::path work = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path() / "kibrax-image-bench";
    std::string which = argc > 2 ? argv[2] : "";
    if (argc > 3) kVolumeSize = std::strtoull(argv[3], nullptr, 10) << 20;
    stdfs::create_directories(work);
    int rc = 0;
    if (which.empty() || which == "folder") rc |= folder_case(work);
    if (which.empty() || which == "volume") rc |= volume_case(work);
    return rc;
}
