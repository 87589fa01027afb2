// The LAN transfer on loopback against a raw TCP copy of the same bytes, in
// the same run: one 2 GiB file (also against one SHA-256 pass over it in
// memory), then 10,000 files of 100 KiB. Each transfer is sent and verified
// (every digest compared). Each case runs five times (KIBRAX_BENCH_RUNS);
// the median and the spread of each ratio are printed beside its goal, with
// the CPU time both ends spent and the machine's load, and last what the
// steps of one small file cost on their own. Run by hand, never by ctest:
//   kibrax_net_bench [WORK_FOLDER]
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif

#include "bench_support.h"
#include "net/channel.h"
#include "net/crypto.h"
#include "net/receiver.h"
#include "net/sender.h"
#include "net/socket.h"
#include "util/digest.h"

namespace stdfs = std::filesystem;
using namespace kibrax::net;
using Clock = std::chrono::steady_clock;

namespace {

// Smaller runs for profiling: KIBRAX_BENCH_BIG_MIB and KIBRAX_BENCH_SMALL_COUNT.
uint64_t env_or(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}
const uint64_t kBigSize = env_or("KIBRAX_BENCH_BIG_MIB", 2048) << 20;
const int kSmallCount = static_cast<int>(env_or("KIBRAX_BENCH_SMALL_COUNT", 10'000));
const int kRuns = std::max(1, static_cast<int>(env_or("KIBRAX_BENCH_RUNS", 5)));
constexpr size_t kSmallSize = 100 * 1024;

// The bytes of a bench file, block by block (1 MiB each, the last maybe shorter).
template <class Each>
void generate(uint64_t size, uint64_t seed, Each&& each) {
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (uint64_t done = 0; done < size;) {
        for (auto& w : block) w = rng();
        size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * 8));
        each(reinterpret_cast<const char*>(block.data()), n);
        done += n;
    }
}

void write_file(const std::string& path, uint64_t size, uint64_t seed) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        std::exit(1);
    }
    generate(size, seed, [&](const char* p, size_t n) { std::fwrite(p, 1, n, f); });
    std::fclose(f);
}

// The yardstick of the large file: one SHA-256 pass over the same bytes in
// memory. They are made 64 MiB at a time, each part digested once it is
// whole, and only the digesting is timed.
double sha256_in_memory(uint64_t size, uint64_t seed) {
    constexpr size_t kPart = 64u << 20;
    std::vector<char> part;
    part.reserve(kPart);
    kibrax::Sha256 sha;
    Clock::duration spent{};
    auto digest_part = [&] {
        auto start = Clock::now();
        sha.update(part.data(), part.size());
        spent += Clock::now() - start;
        part.clear();
    };
    generate(size, seed, [&](const char* p, size_t n) {
        part.insert(part.end(), p, p + n);
        if (part.size() >= kPart) digest_part();
    });
    if (!part.empty()) digest_part();
    (void)sha.finish_hex();
    return std::chrono::duration<double>(spent).count();
}

struct Item {
    std::string rel;
    std::string path;
    uint64_t size;
};

std::vector<Item> list_files(const std::string& root) {
    std::vector<Item> out;
    for (auto& e : stdfs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out.push_back({stdfs::relative(e.path(), root).string(), e.path().string(), e.file_size()});
    return out;
}

// The baseline: each file's name, size and bytes over one plain TCP
// connection, written to files on the other side.
double raw_copy(const std::string& src, const std::string& dst) {
    auto items = list_files(src);
    auto listener = *TcpListener::bind("127.0.0.1", 0);
    uint16_t port = *listener.local_port();
    std::thread rx([&] {
        std::optional<TcpStream> s;
        while (!s) {
            auto a = listener.accept();
            if (a.has_value() && *a) s = std::move(**a);
        }
        std::vector<char> buf(1 << 20);
        WaitPolicy p;
        auto read_exact = [&](void* d, size_t n) {
            char* c = static_cast<char*>(d);
            while (n > 0) {
                auto r = s->read_some(c, n, p);
                if (!r.has_value() || *r == 0) return false;
                c += *r;
                n -= *r;
            }
            return true;
        };
        for (;;) {
            uint32_t name_len;
            if (!read_exact(&name_len, 4)) return;
            std::string name(name_len, '\0');
            uint64_t size;
            read_exact(name.data(), name_len);
            read_exact(&size, 8);
            std::string path = dst + "/" + name;
            stdfs::create_directories(stdfs::path(path).parent_path());
            FILE* f = std::fopen(path.c_str(), "wb");
            while (size > 0) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(size, buf.size()));
                read_exact(buf.data(), n);
                std::fwrite(buf.data(), 1, n, f);
                size -= n;
            }
            std::fclose(f);
        }
    });
    auto start = Clock::now();
    auto s = *TcpStream::connect("127.0.0.1", port);
    std::vector<char> buf(1 << 20);
    for (const auto& it : items) {
        uint32_t name_len = static_cast<uint32_t>(it.rel.size());
        (void)s.write_all(&name_len, 4, Millis(60'000));
        (void)s.write_all(it.rel.data(), name_len, Millis(60'000));
        (void)s.write_all(&it.size, 8, Millis(60'000));
        FILE* f = std::fopen(it.path.c_str(), "rb");
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) (void)s.write_all(buf.data(), n, Millis(60'000));
        std::fclose(f);
    }
    s.shutdown_both();
    rx.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Profiling only the transfer: with KIBRAX_BENCH_PERF_CTL naming the control
// fifo of `perf record -D -1 --control fifo:...`, recording is switched on
// for the Kibrax runs alone; so is callgrind's instrumentation under
// `valgrind --tool=callgrind --instr-atstart=no` (instruction counts of both
// ends, which a loaded machine does not change).
void perf_control(const char* what) {
#if __has_include(<valgrind/callgrind.h>)
    if (std::strcmp(what, "enable") == 0) {
        CALLGRIND_START_INSTRUMENTATION;
    } else {
        CALLGRIND_STOP_INSTRUMENTATION;
    }
#endif
    const char* ctl = std::getenv("KIBRAX_BENCH_PERF_CTL");
    if (ctl == nullptr || *ctl == '\0') return;
    FILE* f = std::fopen(ctl, "w");
    if (f == nullptr) return;
    std::fputs(what, f);
    std::fputc('\n', f);
    std::fclose(f);
}

// CPU seconds of this process (both ends run in it), user and system.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Timed {
    double wall = 0;
    double cpu = 0;
};

Timed kibrax_send(const std::string& src, const std::string& dst, uint64_t expect_files) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    ReceiverOptions o;
    o.bind_address = "127.0.0.1";
    o.beacon.reset();
    auto h = start_receiver(dst, 0, "424242", *stop, nullptr, o);
    if (!h.has_value()) {
        std::fprintf(stderr, "receiver: %s\n", h.error().message().c_str());
        std::exit(1);
    }
    std::atomic<bool> never{false};
    perf_control("enable");
    const double cpu_start = cpu_seconds();
    auto start = Clock::now();
    auto r = net_send_session(src, "127.0.0.1", h->port(), "424242", never, nullptr);
    Timed t{std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu_start};
    perf_control("disable");
    stop->store(true);
    (void)h->join();
    if (!r.has_value() || r->files != expect_files || !r->mismatched.empty() || !r->errors.empty()) {
        std::fprintf(stderr, "transfer failed: %s\n",
                     r.has_value() ? "counts or digests differ" : r.error().message().c_str());
        std::exit(1);
    }
    return t;
}

// What the strict order costs per command: the mean time of one END and its
// reply on an open session, in microseconds.
double command_round_trip(const std::string& dst) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    ReceiverOptions o;
    o.bind_address = "127.0.0.1";
    o.beacon.reset();
    auto h = start_receiver(dst, 0, "424242", *stop, nullptr, o);
    auto s = TcpStream::connect("127.0.0.1", h->port());
    auto ch = client_handshake(std::move(*s), "424242");
    if (!ch.has_value()) std::exit(1);
    (void)ch->write_frame("HELLO bench");
    (void)ch->read_command();
    constexpr int kTurns = 5'000;
    auto start = Clock::now();
    for (int i = 0; i < kTurns; ++i) {
        (void)ch->write_frame("END");
        (void)ch->read_command();
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kTurns;
    (void)ch->write_frame("BYE");
    stop->store(true);
    (void)h->join();
    return us;
}

// The median and the range of a few runs' figures.
struct Spread {
    double median = 0, low = 0, high = 0;
};
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

double load_now() {
    double l = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1) l = -1;
        std::fclose(f);
    }
    return l;
}

// What one small file's steps cost on their own, in microseconds each: the
// budget the transfer's time per file is made of.
void small_file_budget(const std::string& work) {
    std::string bytes(kSmallSize, '\0');
    generate(kSmallSize, 7, [&, at = size_t(0)](const char* p, size_t n) mutable {
        std::memcpy(bytes.data() + at, p, n);
        at += n;
    });
    constexpr int kTurns = 2'000;
    auto per = [&](auto&& step) {
        auto start = Clock::now();
        for (int i = 0; i < kTurns; ++i) step(i);
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kTurns;
    };
    const double sha = per([&](int) { (void)kibrax::sha256_bytes_hex(bytes); });
    Key32 key{};
    Aead aead(key);
    std::vector<uint8_t> sealed(kSmallSize + 16), opened(kSmallSize);
    uint8_t nonce[12] = {}, aad[9] = {};
    const double seal = per([&](int) {
        (void)aead.seal(nonce, aad, sizeof aad, reinterpret_cast<const uint8_t*>(bytes.data()), kSmallSize, sealed.data());
    });
    (void)aead.seal(nonce, aad, sizeof aad, reinterpret_cast<const uint8_t*>(bytes.data()), kSmallSize, sealed.data());
    const double open = per([&](int) { (void)aead.open(nonce, aad, sizeof aad, sealed.data(), sealed.size(), opened.data()); });
    const std::string dir = work + "/budget";
    stdfs::create_directories(dir);
    const double store = per([&](int i) {
        const std::string tmp = dir + "/.t" + std::to_string(i), name = dir + "/f" + std::to_string(i);
        FILE* f = std::fopen(tmp.c_str(), "wbx");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), name.c_str());
    });
    const double stat3 = per([&](int i) {
        struct stat st {};
        (void)::stat((work + "/budget").c_str(), &st);
        (void)::stat(dir.c_str(), &st);
        (void)::stat((dir + "/f" + std::to_string(i)).c_str(), &st);
    });
    stdfs::remove_all(dir);
    std::printf("one 100 KiB file's steps alone: SHA-256 %.1f us, seal %.1f us, open %.1f us, "
                "create+write+rename %.1f us, three stats %.1f us\n",
                sha, seal, open, store, stat3);
}

}  // namespace

int main(int argc, char** argv) {
    std::string work = argc > 1 ? argv[1] : (stdfs::temp_directory_path() / "kibrax-net-bench").string();
    stdfs::remove_all(work);
    const std::string big = work + "/src/Grande", small = work + "/src/Pequenos";
    stdfs::create_directories(big);
    stdfs::create_directories(small);
    std::printf("preparing %s ...\n", work.c_str());
    write_file(big + "/disco.bin", kBigSize, 1);
    for (int i = 0; i < kSmallCount; ++i) {
        std::string dir = small + "/d" + std::to_string(i / 500);
        if (i % 500 == 0) stdfs::create_directories(dir);
        write_file(dir + "/f" + std::to_string(i) + ".bin", kSmallSize, 100 + i);
    }

    struct Case {
        const char* name;
        std::string src;
        uint64_t files;
        uint64_t bytes;
        double raw_goal;  // per cent of the raw copy's goodput
        bool against_sha;  // also timed against one SHA-256 pass in memory
    } cases[] = {
        {"one 2 GiB file", big, 1, kBigSize, 60, true},
        {"10,000 x 100 KiB", small, uint64_t(kSmallCount), uint64_t(kSmallCount) * kSmallSize, 50, false},
    };
    for (const auto& c : cases) {
        std::string raw_dst = work + "/raw", our_dst = work + "/ours";
        std::vector<double> raw_s, ours_s, cpu_s, of_raw, of_sha, loads;
        for (int run = 0; run < kRuns; ++run) {
            stdfs::create_directories(raw_dst);
            stdfs::create_directories(our_dst);
            // Each run starts with no dirty pages waiting for the disk, so
            // neither pays for the other's write-back. The large file's raw copy
            // goes before the transfer, so the transfer does not pay for the
            // memory it holds either; the many files' copy stays until both ran,
            // since a file system that has just freed thousands of inodes makes
            // the next thousands of new files search past them.
            const bool one_file = c.files == 1;
            const uint64_t warm = c.bytes + (uint64_t(256) << 20);
            ::sync();
            kibrax::bench::warm_page_cache(work, warm);
            loads.push_back(load_now());
            double raw = raw_copy(c.src, raw_dst);
            if (one_file) stdfs::remove_all(raw_dst);
            ::sync();
            kibrax::bench::warm_page_cache(work, warm);
            Timed ours = kibrax_send(c.src, our_dst, c.files);
            stdfs::remove_all(our_dst);
            stdfs::remove_all(raw_dst);
            raw_s.push_back(raw);
            ours_s.push_back(ours.wall);
            cpu_s.push_back(ours.cpu);
            of_raw.push_back(100.0 * raw / ours.wall);
            // The raw copy on loopback varies too much to be the only yardstick.
            if (c.against_sha) of_sha.push_back(ours.wall / sha256_in_memory(kBigSize, 1));
        }
        const double gb = static_cast<double>(c.bytes) / 1e9;
        const Spread r = spread(raw_s), o = spread(ours_s), cpu = spread(cpu_s), pr = spread(of_raw), ld = spread(loads);
        std::printf("%-22s %d runs, load %.1f-%.1f: raw %.2f s (%.2f-%.2f), kibrax %.2f s (%.2f-%.2f), %.2f GB/s, "
                    "CPU of both ends %.2f s (%.2f-%.2f)\n",
                    c.name, kRuns, ld.low, ld.high, r.median, r.low, r.high, o.median, o.low, o.high, gb / o.median,
                    cpu.median, cpu.low, cpu.high);
        std::printf("%-22s %.1f %% of raw (%.1f-%.1f) (goal >= %.0f %%: %s)\n", "", pr.median, pr.low, pr.high,
                    c.raw_goal, pr.median >= c.raw_goal ? "met" : "not met");
        if (c.against_sha) {
            const Spread x = spread(of_sha);
            std::printf("%-22s %.2f x one SHA-256 pass in memory (%.2f-%.2f) (goal <= 1.30: %s)\n", "", x.median,
                        x.low, x.high, x.median <= 1.30 ? "met" : "not met");
        }
        if (c.files > 1)
            std::printf("%-22s %.0f us a file (raw %.0f us), %.0f us of CPU a file\n", "", 1e6 * o.median / c.files,
                        1e6 * r.median / c.files, 1e6 * cpu.median / c.files);
    }
    stdfs::create_directories(work + "/rtt");
    std::printf("one command and its reply: %.1f us\n", command_round_trip(work + "/rtt"));
    small_file_budget(work);
    stdfs::remove_all(work);
    return 0;
}
