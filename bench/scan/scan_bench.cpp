// The installed-program scan of a machine with 2,000 uninstall entries of ten
// values each (1,400 in the 64-bit view, 600 in the 32-bit one), against its
// goal of 50 ms; the fastest and the median of ten scans.
//
//   kibrax_scan_bench [work-folder]
// (default: the system's temporary folder)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "platform/machine.h"
#include "registry/changes.h"
#include "registry/key_read.h"
#include "scan/installed_program.h"

namespace {

using namespace kibrax::bench;
namespace registry = kibrax::registry;

constexpr int kEntries = 2000;
// Part of kEntries, not added to it: entries 0 to 599 go to the 32-bit view and the other 1,400 to
// the 64-bit one.
constexpr int kEntries32 = 600;
constexpr int kRuns = 10;
// Compared with the median, not with the fastest scan.
constexpr double kGoalMs = 50;

// Ten values, as a typical installer writes them.
void add_entry(registry::Changes& changes, int i) {
    // Only queues the values; main commits all entries at once. The number in the key name keeps
    // entries apart: 600 gives {00000258-Vendor}, the doubled braces in the format being literal
    // ones.
    const bool x86 = i < kEntries32;
    const std::string key = fmt::format("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{{{:08X}-Vendor}}", i);
    // Both views use the same path; the last argument alone decides which one the entry lands in.
    const registry::Place place = *registry::Place::parse("HKLM", key, x86 ? "x86" : "x64");
    const std::string folder = fmt::format("C:\\Program Files{}\\Vendor{}\\App{}", x86 ? " (x86)" : "", i % 90, i);
    auto text = [&](const char* name, const std::string& value) {
        changes.set_value(place, name, registry::kSz, registry::sz_bytes(value));
    };
    auto dword = [&](const char* name, uint32_t value) {
        // A DWORD is stored lowest byte first: entry 600 has the size 1000 + 600 * 37 = 23200,
        // stored as A0 5A 00 00.
        const uint8_t bytes[] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        changes.set_value(place, name, registry::kDword, bytes);
    };
    text("DisplayName", fmt::format("Application {}", i));
    text("DisplayVersion", fmt::format("{}.{}.{}", i % 7, i % 13, i));
    text("Publisher", fmt::format("Vendor {}", i % 90));
    text("InstallLocation", folder);
    text("UninstallString", fmt::format("\"{}\\unins000.exe\" /SILENT", folder));
    text("DisplayIcon", fmt::format("{}\\app.exe,0", folder));
    dword("EstimatedSize", uint32_t(1000 + i * 37));
    text("InstallDate", "20240115");
    text("URLInfoAbout", fmt::format("https://vendor{}.example/", i % 90));
    dword("NoModify", 1);
}

}  // namespace

int main(int argc, char** argv) {
    const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
    const stdfs::path dir = make_work_folder(base, "kibrax-scan-bench");
    // The unnamed stream closes at once, so the file is written before use_machine gets the
    // folder.
    std::ofstream(dir / "machine.json") << "{}";
    if (auto r = kibrax::platform::use_machine(dir.string()); !r.has_value()) {
        std::fprintf(stderr, "machine: %s\n", r.error().chain().c_str());
        return 1;
    }
    registry::Changes changes;
    for (int i = 0; i < kEntries; ++i) add_entry(changes, i);
    // One failed change ends the run, since the scan would then work on fewer entries than the
    // goal is set for.
    for (const kibrax::Status& made : changes.commit()) {
        if (!made.has_value()) {
            std::fprintf(stderr, "registry: %s\n", made.error().chain().c_str());
            return 1;
        }
    }

    (void)kibrax::scan::list_installed_programs();  // the store loaded once, as in a running program
    std::vector<double> ms;
    for (int run = 0; run < kRuns; ++run) {
        const Clock::time_point start = Clock::now();
        // The list is built inside the timed part, while the check of its length comes after the
        // clock is read. The exact match catches entries missing from either view as well as
        // entries listed twice.
        const size_t found = kibrax::scan::list_installed_programs().size();
        ms.push_back(seconds_since(start) * 1000);
        if (found != size_t(kEntries)) {
            std::fprintf(stderr, "scan found %zu entries of %d\n", found, kEntries);
            return 1;
        }
    }
    // Sorted so that the front is the fastest; with ten runs ms[5] is the sixth fastest, the
    // slower of the two middle ones. A median above the goal adds a note to the line but still
    // exits with 0.
    std::sort(ms.begin(), ms.end());
    std::printf("installed-program scan, %d entries: fastest %.1f ms, median %.1f ms (goal <= %.0f ms)%s\n",
                kEntries, ms.front(), ms[ms.size() / 2], kGoalMs, ms[ms.size() / 2] <= kGoalMs ? "" : "  ABOVE GOAL");
    (void)kibrax::platform::use_machine("");
    stdfs::remove_all(dir);
    return 0;
}
