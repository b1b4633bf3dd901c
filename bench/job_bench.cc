// Benchmarks of the job: world generation, the invoice index build, the
// rating run, and the per-parcel lookup pattern piece by piece.
//
//   job_bench gen DIR PARCELS ascending|random SEED
//   job_bench index DIR      builds DIR/KLV.NDX with the run's sequence of calls
//   job_bench rate DIR       runs the whole job (klvrate) in DIR, in-process
//   job_bench micro DIR [--benchmark_...]   Google Benchmark over the pieces
//                            (a lookup question asked of the files and of the memo)
//
// index and rate print one line of figures on standard error ("key=value"
// pairs, read by bench/run.sh); the job's own output stays on standard
// output. System calls are those the file layer counts
// (platform::fault::syscalls); peak memory is the process's own high-water
// mark, so each measurement runs in a process of its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/measure.h"
#include "bench/world.h"
#include "dbf/field.h"
#include "dbf/table.h"
#include "job/job.h"
#include "ndx/ndx.h"
#include "platform/fault.h"
#include "platform/journal.h"
#include "platform/file.h"
#include "rating/lookup.h"
#include "rating/memo.h"
#include "rating/parcel.h"
#include "rating/rating_context.h"
#include "settings/settings.h"

namespace klv::bench {
namespace {

using platform::fault::Op;
namespace fault = platform::fault;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int usage() {
  std::fprintf(stderr,
               "usage: job_bench gen DIR PARCELS ascending|random SEED\n"
               "       job_bench index DIR\n"
               "       job_bench rate DIR\n"
               "       job_bench micro DIR [--benchmark_...]\n");
  return 2;
}

int gen(int argc, char** argv) {
  if (argc != 6) return usage();
  WorldPlan plan;
  plan.parcels = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const std::string_view order = argv[4];
  if (order == "ascending") {
    plan.order = InvoiceOrder::ascending;
  } else if (order == "random") {
    plan.order = InvoiceOrder::random;
  } else {
    return usage();
  }
  plan.seed = std::strtoull(argv[5], nullptr, 10);
  const std::string err = make_world(argv[2], plan);
  if (!err.empty()) {
    std::fprintf(stderr, "job_bench gen: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

// The invoice index build with the run's calls to the engines (create, open
// the table, open the index, count, then record_read, the INVOICE key and
// ndx_add for every record, close the table, close the index), with the index
// engine's own file operations counted around each add. The run itself builds
// under a temporary name, then syncs and renames the file: a few calls more,
// once per build.
int index(int argc, char** argv) {
  if (argc != 3) return usage();
  if (chdir(argv[2]) != 0) {
    std::perror("chdir");
    return 1;
  }
  const std::string table_path = data_path(".", "KLV.DBF");
  const std::string index_path = data_path(".", "KLV.NDX");
  fault::reset();
  const auto start = std::chrono::steady_clock::now();
  if (ndx_create(index_path, "INVOICE", 13, 'C') != kNdxOk) return 1;
  TableHandle table = kNoTable;
  if (table_open(table_path, table) != kTableOk) return 1;
  TableInfo info;
  table_info(table, info);
  IndexHandle ndx = kNoIndex;
  if (ndx_open(index_path, ndx) != kNdxOk) return 1;
  std::uint32_t count = 0;
  table_record_count(table, count);

  std::vector<char> record(info.data_length);
  std::string key;
  std::uint64_t adds = 0, splits = 0, root_splits = 0;
  std::uint64_t index_reads = 0, index_writes = 0, writes_outside_splits = 0;
  // An add whose split climbs above the leaf (next free grows by 2 or more)
  // also looks for the greatest leaf entry below the new inner page and may
  // read pages off its path for that; the other adds read only their path.
  std::uint64_t max_reads = 0, adds_over_levels = 0, over_levels_without_inner_split = 0;
  NdxInfo before{}, after{};
  ndx_info(ndx, before);
  for (std::uint32_t n = 1;; ++n) {
    bool deleted = false;
    if (record_read(table, n, record, deleted) != kTableOk) break;
    field_get("INVOICE", 13, key, info.fields, record);
    key.resize(13, ' ');
    const std::int64_t r0 = fault::count(Op::read), w0 = fault::count(Op::write);
    ndx_add(ndx, key, static_cast<std::int32_t>(n));
    const auto reads = static_cast<std::uint64_t>(fault::count(Op::read) - r0);
    const auto writes = static_cast<std::uint64_t>(fault::count(Op::write) - w0);
    ndx_info(ndx, after);
    const bool split = after.next_free != before.next_free;
    if (after.root != before.root) ++root_splits;
    if (split) ++splits;
    if (!split) writes_outside_splits += writes;
    // The tree's height before this add: one level, plus one per root split
    // that happened in an earlier add.
    const std::uint64_t levels = 1 + root_splits - (after.root != before.root ? 1 : 0);
    if (reads > levels) {
      ++adds_over_levels;
      if (after.next_free - before.next_free < 2) ++over_levels_without_inner_split;
    }
    if (reads > max_reads) max_reads = reads;
    index_reads += reads;
    index_writes += writes;
    before = after;
    ++adds;
  }
  const std::int64_t w_close0 = fault::count(Op::write);
  table_close(table);
  const std::int64_t table_close_writes = fault::count(Op::write) - w_close0;
  const std::int64_t w_close1 = fault::count(Op::write);
  const int closed = ndx_close(ndx);
  const std::int64_t index_close_writes = fault::count(Op::write) - w_close1;
  const double seconds = seconds_since(start);

  std::fprintf(stderr,
               "mode=index parcels=%llu seconds=%.6f per_second=%.0f syscalls=%lld "
               "syscalls_per_parcel=%.3f levels=%llu splits=%llu index_reads=%llu "
               "index_reads_per_add=%.4f max_reads_per_add=%llu adds_over_levels=%llu "
               "over_levels_without_inner_split=%llu "
               "index_writes=%llu writes_outside_splits=%llu index_close_writes=%lld "
               "table_close_writes=%lld close_status=%d maxrss_kb=%ld\n",
               static_cast<unsigned long long>(adds), seconds,
               seconds > 0 ? static_cast<double>(adds) / seconds : 0.0,
               static_cast<long long>(fault::syscalls()),
               adds ? static_cast<double>(fault::syscalls()) / static_cast<double>(adds) : 0.0,
               static_cast<unsigned long long>(1 + root_splits),
               static_cast<unsigned long long>(splits), static_cast<unsigned long long>(index_reads),
               adds ? static_cast<double>(index_reads) / static_cast<double>(adds) : 0.0,
               static_cast<unsigned long long>(max_reads),
               static_cast<unsigned long long>(adds_over_levels),
               static_cast<unsigned long long>(over_levels_without_inner_split),
               static_cast<unsigned long long>(index_writes),
               static_cast<unsigned long long>(writes_outside_splits),
               static_cast<long long>(index_close_writes), static_cast<long long>(table_close_writes),
               closed, peak_rss_kb());
  return closed == kNdxOk ? 0 : 1;
}

// The whole job, as klvrate runs it, in DIR.
int rate(int argc, char** argv) {
  if (argc != 3) return usage();
  if (chdir(argv[2]) != 0) {
    std::perror("chdir");
    return 1;
  }
  std::uint32_t parcels = 0;
  {
    TableHandle t = kNoTable;
    if (table_open(data_path(".", "KLV.DBF"), t) == kTableOk) {
      table_record_count(t, parcels);
      table_close(t);
    }
  }
  // The benchmark's baseline: the same build with the parcel table's writes
  // not journaled (KLV_BENCH_JOURNAL=off), to measure what the journal costs.
  if (const char* j = std::getenv("KLV_BENCH_JOURNAL"); j != nullptr && std::string_view(j) == "off")
    platform::journal_settings().enabled = false;
  // Batches of another bound (KLV_BENCH_BATCH_BYTES), to weigh the bound.
  if (const char* b = std::getenv("KLV_BENCH_BATCH_BYTES"); b != nullptr && std::atol(b) > 0)
    platform::journal_settings().batch_bytes = static_cast<std::size_t>(std::atol(b));
  fault::reset();
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const int status = job_main();
  const double seconds = seconds_since(start);
  const double cpu = cpu_seconds() - cpu_start;
  const double p = parcels ? static_cast<double>(parcels) : 1.0;
  std::fprintf(stderr,
               "mode=rate parcels=%u seconds=%.6f per_second=%.0f us_per_parcel=%.3f "
               "syscalls=%lld syscalls_per_parcel=%.3f opens=%.3f reads=%.3f writes=%.3f "
               "closes=%.3f stats=%.3f syncs=%lld exit=%d maxrss_kb=%ld cpu_seconds=%.6f "
               "storage_written_kb=%lld\n",
               parcels, seconds, seconds > 0 ? p / seconds : 0.0, seconds * 1e6 / p,
               static_cast<long long>(fault::syscalls()),
               static_cast<double>(fault::syscalls()) / p,
               static_cast<double>(fault::count(Op::open)) / p,
               static_cast<double>(fault::count(Op::read)) / p,
               static_cast<double>(fault::count(Op::write)) / p,
               static_cast<double>(fault::count(Op::close)) / p,
               static_cast<double>(fault::count(Op::stat)) / p,
               static_cast<long long>(fault::count(Op::sync)), status, peak_rss_kb(), cpu,
               storage_written_bytes() / 1024);
  return status;
}

// --- The per-parcel pattern piece by piece -------------------------------

// Reports the file layer's system calls per iteration next to the time.
class SyscallCounter {
 public:
  explicit SyscallCounter(benchmark::State& state) : state_(state) { fault::reset(); }
  ~SyscallCounter() {
    const double n = static_cast<double>(state_.iterations());
    if (n == 0) return;
    state_.counters["syscalls"] = static_cast<double>(fault::syscalls()) / n;
    state_.counters["reads"] = static_cast<double>(fault::count(Op::read)) / n;
  }

 private:
  benchmark::State& state_;
};

// One lookup table: open, layout, one record, close.
void table_lookup_cycle(benchmark::State& state, const std::string& table) {
  SyscallCounter counter(state);
  std::vector<char> record(256);
  for (auto _ : state) {
    TableHandle t = kNoTable;
    table_open(table, t);
    TableInfo info;
    table_info(t, info);
    bool deleted = false;
    record_read(t, 1, record, deleted);
    table_close(t);
  }
}

// One lookup index: open, an exact search, close.
void index_seek_cycle(benchmark::State& state, const std::string& index, const std::string& key) {
  SyscallCounter counter(state);
  for (auto _ : state) {
    IndexHandle x = kNoIndex;
    ndx_open(index, x);
    std::uint32_t recno = 0;
    benchmark::DoNotOptimize(ndx_seek(x, key, recno));
    ndx_close(x);
  }
}

// The settings as every parcel loads them: KLVSYS.DBF, KLVCAR.DBF/.NDX.
void settings_load(benchmark::State& state, const std::string& carrier) {
  SyscallCounter counter(state);
  for (auto _ : state) {
    std::string code = carrier;
    Settings loaded;
    benchmark::DoNotOptimize(load_settings(code, loaded));
  }
}

// The manifest-charge table's existence check.
void exists_check(benchmark::State& state, const std::string& file) {
  SyscallCounter counter(state);
  for (auto _ : state) benchmark::DoNotOptimize(platform::exists_writable(file));
}

// The parcel table's layout and its first record; false, the benchmark
// skipped, without the table.
bool first_parcel(benchmark::State& state, TableInfo& info, std::vector<char>& record) {
  TableHandle t = kNoTable;
  if (table_open(data_path(".", "KLV.DBF"), t) != kTableOk) {
    state.SkipWithError("no KLV.DBF");
    return false;
  }
  table_info(t, info);
  record.resize(info.data_length);
  bool deleted = false;
  record_read(t, 1, record, deleted);
  table_close(t);
  return true;
}

// Field access on a parcel record: the 35 working copies of one parcel.
void parcel_field_gets(benchmark::State& state) {
  TableInfo info;
  std::vector<char> record;
  if (!first_parcel(state, info, record)) return;
  static constexpr std::string_view names[] = {
      "INVOICE",    "WEIGHT",     "ZIP",        "DEPARTMENT", "NAME",      "LINE_2",
      "ADDRESS",    "ADDRESS_2",  "CITY",       "STATE",      "TRACKER",   "SHIPPED",
      "ZONE",       "VALUE",      "DV_CHARGE",  "DV_COST",    "CALLTAG",   "CT_CHARGE",
      "CT_COST",    "CT_RECEIVE", "OVERSIZE",   "AOD",        "AOD_RECEIV", "AOD_CHARGE",
      "AOD_COST",   "COD_CHARGE", "COD_COST",   "COD_AMOUNT", "COD_PAID",  "CHARGES",
      "COST",       "T_CHARGES",  "T_COST",     "MANIF_DATE", "MANIF_NUM"};
  std::string text;
  for (auto _ : state) {
    for (std::string_view name : names) {
      field_get(name, 30, text, info.fields, record);
      benchmark::DoNotOptimize(text.data());
    }
  }
}

// The same 35 working copies through the layout's slots: a new parcel
// loaded, then every copy read (each a view of the record's bytes, its
// leading blanks skipped).
void parcel_field_gets_resolved(benchmark::State& state) {
  TableInfo info;
  std::vector<char> record;
  if (!first_parcel(state, info, record)) return;
  Parcel parcel;
  parcel.set_layout(info);
  std::copy(record.begin(), record.end(), parcel.record().begin());
  for (auto _ : state) {
    parcel.load();
    std::size_t bytes = 0;
    for (int w = 0; w < kWorkingCopies; ++w) {
      const std::string_view copy = parcel.work(static_cast<Work>(w));
      benchmark::DoNotOptimize(copy.data());
      bytes += copy.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

// The settings of a carrier code a run has loaded before: from the memo.
void settings_from_memo(benchmark::State& state, const std::string& carrier) {
  RatingContext ctx;
  std::string first = carrier;
  if (load_run_settings(ctx, first)) {
    state.SkipWithError("no settings");
    return;
  }
  SyscallCounter counter(state);
  for (auto _ : state) {
    std::string code = carrier;
    benchmark::DoNotOptimize(load_run_settings(ctx, code));
  }
}

// A price question a run has answered before: from the memo, its two fields
// read.
void price_from_memo(benchmark::State& state, const std::string& carrier,
                     const std::string& key) {
  RatingContext ctx;
  static constexpr LookupFiles kPrices = {Question::price, "ZP.DBF", "ZP.NDX", "", ""};
  const RecordAnswer* first = nullptr;
  if (ask(ctx, kPrices, carrier, key, first) || !first->found()) {
    state.SkipWithError("no price");
    return;
  }
  SyscallCounter counter(state);
  for (auto _ : state) {
    const RecordAnswer* zp = nullptr;
    benchmark::DoNotOptimize(ask(ctx, kPrices, carrier, key, zp));
    benchmark::DoNotOptimize(zp->get("PRICE", 6));
    benchmark::DoNotOptimize(zp->get("COST", 6));
  }
}

int micro(int argc, char** argv) {
  if (argc < 3) return usage();
  if (chdir(argv[2]) != 0) {
    std::perror("chdir");
    return 1;
  }
  std::string err;
  const Lookups lookups = read_lookups(".", err);
  if (lookups.carrier.empty()) {
    std::fprintf(stderr, "job_bench micro: %s\n", err.c_str());
    return 1;
  }
  const std::string& c = lookups.carrier;
  char weight[8];
  std::snprintf(weight, sizeof weight, "%3d", 10);
  const std::string price_key = zone_key(std::atoi(lookups.prefixes.front().zone.c_str())) + weight;
  benchmark::RegisterBenchmark("lookup table: open, info, read, close", table_lookup_cycle,
                               c + "ZONE.DBF");
  benchmark::RegisterBenchmark("price index: open, seek, close", index_seek_cycle, c + "ZP.NDX",
                               price_key);
  benchmark::RegisterBenchmark("load_settings", settings_load, c);
  benchmark::RegisterBenchmark("exists-and-writable check", exists_check, c + "HZT.DBF");
  benchmark::RegisterBenchmark("35 field_get on a parcel", parcel_field_gets);
  benchmark::RegisterBenchmark("35 working copies through the resolved layout",
                               parcel_field_gets_resolved);
  benchmark::RegisterBenchmark("load_run_settings answered from the memo", settings_from_memo, c);
  benchmark::RegisterBenchmark("price answered from the memo, 2 fields read", price_from_memo, c,
                               price_key);
  // Google Benchmark sees the program name and the --benchmark flags only.
  std::vector<char*> args = {argv[0]};
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace klv::bench

int main(int argc, char** argv) {
  using namespace klv::bench;
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "gen") return gen(argc, argv);
  if (mode == "index") return index(argc, argv);
  if (mode == "rate") return rate(argc, argv);
  if (mode == "micro") return micro(argc, argv);
  return usage();
}
