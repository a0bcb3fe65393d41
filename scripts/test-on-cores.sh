#!/usr/bin/env bash
# usage: scripts/test-on-cores.sh N [DIR]
# `make test` from a clean clone of this checkout's HEAD, pinned to N cores
# (the first N the machine has, with taskset), with JOBS=N; then each
# stage's wall and CPU time and the whole run's wall time. The clone goes to
# DIR (default /tmp/test-on-N-cores/main, made anew), with ../shared beside
# it as on CI when this checkout has one. The clone is left for a look.
set -euo pipefail
cores=${1:?usage: test-on-cores.sh N [DIR]}
src=$(cd "$(dirname "$0")/.." && pwd)
dest=${2:-/tmp/test-on-$cores-cores/main}
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
if [ -d "$src/../shared" ] && [ ! -e "$(dirname "$dest")/shared" ]; then
  ln -sfn "$(cd "$src/../shared" && pwd)" "$(dirname "$dest")/shared"
fi
git clone -q "$src" "$dest"
cpus=$(seq -s, 0 $((cores - 1)))
echo "make test on CPUs $cpus, JOBS=$cores, in $dest"
start=$SECONDS
rc=0
(cd "$dest" && taskset -c "$cpus" make test JOBS="$cores") >"$dest.log" 2>&1 || rc=$?
total=$((SECONDS - start))
grep -E "passed|failed|tests passed|FAIL" "$dest.log" | tail -20 || true
(cd "$dest" && bash scripts/stage-time.sh --report)
echo "whole run: $((total / 60)) min $((total % 60)) s wall on $cores cores (exit $rc); log: $dest.log"
exit "$rc"
