#!/usr/bin/env bash
# End-to-end tests on the Windows builds: the binary checks of the
# deliverables, then every tests/e2e/*.test.sh under Wine. Each test script
# exits 0 when it passes. Ends with the plain "N passed, N failed" line.
set -u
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
  find "$E2E_TMP" -name board.endpoint 2>/dev/null | while read -r ep; do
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
run() {
  local name=$1; shift
  local log="$E2E_TMP/$(basename "$name").log"
  local ok=0
  "$@" >"$log" 2>&1 || ok=$?
  stop_boards
  if [ "$ok" -eq 0 ]; then
    echo "PASS $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    sed 's/^/    /' "$log" | tail -40
    failed=$((failed + 1))
  fi
}

run binary-checks python3 "$root/tests/binary/check_pe.py" "$WIN32_BIN" "$WIN64_BIN"
for t in "$root"/tests/e2e/*.test.sh; do
  [ -e "$t" ] || continue
  run "$(basename "$t" .test.sh)" bash "$t"
done
wineserver -k >/dev/null 2>&1 || true

echo "e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
