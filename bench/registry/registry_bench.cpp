// The registry store's writes (one value per change and a whole batch), and
// the reads of services_under_folder and a deep snapshot on a machine with
// many services.
//
//   kibrax_registry_bench [--benchmark_filter=...]
// Works in a fresh folder under the system's temporary folder.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/machine.h"
#include "platform/registry_store.h"
#include "registry/registry.h"
#include "registry/snapshot.h"

namespace {

namespace reg = kibrax::platform::reg;
namespace kreg = kibrax::registry;

constexpr int kServices = 600;

std::string fresh_dir(const std::string& tag) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("kibrax-bench-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

reg::RawValue image(int i) {
    return {"ImagePath", reg::kExpandSz,
            reg::sz_bytes(fmt::format("\"C:\\Program Files\\Vendor{}\\svc.exe\" -k run", i % 50))};
}

void BM_SetValueEach(benchmark::State& state) {
    const std::string dir = fresh_dir("each");
    reg::Store store(dir, false);
    int i = 0;
    for (auto _ : state) {
        ++i;
        auto r = store.set_value(reg::Hive::LocalMachine,
                                 fmt::format("SYSTEM\\CurrentControlSet\\Services\\S{}", i % kServices),
                                 reg::View::Bits64, image(i));
        if (!r.has_value()) state.SkipWithError(r.error().message().c_str());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SetValueEach)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_ApplyBatch(benchmark::State& state) {
    std::vector<reg::Edit> edits;
    for (int i = 0; i < kServices; ++i)
        edits.push_back({reg::Hive::LocalMachine, fmt::format("SYSTEM\\CurrentControlSet\\Services\\S{}", i),
                         reg::View::Bits64, image(i)});
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = fresh_dir("batch");
        state.ResumeTiming();
        auto r = reg::Store(dir, false).apply(edits);
        if (!r.has_value()) state.SkipWithError(r.error().message().c_str());
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ApplyBatch)->Unit(benchmark::kMillisecond);

// A machine folder with many services, current for the read benchmarks.
class ServicesMachine : public benchmark::Fixture {
public:
    void SetUp(const benchmark::State&) override {
        dir_ = fresh_dir("machine");
        std::ofstream(dir_ + "/machine.json") << "{}";
        std::vector<reg::Edit> edits;
        for (int i = 0; i < kServices; ++i)
            edits.push_back({reg::Hive::LocalMachine,
                             fmt::format("SYSTEM\\CurrentControlSet\\Services\\S{}", i), reg::View::Bits64,
                             image(i)});
        std::string deep = "SOFTWARE\\Vendor";
        for (int level = 0; level < 8; ++level) {
            deep += fmt::format("\\L{}", level);
            for (int v = 0; v < 20; ++v)
                edits.push_back({reg::Hive::LocalMachine, deep, reg::View::Bits64,
                                 reg::RawValue{fmt::format("v{}", v), reg::kSz, reg::sz_bytes("C:\\x")}});
        }
        (void)reg::Store(dir_ + "/registry", false).apply(edits);
        (void)kibrax::platform::use_machine(dir_);
    }
    void TearDown(const benchmark::State&) override {
        (void)kibrax::platform::use_machine("");
        std::filesystem::remove_all(dir_);
    }

private:
    std::string dir_;
};

BENCHMARK_F(ServicesMachine, ServicesUnderFolder)(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kreg::services_under_folder("C:\\Program Files\\Vendor7"));
}
BENCHMARK_REGISTER_F(ServicesMachine, ServicesUnderFolder)->Unit(benchmark::kMillisecond);

BENCHMARK_F(ServicesMachine, SnapshotDepth8)(benchmark::State& state) {
    for (auto _ : state) {
        auto node = kreg::reg_snapshot_key("HKLM", "SOFTWARE\\Vendor", "native", 8);
        benchmark::DoNotOptimize(kreg::serialize_key_node(*node));
    }
}
BENCHMARK_REGISTER_F(ServicesMachine, SnapshotDepth8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
