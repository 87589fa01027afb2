// First, in one run, bundles of 800 and of 8,000 registry values applied and
// rolled back (the larger must take at most 15 x the smaller, and the apply's
// store writes grow with the items, not the values), with the store visits of
// a bundle of one tree of 40 values. Then the registry store's writes (one
// value per change and a whole batch), and the reads of services_under_folder
// and a deep snapshot on a machine with many services.
//
//   kibrax_registry_bench [--bundles-only] [--benchmark_filter=...]
// Works in fresh folders under the system's temporary folder.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "archive/zip_writer.h"
#include "bundle/apply.h"
#include "bundle/manifest.h"
#include "platform/machine.h"
#include "platform/registry_store.h"
#include "registry/registry.h"
#include "registry/snapshot.h"
#include "util/digest.h"

namespace {

namespace reg = kibrax::platform::reg;
namespace kreg = kibrax::registry;

constexpr int kServices = 600;

// mkdtemp overwrites the six X in place, so pattern must be a writable buffer and holds the real
// path once the call returns.
std::string fresh_dir(const std::string& tag) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("kibrax-bench-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// The number picks one of 50 vendor folders, so services share them: with 600 services, 7, 57, ...
// 557 all name Vendor7, which gives the folder query below 12 services to find.
reg::RawValue image(int i) {
    return {"ImagePath", reg::kExpandSz,
            reg::sz_bytes(fmt::format("\"C:\\Program Files\\Vendor{}\\svc.exe\" -k run", i % 50))};
}

// A fresh machine folder, current while it lives.
class FreshMachine {
public:
    // The temporary stream is closed at the end of its statement, so machine.json is complete on
    // disk before use_machine is given the folder.
    explicit FreshMachine(const std::string& tag) : dir_(fresh_dir(tag)) {
        std::ofstream(dir_ + "/machine.json") << R"({"drives": [{"letter": "C", "host_root": "/"}]})";
        if (auto used = kibrax::platform::use_machine(dir_); !used.has_value()) std::abort();
    }
    // A copy would delete the same folder a second time and change the current machine under the
    // other object. Code that must end a machine early holds it in a unique_ptr.
    FreshMachine(const FreshMachine&) = delete;
    // The current machine is changed first, so the folder is not removed while it is still in use
    // as one.
    ~FreshMachine() {
        (void)kibrax::platform::use_machine("");
        std::filesystem::remove_all(dir_);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// Takes the parse result without a check, so it is meant for the well-formed paths built in this
// file.
kreg::Place place(const std::string& path) { return kreg::Place::parse("HKLM", path, "native").value(); }

// The failures of a commit end the benchmark with the first.
void check(benchmark::State& state, const std::vector<kibrax::Status>& done) {
    for (const kibrax::Status& s : done)
        if (!s.has_value()) return state.SkipWithError(s.error().message().c_str());
}

// Each pass builds and commits its own Changes, so the time covers a full commit for a single
// value. The machine is made outside the loop and is not timed. As i is raised before use, the
// passes write S1 to S300, each a new service.
void BM_SetValueEach(benchmark::State& state) {
    FreshMachine machine("each");
    int i = 0;
    for (auto _ : state) {
        ++i;
        const reg::RawValue v = image(i);
        kreg::Changes one;
        one.set_value(place(fmt::format("SYSTEM\\CurrentControlSet\\Services\\S{}", i % kServices)), v.name, v.type, v.data);
        check(state, one.commit());
    }
}
// The store grows with each pass, so the mean depends on how many passes there are; a fixed count
// keeps runs comparable. Above 599 passes the modulo would return to services already written.
BENCHMARK(BM_SetValueEach)->Unit(benchmark::kMillisecond)->Iterations(300);

// Every service's value in one commit.
kreg::Changes services_batch() {
    // Nothing reaches the store here: the caller commits, after making a FreshMachine current.
    kreg::Changes all;
    for (int i = 0; i < kServices; ++i) {
        const reg::RawValue v = image(i);
        all.set_value(place(fmt::format("SYSTEM\\CurrentControlSet\\Services\\S{}", i)), v.name, v.type, v.data);
    }
    return all;
}

// Each pass gets an empty machine, so the commit creates 600 values and never overwrites those of
// the pass before. Building the machine and the batch stays outside the timed part.
void BM_ApplyBatch(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto machine = std::make_unique<FreshMachine>("batch");
        kreg::Changes all = services_batch();
        state.ResumeTiming();
        check(state, all.commit());
        state.PauseTiming();
        // Reset by hand while the clock is paused; left to the end of the scope, the removal of
        // the folder would be timed.
        machine.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ApplyBatch)->Unit(benchmark::kMillisecond);

// A machine folder with many services, current for the read benchmarks.
class ServicesMachine : public benchmark::Fixture {
public:
    // Adds 160 values to the 600 services: deep grows by one key per level, from
    // SOFTWARE\Vendor\L0 down to L7, with 20 values in each.
    void SetUp(const benchmark::State&) override {
        machine_ = std::make_unique<FreshMachine>("machine");
        kreg::Changes all = services_batch();
        std::string deep = "SOFTWARE\\Vendor";
        for (int level = 0; level < 8; ++level) {
            deep += fmt::format("\\L{}", level);
            for (int v = 0; v < 20; ++v) all.set_value(place(deep), fmt::format("v{}", v), reg::kSz, reg::sz_bytes("C:\\x"));
        }
        // The state is const here, so a failure can't be reported through SkipWithError and ends
        // the process.
        for (const kibrax::Status& s : all.commit())
            if (!s.has_value()) std::abort();
    }
    // The old machine must go before the next SetUp. The assignment there builds the new machine
    // first, and destroying an old one after that would take the current machine away from the new
    // one.
    void TearDown(const benchmark::State&) override { machine_.reset(); }

private:
    std::unique_ptr<FreshMachine> machine_;
};

BENCHMARK_DEFINE_F(ServicesMachine, ServicesUnderFolder)(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kreg::services_under_folder("C:\\Program Files\\Vendor7"));
}
BENCHMARK_REGISTER_F(ServicesMachine, ServicesUnderFolder)->Unit(benchmark::kMillisecond);

// Times the read and the serializing together. Depth 8 matches the eight nested keys that SetUp
// made below Vendor.
BENCHMARK_DEFINE_F(ServicesMachine, SnapshotDepth8)(benchmark::State& state) {
    for (auto _ : state) {
        auto node = kreg::reg_snapshot_key("HKLM", "SOFTWARE\\Vendor", "native", 8);
        benchmark::DoNotOptimize(kreg::serialize_key_node(*node));
    }
}
BENCHMARK_REGISTER_F(ServicesMachine, SnapshotDepth8)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- bundles

namespace bundle = kibrax::bundle;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "registry bench: %s\n", what.c_str());
    std::exit(1);
}

// One registry item: HKCU\Software\Bench\Item{n} holding its values in
// subkeys of 50 (strings and numbers, as a program's settings).
kreg::KeyNode item_tree(int item, int values) {
    // The name holds a whole path below the hive, not a single key name. Value 0 opens the first
    // subkey, so keys.back() exists before anything is added to it; 100 values give K000 and K001.
    // Every third value is a number in little-endian order: 300 goes into K006 as the bytes 44, 1,
    // 0, 0. Two bytes carry the number, enough up to 65,535.
    kreg::KeyNode root;
    root.name = fmt::format("Software\\Bench\\Item{}", item);
    for (int v = 0; v < values; ++v) {
        if (v % 50 == 0) root.keys.push_back(kreg::KeyNode{fmt::format("K{:03}", v / 50), {}, {}});
        const bool text = v % 3 != 0;
        std::vector<uint8_t> data = text ? reg::sz_bytes(fmt::format("C:\\Program Files\\Bench\\data\\file{}.dat", v))
                                         : std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), 0, 0};
        const uint32_t type = text ? reg::kSz : reg::kDword;
        root.keys.back().values.push_back(
            kreg::Value{fmt::format("Setting{:05}", v), type, kreg::hex_bytes(data), kreg::value_preview(type, data)});
    }
    return root;
}

// The id ties three records of an item together: its place in the plan, its line in the registry
// list and its entry in the archive. All three must be added for each item.
void write_registry_bundle(const std::string& path, int items, int values_per_item) {
    bundle::Bundle m;
    m.schema = std::string(bundle::kBundleSchema);
    m.engine = "0.6.1";
    m.plan = bundle::Plan{std::string(bundle::kPlanSchema), bundle::SourceInfo{"bench", "bench", std::nullopt, "0.6.1", 0},
                          {bundle::PlannedApp{"Bench", std::nullopt, std::nullopt, "x64", "", {}, {}, {}}},
                          {}};
    auto zip = kibrax::archive::ZipWriter::create(path);
    if (!zip.has_value()) die(zip.error().chain());
    for (int i = 0; i < items; ++i) {
        const std::string id = fmt::format("reg{}", i);
        const kreg::KeyNode tree = item_tree(i, values_per_item);
        m.plan.apps[0].items.push_back(bundle::RegTreeItem{id, "HKCU", tree.name, "native", {}});
        const std::string text = kreg::serialize_key_node(tree);
        // Size and digest are taken from the very text that is stored below, so they must be
        // recomputed if it changes.
        m.registry.push_back({id, "HKCU\\" + tree.name, text.size(), kibrax::sha256_bytes_hex(text)});
        if (auto added = zip->add_bytes(bundle::registry_entry_name(id), text); !added.has_value()) die(added.error().chain());
    }
    // Written after the loop, because m is complete only once each item has added its size and
    // digest.
    if (auto added = zip->add_bytes(std::string(bundle::kManifestName), bundle::serialize_bundle(m)); !added.has_value())
        die(added.error().chain());
    if (auto done = zip->finish(); !done.has_value()) die(done.error().chain());
}

// Times are in seconds; the counts are the store's work during that step alone.
struct BundleRun {
    double apply = 0, rollback = 0;
    reg::StoreCounts apply_counts, rollback_counts;
};

// The store's counters run on from one bundle to the next, so a step's share is the later reading
// a less the earlier reading b.
reg::StoreCounts minus(const reg::StoreCounts& a, const reg::StoreCounts& b) {
    return {a.visits - b.visits, a.locked_writes - b.locked_writes, a.saves - b.saves};
}

// Applies and rolls back a bundle of items x values_per_item values on a
// fresh machine whose registry holds only Windows' own keys.
BundleRun run_bundle(int items, int values_per_item) {
    // Bundle and journal lie inside the machine's folder and go with it. The journal written by
    // the apply is the rollback's only input, so the two steps must run in this order.
    FreshMachine machine("bundle");
    const std::string kbx = machine.dir() + "/bench.kbx";
    write_registry_bundle(kbx, items, values_per_item);
    const std::string journal = machine.dir() + "/journal.json";
    BundleRun r;
    reg::StoreCounts at = kreg::store_counts();
    auto start = Clock::now();
    auto applied = bundle::bundle_apply(kbx, false, journal);
    // The clock is read before the counters and the checks, so neither adds to the time.
    r.apply = seconds_since(start);
    r.apply_counts = minus(kreg::store_counts(), at);
    if (!applied.has_value()) die(applied.error().chain());
    // Skipped items would make the apply look fast for work it did not do, so the run ends here.
    if (!applied->skipped.empty()) die("apply skipped " + applied->skipped.front());
    if (bundle::apply_counts(*applied).values != size_t(items) * values_per_item) die("apply wrote too little");
    // A new starting point, so that the apply and the checks after it are not counted as rollback
    // work.
    at = kreg::store_counts();
    start = Clock::now();
    auto rolled = bundle::bundle_rollback(journal, false);
    r.rollback = seconds_since(start);
    r.rollback_counts = minus(kreg::store_counts(), at);
    if (!rolled.has_value()) die(rolled.error().chain());
    if (!rolled->not_undone.empty()) die("rollback left " + rolled->not_undone.front());
    // No item names this key itself; it exists only as the parent of the Item keys, so this tests
    // that the rollback also removes parents the apply had to create.
    if (kreg::read_key(kreg::Place::parse("HKCU", "Software\\Bench", "native").value(), 0)->present())
        die("rollback left Software\\Bench");
    return r;
}

std::string counts_text(const reg::StoreCounts& c) {
    return fmt::format("{} visits, {} locked writes, {} saves", c.visits, c.locked_writes, c.saves);
}

void bench_bundles() {
    const BundleRun forty = run_bundle(1, 40);
    std::printf("bundle of one tree of 40 values: apply %s; rollback %s\n", counts_text(forty.apply_counts).c_str(),
                counts_text(forty.rollback_counts).c_str());
    // The same items with ten times the values, then ten times the items.
    constexpr int kItems = 8;
    (void)run_bundle(kItems, 100);  // warm-up
    // Measured after an unrecorded run of the same size. First-use costs would otherwise slow the
    // small run and make the ratio look better than it is.
    const BundleRun small = run_bundle(kItems, 100);
    const BundleRun large = run_bundle(kItems, 1000);
    const double small_total = small.apply + small.rollback, large_total = large.apply + large.rollback;
    std::printf("%d items,   800 values: apply %.3f s, rollback %.3f s; apply %s\n", kItems, small.apply, small.rollback,
                counts_text(small.apply_counts).c_str());
    std::printf("%d items, 8,000 values: apply %.3f s, rollback %.3f s; apply %s\n", kItems, large.apply, large.rollback,
                counts_text(large.apply_counts).c_str());
    // Work that grows in step with the values would give about 10 x, so 15 x leaves room for
    // noise. The goal is printed, not enforced: missing it does not change the exit code.
    std::printf("8,000 / 800 values: apply %.2f x, rollback %.2f x, together %.2f x (goal <= 15 x)\n",
                large.apply / small.apply, large.rollback / small.rollback, large_total / small_total);
    // As many values as the large run but in 80 items instead of 8, so comparing the two lines of
    // counts shows whether store writes follow the items or the values.
    const BundleRun many = run_bundle(kItems * 10, 100);
    std::printf("%d items, 8,000 values: apply %.3f s, rollback %.3f s; apply %s\n", kItems * 10, many.apply,
                many.rollback, counts_text(many.apply_counts).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool only_bundles = false;
    // Looked up by hand before the benchmark library reads the arguments; with the flag set, main
    // returns without starting the library.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--bundles-only") == 0) only_bundles = true;
    bench_bundles();
    if (only_bundles) return 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
