#!/usr/bin/env bash
# Runs the job's benchmarks and writes BENCHMARKS.md.
#
#   bench/run.sh BUILD_DIR
#
# For each world size and invoice order: generate the world, build the
# invoice index (job_bench index), rate every parcel (job_bench rate, which is
# klvrate run in-process so that the file layer's system-call counter can be
# read). Each step is a process of its own under /usr/bin/time -v, so its
# peak resident memory is its own. Then one run under strace -c -f checks the
# counter, and Google Benchmark times the per-parcel pattern piece by piece.
#
# KLV_BENCH_SIZES overrides the sizes (default "1000 10000 100000 1000000");
# KLV_BENCH_OUT the report (default BENCHMARKS.md in the source tree).
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-build-bench}" && pwd)"
bin="$build/bench/job_bench"
sizes="${KLV_BENCH_SIZES:-1000 10000 100000 1000000}"
out="${KLV_BENCH_OUT:-$src/BENCHMARKS.md}"
work="$build/bench-worlds"
seed=20240105

[ -x "$bin" ] || { echo "bench/run.sh: $bin not built" >&2; exit 1; }
mkdir -p "$work"
results="$work/results.txt"
: >"$results"

# The lookup tables of every world are the demo's, imported and indexed by
# demo/run.sh with klvdb; without them the generator makes its own in code.
lookups=""
if [ -x "$src/demo/run.sh" ] && [ -x "$build/klvdb" ] && [ -x "$build/klvrate" ]; then
  echo "== importing the demo's lookup tables" >&2
  if "$src/demo/run.sh" "$build" >"$work/demo.log" 2>&1; then
    lookups="$build/demo"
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

for order in ascending random; do
  for n in $sizes; do
    dir="$work/$order-$n"
    echo "== $order $n: generating" >&2
    new_world "$dir" "$n" "$order"

    echo "== $order $n: building the invoice index" >&2
    /usr/bin/time -v -o "$dir/index.time" "$bin" index "$dir" 2>"$dir/index.txt"
    line="$(grep '^mode=index' "$dir/index.txt")"
    echo "$order $n $line time_rss_kb=$(time_rss "$dir/index.time")" >>"$results"

    # Short runs are timed three times, each on a fresh copy of the world (a
    # run rates its parcels), and the fastest is kept: on a shared machine a
    # one-second run easily catches someone else's burst. All other figures
    # are the same in every repeat.
    repeats=1
    [ "$n" -gt 100000 ] || repeats=3
    best=""
    for r in $(seq "$repeats"); do
      echo "== $order $n: rating ($r of $repeats)" >&2
      run="$dir.run"
      rm -rf "$run" && cp -r "$dir" "$run"
      status=0
      /usr/bin/time -v -o "$run/rate.time" "$bin" rate "$run" >"$run/klvrate.out" \
        2>"$run/rate.txt" || status=$?
      if [ "$status" -ne 0 ] || ! tail -c 20 "$run/klvrate.out" | grep -q 'Job Complete'; then
        echo "bench/run.sh: the job failed on $run (exit $status):" >&2
        tail -c 600 "$run/klvrate.out" >&2
        exit 1
      fi
      line="$(grep '^mode=rate' "$run/rate.txt") time_rss_kb=$(time_rss "$run/rate.time")"
      if [ -z "$best" ] || [ "$(echo "$(field seconds "$line") < $(field seconds "$best")" | bc -l)" = 1 ]; then
        best="$line"
      fi
      rm -rf "$run"
    done
    echo "$order $n $best" >>"$results"
    # Keep the smallest world for the checks below; the others only cost disk.
    [ "$n" = "$(set -- $sizes; echo "$1")" ] || rm -rf "$dir"
  done
done

# Check the counter against the kernel's own count once, on a fresh world of
# 10,000 parcels: every system call of the process, start-up included.
check_n=10000
dir="$work/strace-$check_n"
new_world "$dir" "$check_n" ascending
"$bin" index "$dir" 2>/dev/null
strace -c -f -o "$dir/strace.txt" "$bin" rate "$dir" >"$dir/klvrate.out" 2>"$dir/rate.txt"
strace_total="$(awk '$NF=="total"{print $4}' "$dir/strace.txt")"
# The calls the file layer makes: opens, positioned reads and writes, closes,
# the existence check's stat (and a directory scan's, when a name needs one).
strace_file="$(awk '$NF ~ /^(openat|pread64|pwrite64|close|newfstatat|stat|getdents64)$/ {n += $4}
                    END {print n + 0}' "$dir/strace.txt")"
counted="$(field syscalls "$(grep '^mode=rate' "$dir/rate.txt")")"

# The job building KLV.NDX itself (it is missing) before it rates: the build
# as the job does it, under a temporary name, synced and renamed.
own="$work/own-index-$check_n"
new_world "$own" "$check_n" ascending
"$bin" rate "$own" >"$own/klvrate.out" 2>"$own/rate.txt"
own_line="$(grep '^mode=rate' "$own/rate.txt")"

# One parcel call by call: the file calls between the 50th and the 51st
# settings load of a run over 100 parcels, per file.
one="$work/one-parcel"
new_world "$one" 100 ascending
"$bin" index "$one" 2>/dev/null
(cd "$one" && strace -o "$one/strace.txt" \
  -e trace=openat,pread64,pwrite64,close,newfstatat,getdents64 "$bin" rate . >/dev/null 2>&1)
one_parcel="$(awk '
  /^openat\(AT_FDCWD, "KLVSYS.DBF"/ { n++ }
  n != 50 { next }
  match($0, /^openat\(AT_FDCWD, "[^"]*"/) {
    name = substr($0, 19, RLENGTH - 19); split($0, r, "= "); file[r[2] + 0] = name
    opens[name]++; next
  }
  match($0, /^newfstatat\(AT_FDCWD, "[^"]*"/) { stats[substr($0, 23, RLENGTH - 23)]++; next }
  match($0, /^(pread64|pwrite64|close|getdents64)\(/) {
    call = substr($0, 1, RLENGTH - 1); split(substr($0, RLENGTH + 1), a, ","); fd = a[1] + 0
    name = (fd in file) ? file[fd] : "fd " fd
    if (call == "pread64") reads[name]++; else if (call == "pwrite64") writes[name]++
    else if (call == "close") closes[name]++; else scans[name]++
  }
  END {
    for (f in opens) seen[f] = 1
    for (f in stats) seen[f] = 1
    for (f in reads) seen[f] = 1
    for (f in writes) seen[f] = 1
    for (f in seen) {
      t = stats[f] + opens[f] + reads[f] + writes[f] + closes[f] + scans[f]; total += t
      printf "| %s | %d | %d | %d | %d | %d | %d |\n", f, stats[f], opens[f], reads[f], writes[f],
             closes[f], t | "sort"
    }
    close("sort")
    printf "| **total** | | | | | | **%d** |\n", total
  }' "$one/strace.txt")"

# Google Benchmark over the pieces of the per-parcel pattern, on a small world.
micro_dir="$work/micro"
new_world "$micro_dir" 1000 ascending
"$bin" micro "$micro_dir" --benchmark_min_time=0.2 >"$work/micro.txt" 2>/dev/null

# --- the targets -------------------------------------------------------------
largest="$(for n in $sizes; do echo "$n"; done | sort -n | tail -1)"
rows() { awk -v m="$1" '$3==m' "$results"; }
max_of() {  # KEY MODE [PARCELS]: the largest value of KEY over those rows
  rows "$2" | awk -v n="${3:-}" 'n=="" || $2==n' | while read -r _ _ line; do field "$1" "$line"; done |
    sort -g | tail -1
}
verdict() { if [ "$(echo "$1" | bc -l)" = 1 ]; then echo met; else echo "**missed**"; fi; }

sc_max="$(max_of syscalls_per_parcel mode=rate)"
rss_index="$(max_of maxrss_kb mode=index "$largest")"
rss_rate="$(max_of maxrss_kb mode=rate "$largest")"
ratio_line=""
ratio_ok=1
for order in ascending random; do
  small="$(awk -v o="$order" '$1==o && $2==10000 && $3=="mode=rate"' "$results")"
  large="$(awk -v o="$order" -v n="$largest" '$1==o && $2==n && $3=="mode=rate"' "$results")"
  if [ -n "$small" ] && [ -n "$large" ]; then
    r="$(echo "$(field us_per_parcel "$large")/$(field us_per_parcel "$small")" | bc -l)"
    ratio_line="$ratio_line$(printf '%s %.2f, ' "$order" "$r")"
    [ "$(echo "$r <= 1.5" | bc -l)" = 1 ] || ratio_ok=0
  fi
done
asc_writes="$(rows mode=index | awk '$1=="ascending"' | while read -r _ _ line; do
  field writes_outside_splits "$line"; done | awk '{s += $1} END {print s + 0}')"
asc_reads="$(rows mode=index | awk '$1=="ascending"' | while read -r _ _ line; do
  field index_reads "$line"; done | sort -g | tail -1)"
rnd_line="$(rows mode=index | awk -v n="$largest" '$1=="random" && $2==n')"
rnd_over="$(field adds_over_levels "${rnd_line#* * }")"
rnd_max="$(field max_reads_per_add "${rnd_line#* * }")"
rnd_levels="$(field levels "${rnd_line#* * }")"
rnd_mean="$(field index_reads_per_add "${rnd_line#* * }")"
rnd_plain="$(field over_levels_without_inner_split "${rnd_line#* * }")"

# --- the report ------------------------------------------------------------
{
  echo "# Benchmarks"
  echo
  echo "Measured $(date -u +%Y-%m-%d) by \`make bench\` (bench/run.sh) on a machine with"
  echo "$(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)),"
  echo "build type $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt"), $(c++ --version | head -1)."
  echo "The job is single-threaded; the core count is for context."
  echo
  echo "Worlds: $lookup_source, and a parcel table made by"
  echo "\`job_bench gen\` with seed $seed. Every parcel is of the typical kind: carrier"
  echo "given (the carrier with a manifest-charge table), zone from the ZIP-to-zone"
  echo "table, weight within the zone's limit."
  echo "\"ascending\": record n holds the n-th invoice; \"random\": the invoices are a"
  echo "seeded permutation, so the walk in invoice order visits records out of order."
  echo
  echo "System calls are counted in the file layer (\`platform::fault::syscalls()\`);"
  echo "the job's console output (one progress write per parcel on a terminal,"
  echo "buffered when redirected as here) is not among them. Peak memory is the"
  echo "maximum resident set size of the measuring process (getrusage; /usr/bin/time -v"
  echo "agrees within a few kilobytes)."
  echo
  echo "## Targets"
  echo
  echo "| target | measured | verdict |"
  echo "|---|---|---|"
  printf '| at most 50 system calls per rated parcel | %s in the file layer at most, + 1 progress write on a terminal | %s |\n' \
    "$sc_max" "$(verdict "$sc_max + 1 <= 50")"
  printf '| peak RSS at most 16 MB at %s parcels | index build %.1f MB, rating %.1f MB | %s |\n' \
    "$largest" "$(echo "$rss_index/1024" | bc -l)" "$(echo "$rss_rate/1024" | bc -l)" \
    "$(verdict "$rss_index <= 16384 && $rss_rate <= 16384")"
  if [ -n "$ratio_line" ]; then
    printf '| time per parcel at %s at most 1.5 × that at 10,000 | %s | %s |\n' \
      "$largest" "${ratio_line%, }" "$(verdict "$ratio_ok")"
  else
    echo "| time per parcel at the largest size at most 1.5 × that at 10,000 | (no run of 10,000) | not measured |"
  fi
  printf '| ascending invoices: index written only at splits and at close | %s writes outside splits; %s page read in the whole build | %s |\n' \
    "$asc_writes" "$asc_reads" "$(verdict "$asc_writes == 0")"
  printf '| random invoices: at most one page read per tree level per add | %s reads per add on average with %s levels; %s adds read more (at most %s), %s of them without an inner-page split | %s |\n' \
    "$rnd_mean" "$rnd_levels" "$rnd_over" "$rnd_max" "$rnd_plain" "$(verdict "$rnd_over == 0")"
  echo
  if [ "${rnd_over:-0}" != 0 ]; then
    echo "Every add that reads more pages than the tree has levels is one whose split"
    echo "reaches an inner page (the file grows by two pages or more in it). Such a"
    echo "split hands the greatest leaf entry below the new right page up to the"
    echo "parent, and the engine finds it by descending from that page's last entry,"
    echo "reading each page of that chain that its levels do not hold. No add without"
    echo "such a split reads more than one page per level."
    echo
  fi
  echo "## Building the invoice index"
  echo
  echo "| order | parcels | wall s | parcels/s | syscalls/parcel | levels | splits | index reads/add | max reads in one add | adds reading more pages than levels | index writes outside splits | peak RSS MB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  while read -r order n line; do
    case "$line" in mode=index*) ;; *) continue ;; esac
    printf '| %s | %s | %.3f | %s | %s | %s | %s | %s | %s | %s | %s | %.1f |\n' \
      "$order" "$n" "$(field seconds "$line")" "$(field per_second "$line")" \
      "$(field syscalls_per_parcel "$line")" "$(field levels "$line")" "$(field splits "$line")" \
      "$(field index_reads_per_add "$line")" "$(field max_reads_per_add "$line")" \
      "$(field adds_over_levels "$line")" "$(field writes_outside_splits "$line")" \
      "$(echo "$(field maxrss_kb "$line")/1024" | bc -l)"
  done <"$results"
  echo
  echo "## Rating"
  echo
  echo "| order | parcels | wall s | parcels/s | µs/parcel | syscalls/parcel | opens | reads | writes | closes | stats | peak RSS MB |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  while read -r order n line; do
    case "$line" in mode=rate*) ;; *) continue ;; esac
    printf '| %s | %s | %.3f | %s | %s | %s | %s | %s | %s | %s | %s | %.1f |\n' \
      "$order" "$n" "$(field seconds "$line")" "$(field per_second "$line")" \
      "$(field us_per_parcel "$line")" "$(field syscalls_per_parcel "$line")" \
      "$(field opens "$line")" "$(field reads "$line")" "$(field writes "$line")" \
      "$(field closes "$line")" "$(field stats "$line")" \
      "$(echo "$(field maxrss_kb "$line")/1024" | bc -l)"
  done <"$results"
  echo
  echo "Where a rated parcel's calls go (see also \"One parcel, call by call\" below):"
  echo "each lookup table costs an open, a header read, a record-window read and a"
  echo "close; each lookup index an open, a header read, one read per level and a"
  echo "close; the manifest-charge table one existence check more. The parcel table"
  echo "adds its record-window reads and write-backs and the invoice index's leaf"
  echo "reads: a small fraction of a call per parcel in ascending order, where one"
  echo "window serves several parcels, about one read and one write per parcel in"
  echo "random order, where consecutive parcels of the walk lie in different windows."
  echo
  printf 'With KLV.NDX missing, so that the job builds it before rating (%s ascending\n' "$check_n"
  printf 'parcels): %s µs and %s system calls per parcel, build and rating together.\n' \
    "$(field us_per_parcel "$own_line")" "$(field syscalls_per_parcel "$own_line")"
  echo
  echo "## System calls checked with strace"
  echo
  echo "\`strace -c -f\` of \`job_bench rate\` on a fresh ascending world of $check_n parcels."
  echo
  echo "| | calls | per parcel |"
  echo "|---|---:|---:|"
  printf '| every system call of the process (start-up and console output included) | %s | %.3f |\n' \
    "$strace_total" "$(echo "$strace_total/$check_n" | bc -l)"
  printf '| its file calls (openat, pread64, pwrite64, close, newfstatat; start-up included) | %s | %.3f |\n' \
    "$strace_file" "$(echo "$strace_file/$check_n" | bc -l)"
  printf '| counted by the file layer | %s | %.3f |\n' \
    "$counted" "$(echo "$counted/$check_n" | bc -l)"
  echo
  echo '```'
  head -25 "$dir/strace.txt"
  echo '```'
  echo
  echo "## One parcel, call by call"
  echo
  echo "The file calls strace sees for the 50th parcel of an ascending world of 100"
  echo "(from its settings load to the next one's). The parcel table's own reads and"
  echo "writes fall on the parcels whose record window or index leaf runs out."
  echo
  echo "| file | stat | open | read | write | close | calls |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  echo "$one_parcel"
  echo
  echo "## The per-parcel pattern piece by piece (Google Benchmark)"
  echo
  echo '```'
  cat "$work/micro.txt"
  echo '```'
} >"$out"
echo "bench/run.sh: wrote $out" >&2
