#!/usr/bin/env bash
# make test and make test-san: ctest in a build tree, its lines kept short,
# then why each skipped test was skipped. tests/ctest.sh BUILD_DIR [ARGS...]
# runs ctest --output-on-failure ARGS... there and exits with its status.
#
# ctest pads every test's name with dots to the longest name's width, and
# tells each test's start as well as its end: here the padding goes and the
# start lines are left out. A skipped test's reason is what GoogleTest
# printed between "FILE:LINE: Skipped" and "[  SKIPPED ] NAME (N ms)";
# ctest keeps every test's output in Testing/Temporary/LastTest.log, between
# "Output:" and "<end of output>".
set -uo pipefail
export LC_ALL=C
cd "$1" || exit 1
shift
ctest --output-on-failure "$@" |
  sed -u -E '/^ +Start +[0-9]+: /d; s/ \.{3,}(\*\*\*)/ \1/; s/ \.{3,} +/ /'
status=${PIPESTATUS[0]}
log=Testing/Temporary/LastTest.log
if [ -f "$log" ]; then
  awk '
    /^Output:$/ { output = 1; next }
    /^<end of output>$/ { output = 0; next }
    !output { next }
    /^\[ RUN      \] / { reason = ""; skipped = 0; next }
    /^[^ ]*:[0-9]+: Skipped$/ { skipped = 1; next }
    skipped && /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
      name = $0
      sub(/^\[  SKIPPED \] /, "", name)
      sub(/ \([0-9]+ ms\)$/, "", name)
      lines[++n] = "  " name ": " (reason == "" ? "(no reason given)" : reason)
      skipped = 0
      next
    }
    skipped && NF { reason = reason (reason == "" ? "" : " ") $0 }
    END {
      if (n == 0) exit
      printf "\n%d test%s skipped, and why:\n", n, n == 1 ? "" : "s"
      for (i = 1; i <= n; i++) print lines[i]
    }' "$log"
fi
exit "$status"
