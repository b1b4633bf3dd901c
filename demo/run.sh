#!/usr/bin/env bash
# The bundled demo: imports the demo tables into a fresh working directory
# under the build tree, builds every lookup index with klvdb, runs klvrate
# there and shows what it rated. Called by `make demo` as demo/run.sh BUILD_DIR;
# a second argument names another working directory (the tests use one).
# Installed, as /usr/share/doc/klvrate/examples/run.sh, it takes the
# directory of the installed programs and a working directory to make:
#   /usr/share/doc/klvrate/examples/run.sh /usr/bin ~/klvrate-demo
set -euo pipefail
# Numbers and sorting as the C locale has them, whatever the user's locale.
export LC_ALL=C

demo="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
klvdb="$build/klvdb"
klvrate="$build/klvrate"
for tool in "$klvdb" "$klvrate"; do
  if [ ! -x "$tool" ]; then
    echo "demo: $tool is not built (run make demo from the top of the tree)" >&2
    exit 1
  fi
done

# The working directory is made afresh: one that holds anything but an
# earlier demo's tables is refused, never emptied.
if [ $# -lt 2 ] && [ ! -f "$build/CMakeCache.txt" ]; then
  echo "demo: name the working directory to make: run.sh PROGRAM_DIR WORK_DIR" >&2
  exit 2
fi
work="${2:-$build/demo}"
if [ -d "$work" ] && [ -n "$(ls -A "$work")" ] && [ ! -f "$work/KLVSYS.DBF" ]; then
  echo "demo: $work is not empty and holds no earlier demo (no KLVSYS.DBF); name a new directory" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work/data"
work="$(cd "$work" && pwd)"
cd "$work"

# A field list file holds one NAME:TYPE:LENGTH[:DECIMALS] per line; # starts a
# comment. klvdb import reads it as --fields @FILE.
import() {  # TABLE FIELD-LIST [CSV]
  "$klvdb" import "$1" --fields "@$demo/fields/$2.fields" ${3:+"$3"} >/dev/null
}

carriers="ACE BLU CRW"

echo "== Importing the demo tables into $work"
import KLVSYS.DBF KLVSYS "$demo/tables/KLVSYS.csv"
import KLVCAR.DBF KLVCAR "$demo/tables/KLVCAR.csv"
import KLVZC.DBF KLVZC "$demo/tables/KLVZC.csv"
for c in $carriers; do
  import "${c}ZZ.DBF" ZZ "$demo/tables/${c}ZZ.csv"
  import "${c}ZONE.DBF" ZONE "$demo/tables/${c}ZONE.csv"
  # Price tables: every zone of the zone table (2-8, plain and with the R, T
  # and RT codes) and every weight from 1 to 150, from the rate rule:
  # price = first pound + extra pounds x rate per pound + the zone code's
  # surcharge; cost = price x cost percentage, cut to the cent.
  awk -F, -v carrier="$c" '
    FNR == 1 { next }
    FILENAME ~ /SURCHARGES/ { if ($1 == carrier) add[$2] = int($3 * 100 + 0.5); next }
    $1 == carrier {
      zone[++n] = $2; first[n] = int($3 * 100 + 0.5); extra[n] = int($4 * 100 + 0.5)
      ifirst[n] = int($5 * 100 + 0.5); iextra[n] = int($6 * 100 + 0.5); pct[n] = $7
    }
    END {
      print "ZONEKEY,WEIGHT,PRICE,COST,IPRICE,ICOST"
      split(",R,T,RT", codes, ",")
      for (k = 1; k <= 4; k++) for (i = 1; i <= n; i++) for (w = 1; w <= 150; w++) {
        s = add[codes[k]] + 0
        p = first[i] + extra[i] * (w - 1) + s
        ip = ifirst[i] + iextra[i] * (w - 1) + s
        printf "%s%s,%d,%.2f,%.2f,%.2f,%.2f\n", codes[k], zone[i], w,
               p / 100, int(p * pct[i] / 100) / 100, ip / 100, int(ip * pct[i] / 100) / 100
      }
    }' "$demo/rates/ZP_SURCHARGES.csv" "$demo/rates/ZP_RATES.csv" |
    import "${c}ZP.DBF" ZP
done
import BLUHZT.DBF HZT "$demo/tables/BLUHZT.csv"
import data/KLV.DBF KLV "$demo/tables/KLV.csv"

echo "== Building the lookup indexes"
"$klvdb" index KLVCAR.DBF KLVCAR.NDX --key CARRIER
"$klvdb" index KLVZC.DBF KLVZC.NDX --key ZIP
for c in $carriers; do
  "$klvdb" index "${c}ZZ.DBF" "${c}ZZ.NDX" --key ZIP
  "$klvdb" index "${c}ZONE.DBF" "${c}ZONE.NDX" --key ZONEKEY
  "$klvdb" index "${c}ZP.DBF" "${c}ZP.NDX" --key ZONEKEY+WEIGHT
done

echo "== Running klvrate in $work (it builds data/KLV.NDX itself)"
set +e
"$klvrate"
status=$?
set -e

echo
echo "== Rated parcels"
"$klvdb" dump data/KLV.DBF \
  --fields INVOICE,SHIPPED,ZONE,WEIGHT,CHARGES,DV_CHARGE,CT_CHARGE,AOD_CHARGE,COD_CHARGE,T_CHARGES,T_COST,MANIF_DATE |
  tail -n +2 | tr -d '\r"' | sort |
  awk -F, '
    BEGIN {
      format = "%-13s %-7s %-4s %6s %7s %6s %6s %6s %6s %9s %7s\n"
      printf format, "INVOICE", "CARRIER", "ZONE", "WEIGHT", "CHARGES", "DV", "CT", "AOD", "COD",
             "T_CHARGES", "T_COST"
    }
    { for (i = 1; i <= NF; i++) gsub(/^ +| +$/, "", $i) }
    # Rated parcels have a total and a cleared manifest date; unweighed ones
    # only the cleared date; parcels rated before keep their manifest.
    $12 == "19000101" && $10 != "" {
      printf format, $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11
      rated++; charge += $10; cost += $11
      next
    }
    $12 == "19000101" { unweighed++; next }
    { kept++ }
    END {
      printf "\n%d parcels rated (total charge %.2f, total cost %.2f); %d unweighed, given\n", rated, charge, cost, unweighed
      printf "their defaults only; %d already rated and left as they were.\n", kept
    }'

echo
echo "The demo tables and indexes are in $work, the parcels in"
echo "$work/data/KLV.DBF; open them with any dBASE-capable tool, or for example:"
echo "  $klvdb dump $work/data/KLV.DBF | less"
exit $status
