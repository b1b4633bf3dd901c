// Index engine benchmarks: building an index of 1,000,000 13-byte keys in
// ascending, descending and random order; random seeks; a full walk. Reports
// page reads and writes per operation (the file layer's counters) and the
// process's peak resident memory, which must not grow with the index.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ndx/ndx.h"
#include "platform/fault.h"

namespace {

using klv::platform::fault::count;
using klv::platform::fault::Op;

constexpr std::int64_t kKeys = 1'000'000;
// A multiplier coprime with kKeys: i -> i * kStride mod kKeys visits every key
// once in a scattered order without storing a permutation.
constexpr std::int64_t kStride = 7'919 * 13;

std::string bench_dir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("ndx_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

void key13(std::int64_t n, char (&out)[14]) { std::snprintf(out, sizeof out, "%013lld", static_cast<long long>(n)); }

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

enum class Order { ascending, descending, random };

std::int64_t key_of(Order order, std::int64_t i) {
  switch (order) {
    case Order::ascending: return i;
    case Order::descending: return kKeys - 1 - i;
    case Order::random: return (i * kStride) % kKeys;
  }
  return i;
}

// Builds a fresh index of kKeys keys; record number i + 1 for the i-th add.
void build(const std::string& path, Order order) {
  klv::ndx_create(path, "INVOICE", 13, 'C');
  klv::IndexHandle h = klv::kNoIndex;
  klv::ndx_open(path, h);
  char key[14];
  for (std::int64_t i = 0; i < kKeys; ++i) {
    key13(key_of(order, i), key);
    klv::ndx_add(h, std::span<const char>(key, 13), static_cast<std::int32_t>(i + 1));
  }
  klv::ndx_close(h);
}

void BM_Add(benchmark::State& state, Order order) {
  const std::string path = bench_dir() + "/ADD.NDX";
  for (auto _ : state) {
    const long rss_before = peak_rss_kb();
    klv::platform::fault::reset();
    build(path, order);
    state.counters["reads_per_add"] = static_cast<double>(count(Op::read)) / kKeys;
    state.counters["writes_per_add"] = static_cast<double>(count(Op::write)) / kKeys;
    state.counters["syscalls_per_add"] = static_cast<double>(klv::platform::fault::syscalls()) / kKeys;
    state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
    state.counters["rss_growth_kb"] = static_cast<double>(peak_rss_kb() - rss_before);
    state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK_CAPTURE(BM_Add, ascending, Order::ascending)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Add, descending, Order::descending)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Add, random, Order::random)->Iterations(1)->Unit(benchmark::kMillisecond);

// The index the seeks and the walk read: built once, in random order.
const std::string& search_index() {
  static const std::string path = [] {
    std::string p = bench_dir() + "/SEARCH.NDX";
    build(p, Order::random);
    return p;
  }();
  return path;
}

void BM_SeekRandom(benchmark::State& state) {
  const std::string& path = search_index();
  klv::IndexHandle h = klv::kNoIndex;
  klv::ndx_open(path, h);
  klv::platform::fault::reset();
  char key[14];
  std::int64_t i = 0, found = 0;
  for (auto _ : state) {
    key13((i++ * 104'729) % kKeys, key);
    std::uint32_t recno = 0;
    found += klv::ndx_seek(h, std::span<const char>(key, 13), recno) == klv::kNdxOk;
    benchmark::DoNotOptimize(recno);
  }
  state.counters["reads_per_seek"] = static_cast<double>(count(Op::read)) / static_cast<double>(i);
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(i);
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
  klv::ndx_close(h);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeekRandom);

void BM_Walk(benchmark::State& state) {
  const std::string& path = search_index();
  klv::IndexHandle h = klv::kNoIndex;
  klv::ndx_open(path, h);
  std::int64_t entries = 0;
  klv::platform::fault::reset();
  for (auto _ : state) {
    klv::ndx_go_top(h);
    char key[13];
    std::uint32_t recno = 0;
    while (klv::ndx_skip(h, key, recno) == klv::kNdxOk) ++entries;
  }
  state.counters["entries"] = static_cast<double>(entries) / static_cast<double>(state.iterations());
  state.counters["reads_per_walk"] = static_cast<double>(count(Op::read)) / static_cast<double>(state.iterations());
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
  klv::ndx_close(h);
  state.SetItemsProcessed(entries);
}
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  return 0;
}
