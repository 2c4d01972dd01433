#!/usr/bin/env bash
# Runs the R test suite under valgrind memcheck against the installed package.
# Fails on any invalid read or write, any use of uninitialised values and any
# definitely lost block (valgrind's error exit code). Closes with one line,
# "memcheck: <error summary>; <definitely lost>", and on failure first prints
# the first error records of valgrind's log, which otherwise only that log holds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mkdir -p "$1" && cd "$1" && pwd)"
log="$work/memcheck.log"
rm -f "$log"
cd "$root"
status=0
# Under memcheck the suite runs some forty times slower. The tests leave out
# their slowest purely numerical cases (see under_memcheck()), and the files
# of the R layer above the fits (cross-validation, criteria, the merge tree,
# plots, methods), which reach the native routines only through pelivar()
# and refit() as the files kept do, run in the plain R stage only.
export PELIVAR_MEMCHECK=true
export PELIVAR_TEST_EXCLUDE='^(cv|criteria|tree|plot|methods)$'
R --vanilla -d "valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
  --track-origins=yes --error-exitcode=42 --suppressions=$root/tools/valgrind.supp --log-file=$log" \
  -f tools/run-r-tests.R || status=$?

if [ ! -f "$log" ]; then
  echo "memcheck: valgrind wrote no log ($log)"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  # An error record runs from its headline to the next empty "==PID== " line.
  echo "First errors in $log:"
  awk '/^==[0-9]+== (Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched|Source and destination overlap|[0-9,]+ (\([^)]*\) )?bytes in [0-9,]+ blocks are definitely lost)/ { inside = 1 }
       inside { print } inside && /^==[0-9]+== $/ { inside = 0 }' "$log" | head -n 40 || true
fi
# sed, unlike grep, succeeds when nothing matches (no leak leaves no "definitely lost" line).
errors="$(sed -nE 's/^==[0-9]+== ERROR SUMMARY: ([^(]*[^ (]).*/\1/p' "$log" | tail -n 1)"
lost="$(sed -nE 's/^==[0-9]+== +(definitely lost: .*)/\1/p' "$log" | tail -n 1)"
echo "memcheck: ${errors:-no error summary}; ${lost:-definitely lost: nothing}"
exit "$status"
