#!/usr/bin/env bash
# The whole board under Wine through the real DLLs, on a fresh virtual board:
#   1. the catalogue with current values (torvik.exe list over TORVIK32.dll)
#   2. a few settings saved, changed, read back in a new host process, and
#      loaded back from the saved file
#   3. the live sensors, polled on the board's clock
#   4. a firmware update of a newer capsule (fenwick.exe over FENWICK32.dll),
#      with its progress bar
# The board's signing key and the capsule come from the native board tool
# (build/linux64). The board lives in $DEMO_DIR (default build/demo), made
# afresh on every run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${WIN32_BIN:-$root/build/win32/bin}
native=${NATIVE_BIN:-$root/build/linux64/bin}
demo=${DEMO_DIR:-$root/build/demo}
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="

for f in "$bin/torvik.exe" "$bin/TORVIK32.dll" "$bin/fenwick.exe" "$bin/FENWICK32.dll" "$native/vboard-flash"; do
  [ -e "$f" ] || { echo "demo: $f is missing (make build-win32 build-linux64)"; exit 1; }
done
rm -rf "$demo" && mkdir -p "$demo"
export VBOARD_STATE=$demo/board
mkdir -p "$VBOARD_STATE"
winpath() { echo "Z:${1//\//\\}"; }
torvik() { wine "$bin/torvik.exe" "$@" | tr -d '\r'; }
fenwick() { wine "$bin/fenwick.exe" "$@" | tr -d '\r'; }
section() { printf '\n== %s\n' "$*"; }

section "a fresh board with its capsule signing key ($VBOARD_STATE)"
"$native/vboard-flash" key init "$VBOARD_STATE" --key "$demo/board-key.pem"
"$native/vboard-flash" capsule make "$demo/board-key.pem" "$demo/newer.cap" --version 0x0820 --board-seed 0 \
    --change FV_MAIN --change FV_BB
"$native/vboard-flash" flash show "$VBOARD_STATE"

section "1. the catalogue: every registered item with its current value"
torvik list

section "2. settings: save, change, read back in a new process, load back"
torvik save "$(winpath "$demo/settings.json")"
torvik set "Fast Boot" 1 --apply
torvik set "Intel(R) SpeedStep(tm)" 0 --apply
torvik set "RGB LED S5 Switch" 0
echo "-- a new host process reads them back:"
for item in "Fast Boot" "Intel(R) SpeedStep(tm)" "RGB LED S5 Switch"; do torvik get "$item"; done
echo "-- torvik load --dry-run:"
torvik load "$(winpath "$demo/settings.json")" --dry-run
echo "-- torvik load:"
torvik load "$(winpath "$demo/settings.json")"
for item in "Fast Boot" "Intel(R) SpeedStep(tm)" "RGB LED S5 Switch"; do torvik get "$item"; done

section "3. live sensors (five polls, half a second apart)"
torvik watch --count 5 --interval 500 || {
  echo "(this torvik has no watch; the sensors once, from the catalogue)"
  torvik list | grep -E '^06'
}

section "4. firmware update of a newer capsule"
fenwick info
fenwick update --yes "$(winpath "$demo/newer.cap")"
"$native/vboard-flash" flash show "$VBOARD_STATE"
