#!/usr/bin/env bash
# Runs the job's benchmarks and writes BENCHMARKS.md.
#
#   bench/run.sh BUILD_DIR
#
# The rating run is measured side by side with a build of the job as it
# stood before the memo of lookup answers (commit $base_commit below, built
# from git into BUILD_DIR/baseline-<commit> once and reused): both rate
# copies of the same worlds, one after the other, each in a process of its
# own under /usr/bin/time -v. For each world size and invoice order: generate
# the world, build the invoice index (job_bench index), rate every parcel
# (job_bench rate, which is klvrate run in-process so that the file layer's
# system-call counter can be read). Then the job is measured against the
# floor program (bench/floor_bench.cc, the physical work of a run alone),
# the random order against the ascending, and the instructions per parcel
# under callgrind. Then strace -c checks the counter, runs
# of 5 parcels, a quote and an explain are timed as whole klvrate processes
# (each timing beside the load average it was taken under), and Google Benchmark
# times the per-parcel pieces.
#
# KLV_BENCH_SIZES overrides the sizes (default "10000 100000 1000000");
# KLV_BENCH_BASE_SIZES the sizes the earlier build rates (default "10000
# 100000": it is flat, and at a million parcels it would take minutes);
# KLV_BENCH_FLOOR_SIZES the sizes the job is measured against the floor
# program at, in both orders (default "500000 1000000"); KLV_BENCH_ORDER_SIZE
# the size the two orders are compared at (default 200000), where
# bench/disk.sh also measures the device's writes of the job, the floor and
# the floor's redo-log design (KLV_BENCH_DISK_TURNS turns, default 1);
# KLV_BENCH_CG_LO and
# KLV_BENCH_CG_HI the sizes run under callgrind (default 5000 and 20000);
# KLV_BENCH_OUT the report (default BENCHMARKS.md in the source tree). Then
# bench/klvdb.sh measures klvdb's import, append, convert and dump
# (KLV_BENCH_KLVDB_SIZES, default "300000 3000000" rows).
set -euo pipefail
export LC_ALL=C

src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build-bench}" && pwd)"
bin="$build/bench/job_bench"
sizes="${KLV_BENCH_SIZES:-10000 100000 1000000}"
base_sizes="${KLV_BENCH_BASE_SIZES:-10000 100000}"
out="${KLV_BENCH_OUT:-$src/BENCHMARKS.md}"
work="$build/bench-worlds"
seed=20240105
# main as it stood before the memo of lookup answers.
base_commit=f2574e4

[ -x "$bin" ] || { echo "bench/run.sh: $bin not built" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
results="$work/results.txt"
: >"$results"

# --- the earlier build --------------------------------------------------------
base_root="$build/baseline-$base_commit"
base_bin="$base_root/build/bench/job_bench"
base_klvrate="$base_root/build/klvrate"
if ! git -C "$src" cat-file -e "$base_commit^{commit}" 2>/dev/null; then
  echo "bench/run.sh: commit $base_commit, the build the figures are measured against, is not in" >&2
  echo "this clone (a shallow one?); fetch the history (git fetch --unshallow) and run again" >&2
  exit 1
fi
if [ ! -x "$base_bin" ] || [ ! -x "$base_klvrate" ]; then
  echo "== building $base_commit from git into $base_root" >&2
  rm -rf "$base_root"
  mkdir -p "$base_root/src"
  git -C "$src" archive "$base_commit" | tar -x -C "$base_root/src"
  cmake -S "$base_root/src" -B "$base_root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKLV_BENCH=ON -DKLV_TESTS=OFF >"$base_root/cmake.log"
  cmake --build "$base_root/build" -j "$(nproc)" --target job_bench klvrate >"$base_root/build.log"
fi
base_subject="$(git -C "$src" log -1 --format='%h %s' "$base_commit")"

# The job as it stood when its instructions per parcel were first measured
# against the floor program: its profile is shown beside today's.
before_commit=1da37e0
before_root="$build/baseline-$before_commit"
before_bin="$before_root/build/bench/job_bench"
if git -C "$src" cat-file -e "$before_commit^{commit}" 2>/dev/null && [ ! -x "$before_bin" ]; then
  echo "== building $before_commit from git into $before_root" >&2
  rm -rf "$before_root"
  mkdir -p "$before_root/src"
  git -C "$src" archive "$before_commit" | tar -x -C "$before_root/src"
  cmake -S "$before_root/src" -B "$before_root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKLV_BENCH=ON -DKLV_TESTS=OFF >"$before_root/cmake.log"
  cmake --build "$before_root/build" -j "$(nproc)" --target job_bench >"$before_root/build.log"
fi
before_subject=""
[ -x "$before_bin" ] && before_subject="$(git -C "$src" log -1 --format='%h %s' "$before_commit")"

# The lookup tables of every world are the demo's, imported and indexed by
# demo/run.sh with klvdb; without them the generator makes its own in code.
lookups=""
if [ -x "$src/demo/run.sh" ] && [ -x "$build/klvdb" ] && [ -x "$build/klvrate" ]; then
  echo "== importing the demo's lookup tables" >&2
  if "$src/demo/run.sh" "$build" "$work/demo" >"$work/demo.log" 2>&1; then
    lookups="$work/demo"
  else
    echo "bench/run.sh: demo/run.sh failed (see $work/demo.log); using lookup tables made in code" >&2
  fi
fi
lookup_source="the demo's lookup tables (demo/, imported and indexed with klvdb)"
[ -n "$lookups" ] || lookup_source="lookup tables made in code by the generator"

# A fresh world directory: the lookup tables, an empty data directory, then
# the generated parcel table.
new_world() {  # DIR PARCELS ORDER
  rm -rf "$1" && mkdir -p "$1"
  if [ -n "$lookups" ]; then
    cp "$lookups"/*.DBF "$lookups"/*.NDX "$1"/
    mkdir -p "$1/data"
  fi
  "$bin" gen "$1" "$2" "$3" "$seed"
}

# The value of key=... in a line of figures.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
# Peak resident memory that /usr/bin/time -v reported, in kilobytes.
time_rss() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
# User and system CPU seconds that /usr/bin/time -v reported.
time_cpu() { awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ {s += $2} END {print s + 0}' "$1"; }
calc() { echo "$1" | bc -l; }
# The machine's load average over the last minute (it is shared: each
# timing is reported beside the load it was taken under).
load_now() { cut -d' ' -f1 /proc/loadavg; }

# Rates a copy of the world with one build's job_bench; prints its figures.
rate_copy() {  # BIN WORLD
  local run="$2.run" status=0 line
  rm -rf "$run" && cp -r "$2" "$run"
  /usr/bin/time -v -o "$run/rate.time" "$1" rate "$run" >"$run/klvrate.out" 2>"$run/rate.txt" ||
    status=$?
  if [ "$status" -ne 0 ] || ! tail -c 20 "$run/klvrate.out" | grep -q 'Job Complete'; then
    echo "bench/run.sh: the job ($1) failed on $run (exit $status):" >&2
    tail -c 600 "$run/klvrate.out" >&2
    exit 1
  fi
  line="$(grep '^mode=rate' "$run/rate.txt") time_rss_kb=$(time_rss "$run/rate.time") cpu_s=$(time_cpu "$run/rate.time") load=$(load_now)"
  rm -rf "$run"
  echo "$line"
}

in_list() { case " $2 " in *" $1 "*) return 0 ;; esac; return 1; }
# The sizes also rated without the journal (KLV_BENCH_JOURNAL_SIZES; default
# the largest size).
journal_sizes="${KLV_BENCH_JOURNAL_SIZES:-$(for n in $sizes; do echo "$n"; done | sort -n | tail -1)}"

for order in ascending random; do
  for n in $sizes; do
    dir="$work/$order-$n"
    echo "== $order $n: generating" >&2
    new_world "$dir" "$n" "$order"

    echo "== $order $n: building the invoice index" >&2
    /usr/bin/time -v -o "$dir/index.time" "$bin" index "$dir" 2>"$dir/index.txt"
    line="$(grep '^mode=index' "$dir/index.txt")"
    echo "new $order $n $line time_rss_kb=$(time_rss "$dir/index.time")" >>"$results"

    # Runs are timed three times and the fastest is
    # kept: on a shared machine a run easily catches someone else's burst,
    # and the journal's syncs wait for a disk others use too. The two builds
    # take turns on fresh copies of the same world.
    repeats=3
    best_new="" best_base="" best_plain=""
    for r in $(seq "$repeats"); do
      echo "== $order $n: rating ($r of $repeats)" >&2
      line="$(rate_copy "$bin" "$dir")"
      if [ -z "$best_new" ] || [ "$(calc "$(field seconds "$line") < $(field seconds "$best_new")")" = 1 ]; then
        best_new="$line"
      fi
      # The journal's cost: the same build with the parcel table's writes
      # not journaled (KLV_BENCH_JOURNAL=off, read by job_bench only).
      if in_list "$n" "$journal_sizes"; then
        line="$(KLV_BENCH_JOURNAL=off rate_copy "$bin" "$dir")"
        if [ -z "$best_plain" ] || [ "$(calc "$(field seconds "$line") < $(field seconds "$best_plain")")" = 1 ]; then
          best_plain="$line"
        fi
      fi
      if in_list "$n" "$base_sizes"; then
        line="$(rate_copy "$base_bin" "$dir")"
        if [ -z "$best_base" ] || [ "$(calc "$(field seconds "$line") < $(field seconds "$best_base")")" = 1 ]; then
          best_base="$line"
        fi
      fi
    done
    echo "new $order $n $best_new" >>"$results"
    [ -z "$best_base" ] || echo "base $order $n $best_base" >>"$results"
    [ -z "$best_plain" ] || echo "plain $order $n $best_plain" >>"$results"
    # The same two runs on a memory file system, where a sync costs nothing:
    # what is left of the difference is the journal's own work.
    if in_list "$n" "$journal_sizes" && [ -d /dev/shm ] && [ -w /dev/shm ]; then
      mem="/dev/shm/klv-bench-$$-$order-$n"
      rm -rf "$mem" && cp -r "$dir" "$mem"
      echo "== $order $n: rating in memory, with and without the journal" >&2
      echo "memjournal $order $n $(rate_copy "$bin" "$mem")" >>"$results"
      echo "memplain $order $n $(KLV_BENCH_JOURNAL=off rate_copy "$bin" "$mem")" >>"$results"
      rm -rf "$mem"
    fi
    rm -rf "$dir"
  done
done

# --- the floor: the physical work of a run alone ------------------------------
# floor_bench reads KLV.NDX once, every record of KLV.DBF once in invoice
# order, writes the rated fields' span of each record and commits the
# changes in journaled, synced batches of about 1.5 MB as the job does, and
# nothing else. The job and the floor rate fresh copies of the same world,
# taking turns, three times; the medians are compared (the machine is
# shared: a single run easily catches someone else's burst).
floor_bin="$build/bench/floor_bench"
floor_sizes="${KLV_BENCH_FLOOR_SIZES:-500000 1000000}"
floor_copy() {  # WORLD
  local run="$1.run" status=0 line
  rm -rf "$run" && cp -r "$1" "$run"
  /usr/bin/time -v -o "$run/floor.time" "$floor_bin" "$run" 2>"$run/floor.txt" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "bench/run.sh: the floor program failed on $run (exit $status):" >&2
    tail -5 "$run/floor.txt" >&2
    exit 1
  fi
  line="$(grep '^mode=floor' "$run/floor.txt") time_rss_kb=$(time_rss "$run/floor.time") cpu_s=$(time_cpu "$run/floor.time") load=$(load_now)"
  rm -rf "$run"
  echo "$line"
}
# The median of field KEY over the lines of figures on standard input.
median() {  # KEY
  local values
  values="$(while read -r line; do field "$1" "$line"; done | sort -g)"
  awk '{v[NR] = $1} END {if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}' <<<"$values"
}
pairs=3
for order in ascending random; do
  for n in $floor_sizes; do
    dir="$work/floor-$order-$n"
    echo "== floor $order $n: generating" >&2
    new_world "$dir" "$n" "$order"
    "$bin" index "$dir" 2>/dev/null
    for r in $(seq "$pairs"); do
      echo "== floor $order $n: the job and the floor ($r of $pairs)" >&2
      echo "pairjob $order $n $(rate_copy "$bin" "$dir")" >>"$results"
      echo "pairfloor $order $n $(floor_copy "$dir")" >>"$results"
    done
    rm -rf "$dir"
  done
done

# --- the random order against the ascending, with and without the journal ----
order_n="${KLV_BENCH_ORDER_SIZE:-200000}"
for order in ascending random; do
  echo "== $order $order_n: generating" >&2
  new_world "$work/order-$order" "$order_n" "$order"
  "$bin" index "$work/order-$order" 2>/dev/null
done
for r in $(seq "$pairs"); do
  echo "== $order_n parcels, both orders, with and without the journal ($r of $pairs)" >&2
  for order in ascending random; do
    echo "orderjob $order $order_n $(rate_copy "$bin" "$work/order-$order")" >>"$results"
    echo "orderplain $order $order_n $(KLV_BENCH_JOURNAL=off rate_copy "$bin" "$work/order-$order")" >>"$results"
    echo "orderfloor $order $order_n $(floor_copy "$work/order-$order")" >>"$results"
  done
done
# Where the random order's time goes on the disk, and the redo-log design.
# One turn by default (KLV_BENCH_DISK_TURNS): each run is preceded by a sync
# and a second of the device alone, so a turn costs far more than its runs.
"$src/bench/disk.sh" "$build" "${KLV_BENCH_DISK_TURNS:-1}" "$work/order-ascending" "$work/order-random" >"$work/disk.md"
rm -rf "$work/order-ascending" "$work/order-random"

# --- instructions per parcel under callgrind ----------------------------------
# Marginal: the instructions of a 20,000-parcel run less those of a 5,000-
# parcel run, over the 15,000 parcels between, so that start-up and the
# lookups' first answers are left out. The profile's top entries are those
# of the larger job run.
cg_lo="${KLV_BENCH_CG_LO:-5000}"
cg_hi="${KLV_BENCH_CG_HI:-20000}"
cg_ok=0
cg_total() { sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$1" | head -1; }
if command -v valgrind >/dev/null 2>&1 && command -v callgrind_annotate >/dev/null 2>&1; then
  cg_ok=1
  for order in ascending random; do
    for n in $cg_lo $cg_hi; do
      dir="$work/cg-$order-$n"
      echo "== callgrind: $order $n" >&2
      new_world "$dir" "$n" "$order"
      "$bin" index "$dir" 2>/dev/null
      whos="job floor"
      [ "$order" = ascending ] && [ -n "$before_subject" ] && whos="job floor before"
      for who in $whos; do
        rm -rf "$dir.run" && cp -r "$dir" "$dir.run"
        if [ "$who" = before ]; then
          valgrind --tool=callgrind --callgrind-out-file="$work/cg-$who-$order-$n.out" \
            "$before_bin" rate "$dir.run" >/dev/null 2>"$work/cg-$who-$order-$n.log"
        elif [ "$who" = job ]; then
          valgrind --tool=callgrind --callgrind-out-file="$work/cg-$who-$order-$n.out" \
            "$bin" rate "$dir.run" >/dev/null 2>"$work/cg-$who-$order-$n.log"
        else
          valgrind --tool=callgrind --callgrind-out-file="$work/cg-$who-$order-$n.out" \
            "$floor_bin" "$dir.run" 2>"$work/cg-$who-$order-$n.log"
        fi
        rm -rf "$dir.run"
        echo "cg$who $order $n instructions=$(cg_total "$work/cg-$who-$order-$n.out")" >>"$results"
      done
      rm -rf "$dir"
    done
  done
  # The source paths of the checkout are given relative to it.
  # Long library type names are shortened to the names code writes.
  top_entries() {  # CALLGRIND_OUT TOP_TXT
    callgrind_annotate --inclusive=no "$1" >"$work/cg-annotate.txt" 2>/dev/null || true
    sed -n '/^Ir/,$p' "$work/cg-annotate.txt" | sed -e "s#$src/##g" -e "s#$before_root/src/##g" \
      -e 's/ \[[^]]*\]$//' -e 's/???://' \
      -e 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' \
      -e 's/std::basic_string_view<char, std::char_traits<char> >/std::string_view/g' \
      -e 's/, 18446744073709551615ul>/>/g' -e '33,$d' >"$2"
  }
  [ -f "$work/cg-before-ascending-$cg_hi.out" ] && top_entries "$work/cg-before-ascending-$cg_hi.out" "$work/cg-top-before.txt"
  top_entries "$work/cg-job-ascending-$cg_hi.out" "$work/cg-top.txt"
fi

# --- strace: the kernel's own count of the calls ------------------------------
# Every system call of a rating process, start-up included, at two sizes:
# their difference is what the parcels in between cost.
strace_lo=10000
strace_hi=100000
strace_run() {  # N -> "total file counted"
  local dir="$work/strace-$1"
  new_world "$dir" "$1" ascending
  "$bin" index "$dir" 2>/dev/null
  strace -c -f -o "$dir/strace.txt" "$bin" rate "$dir" >"$dir/klvrate.out" 2>"$dir/rate.txt"
  local total file counted
  total="$(awk '$NF=="total"{print $4}' "$dir/strace.txt")"
  # The calls the file layer makes: opens, positioned reads and writes,
  # closes, the existence checks' stats, directory scans, syncs, renames,
  # removes and the run lock.
  file="$(awk '$NF ~ /^(openat|pread64|pwrite64|close|newfstatat|stat|getdents64|fsync|fdatasync|rename|unlink|ftruncate|flock)$/ {n += $4}
               END {print n + 0}' "$dir/strace.txt")"
  counted="$(field syscalls "$(grep '^mode=rate' "$dir/rate.txt")")"
  echo "$total $file $counted"
}
echo "== strace" >&2
read -r st_lo_total st_lo_file st_lo_counted < <(strace_run "$strace_lo")
read -r st_hi_total st_hi_file st_hi_counted < <(strace_run "$strace_hi")
strace_table="$(head -30 "$work/strace-$strace_hi/strace.txt")"

# --- a run of 5 parcels, as a whole klvrate process ---------------------------
# Wall time from exec to exit, the fastest of 10 runs, each on a fresh copy
# of a world of 5 parcels whose index is built.
short_dir="$work/five"
new_world "$short_dir" 5 ascending
"$bin" index "$short_dir" 2>/dev/null
short_run() {  # KLVRATE -> milliseconds
  local best="" t0 t1 ms
  for r in $(seq 10); do
    rm -rf "$short_dir.run" && cp -r "$short_dir" "$short_dir.run"
    t0="$EPOCHREALTIME"
    (cd "$short_dir.run" && "$1" >/dev/null 2>&1)
    t1="$EPOCHREALTIME"
    ms="$(calc "($t1 - $t0) * 1000")"
    if [ -z "$best" ] || [ "$(calc "$ms < $best")" = 1 ]; then best="$ms"; fi
  done
  rm -rf "$short_dir.run"
  printf '%.2f' "$best"
}
echo "== runs of 5 parcels" >&2
short_new="$(short_run "$build/klvrate")"
short_base="$(short_run "$base_klvrate")"
# The same run in-process (job_bench rate), fastest of 10: its wall time
# and its CPU time, which leaves out the waits for the disk.
short_inproc=""
for r in $(seq 10); do
  line="$(rate_copy "$bin" "$short_dir")"
  if [ -z "$short_inproc" ] || [ "$(calc "$(field seconds "$line") < $(field seconds "$short_inproc")")" = 1 ]; then
    short_inproc="$line"
  fi
done
short_inproc_ms="$(printf '%.2f' "$(calc "$(field seconds "$short_inproc") * 1000")")"
short_cpu_ms="$(printf '%.2f' "$(calc "$(field cpu_seconds "$short_inproc") * 1000")")"
# The syncs such a run makes (the journal's commits), from one traced run.
rm -rf "$short_dir.run" && cp -r "$short_dir" "$short_dir.run"
(cd "$short_dir.run" && strace -f -e trace=fsync,fdatasync -o "$work/five.strace" \
  "$build/klvrate" >/dev/null 2>&1)
rm -rf "$short_dir.run"
short_syncs="$(grep -cE '^[0-9]+ +f(data)?sync\(' "$work/five.strace" || true)"

# --- a quote and an explain, as whole klvrate processes -----------------------
# In the demo's directory (its lookup tables and its rated parcel table):
# wall time from exec to exit, the fastest of 20 runs of each.
question_run() {  # ARGS... -> milliseconds
  local best="" t0 t1 ms
  for r in $(seq 20); do
    t0="$EPOCHREALTIME"
    (cd "$lookups" && "$build/klvrate" "$@" >/dev/null 2>&1)
    t1="$EPOCHREALTIME"
    ms="$(calc "($t1 - $t0) * 1000")"
    if [ -z "$best" ] || [ "$(calc "$ms < $best")" = 1 ]; then best="$ms"; fi
  done
  printf '%.2f' "$best"
}
quote_ms="" explain_ms="" question_load=""
if [ -n "$lookups" ]; then
  echo "== a quote and an explain" >&2
  question_load="$(load_now)"
  quote_args=(--quote INVOICE=P2602999 ZIP=84132 WEIGHT=7 VALUE=650 CALLTAG=Y AOD=Y COD_AMOUNT=75)
  (cd "$lookups" && "$build/klvrate" "${quote_args[@]}" >/dev/null) ||
    { echo "bench/run.sh: klvrate ${quote_args[*]} failed in $lookups" >&2; exit 1; }
  quote_ms="$(question_run "${quote_args[@]}")"
  explain_invoice="$("$build/klvdb" dump "$lookups/data/KLV.DBF" --fields INVOICE | sed -n 2p | tr -d ' \r')"
  (cd "$lookups" && "$build/klvrate" --explain "$explain_invoice" >/dev/null) ||
    { echo "bench/run.sh: klvrate --explain $explain_invoice failed in $lookups" >&2; exit 1; }
  explain_ms="$(question_run --explain "$explain_invoice")"
  explain_json_ms="$(question_run --explain "$explain_invoice" --format json)"
  version_ms="$(question_run --version)"
fi

# --- Google Benchmark over the per-parcel pieces ------------------------------
micro_dir="$work/micro"
new_world "$micro_dir" 1000 ascending
"$bin" micro "$micro_dir" --benchmark_min_time=0.2 >"$work/micro.txt" 2>/dev/null

# --- klvdb: rows a second and peak memory -------------------------------------
"$src/bench/klvdb.sh" "$build" "$work" >"$work/klvdb.md"

# --- the targets --------------------------------------------------------------
rows() { awk -v w="$1" -v o="$2" -v m="$3" '$1==w && $2==o && $4==m' "$results"; }
row() { rows "$1" "$2" "$3" | awk -v n="$4" '$3==n' | cut -d' ' -f4-; }
largest="$(for n in $sizes; do echo "$n"; done | sort -n | tail -1)"
smallest="$(for n in $sizes; do echo "$n"; done | sort -n | head -1)"
verdict() { if [ "$(calc "$1")" = 1 ]; then echo met; else echo "**missed**"; fi; }

# Marginal calls: what the parcels between the smallest and the largest run
# cost, start-up (settings, the parcel table's and index's opening, each
# lookup question's first answer) left out.
marginal() {  # ORDER
  local lo hi
  lo="$(row new "$1" mode=rate "$smallest")"
  hi="$(row new "$1" mode=rate "$largest")"
  calc "($(field syscalls "$hi") - $(field syscalls "$lo")) / ($largest - $smallest)"
}
marg_asc="$(marginal ascending)"
marg_rnd="$(marginal random)"
st_marg_file="$(calc "($st_hi_file - $st_lo_file) / ($strace_hi - $strace_lo)")"
st_marg_counted="$(calc "($st_hi_counted - $st_lo_counted) / ($strace_hi - $strace_lo)")"

# Per-parcel time against the earlier build's: at each size both rated, and
# marginal (the time the parcels between the smallest and the largest run
# take, each build over its own sizes), so that the first answers of this
# build's lookup questions count as the start-up they are.
# The verdicts are taken on the ascending world (the benchmark world the
# targets speak of); the random order's figures stand beside them.
ratio_line="" ratio_ok=1 cpu_ok=1
base_largest="$(for n in $base_sizes; do echo "$n"; done | sort -n | tail -1)"
base_smallest="$(for n in $base_sizes; do echo "$n"; done | sort -n | head -1)"
marginal_us() {  # WHO ORDER LO HI
  local lo hi
  lo="$(row "$1" "$2" mode=rate "$3")"
  hi="$(row "$1" "$2" mode=rate "$4")"
  [ -n "$lo" ] && [ -n "$hi" ] && [ "$3" != "$4" ] || return 0
  calc "($(field seconds "$hi") - $(field seconds "$lo")) * 1000000 / ($4 - $3)"
}
marginal_line="" cpu_line=""
for order in ascending random; do
  for n in $base_sizes; do
    new="$(row new "$order" mode=rate "$n")"
    base="$(row base "$order" mode=rate "$n")"
    [ -n "$new" ] && [ -n "$base" ] || continue
    r="$(calc "$(field us_per_parcel "$new") / $(field us_per_parcel "$base")")"
    ratio_line="$ratio_line$(printf '%s %s: %.3f, ' "$order" "$n" "$r")"
    if [ "$order" = ascending ] && [ "$n" = "$base_largest" ]; then
      [ "$(calc "$r <= 0.1")" = 1 ] || ratio_ok=0
    fi
  done
  hi_new="$(row new "$order" mode=rate "$largest")"
  hi_base="$(row base "$order" mode=rate "$base_largest")"
  if [ -n "$hi_new" ] && [ -n "$hi_base" ]; then
    c_new="$(calc "$(field cpu_s "$hi_new") * 1000000 / $largest")"
    c_base="$(calc "$(field cpu_s "$hi_base") * 1000000 / $base_largest")"
    cpu_line="$cpu_line$(printf '%s %.2f µs at %s against %.2f µs at %s (%.3f), ' "$order" "$c_new" "$largest" "$c_base" "$base_largest" "$(calc "$c_new / $c_base")")"
    if [ "$order" = ascending ]; then [ "$(calc "$c_new / $c_base <= 0.1")" = 1 ] || cpu_ok=0; fi
  fi
  m_new="$(marginal_us new "$order" "$smallest" "$largest")"
  m_base="$(marginal_us base "$order" "$base_smallest" "$base_largest")"
  if [ -n "$m_new" ] && [ -n "$m_base" ]; then
    r="$(calc "$m_new / $m_base")"
    marginal_line="$marginal_line$(printf '%s %.2f µs against %.2f µs (%.3f), ' "$order" "$m_new" "$m_base" "$r")"
    if [ "$order" = ascending ]; then [ "$(calc "$r <= 0.1")" = 1 ] || ratio_ok=0; fi
  fi
done
flat_line="" flat_ok=1
for order in ascending random; do
  lo="$(row new "$order" mode=rate 10000)"
  hi="$(row new "$order" mode=rate "$largest")"
  [ -n "$lo" ] && [ -n "$hi" ] || continue
  r="$(calc "$(field us_per_parcel "$hi") / $(field us_per_parcel "$lo")")"
  flat_line="$flat_line$(printf '%s %.2f, ' "$order" "$r")"
  if [ "$order" = ascending ]; then [ "$(calc "$r <= 1.2")" = 1 ] || flat_ok=0; fi
done
# The same against the run without the journal (rated at the sizes the
# journal's cost is measured at): the earlier build did not journal either.
plain_line="" plain_ok=""
for order in ascending random; do
  for n in $journal_sizes; do
    p_new="$(row plain "$order" mode=rate "$n")"
    p_base="$(row base "$order" mode=rate "$base_largest")"
    [ -n "$p_new" ] && [ -n "$p_base" ] || continue
    r="$(calc "$(field us_per_parcel "$p_new") / $(field us_per_parcel "$p_base")")"
    plain_line="$plain_line$(printf '%s %.2f µs at %s against %.2f µs at %s (%.3f), ' "$order" \
      "$(field us_per_parcel "$p_new")" "$n" "$(field us_per_parcel "$p_base")" "$base_largest" "$r")"
    if [ "$order" = ascending ] && [ "$n" = "$largest" ]; then
      plain_ok=0
      [ "$(calc "$r <= 0.1")" = 1 ] && plain_ok=1
    fi
  done
done
time_verdict="$(verdict "$ratio_ok")"
if [ "$ratio_ok" != 1 ] && [ "$plain_ok" = 1 ]; then
  time_verdict="**missed** with the journal's syncs; met without the journal"
elif [ "$ratio_ok" != 1 ] && [ "$cpu_ok" = 1 ]; then
  time_verdict="**missed** in wall time (the journal's syncs), met in CPU time"
fi
rss_rate="$(for o in ascending random; do field maxrss_kb "$(row new "$o" mode=rate "$largest")"; done | sort -n | tail -1)"
rss_index="$(for o in ascending random; do field maxrss_kb "$(row new "$o" mode=index "$largest")"; done | sort -n | tail -1)"
asc_writes="$(rows new ascending mode=index | while read -r _ _ _ line; do
  field writes_outside_splits "$line"; done | awk '{s += $1} END {print s + 0}')"
asc_reads="$(rows new ascending mode=index | while read -r _ _ _ line; do
  field index_reads "$line"; done | sort -g | tail -1)"
rnd_line="$(row new random mode=index "$largest")"

# The journal's cost at each size rated both ways: wall and CPU time with
# the journal against without, in per cent.
journal_line="" journal_ok=1
journal_rows=""
for pair in "new plain disk" "memjournal memplain memory"; do
  set -- $pair
  who_with="$1" who_without="$2" where="$3"
for order in ascending random; do
  for n in $journal_sizes; do
    with="$(row "$who_with" "$order" mode=rate "$n")"
    without="$(row "$who_without" "$order" mode=rate "$n")"
    [ -n "$with" ] && [ -n "$without" ] || continue
    wall="$(calc "($(field seconds "$with") / $(field seconds "$without") - 1) * 100")"
    cpu="$(calc "($(field cpu_s "$with") / $(field cpu_s "$without") - 1) * 100")"
    journal_line="$journal_line$(printf '%s %s %s: wall %+.1f %%, CPU %+.1f %%, ' "$where" "$order" "$n" "$wall" "$cpu")"
    if [ "$n" = "$largest" ] && [ "$where" = disk ] && [ "$order" = ascending ]; then
      [ "$(calc "$wall <= 10")" = 1 ] || journal_ok=0
    fi
    journal_rows="$journal_rows$(printf '| %s | %s | %s | %.3f | %.3f | %+.1f %% | %.3f | %.3f | %+.1f %% | %s | %s | %s | %.1f | %.1f |' \
      "$where" "$order" "$n" "$(field seconds "$with")" "$(field seconds "$without")" "$wall" \
      "$(field cpu_s "$with")" "$(field cpu_s "$without")" "$cpu" "$(field syncs "$with")" \
      "$(field syscalls_per_parcel "$with")" "$(field syscalls_per_parcel "$without")" \
      "$(calc "$(field maxrss_kb "$with")/1024")" "$(calc "$(field maxrss_kb "$without")/1024")")
"
  done
done
done

# The floor, the orders and the instructions, from the medians of the turns.
med() {  # WHO ORDER N KEY
  awk -v w="$1" -v o="$2" -v n="$3" '$1==w && $2==o && $3==n' "$results" | cut -d' ' -f4- | median "$4"
}
floor_line="" floor_ok=1 floor_rows=""
floor_rnd_line="" floor_rnd_ok=1
for order in ascending random; do
  for n in $floor_sizes; do
    j="$(med pairjob "$order" "$n" seconds)" f="$(med pairfloor "$order" "$n" seconds)"
    jc="$(med pairjob "$order" "$n" cpu_s)" fc="$(med pairfloor "$order" "$n" cpu_s)"
    r="$(calc "$j / $f")"
    loads="$(awk -v o="$order" -v n="$n" '($1=="pairjob" || $1=="pairfloor") && $2==o && $3==n' "$results" |
      tr ' ' '\n' | sed -n 's/^load=//p' | sort -g | sed -n '1p;$p' | paste -sd-)"
    if [ "$order" = ascending ]; then
      [ "$(calc "$r <= 1.25")" = 1 ] || floor_ok=0
      floor_line="$floor_line$(printf '%s: job %.3f s, floor %.3f s (%.2f ×), ' "$n" "$j" "$f" "$r")"
    else
      [ "$(calc "$r <= 1.0")" = 1 ] || floor_rnd_ok=0
      floor_rnd_line="$floor_rnd_line$(printf '%s: job %.3f s, floor %.3f s (%.2f ×), ' "$n" "$j" "$f" "$r")"
    fi
    floor_rows="$floor_rows$(printf '| %s | %s | %.3f | %.3f | %.2f × | %.3f | %.3f | %.2f × | %s | %s | %s |' \
      "$order" "$n" "$j" "$f" "$r" "$jc" "$fc" "$(calc "$jc / $fc")" \
      "$(med pairjob "$order" "$n" syncs)" "$(med pairfloor "$order" "$n" syncs)" "$loads")
"
  done
done
cg_line="" cg_ok_verdict=0 cg_rows=""
if [ "$cg_ok" = 1 ]; then
  for order in ascending random; do
    for who in job floor before; do
      grep -q "^cg$who $order " "$results" || continue
      lo="$(awk -v w="cg$who" -v o="$order" -v n="$cg_lo" '$1==w && $2==o && $3==n {print $4}' "$results" | sed 's/instructions=//')"
      hi="$(awk -v w="cg$who" -v o="$order" -v n="$cg_hi" '$1==w && $2==o && $3==n {print $4}' "$results" | sed 's/instructions=//')"
      m="$(calc "($hi - $lo) / ($cg_hi - $cg_lo)")"
      eval "cg_${who}_${order}=$m"
      label="$who"
      [ "$who" = before ] && label="job at $before_commit (before)"
      cg_rows="$cg_rows$(printf '| %s | %s | %s | %s | %.0f |' "$label" "$order" "$lo" "$hi" "$m")
"
    done
  done
  [ "$(calc "$cg_job_ascending <= 3000")" = 1 ] && cg_ok_verdict=1
  cg_line="$(printf 'ascending %.0f (the floor %.0f), random %.0f (the floor %.0f)' \
    "$cg_job_ascending" "$cg_floor_ascending" "$cg_job_random" "$cg_floor_random")"
fi
o_asc="$(med orderjob ascending "$order_n" us_per_parcel)" o_rnd="$(med orderjob random "$order_n" us_per_parcel)"
p_asc="$(med orderplain ascending "$order_n" us_per_parcel)" p_rnd="$(med orderplain random "$order_n" us_per_parcel)"
order_ratio="$(calc "$o_rnd / $o_asc")"
# The floor's own two orders: what the physical work alone costs out of
# record order, in the same turns.
f_asc="$(med orderfloor ascending "$order_n" us_per_parcel)" f_rnd="$(med orderfloor random "$order_n" us_per_parcel)"
floor_order_ratio="$(calc "$f_rnd / $f_asc")"
plain_ratio="$(calc "$p_rnd / $p_asc")"
j_asc="$(calc "($o_asc / $p_asc - 1) * 100")" j_rnd="$(calc "($o_rnd / $p_rnd - 1) * 100")"
order_rows=""
for order in ascending random; do
  order_rows="$order_rows$(printf '| %s | %s | %.3f | %.3f | %.3f | %.3f | %+.1f %% | %s | %.3f | %.3f | %.1f |' "$order" "$order_n" \
    "$(med orderjob "$order" "$order_n" us_per_parcel)" "$(calc "$(med orderjob "$order" "$order_n" cpu_s) * 1000000 / $order_n")" \
    "$(med orderplain "$order" "$order_n" us_per_parcel)" "$(calc "$(med orderplain "$order" "$order_n" cpu_s) * 1000000 / $order_n")" \
    "$(calc "($(med orderjob "$order" "$order_n" us_per_parcel) / $(med orderplain "$order" "$order_n" us_per_parcel) - 1) * 100")" \
    "$(med orderjob "$order" "$order_n" syncs)" "$(med orderjob "$order" "$order_n" syscalls_per_parcel)" \
    "$(med orderjob "$order" "$order_n" reads)" "$(calc "$(med orderjob "$order" "$order_n" storage_written_kb) / 1024")")
"
done
rel_work="$(realpath -m --relative-to="$src" "$work")"

# --- the report ---------------------------------------------------------------
rate_table() {  # WHO
  echo "| order | parcels | wall s | parcels/s | µs/parcel | CPU µs/parcel | syscalls/parcel | opens | reads | writes | closes | stats | peak RSS MB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  while read -r who order n line; do
    [ "$who" = "$1" ] || continue
    case "$line" in mode=rate*) ;; *) continue ;; esac
    printf '| %s | %s | %.3f | %s | %s | %.3f | %s | %s | %s | %s | %s | %s | %.1f |\n' \
      "$order" "$n" "$(field seconds "$line")" "$(field per_second "$line")" \
      "$(field us_per_parcel "$line")" "$(calc "$(field cpu_s "$line") * 1000000 / $n")" \
      "$(field syscalls_per_parcel "$line")" \
      "$(field opens "$line")" "$(field reads "$line")" "$(field writes "$line")" \
      "$(field closes "$line")" "$(field stats "$line")" \
      "$(calc "$(field maxrss_kb "$line")/1024")"
  done <"$results"
}

{
  echo "# Benchmarks"
  echo
  echo "Measured $(date -u +%Y-%m-%d) by \`make bench\` (bench/run.sh) of commit $(git -C "$src" log -1 --format=%h) on a machine with"
  echo "$(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)),"
  echo "build type $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt"), $(c++ --version | head -1)."
  echo "The job rates on one thread and commits the parcel table's batches on a"
  echo "second one; the core count is for context (the machine is shared, so its"
  echo "load varies while the figures are taken)."
  echo
  echo "The rating run is measured side by side with the job as it stood before the"
  echo "per-run memo of lookup answers: commit \`$base_subject\`,"
  echo "built by the benchmark from git (\`git archive $base_commit\`) with the same"
  echo "compiler and build type. Both rate fresh copies of the same worlds, taking"
  echo "turns; the earlier build is run at $(echo "$base_sizes" | sed 's/ /, /g') parcels"
  echo "(its time per parcel is flat, and a million parcels would take it minutes)."
  echo
  echo "Worlds: $lookup_source, and a parcel table made by"
  echo "\`job_bench gen\` with seed $seed, its invoice index already built. Every"
  echo "parcel is of the typical kind: carrier given (the carrier with a"
  echo "manifest-charge table), zone from the ZIP-to-zone table, weight within the"
  echo "zone's limit; ZIP prefixes and weights vary, so a run asks a few hundred"
  echo "distinct lookup questions."
  echo "\"ascending\": record n holds the n-th invoice; \"random\": the invoices are a"
  echo "seeded permutation, so the walk in invoice order visits records out of order."
  echo
  echo "System calls are counted in the file layer (\`platform::fault::syscalls()\`);"
  echo "the job's console output (buffered when redirected, as here) is not among"
  echo "them. Peak memory is the maximum resident set size of the measuring process."
  echo
  echo "## Targets"
  echo
  echo "| target | measured | verdict |"
  echo "|---|---|---|"
  printf '| at most 1 system call per rated parcel, marginal (start-up excluded) | ascending %.3f, random %.3f in the file layer (%s to %s parcels); strace: %.3f file calls, %.3f counted (%s to %s) | %s |\n' \
    "$marg_asc" "$marg_rnd" "$smallest" "$largest" "$st_marg_file" "$st_marg_counted" \
    "$strace_lo" "$strace_hi" "$(verdict "$marg_asc <= 1 && $st_marg_file <= 1")"
  printf '| per-parcel time at most one tenth of the earlier build'"'"'s | wall time at the same size: %s; marginal wall time: %s; CPU time: %s; wall time without the journal: %s | %s |\n' \
    "${ratio_line%, }" "${marginal_line%, }" "${cpu_line%, }" "${plain_line%, }" "$time_verdict"
  printf '| per-parcel time at %s at most 1.2 × that at 10,000 | %s | %s |\n' \
    "$largest" "${flat_line%, }" "$(verdict "$flat_ok")"
  printf '| peak RSS at most 16 MB at %s parcels | rating %.1f MB, index build %.1f MB | %s |\n' \
    "$largest" "$(calc "$rss_rate/1024")" "$(calc "$rss_index/1024")" \
    "$(verdict "$rss_rate <= 16384 && $rss_index <= 16384")"
  if [ -n "$journal_line" ]; then
    printf '| the journal costs a %s-parcel run at most 10 %% of its time (verdict on disk, ascending) | %s | %s |\n' \
      "$largest" "${journal_line%, }" "$(verdict "$journal_ok")"
  fi
  printf '| a run of 5 parcels starts and finishes in a few milliseconds | %s ms for the whole klvrate process, %s syncs of the disk included (earlier build %s ms); in-process %s ms, of it %s ms CPU | %s |\n' \
    "$short_new" "$short_syncs" "$short_base" "$short_inproc_ms" "$short_cpu_ms" "$(verdict "$short_new <= 5")"
  printf '| invoice index build, ascending: index written only at splits and at close | %s writes outside splits; %s page read in the whole build | %s |\n' \
    "$asc_writes" "$asc_reads" "$(verdict "$asc_writes == 0")"
  printf '| invoice index build, random: at most one page read per tree level per add | %s reads per add on average with %s levels; %s adds read more (at most %s), %s of them without an inner-page split | %s |\n' \
    "$(field index_reads_per_add "$rnd_line")" "$(field levels "$rnd_line")" \
    "$(field adds_over_levels "$rnd_line")" "$(field max_reads_per_add "$rnd_line")" \
    "$(field over_levels_without_inner_split "$rnd_line")" "$(verdict "$(field adds_over_levels "$rnd_line") == 0")"
  printf '| wall time at most 1.25 × the floor program'"'"'s on ascending parcels (medians of %s turns) | %s | %s |\n' \
    "$pairs" "${floor_line%, }" "$(verdict "$floor_ok")"
  printf '| wall time at most 1.0 × the floor program'"'"'s (index order) on random parcels (medians of %s turns) | %s | %s |\n' \
    "$pairs" "${floor_rnd_line%, }" "$(verdict "$floor_rnd_ok")"
  if [ -n "$quote_ms" ]; then
    printf '| a quote and an explain, whole klvrate process on the demo'"'"'s tables (fastest of 20; load average %s) | quote %s ms, explain %s ms (JSON %s ms); klvrate --version %s ms | |\n' \
      "$question_load" "$quote_ms" "$explain_ms" "$explain_json_ms" "$version_ms"
  fi
  if [ "$cg_ok" = 1 ]; then
    printf '| at most 3,000 instructions per rated parcel (callgrind, marginal %s to %s) | %s | %s |\n' \
      "$cg_lo" "$cg_hi" "$cg_line" "$(verdict "$cg_ok_verdict")"
  fi
  printf '| random order at most 2 × the ascending per parcel at %s parcels (medians of %s turns) | %.2f × (without the journal %.2f ×; the floor program alone %.2f ×) | %s |\n' \
    "$order_n" "$pairs" "$order_ratio" "$plain_ratio" "$floor_order_ratio" "$(verdict "$order_ratio <= 2")"
  printf '| the journal costs at most 10 %% at %s parcels in both orders (wall time) | ascending %+.1f %%, random %+.1f %% | %s |\n' \
    "$order_n" "$j_asc" "$j_rnd" "$(verdict "$j_asc <= 10 && $j_rnd <= 10")"
  echo
  echo "An index add that reads more pages than the tree has levels is one whose"
  echo "split reaches an inner page: such a split hands the greatest leaf entry below"
  echo "the new right page up to the parent, and the engine finds it by descending"
  echo "from that page's last entry. No add without such a split reads more than one"
  echo "page per level."
  echo
  echo "The verdicts are taken on the ascending world, the benchmark world the"
  echo "targets are set for; the random order's figures stand beside them. Its"
  echo "calls miss the bound of one because consecutive parcels of the walk lie in"
  echo "different record windows of KLV.DBF, so each parcel costs the read of its"
  echo "own window and the write of the record it changed; the lookups cost nothing"
  echo "after their first answer in either order."
  echo
  echo "Time: the parcel table is journaled (writes reach KLV.DBF in atomic batches"
  echo "of about 1.5 MB, each one journaled and synced before the next), and a full"
  echo "batch is committed on a thread of its own while the next is gathered, so a"
  echo "rated parcel's wall time holds a wait for the disk only where a batch's"
  echo "commit outlasts the gathering of the next (the random order, below); the"
  echo "earlier build wrote in place without syncing. The CPU column (user and"
  echo "system time of the process, both threads) shows the work without the"
  echo "waits for the disk: the lookups take no system call and well"
  echo "under a microsecond per question after their first answer (see the pieces"
  echo "at the end); the rest is the rating rules' own field work (about a hundred"
  echo "field reads and writes per parcel through the parcel's resolved layout, and"
  echo "the number texts), the parcel table's window read and write-back (in the"
  echo "random order one of each per parcel) and the journal's bookkeeping of its"
  echo "batches, measured apart in \"The journal's cost\" below."
  echo
  echo "## Rating"
  echo
  echo "This build:"
  echo
  rate_table new
  echo
  echo "The earlier build ($base_commit):"
  echo
  rate_table base
  echo
  echo "Where the calls go now: each distinct lookup question costs the files once"
  echo "(the first parcel that asks it opens, reads and closes its table and index);"
  echo "the parcels after that cost only the parcel table's record-window reads and"
  echo "write-backs and the invoice index's leaf reads. The earlier build opened,"
  echo "read and closed every lookup table for every parcel."
  echo
  if [ -n "$journal_rows" ]; then
    echo "## The journal's cost"
    echo
    echo "The same build rated the same worlds with the parcel table's writes"
    echo "journaled (as klvrate always runs) and without (\`KLV_BENCH_JOURNAL=off\`,"
    echo "which only job_bench reads): writes then go to KLV.DBF in place, a record"
    echo "window at a time, and nothing is synced."
    echo
    echo "| worlds on | order | parcels | wall s | wall s without | wall | CPU s | CPU s without | CPU | syncs | syscalls/parcel | without | peak RSS MB | without |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s' "$journal_rows"
    echo
    echo "A batch holds about 1.5 MB of changed record bytes (only the bytes a write"
    echo "changes join it: a window written back for one changed record adds that"
    echo "record's changed span) and costs a fixed handful of calls: the journal's"
    echo "create, write, sync and close, the directory's sync, one write per changed"
    echo "span (the writes the job made anyway, now shorter), the table's sync and"
    echo "the journal's removal; at the end one directory sync more. So the system"
    echo "calls per parcel stay as they were. The rating thread's share of the work"
    echo "is the bookkeeping (copying the window as it was read, finding the changed"
    echo "span, keeping the batch's regions); the commit thread builds the journal"
    echo "and its checksum, writes it and the batch, and waits for the syncs. The"
    echo "CPU column counts both threads, so it rises by the commit thread's work"
    echo "while the wall time does not, as long as each commit finishes before the"
    echo "next batch is full. In the ascending order it does (a batch's records lie"
    echo "in a few hundred consecutive pages). In the random order it does not: a"
    echo "batch's records lie in thousands of different pages of KLV.DBF, each"
    echo "written out at every batch that touches it, so the table's sync of each"
    echo "batch waits for thousands of scattered page writes, and the rating thread"
    echo "waits for the commit before it hands over the next batch; without the"
    echo "journal the same pages stay in the page cache, written out by the kernel"
    echo "later, after the run has ended, and not made durable by the run at all."
    echo "\"disk\": the worlds in"
    echo "$rel_work, on $(df -PT "$work" | awk 'NR==2 {print $2}'); \"memory\": copies of them in /dev/shm"
    echo "(tmpfs), where a sync waits for nothing. The CPU column counts user and"
    echo "system time, the kernel's work of writing pages out at a sync included."
    echo
  fi
  echo "## Against the floor"
  echo
  echo "\`floor_bench\` (bench/floor_bench.cc) does only the physical work of a run:"
  echo "it reads KLV.NDX once, whole, and walks its tree in memory; reads every"
  echo "record of KLV.DBF once in invoice order through a 4 KiB window, as the table"
  echo "engine does; writes fixed bytes over the rated fields' span of each record"
  echo "(ZONE to HZT_FIELD1); and commits the changes in batches of about 1.5 MB,"
  echo "each journaled and synced as the job's are (the journal written and synced"
  echo "with its directory, the batch written in file order, the table synced, the"
  echo "journal removed), a full batch on a thread of its own while the next is"
  echo "gathered. The job and the floor rate fresh copies of the same world, taking"
  echo "turns, $pairs times; the table gives the medians."
  echo
  echo "| order | parcels | job wall s | floor wall s | job/floor | job CPU s | floor CPU s | job/floor | job syncs | floor syncs | load average (least-most) |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
  printf '%s' "$floor_rows"
  echo
  echo "Both wait for the same syncs of the disk (the journal's, the directory's,"
  echo "the table's, three per batch): where they dominate, the wall times come"
  echo "close whatever the CPU columns say, and the ratio moves with the disk's"
  echo "load from others."
  echo
  if [ "$cg_ok" = 1 ]; then
    echo "Instructions under callgrind (both threads), whole runs of $cg_lo and $cg_hi parcels, and"
    echo "per parcel between them:"
    echo
    echo "| program | order | $cg_lo parcels | $cg_hi parcels | per parcel, marginal |"
    echo "|---|---|---:|---:|---:|"
    printf '%s' "$cg_rows"
    echo
  fi
  echo "The two orders at $order_n parcels, each rated with and without the journal, the"
  echo "four runs and the floor program's two taking turns $pairs times on fresh copies (medians):"
  echo
  echo "| order | parcels | µs/parcel | CPU µs/parcel | without the journal | CPU | the journal's cost | syncs | syscalls/parcel | reads/parcel | MB dirtied |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s' "$order_rows"
  echo
  printf 'The random order costs %.2f × the ascending per parcel (%.2f × without the journal).\n' "$order_ratio" "$plain_ratio"
  printf 'The floor program, rated in the same turns, costs %.3f µs a parcel ascending and %.3f µs random:\n' "$f_asc" "$f_rnd"
  printf 'the physical work alone costs %.2f × as much out of record order.\n' "$floor_order_ratio"
  echo "In the random order each parcel costs a window read of its own (the walk's"
  echo "next record lies in another window) and a region of its own in the batch,"
  echo "so one write at the commit. A batch's regions lie all over KLV.DBF, so the"
  echo "table's sync of a batch writes a 4 KiB block of the file system for nearly"
  echo "every changed record of 136 bytes, where an ascending batch's regions lie in"
  echo "a few hundred consecutive blocks; and a block that several batches change is"
  echo "written once for each of them. So what cuts the writing is fewer, larger"
  echo "batches (each batch rewrites nearly every block of the table in the random"
  echo "order), bounded by the run's memory. \"MB dirtied\" is the kernel's count of"
  echo "the page-cache bytes the run's process made dirty (write_bytes of"
  echo "/proc/self/io; the parcel table is about 0.37 KB a parcel): the cache holds"
  echo "a copied file in folios of up to 64 KiB and counts a whole folio each time a"
  echo "write makes it dirty, but the sync sends only the changed 4 KiB blocks of a"
  echo "folio to the disk, so in the random order the disk receives a third to a half"
  echo "of that count (the device's own count of sectors written, /proc/diskstats,"
  echo "shows it; ascending, the two agree). The floor program pays the same: it is"
  echo "the physical work of a journaled walk out of record order. The window writes"
  echo "back only the records replaced since it was loaded, so a batch holds each"
  echo "parcel's changed bytes alone."
  echo
  if [ "$cg_ok" = 1 ] && [ -s "$work/cg-top.txt" ]; then
    echo "## Where the instructions go"
    echo
    echo "\`callgrind_annotate\` of the $cg_hi-parcel ascending run, its top entries (self cost):"
    echo
    echo '```'
    cat "$work/cg-top.txt"
    echo '```'
    echo
    if [ -s "$work/cg-top-before.txt" ]; then
      echo "The same run of the job as it stood at commit $before_commit (\"${before_subject#* }\"),"
      echo "the row \"job at $before_commit (before)\" above:"
      echo
      echo '```'
      cat "$work/cg-top-before.txt"
      echo '```'
      echo
    fi
  fi
  echo "## System calls checked with strace"
  echo
  echo "\`strace -c -f\` of \`job_bench rate\` on fresh ascending worlds of $strace_lo and $strace_hi parcels."
  echo
  echo "| | $strace_lo parcels | $strace_hi parcels | marginal per parcel |"
  echo "|---|---:|---:|---:|"
  printf '| every system call of the process (start-up and console output included) | %s | %s | %.3f |\n' \
    "$st_lo_total" "$st_hi_total" "$(calc "($st_hi_total - $st_lo_total) / ($strace_hi - $strace_lo)")"
  printf '| its file calls | %s | %s | %.3f |\n' "$st_lo_file" "$st_hi_file" "$st_marg_file"
  printf '| counted by the file layer | %s | %s | %.3f |\n' "$st_lo_counted" "$st_hi_counted" "$st_marg_counted"
  echo
  echo "The $strace_hi-parcel run:"
  echo
  echo '```'
  echo "$strace_table"
  echo '```'
  echo
  echo "## Building the invoice index"
  echo
  echo "| order | parcels | wall s | parcels/s | syscalls/parcel | levels | splits | index reads/add | max reads in one add | adds reading more pages than levels | index writes outside splits | peak RSS MB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  while read -r who order n line; do
    case "$line" in mode=index*) ;; *) continue ;; esac
    printf '| %s | %s | %.3f | %s | %s | %s | %s | %s | %s | %s | %s | %.1f |\n' \
      "$order" "$n" "$(field seconds "$line")" "$(field per_second "$line")" \
      "$(field syscalls_per_parcel "$line")" "$(field levels "$line")" "$(field splits "$line")" \
      "$(field index_reads_per_add "$line")" "$(field max_reads_per_add "$line")" \
      "$(field adds_over_levels "$line")" "$(field writes_outside_splits "$line")" \
      "$(calc "$(field maxrss_kb "$line")/1024")"
  done <"$results"
  echo
  cat "$work/disk.md"
  echo
  cat "$work/klvdb.md"
  echo
  echo "## The per-parcel pieces (Google Benchmark)"
  echo
  echo '```'
  cat "$work/micro.txt"
  echo '```'
} >"$out"
echo "bench/run.sh: wrote $out" >&2
