// What history_list reads of a 300 MB log: the newest 100 entries from its
// end, the counts of the whole log block by block, and the counts after one
// more entry, from those kept beside the log. Prints the best of five of each.
//
//   kibrax_history_bench [work-folder]
// (default: the system's temporary folder)
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "bench_support.h"
#include "history/history.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace {

using namespace kibrax::bench;

constexpr uint64_t kLogBytes = uint64_t{300} << 20;
constexpr size_t kShown = 100;
constexpr uint64_t kListedBytes = uint64_t{16} << 20;  // as the listing reads
constexpr int kRounds = 5;

void make_log(const stdfs::path& file) {
    std::ofstream out(file, std::ios::binary);
    uint64_t written = 0;
    for (uint64_t i = 0; written < kLogBytes; ++i) {
        const std::string undo =
            i % 10 == 0 ? fmt::format(R"({{"kind":"unmove","journal":"C:\\K\\journal\\move-{}.json"}})", i) : "null";
        const std::string line = fmt::format(
            R"({{"id":"{}-000000000","ts":{},"kind":"move","title":"Programa {} movido para D:\\Apps","ok":true,)"
            R"("detail":{{"bytes":123456789,"files":4242,"from":"C:\\Program Files\\App {}","to":"D:\\Apps\\App {}"}},"undo":{}}})"
            "\n",
            1700000000 + i, 1700000000 + i, i, i, i, undo);
        out << line;
        written += line.size();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
    const stdfs::path dir = make_work_folder(base, "kibrax-history-bench");
    kibrax::platform::set_process_env("KIBRAX_DATA_DIR", kibrax::fs::windows_path(dir.string()));
    std::printf("writing a %llu MiB log in %s\n", static_cast<unsigned long long>(kLogBytes >> 20), dir.c_str());
    make_log(dir / "history.jsonl");

    double tail = 1e9, counts = 1e9, appended = 1e9;
    size_t shown = 0;
    kibrax::HistoryCounts c;
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point t = Clock::now();
        shown = kibrax::history_read_tail(kShown, kListedBytes).size();
        tail = std::min(tail, seconds_since(t));
        // Without the counts kept beside the log: every line is read.
        stdfs::remove(dir / "history.counts");
        t = Clock::now();
        c = kibrax::history_counts();
        counts = std::min(counts, seconds_since(t));
        // With them, after one more entry: only that line is read.
        if (!kibrax::record_history(kibrax::HistoryKind::Clean, "bench", true, nullptr, std::nullopt).has_value()) return 1;
        t = Clock::now();
        c = kibrax::history_counts();
        appended = std::min(appended, seconds_since(t));
    }
    std::printf("newest %zu entries from the end: %.4f s (best of %d)\n", shown, tail, kRounds);
    std::printf("counts of the whole log (%llu entries, %llu undoable): %.3f s (best of %d)\n",
                static_cast<unsigned long long>(c.entries), static_cast<unsigned long long>(c.with_undo), counts,
                kRounds);
    std::printf("counts after one append, from the kept counts: %.4f s (best of %d)\n", appended, kRounds);
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    return 0;
}
