#!/usr/bin/env bash
# usage: stage-time.sh NAME COMMAND [ARG...]
# Runs COMMAND and writes NAME's times to build/stages/NAME: wall seconds and
# CPU seconds (user and system time of COMMAND and of every process it waited
# for; a board process left running in the background is not counted).
# `stage-time.sh --report` prints every stage in the order they ended.
# On a machine shared with other builds the CPU time is the figure to
# compare: wall time stretches with the load, CPU time barely does.
set -u
dir=${STAGE_DIR:-build/stages}
if [ "${1:-}" = "--report" ]; then
  [ -d "$dir" ] || exit 0
  total_cpu=0
  printf '%-26s %9s %9s\n' stage "wall (s)" "CPU (s)"
  for f in $(ls -tr "$dir"); do
    read -r wall user sys rc <"$dir/$f"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
    total_cpu=$(awk -v t="$total_cpu" -v c="$cpu" 'BEGIN { printf "%.1f", t + c }')
    note=""
    [ "$rc" = 0 ] || note="  (exit $rc)"
    printf '%-26s %9.1f %9.1f%s\n' "$f" "$wall" "$cpu" "$note"
  done
  printf '%-26s %9s %9.1f\n' "all stages" "" "$total_cpu"
  exit 0
fi
name=$1
shift
mkdir -p "$dir"
times=$(mktemp)
TIMEFORMAT="%R %U %S"
# The command's stderr goes through a descriptor bash picks (10 or above):
# a make job server's descriptors (often 3 and 4) pass through untouched.
exec {stderr}>&2
{ time "$@" 2>&"$stderr" {stderr}>&-; } 2>"$times"
rc=$?
exec {stderr}>&-
echo "$(cat "$times") $rc" >"$dir/$name"
rm -f "$times"
exit "$rc"
