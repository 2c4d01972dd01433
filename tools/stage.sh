#!/usr/bin/env bash
# Runs one stage of the build or of the tests with all its output in a log
# file, and prints one line: the stage's name, its outcome and how long it took.
# Compiling pelivar against Eigen's headers produces thousands of lines of
# warnings located in those headers; they stay in the log. What is printed:
#   - the lines of the log that match --summary (a test runner's closing line),
#   - after a success, the compiler warnings located in pelivar's own files,
#     with their context (project files are those given by relative paths, as
#     R compiles from src/, or under the project root, as CMake compiles),
#   - after a failure, the compiler errors with their context or, when there
#     are none, the end of the log without the lines matching --ignore
#     (progress of passing tests), and the path of the full log.
# The command reads no standard input, so that no stage can wait for a person.
#   tools/stage.sh NAME LOGFILE [--summary REGEX] [--ignore REGEX] -- COMMAND [ARG...]
set -euo pipefail

usage() {
  echo "usage: tools/stage.sh NAME LOGFILE [--summary REGEX] [--ignore REGEX] -- COMMAND [ARG...]" >&2
  exit 2
}

[ $# -ge 2 ] || usage
root="$(cd "$(dirname "$0")/.." && pwd)"
name="$1"
log="$2"
shift 2
summary=""
ignore=""
while [ $# -gt 0 ]; do
  case "$1" in
    --summary) [ $# -ge 2 ] || usage; summary="$2"; shift 2 ;;
    --ignore) [ $# -ge 2 ] || usage; ignore="$2"; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ $# -gt 0 ] || usage

excerpt_lines=60

# Prints the compiler diagnostics of one severity (warning or error) found in
# the log, each once, with the lines that belong to it: the context before it
# ("In file included from", "In function", "required from") and the source
# excerpt and notes after it. Warnings are kept only when they are located in
# the project's own files; errors are kept wherever they are located.
compiler_diagnostics() {
  awk -v want="$1" -v root="$root/" '
    function diagnostic_file(line) { sub(/:[0-9]+:[0-9]+: .*/, "", line); return line }
    function in_project(file) { return file !~ /^\// || index(file, root) == 1 }
    /^[^ ].*:[0-9]+:[0-9]+: (fatal )?(warning|error): / {
      severity = ($0 ~ /:[0-9]+:[0-9]+: warning: /) ? "warning" : "error"
      keep = severity == want && (want == "error" || in_project(diagnostic_file($0))) && !seen[$0]++
      if (keep) { printf "%s", context; print }
      context = ""; printing = keep; after_diagnostic = 1
      next
    }
    want == "error" && (/^[a-z0-9+]+: (fatal )?error: / || /undefined reference to /) {
      print; context = ""; printing = 0; after_diagnostic = 1
      next
    }
    /^ +[0-9]* \|/ || /^ *\+\+\+ \|/ || /: note: / {
      if (printing) print
      next
    }
    /^In file included from / || /^ +from / || /: (In|At) [a-z]/ || /:[0-9]+:[0-9]+: +required (from|by) / {
      if (after_diagnostic) { context = ""; after_diagnostic = 0 }
      context = context $0 "\n"; printing = 0
      next
    }
    { context = ""; printing = 0; after_diagnostic = 0 }
  ' "$log"
}

# Prints the first $1 lines of the text $2, and how many more there are.
print_at_most() {
  local total
  total="$(wc -l <<<"$2")"
  head -n "$1" <<<"$2"
  if [ "$total" -gt "$1" ]; then echo "[... $((total - $1)) more lines in $log]"; fi
}

# 42 s, or 3 min 05 s.
duration() {
  if [ "$1" -lt 60 ]; then echo "$1 s"; else printf '%d min %02d s\n' $(($1 / 60)) $(($1 % 60)); fi
}

mkdir -p "$(dirname "$log")"
# On a terminal the name shows while the stage runs; in a log (CI) the line is
# written whole at the end.
if [ -t 1 ]; then printf '%s ... ' "$name"; fi
start=$SECONDS
status=0
"$@" >"$log" 2>&1 </dev/null || status=$?
took="$(duration $((SECONDS - start)))"
if [ ! -t 1 ]; then printf '%s ... ' "$name"; fi

if [ "$status" -eq 0 ]; then
  echo "ok ($took)"
else
  echo "FAILED ($took, exit status $status)"
fi
if [ -n "$summary" ]; then
  grep -E -- "$summary" "$log" | head -n 10 || true
fi

if [ "$status" -eq 0 ]; then
  warnings="$(compiler_diagnostics warning)"
  if [ -n "$warnings" ]; then
    echo "Compiler warnings in pelivar's own code (full log: $log):"
    print_at_most 100 "$warnings"
  fi
  exit 0
fi

errors="$(compiler_diagnostics error)"
if [ -n "$errors" ]; then
  print_at_most "$excerpt_lines" "$errors"
elif [ -n "$ignore" ]; then
  grep -vE -- "$ignore" "$log" | tail -n "$excerpt_lines" || true
else
  tail -n "$excerpt_lines" "$log"
fi
echo "Full log: $log"
exit "$status"
