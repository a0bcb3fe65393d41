#!/usr/bin/env bash
# End-to-end tests on the Windows builds: the binary checks of the
# deliverables, then every tests/e2e/*.test.sh under Wine. Each test script
# exits 0 when it passes. Ends with the plain "N passed, N failed" line.
#
# usage: run.sh [-j N]   N tests at a time (default 1). Each test has its own
# $E2E_TMP. Tests that share something beyond it (the Wine prefix's user
# files: torvik's undo file, fenwick's recovery file) name a lane in a line
# "# e2e-lane: NAME"; the tests of one lane run one after another.
set -u
jobs=1
if [ "${1:-}" = "-j" ]; then jobs=${2:-1}; fi
root=$(cd "$(dirname "$0")/../.." && pwd)
export ROOT=$root
export WIN32_BIN=$root/build/win32/bin
export WIN64_BIN=$root/build/win64/bin
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export E2E_TMP=$(mktemp -d)
export NATIVE_BIN=${NATIVE_BIN:-$root/build/linux64/bin}
# A board made before programs use its directory (one that holds none is
# refused), as a user does with `vboard init DIR`.
mkboard() { [ -e "$1/profile.json" ] || "$NATIVE_BIN/vboard" init "$1" >/dev/null; }
export -f mkboard
# Every board a test started (its KALO clients start the board process of
# their state directory) is powered off after the test; removing the
# directories ends any that is left.
stop_boards() {
  find "${1:-$E2E_TMP}" -name board.endpoint 2>/dev/null | while read -r ep; do
    "$NATIVE_BIN/vboard" stop "$(dirname "$ep")" >/dev/null 2>&1 || true
  done
}
trap 'stop_boards; rm -rf "$E2E_TMP"' EXIT

# One wineserver for the whole run: tests start many short Wine processes
# (some concurrently with native ones), and a server that exits when idle
# can race a process that is just starting.
bash "$root/scripts/wineserver-persistent.sh" || exit 1

passed=0
failed=0
# run NAME COMMAND...: runs the test with its own $E2E_TMP, powers off the
# boards it left, and writes its log and exit status beside them.
run() {
  local name=$1; shift
  local dir="$E2E_TMP/$name"
  mkdir -p "$dir"
  local ok=0 t0=$SECONDS
  E2E_TMP=$dir "$@" >"$dir.log" 2>&1 || ok=$?
  stop_boards "$dir"
  echo "$ok $((SECONDS - t0))" >"$dir.status"
}
report() {
  local name=$1 ok secs
  read -r ok secs <"$E2E_TMP/$name.status"
  if [ "$ok" -eq 0 ]; then
    echo "PASS $name (${secs} s)"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    sed 's/^/    /' "$E2E_TMP/$name.log" | tail -40
    failed=$((failed + 1))
  fi
}

# Lanes: a test of its own, or every test that names the lane.
declare -A lane_tests=()
lanes=()
names=()
for t in "$root"/tests/e2e/*.test.sh; do
  [ -e "$t" ] || continue
  name=$(basename "$t" .test.sh)
  names+=("$name")
  lane=$(sed -n 's/^# e2e-lane: *\([A-Za-z0-9_-]*\).*/\1/p' "$t" | head -1)
  lane=${lane:-"$name"}
  [ -n "${lane_tests[$lane]+x}" ] || lanes+=("$lane")
  lane_tests[$lane]+="$name "
done
run_lane() {
  local name
  for name in ${lane_tests[$1]}; do run "$name" bash "$root/tests/e2e/$name.test.sh"; done
}

run binary-checks python3 "$root/tests/binary/check_pe.py" "$WIN32_BIN" "$WIN64_BIN"
report binary-checks
for lane in "${lanes[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_lane "$lane" &
done
wait
for name in "${names[@]}"; do report "$name"; done
wineserver -k >/dev/null 2>&1 || true

echo "e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
