#!/usr/bin/env bash
# Where a run's time goes on the disk: the job, the floor program and the
# floor program's redo-log design (KLV_FLOOR_DESIGN=redo) rate fresh copies
# of the same indexed worlds, taking turns; for each run the device's own
# counts (/proc/diskstats of the device holding the worlds, read before and
# after: requests and sectors written, less what the device wrote in the
# second before the run at the same rate, the others' share), the page
# cache's (the kernel's count of the bytes the process made dirty,
# write_bytes of /proc/self/io), and the bytes written to the table and to
# the journal or log (strace of the writes, one traced run of each). Prints
# a Markdown section on standard output.
#
#   bench/disk.sh BUILD_DIR TURNS WORLD_DIR...
#
# Each WORLD_DIR is an indexed benchmark world whose name ends in its order
# (…-ascending, …-random). The device is shared: another process's writes in
# a run's time count as the run's, so the medians of TURNS turns are given,
# and the load average beside them.
set -euo pipefail
export LC_ALL=C

build="$(cd "$1" && pwd)"
turns="$2"
order_parcels=""
shift 2
bin="$build/bench/job_bench"
floor_bin="$build/bench/floor_bench"
calc() { echo "$1" | bc -l; }
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }

dev_of() {  # PATH -> the diskstats name of the whole device holding it
  local d major minor name
  d="$(stat -c '%d' "$1")"
  major=$((d >> 8)) minor=$((d & 255))
  name="$(awk -v a="$major" -v b="$minor" '$1==a && $2==b {print $3}' /proc/diskstats)"
  echo "$name"
}
# Writes completed and sectors written of the device.
disk_writes() { awk -v n="$1" '$3==n {print $8, $10}' /proc/diskstats; }

# One run of WHO on a fresh copy of WORLD; prints its figures.
one_run() {  # WHO WORLD
  local run="$2.disk" status=0 line w0 s0 w1 s1 b0 c0 t0 t1 bw bs
  rm -rf "$run" && cp -r "$2" "$run"
  sync -f "$run/data" 2>/dev/null || sync
  # The others' writes: the device's rate over the second before the run.
  read -r b0 c0 < <(disk_writes "$dev")
  sleep 1
  read -r w0 s0 < <(disk_writes "$dev")
  bw=$((w0 - b0)) bs=$((s0 - c0))
  t0="$EPOCHREALTIME"
  case "$1" in
    job) "$bin" rate "$run" >/dev/null 2>"$run/out.txt" || status=$? ;;
    floor) "$floor_bin" "$run" 2>"$run/out.txt" || status=$? ;;
    redo) KLV_FLOOR_DESIGN=redo "$floor_bin" "$run" 2>"$run/out.txt" || status=$? ;;
  esac
  read -r w1 s1 < <(disk_writes "$dev")
  t1="$EPOCHREALTIME"
  [ "$status" -eq 0 ] || { echo "bench/disk.sh: $1 failed on $run" >&2; tail -3 "$run/out.txt" >&2; exit 1; }
  line="$(grep '^mode=' "$run/out.txt")"
  rm -rf "$run"
  local span bg_w bg_mb
  span="$(calc "$t1 - $t0")"
  bg_w="$(calc "$bw * $span")" bg_mb="$(calc "$bs * $span * 512 / 1048576")"
  echo "$line dev_writes=$((w1 - w0)) dev_mb=$(calc "($s1 - $s0) * 512 / 1048576") bg_writes=$bg_w bg_mb=$bg_mb net_writes=$(calc "$w1 - $w0 - $bg_w") net_mb=$(calc "($s1 - $s0) * 512 / 1048576 - $bg_mb") dirtied_mb=$(calc "$(field storage_written_kb "$line") / 1024") load=$(cut -d' ' -f1 /proc/loadavg)"
}

# The bytes one traced run writes, by file: the table, the journal or log.
traced_bytes() {  # WHO WORLD -> "table_mb journal_mb writes"
  local run="$2.trace"
  rm -rf "$run" && cp -r "$2" "$run"
  case "$1" in
    job) strace -f -y -e trace=pwrite64,write -o "$run/strace.txt" "$bin" rate "$run" >/dev/null 2>&1 ;;
    floor) strace -f -y -e trace=pwrite64,write -o "$run/strace.txt" "$floor_bin" "$run" 2>/dev/null ;;
    redo) KLV_FLOOR_DESIGN=redo strace -f -y -e trace=pwrite64,write -o "$run/strace.txt" "$floor_bin" "$run" 2>/dev/null ;;
  esac
  awk '/pwrite64\(|write\(/ && /= [0-9]+$/ {
         n = $NF + 0
         if ($0 ~ /KLV\.DBF>/) {t += n; tw++} else if ($0 ~ /(journal|redo)/) {j += n; jw++}
       } END {printf "%.1f %.1f %d %d\n", t / 1048576, j / 1048576, tw, jw}' "$run/strace.txt"
  rm -rf "$run"
}

median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) exit; if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

rows="" syscall_rows=""
declare -A fig
for world in "$@"; do
  order="${world##*-}"
  dev="$(dev_of "$world")"
  results="$world.disk-results"
  : >"$results"
  for r in $(seq "$turns"); do
    for who in job floor redo; do
      echo "== disk: $order, $who ($r of $turns)" >&2
      echo "$who $(one_run "$who" "$world")" >>"$results"
    done
  done
  for who in job floor redo; do
    m() { awk -v w="$who" '$1==w' "$results" | while read -r _ line; do field "$1" "$line"; done | median; }
    first="$(awk -v w="$who" '$1==w' "$results" | head -1 | cut -d' ' -f2-)"
    parcels="$(field parcels "$first")"
    order_parcels="$parcels"
    # The job's batches: three syncs each and one at the end.
    batches="$(field batches "$first")"
    [ -n "$batches" ] || batches=$(( ($(field syncs "$first") - 1) / 3 ))
    read -r table_mb journal_mb table_writes journal_writes < <(traced_bytes "$who" "$world")
    loads="$(awk -v w="$who" '$1==w' "$results" | while read -r _ line; do field load "$line"; done | paste -sd/)"
    wall="$(m seconds)" nw="$(m net_writes)" nmb="$(m net_mb)"
    fig["$order $who wall"]="$wall" fig["$order $who mb"]="$nmb" fig["$order $who writes"]="$nw"
    fig["$order $who batches"]="$batches" fig["$order $who rss"]="$(m maxrss_kb)"
    fig["$order $who table"]="$table_mb" fig["$order $who journal"]="$journal_mb"
    fig["$order $who calls"]="$((table_writes + journal_writes))"
    rows+="$(printf '| %s | %s | %s | %.3f | %s | %.0f | %.1f | %.0f | %.2f | %.1f | %.1f | %.1f | %.1f | %.1f | %s |' \
      "$order" "$who" "$parcels" "$wall" "$batches" "$nw" "$nmb" \
      "$(calc "$nw / $batches")" "$(calc "$nmb / $batches")" "$(m bg_mb)" "$(m dirtied_mb)" \
      "$table_mb" "$journal_mb" "$(calc "$(m maxrss_kb) / 1024")" "$loads")"$'\n'
  done
  # The kernel's count of every call, one run of the job under strace -c.
  run="$world.strace"
  rm -rf "$run" && cp -r "$world" "$run"
  strace -c -f -o "$run/strace.txt" "$bin" rate "$run" >/dev/null 2>&1
  syscall_rows+="$order:"$'\n'"$(head -14 "$run/strace.txt")"$'\n\n'
  rm -rf "$run"
done

echo "## Where the random order's time goes: the disk"
echo
echo "The job (\`job_bench rate\`), the floor program and the floor program's redo-log"
echo "design (\`KLV_FLOOR_DESIGN=redo floor_bench\`, below) on fresh copies of the same"
echo "indexed worlds, taking turns, in $turns turn(s) (medians where more; the device is shared"
echo "with other work, whose writes in a run's time count as the run's). \"device\": the"
echo "write requests and megabytes of /proc/diskstats of $dev in the run's time (the"
echo "copy synced first), less the others' share: the device's rate in the second"
echo "before the run, over the run's time (shown apart; when it is large the device"
echo "figures are rough, and may come out below zero). \"MB the process dirtied\": write_bytes of /proc/self/io,"
echo "the page cache's count. \"to the table\" and \"to the journal or log\": the bytes"
echo "the run's writes handed the kernel, from one traced run of each."
echo
echo "| order | program | parcels | wall s | batches | device writes | device MB | writes/batch | MB/batch | others' MB in the run's time | MB the process dirtied | MB to the table | MB to the journal or log | peak RSS MB | load average |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
printf '%s' "$rows"
echo
echo "\`strace -c -f\` of the job:"
echo
echo '```'
printf '%s' "$syscall_rows"
echo '```'
echo

# The redo-log design against the job's, from the figures above.
f() { printf '%.*f' "$1" "$(calc "$2")"; }
if [ -n "${fig[random redo wall]:-}" ] && [ -n "${fig[ascending floor wall]:-}" ]; then
  rw="${fig[random redo wall]}" fw="${fig[random floor wall]}" jw="${fig[random job wall]}"
  aw="${fig[ascending floor wall]}" ajw="${fig[ascending job wall]}" arw="${fig[ascending redo wall]}"
  echo "### A design that writes each block of the table once per run"
  echo
  echo "The job's journal is an undo journal: before a batch's regions are written"
  echo "to KLV.DBF their old bytes are journaled and synced, then the regions are"
  echo "written in place and the table synced, three syncs a batch. Out of record"
  echo "order a batch's regions lie all over the table, so each batch's table sync"
  echo "writes a block for nearly every region, and a block that several batches"
  echo "change is written at each of them: above, the floor program's table sync"
  echo "moves $(f 0 "${fig[random floor mb]}") MB to the device in random order (the table is $(f 0 "${fig[random redo table]}") MB)"
  echo "against $(f 0 "${fig[ascending floor mb]}") MB ascending."
  echo
  echo "\`KLV_FLOOR_DESIGN=redo floor_bench\` does the physical work of the other"
  echo "design, a redo log applied in record order at the end: the walk reads every"
  echo "record as before; each batch's new bytes (offset, length, bytes) are appended"
  echo "to one log and the log synced, one sync a batch, the table untouched; at the"
  echo "end the log is read back, its regions sorted by offset and applied through"
  echo "1 MiB windows of the table in file order, each window read, patched and"
  echo "written once, and the table synced once. Measured above (medians):"
  echo
  echo "| | random | ascending |"
  echo "|---|---:|---:|"
  echo "| the job, wall s | $(f 3 "$jw") | $(f 3 "$ajw") |"
  echo "| the floor (undo journal, the job's physical work), wall s | $(f 3 "$fw") | $(f 3 "$aw") |"
  echo "| the redo-log design, wall s | $(f 3 "$rw") | $(f 3 "$arw") |"
  echo "| redo / floor | $(f 2 "$rw / $fw") × | $(f 2 "$arw / $aw") × |"
  echo "| device MB, floor / redo | $(f 0 "${fig[random floor mb]}") / $(f 0 "${fig[random redo mb]}") | $(f 0 "${fig[ascending floor mb]}") / $(f 0 "${fig[ascending redo mb]}") |"
  echo "| device write requests, floor / redo | $(f 0 "${fig[random floor writes]}") / $(f 0 "${fig[random redo writes]}") | $(f 0 "${fig[ascending floor writes]}") / $(f 0 "${fig[ascending redo writes]}") |"
  echo "| bytes to the journal or log, floor / redo (MB) | ${fig[random floor journal]} / ${fig[random redo journal]} | ${fig[ascending floor journal]} / ${fig[ascending redo journal]} |"
  echo "| write calls, floor / redo | ${fig[random floor calls]} / ${fig[random redo calls]} | ${fig[ascending floor calls]} / ${fig[ascending redo calls]} |"
  echo "| peak RSS MB, floor / redo | $(f 1 "${fig[random floor rss]} / 1024") / $(f 1 "${fig[random redo rss]} / 1024") | $(f 1 "${fig[ascending floor rss]} / 1024") / $(f 1 "${fig[ascending redo rss]} / 1024") |"
  echo
  echo "What it saves: in random order the redo design's physical work takes"
  echo "$(f 2 "$rw / $aw") × the ascending floor's time, where the undo journal's takes $(f 2 "$fw / $aw") ×; the"
  echo "table's blocks are each written once, in file order, and the write calls fall"
  echo "from one per region to one per MiB of the table."
  echo
  echo "What it costs, beyond the prototype's physical work:"
  echo
  echo "- Memory. The prototype holds the whole log and a (offset, place, length)"
  echo "  entry per region for the sort: the peak RSS above, which grows with the"
  echo "  run ($(f 2 "${fig[random redo rss]} / $order_parcels") KB a parcel in random order, $(f 2 "${fig[ascending redo rss]} / $order_parcels") KB ascending, where the"
  echo "  job stays near 12 MB at any size). Within a bound, the apply would sort"
  echo "  runs of entries that fit and merge them, or make one pass over the log"
  echo "  per part of the table: at 16 MB and the log's size above, a few passes of"
  echo "  sequential reads of a log the page cache mostly still holds."
  echo "- The log's bytes are written twice, once to the log and once to the table:"
  echo "  the bytes to the log above, about what the undo journal writes."
  echo "- The table changes only at the end. A batch is durable once the log is"
  echo "  synced, but KLV.DBF holds the run's results only after the apply; the"
  echo "  run's own reads of a record it already rated (none in the walk, which"
  echo "  reads each record once) would have to be answered from the log. Every"
  echo "  program that opens the table (klvdb recover and the others that look for"
  echo "  a journal beside it, the next run) must apply a redo log it finds, where"
  echo "  today it rolls an undo journal back: an interrupted run still leaves its"
  echo "  records rated up to its last whole batch, but by redoing every logged"
  echo "  batch instead of undoing a cut one, so the journal's format, its proofs"
  echo "  that it belongs to the table, and every recovery test change with it."
  echo "  Replaying the log is idempotent, so an apply cut short is finished by"
  echo "  applying it again; until it is, the table on disk is the one before the run."
  echo "- The index-order floor stops being this design's floor: its random order"
  echo "  is bounded by the reads of the walk and the apply's sequential writes."
fi
