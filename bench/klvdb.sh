#!/usr/bin/env bash
# Measures klvdb's commands that pass every row through, and writes their
# section of BENCHMARKS.md (markdown) to standard output.
#
#   bench/klvdb.sh BUILD_DIR WORK_DIR
#
# At each size (KLV_BENCH_KLVDB_SIZES, default "300000 3000000") a CSV of
# that many parcel rows is generated (the parcel table's fields of
# demo/fields/KLV.fields, texts with letters of code page 437 beyond ASCII,
# quoted fields, blanks), and each command runs once under /usr/bin/time -v:
#   import   a new KLV.DBF from the CSV file;
#   append   the CSV to an empty KLV.DBF through its invoice index KLV.NDX
#            (each key looked up, as for the parcel table, and added);
#   convert  the imported table from code page 437 to 1252 (every record
#            read twice, the converted table written beside it);
#   dump     the imported table as csv, json, sql and table.
# Rows per second are the rows over the process's wall time, start-up
# included; peak memory is its maximum resident set size.
set -euo pipefail
export LC_ALL=C

src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
work="$2"
klvdb="$build/klvdb"
sizes="${KLV_BENCH_KLVDB_SIZES:-300000 3000000}"
fields="$src/demo/fields/KLV.fields"
[ -x "$klvdb" ] || { echo "bench/klvdb.sh: $klvdb not built" >&2; exit 1; }

# N parcel rows as CSV: unique ascending invoices, every seventh name quoted
# with a comma and a doubled quote inside, cities and names beyond ASCII.
gen_rows() {  # N
  awk -v n="$1" 'BEGIN {
    print "INVOICE,WEIGHT,ZIP,DEPARTMENT,NAME,ADDRESS,CITY,STATE,TRACKER,SHIPPED,ZONE,VALUE,DV_CHARGE,COD_AMOUNT,MANIF_DATE,CALLTAG\r"
    split("Emily Garcia,James Lee,Zoë Brandt,Anna Smith,Jürgen Ünal", names, ",")
    split("Brooklyn,Detroit,Austin,Sèvres,Boise", cities, ",")
    for (i = 1; i <= n; i++) {
      nm = (i % 7 == 0) ? "\"O\"\"Neil, Pat\"" : names[i % 5 + 1]
      printf "P%07d,%d,%05d,SERVICE,%s,%d Pine Rd,%s,NY,TRK%015d,BLU,R%d,%d,%d.%02d,%s,2026%02d%02d,%s\r\n",
        i, i % 150 + 1, (i * 7919) % 100000, nm, i % 9999, cities[i % 5 + 1], i * 31, i % 8, i % 1000,
        i % 1000, i % 100, (i % 3 ? "" : (i % 500) "." (i % 10) "0"), i % 12 + 1, i % 28 + 1, (i % 4 ? "" : "Y")
    }
  }'
}

results="$work/klvdb-results.txt"
: >"$results"
measure() {  # NAME N DIR COMMAND...
  local name="$1" n="$2" dir="$3"
  shift 3
  local t0="$EPOCHREALTIME"
  if ! (cd "$dir" && /usr/bin/time -v -o "$dir/$name.time" "$@" >"$dir/$name.out" 2>"$dir/$name.err"); then
    echo "bench/klvdb.sh: $name of $n rows failed:" >&2
    cat "$dir/$name.err" >&2
    exit 1
  fi
  local t1="$EPOCHREALTIME" wall rss cpu
  wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')"
  rss="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$dir/$name.time")"
  cpu="$(awk -F': ' '/User time|System time/ {s += $2} END {print s}' "$dir/$name.time")"
  echo "$name $n $wall $cpu $rss" >>"$results"
}

for n in $sizes; do
  dir="$work/klvdb-$n"
  rm -rf "$dir" && mkdir -p "$dir/append"
  echo "== klvdb, $n rows" >&2
  gen_rows "$n" >"$dir/rows.csv"
  measure import "$n" "$dir" "$klvdb" import KLV.DBF --fields @"$fields" rows.csv
  printf 'INVOICE\r\n' | (cd "$dir/append" && "$klvdb" import KLV.DBF --fields @"$fields" >/dev/null)
  (cd "$dir/append" && "$klvdb" index KLV.DBF KLV.NDX --key INVOICE >/dev/null)
  measure append "$n" "$dir/append" "$klvdb" append KLV.DBF ../rows.csv --index KLV.NDX
  for format in csv json sql table; do
    measure "dump-$format" "$n" "$dir" "$klvdb" dump KLV.DBF --format "$format"
  done
  rm -f "$dir"/dump-*.out
  measure convert "$n" "$dir" "$klvdb" convert KLV.DBF --codepage 1252
  rm -rf "$dir/rows.csv" "$dir/KLV.DBF" "$dir/append"
done

lo="$(for n in $sizes; do echo "$n"; done | sort -n | head -1)"
hi="$(for n in $sizes; do echo "$n"; done | sort -n | tail -1)"
get() { awk -v c="$1" -v n="$2" -v k="$3" '$1==c && $2==n {print $k}' "$results"; }

echo "## klvdb"
echo
echo "\`bench/klvdb.sh\`: klvdb's commands that pass every row through, run once"
echo "each as a whole process under \`/usr/bin/time -v\` on generated parcel rows"
echo "(the $(grep -cv '^#' "$fields") fields of demo/fields/KLV.fields, $(gen_rows 1 | sed -n 2p | wc -c) bytes a CSV row): import"
echo "of a new table, append to an empty table through its invoice index (each"
echo "key looked up and added), convert from code page 437 to 1252, and dump in"
echo "each format. Rows per second count the whole process, start-up included;"
echo "klvdb of build type $(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt"), on a machine shared with other work."
echo
echo "| command | rows | wall s | rows/s | CPU s | peak RSS MB |"
echo "|---|---:|---:|---:|---:|---:|"
ok=1
for c in import append convert dump-csv dump-json dump-sql dump-table; do
  for n in $sizes; do
    wall="$(get "$c" "$n" 3)" cpu="$(get "$c" "$n" 4)" rss="$(get "$c" "$n" 5)"
    rate="$(awk -v n="$n" -v w="$wall" 'BEGIN {printf "%.0f", (w > 0 ? n / w : 0)}')"
    [ "$rate" -ge 500000 ] || ok=0
    [ "$rss" -le 32768 ] || ok=0
    printf '| %s | %s | %.3f | %s | %.2f | %.1f |\n' "${c/-/ --format }" "$n" "$wall" "$rate" "$cpu" \
      "$(awk -v r="$rss" 'BEGIN {print r / 1024}')"
  done
done
echo
flat=1
flat_line=""
for c in import append convert dump-csv dump-json dump-sql dump-table; do
  d="$(awk -v a="$(get "$c" "$lo" 5)" -v b="$(get "$c" "$hi" 5)" 'BEGIN {printf "%+.1f", (b - a) / 1024}')"
  flat_line="$flat_line${c/-/ --format } $d, "
  [ "$(awk -v a="$(get "$c" "$lo" 5)" -v b="$(get "$c" "$hi" 5)" 'BEGIN {print (b - a <= 2048)}')" = 1 ] || flat=0
done
verdict() { if [ "$1" = 1 ]; then echo met; else echo "**missed**"; fi; }
echo "| target | measured | verdict |"
echo "|---|---|---|"
echo "| every command at least 500,000 rows a second, at most 32 MB at both sizes | see above | $(verdict "$ok") |"
echo "| peak memory flat from $lo to $hi rows (at most 2 MB more) | MB more: ${flat_line%, } | $(verdict "$flat") |"
echo
echo "Each command holds a block of its input and one of its output (import and"
echo "append read the CSV a megabyte at a time and write the records as they"
echo "come, a quarter of a megabyte at a time; convert and dump read a record at"
echo "a time through the table engine's window; dump's table format takes its"
echo "column widths in a first pass over the file). Before they streamed, import"
echo "and append held every row: 650 MB and 755 MB of peak memory at 300,000"
echo "rows and 6.3 GB and 7.3 GB at 3,000,000, at about 220,000 rows a second."
