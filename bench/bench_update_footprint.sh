#!/usr/bin/env bash
# What an identical-capsule `fenwick update` costs on a running board: its
# peak memory natively and, given the Windows builds, for fenwick.exe 32-
# and 64-bit under Wine; its socket round trips with the board process; and
# its time natively (median of 5). Beside each figure its reference: the
# program's own peak without an update (`fenwick info`) and the 48 MiB that the
# library's contract needs (the capsule and one read-back of the flash);
# the requests the update makes; one memcpy plus one memcmp of 24 MiB
# (bench_update's row, this build or linux64). Each run has a fresh copy of
# one board, started before it; every board it starts is stopped again.
# usage: bench_update_footprint.sh BIN_DIR [WIN32_BIN WIN64_BIN]
#   BIN_DIR: a native build's bin (build/linux64/bin); WIN*_BIN: the Windows
#   builds' bin (build/win32/bin, build/win64/bin), run with $WINEPREFIX
#   (default: build/wineprefix beside them). Round trips need strace.
set -eu
bin=$(cd "$1" && pwd)
win32=${2:+$(cd "$2" && pwd)}
win64=${3:+$(cd "$3" && pwd)}
for w in "$win32" "$win64"; do
  [ -z "$w" ] || [ -e "$w/fenwick.exe" ] || { echo "bench_update_footprint: no $w/fenwick.exe" >&2; exit 1; }
done
if [ -n "$win32$win64" ]; then
  export WINEPREFIX=${WINEPREFIX:-$(cd "${win32:-$win64}/../.." && pwd)/wineprefix}
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
fi

name=bench_update_footprint
. "$(dirname "$0")/update_boards.sh"
winpath() { echo "Z:${1//\//\\}"; }

# peak.py WINE|NATIVE COMMAND...: runs the command and prints the peak
# resident size in KiB of the program: its VmHWM, sampled every millisecond
# (the high-water mark only grows, so the last sample holds it).
cat >"$tmp/peak.py" <<'EOF'
import os, subprocess, sys, time
how, cmd = sys.argv[1], sys.argv[2:]
out = open(os.environ["PEAK_OUT"], "wb")
target = os.path.realpath(cmd[0]).encode()
me = str(os.getpid())

def measured(pid):
    # The program itself: natively its executable, under Wine the process
    # that runs fenwick.exe (not the wine starter, whose image is wine's).
    try:
        if how == "NATIVE":
            return os.readlink(f"/proc/{pid}/exe").encode() == target
        return open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[0].endswith(b"fenwick.exe")
    except OSError:
        return False

def hwm(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0

p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
peak, found = 0, None
while p.poll() is None:
    try:
        if found:
            peak = max(peak, hwm(found))
        else:
            found = next((q for q in os.listdir("/proc") if q.isdigit() and q != me and measured(q)), None)
    except OSError:
        pass
    time.sleep(0.0002)
print(peak)
sys.exit(p.returncode)
EOF
peak() {  # peak WINE|NATIVE COMMAND...: KiB on stdout; fails with the command
  PEAK_OUT=$tmp/out python3 "$tmp/peak.py" "$@" ||
    { echo "bench_update_footprint: $* failed:" >&2; tr -d '\r' <"$tmp/out" >&2; return 1; }
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

echo "goals: peak <= 56 MiB natively and under Wine in both widths, <= 40 socket round trips, <= 40 ms natively"
fresh_board
base=$(VBOARD_STATE=$board peak NATIVE "$bin/fenwick" info)
used=$(VBOARD_STATE=$board peak NATIVE "$bin/fenwick" update --yes --allow-reinstall "$tmp/identical.cap")
echo "peak memory, native fenwick: $(mib "$used") (fenwick info: $(mib "$base"); the contract's buffers: 48.0 MiB)"
for w in "$win32" "$win64"; do
  [ -n "$w" ] || continue
  bits=32; [ "$w" = "$win64" ] && bits=64
  fresh_board
  base=$(VBOARD_STATE=$(winpath "$board") peak WINE wine "$w/fenwick.exe" info)
  used=$(VBOARD_STATE=$(winpath "$board") peak WINE wine "$w/fenwick.exe" update --yes --allow-reinstall \
    "$(winpath "$tmp/identical.cap")")
  echo "peak memory, fenwick.exe $bits-bit under Wine: $(mib "$used") (fenwick.exe info: $(mib "$base"); the contract's buffers: 48.0 MiB)"
done

if command -v strace >/dev/null; then
  # Requests are the client's sends; a round trip is a reply read from the
  # socket (a port access is answered in the reply record in board.ram).
  fresh_board
  VBOARD_STATE=$board strace -f -qq -e trace=sendto,recvfrom -o "$tmp/strace" \
    "$bin/fenwick" update --yes --allow-reinstall "$tmp/identical.cap" >"$tmp/out" 2>&1 ||
    { echo "bench_update_footprint: fenwick update under strace failed" >&2; cat "$tmp/out" >&2; exit 1; }
  requests=$(grep -c 'sendto(' "$tmp/strace" || true)
  trips=$(grep 'recvfrom(' "$tmp/strace" | grep -vc '= -1 ' || true)
  echo "socket round trips, native fenwick: $trips (of $requests requests to the board)"
else
  echo "socket round trips: not counted (no strace)"
fi

reference_ms=$(reference_ms)
times=()
for _ in 1 2 3 4 5; do
  fresh_board
  start=$(date +%s%N)
  VBOARD_STATE=$board "$bin/fenwick" update --yes --allow-reinstall "$tmp/identical.cap" >"$tmp/out" 2>&1 ||
    { echo "bench_update_footprint: fenwick update failed:" >&2; cat "$tmp/out" >&2; exit 1; }
  end=$(date +%s%N)
  times+=($((end - start)))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
awk -v ns="$median" -v ref="$reference_ms" \
  'BEGIN { printf "time, native fenwick update: %.1f ms, median of 5 (memcpy + memcmp of 24 MiB: %.1f ms; %.1fx)\n", ns / 1e6, ref, ns / 1e6 / ref }'
