#!/usr/bin/env bash
# The whole board under Wine through the real DLLs, on a fresh virtual board:
#   1. the catalogue with current values (torvik.exe list over TORVIK32.dll)
#   2. a few settings saved, changed, read back in a new host process, and
#      loaded back from the saved file
#   3. one board for every program: a register one program sets is what the
#      next reads, until the board powers off
#   4. the live sensors, polled on the board's clock, and a fan-mode change
#      made beside the watch
#   5. the next boot: a core ratio stored through the plug-in, still the old
#      one live, `vboard reboot`, the stored one live
#   6. an alarm on purpose: a fan made to stall (vboard fault), its 0 RPM
#      outside its limits, then freed
#   7. a firmware update of a newer capsule (fenwick.exe over FENWICK32.dll),
#      with its progress bar
#   8. the dashboard (torvik.exe serve) for a moment, with a headless
#      Chromium screenshot of it in $DEMO_DIR/dashboard.png
# The board's signing key and the capsule come from the native board tool
# (build/linux64). The board lives in $DEMO_DIR (default build/demo), made
# afresh on every run; its board process starts with the first program and
# is powered off at the end (and if the demo stops early).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${WIN32_BIN:-$root/build/win32/bin}
native=${NATIVE_BIN:-$root/build/linux64/bin}
demo=${DEMO_DIR:-$root/build/demo}
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="

for f in "$bin/torvik.exe" "$bin/TORVIK32.dll" "$bin/fenwick.exe" "$bin/FENWICK32.dll" "$native/vboard"; do
  [ -e "$f" ] || { echo "demo: $f is missing (make build-win32 build-linux64)"; exit 1; }
done
[ -e "$demo/board/board.endpoint" ] && "$native/vboard" stop "$demo/board" >/dev/null 2>&1 || true
rm -rf "$demo" && mkdir -p "$demo"
export VBOARD_STATE=$demo/board
# One wineserver for the whole demo (one that exits whenever no Wine process
# runs can race the next one starting), and the board powered off at the end.
bash "$root/scripts/wineserver-persistent.sh" || exit 1
trap '"$native/vboard" stop "$VBOARD_STATE" >/dev/null 2>&1 || true; wineserver -k >/dev/null 2>&1 || true' EXIT
winpath() { echo "Z:${1//\//\\}"; }
torvik() { wine "$bin/torvik.exe" "$@"; }
fenwick() { wine "$bin/fenwick.exe" "$@"; }
section() { printf '\n== %s\n' "$*"; }

section "a fresh board with its capsule signing key ($VBOARD_STATE)"
# A three-wire fan on the SYS header, so that its drive mode shows in its speed.
echo '{ "superio": { "fans": { "chassisFan1": { "pwmInput": false } } } }' >"$demo/profile.json"
"$native/vboard" init "$VBOARD_STATE" --profile "$demo/profile.json" --key "$demo/board-key.pem"
"$native/vboard" status "$VBOARD_STATE"
"$native/vboard" capsule make "$demo/board-key.pem" "$demo/newer.cap" --version 0x0820 --board-seed 0 \
    --change FV_MAIN --change FV_BB
"$native/vboard" flash show "$VBOARD_STATE"

section "1. the catalogue: every registered item with its current value (a healthy board: no ALARM)"
torvik list

section "2. settings: save, change, read back in a new process, load back"
echo "-- values as a person writes them: an option by its label, on/off, a number in the item's unit"
torvik save "$(winpath "$demo/settings.json")"
torvik set "Fast Boot" Auto --apply
torvik set "Intel(R) SpeedStep(tm)" off --apply
torvik set "RGB LED S5 Switch" 0
torvik set "DRAM Voltage" 1.35 --apply
echo "-- the file keeps each value in units, the raw index beside it:"
grep -A3 '"label": "DRAM Voltage"' "$demo/settings.json"
echo "-- a new host process reads them back:"
for item in "Fast Boot" "Intel(R) SpeedStep(tm)" "RGB LED S5 Switch" 0302001B; do torvik get "$item"; done
echo "-- torvik load --dry-run (live and stored values both):"
torvik load "$(winpath "$demo/settings.json")" --dry-run
echo "-- torvik load:"
torvik load "$(winpath "$demo/settings.json")"
for item in "Fast Boot" "Intel(R) SpeedStep(tm)" "RGB LED S5 Switch"; do torvik get "$item"; done

section "3. one board for every program"
torvik get "CPU Cache Ratio"
echo "-- 36 is 36x (a raw index would need raw:36):"
torvik set "CPU Cache Ratio" 36
echo "-- a new host process reads the register back (the board process holds it):"
torvik get "CPU Cache Ratio"
"$native/vboard" status "$VBOARD_STATE"
"$native/vboard" show "$VBOARD_STATE" | grep "^live"

section "4. live sensors, and a fan-mode change made beside the watch"
torvik watch --count 10 --interval 400 "Chassis Fan 1" "CPU Fan" "CPU" &
watcher=$!
sleep 1.5
echo "-- another host process switches the SYS fan header (DC drive after POST) to PWM drive:"
torvik set "SYS Fan Low Speed Control Switch" 0 --words 0x100
wait $watcher

section "5. the next boot: a ratio stored for it, then vboard reboot"
echo "-- P-core group 0 now:"
torvik get "Performance Core Ratio" --cores 0
torvik set "Performance Core Ratio" 64 --cores 0 --apply
echo "-- stored in the firmware's settings, pending at the next boot; the processor still runs the old ratio:"
torvik get "Performance Core Ratio" --cores 0
"$native/vboard" reboot "$VBOARD_STATE" | grep -E "^last boot|MSR 0x1AD|overclocking ratio"
echo "-- after the boot:"
torvik get "Performance Core Ratio" --cores 0

section "6. an alarm on purpose: the second chassis fan made to stall"
echo "-- vboard fault: the fan's rotor stops, its tachometer gives no pulses (0 RPM, below its 200 RPM limit):"
"$native/vboard" fault "$VBOARD_STATE" fan-stall chassisFan2
torvik list --sensors | grep -E "^ID|Chassis Fan"
echo "-- the fault cleared, the fan spins up again:"
"$native/vboard" fault "$VBOARD_STATE" clear

section "7. firmware update of a newer capsule"
fenwick info
fenwick update --yes "$(winpath "$demo/newer.cap")"
"$native/vboard" flash show "$VBOARD_STATE"

section "8. the dashboard: torvik.exe serve, and a screenshot of it"
serve_out=$demo/serve.out
wine "$bin/torvik.exe" serve --listen 127.0.0.1:0 --interval 500 > "$serve_out" 2>&1 &
server=$!
for _ in $(seq 300); do grep -q "http://" "$serve_out" && break; sleep 0.1; done
url=$(grep -o 'http://[0-9.:]*/' "$serve_out" | head -1)
tr -d '\r' < "$serve_out"
# A change for the charts to mark: the SYS header's fan to PWM drive and back.
torvik set "SYS Fan Low Speed Control Switch" 0 --words 0 > /dev/null
sleep 2
shot=$("/usr/bin/python3" "$root/tests/tools/serve/dashboard_screenshot.py" "$url" "$demo/dashboard.png" --wait-polls 8) ||
  echo "demo: no screenshot of the dashboard"
kill $server 2>/dev/null; wait $server 2>/dev/null || true
[ -n "${shot:-}" ] && echo "the dashboard's screenshot: $shot"

section "power off: the board forgets its registers"
"$native/vboard" stop "$VBOARD_STATE"
"$native/vboard" status "$VBOARD_STATE"
torvik get "CPU Cache Ratio"
"$native/vboard" stop "$VBOARD_STATE"
[ -n "${shot:-}" ] && echo "the dashboard's screenshot: $shot"
