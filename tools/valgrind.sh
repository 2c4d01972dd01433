#!/usr/bin/env bash
# Runs the R test suite under valgrind memcheck against the installed package.
# Fails on any invalid read or write, any use of uninitialised values and any
# definitely lost block (valgrind's error exit code), and prints the summary.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mkdir -p "$1" && cd "$1" && pwd)"
log="$work/memcheck.log"
cd "$root"
status=0
R --vanilla -d "valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
  --track-origins=yes --error-exitcode=42 --log-file=$log" \
  -f tools/run-r-tests.R || status=$?
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|Invalid (read|write)|uninitialised" "$log" | sort | uniq -c | head -20
exit "$status"
