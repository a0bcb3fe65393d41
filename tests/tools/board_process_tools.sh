#!/usr/bin/env bash
# The native front ends over the board process of one state directory: a
# setting made by one program is what the next one and a concurrent watch
# see, until the board powers off; two programs setting different items at
# once lose no write; boards that cannot be reached fail fast; the board
# tool works on the running board. The boards run on a virtual clock (the
# plug-in's waits move it instead of spinning on real milliseconds) except
# where two programs' real times meet (a watch beside a set).
# usage: board_process_tools.sh BIN_DIR
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
# Boards still running are powered off; removing their directory ends any
# that refuses (a board powers off when its endpoint file goes).
cleanup() {
  for d in "$tmp"/*/; do
    if [ -e "$d/board.endpoint" ]; then "$bin/vboard" stop "$d" >/dev/null 2>&1 || true; fi
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
tv() { "$bin/torvik" "$@"; }
setup_guid=EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9
now_ms() { date +%s%3N; }
# A board is made before a program uses it (a directory without one is refused).
mkboard() { "$bin/vboard" init "$1" >/dev/null || fail "vboard init $1"; }
# The first program to use a directory starts its board on this clock.
export VBOARD_CLOCK=virtual

echo "-- a register keeps what one program set for the next, until power-off"
export VBOARD_STATE=$tmp/volatile
mkboard "$VBOARD_STATE"
tv get -v "CPU Cache Ratio" | grep -q "(raw 0x2A, " || fail "the ring ratio is not at reset on a new board"
tv set "CPU Cache Ratio" raw:32 | grep -q ": live (not stored; lost at the next restart)$" || fail "set"
tv get -v "CPU Cache Ratio" | grep -q "(raw 0x20, " || fail "the next program does not read the ratio the last one set"
"$bin/vboard" status "$VBOARD_STATE" | grep -q "^state       running" || fail "status while running"
"$bin/vboard" status "$VBOARD_STATE" | grep -q "^last reset  power-on" || fail "status: last reset"
"$bin/vboard" status "$VBOARD_STATE" | grep -q "^since  .* s on its virtual clock)$" || fail "status: not on a virtual clock"
"$bin/vboard" stop "$VBOARD_STATE" | grep -q "board powered off" || fail "stop"
"$bin/vboard" status "$VBOARD_STATE" | grep -q "^state       stopped" || fail "status after stop"
tv get -v "CPU Cache Ratio" | grep -q "(raw 0x2A, " || fail "a power-off kept the ratio"

echo "-- the board tool works on the running board"
tv set "CPU Cache Ratio" raw:34 >/dev/null
show=$("$bin/vboard" show "$VBOARD_STATE")
grep -q "^live " <<<"$show" || fail "vboard show of a running board lists no live state: $show"
# The item's value 34 is ratio 42 (its range starts at 8): minimum and maximum.
grep -q "^live  *ring ratio limit (MSR 0x620)  *reset 0x0000000000000832  now 0x0000000000002A2A$" <<<"$show" ||
  fail "vboard show: the ring ratio change is missing: $show"
"$bin/vboard" var set "$VBOARD_STATE" Setup $setup_guid 2 1 1
tv get -v "Fast Boot" | grep -q "(raw 0x1, " || fail "a variable the board tool set is not what the plug-in reads"
[ "$("$bin/vboard" var get "$VBOARD_STATE" Setup $setup_guid 2 1)" = "0x01" ] || fail "vboard var get on the running board"
"$bin/vboard" stop "$VBOARD_STATE" >/dev/null
grep -q "^live " <<<"$("$bin/vboard" show "$VBOARD_STATE")" && fail "a stopped board has no live state"

echo "-- two programs setting different firmware-stored items, 200 rounds each"
export VBOARD_STATE=$tmp/writers
mkboard "$VBOARD_STATE"
writer() {
  local item=$1 r v
  for r in $(seq 1 200); do
    v=$((r % 2))
    tv set "$item" raw:$v --apply | grep -q ": stored (applied at the next boot)$" || { echo "round $r: set $item $v failed"; return 1; }
    tv get -v "$item" | grep -q "(raw 0x$v, " || { echo "round $r: $item lost the write of $v"; return 1; }
  done
}
writer "Fast Boot" >"$tmp/a.log" 2>&1 &
a=$!
writer "Intel(R) SpeedStep(tm)" >"$tmp/b.log" 2>&1 &
b=$!
wait $a || fail "$(cat "$tmp/a.log")"
wait $b || fail "$(cat "$tmp/b.log")"
tv get -v "Fast Boot" | grep -q "(raw 0x0, " || fail "Fast Boot after the last round"
tv get -v "Intel(R) SpeedStep(tm)" | grep -q "(raw 0x0, " || fail "SpeedStep after the last round"

echo "-- a watch sees a fan-mode change made beside it"
# Real time: the set must land while the watch polls at its real interval.
export VBOARD_STATE=$tmp/fans VBOARD_CLOCK=real
mkboard "$VBOARD_STATE"
# A three-wire fan on the SYS header: full speed in PWM mode (it sees 12 V),
# its duty's share of it in DC mode. Whatever mode the header came up in,
# the watch must see the other one take hold.
echo '{ "superio": { "fans": { "chassisFan1": { "pwmInput": false } } } }' >"$VBOARD_STATE/profile.json"
tv watch -n 12 -i 150 --csv "Chassis Fan 1" >"$tmp/watch.csv" &
w=$!
for _ in $(seq 1 100); do [ "$(wc -l <"$tmp/watch.csv")" -ge 3 ] && break; sleep 0.05; done
first=$(sed -n 2p "$tmp/watch.csv" | cut -d, -f4)
# Switch buffer bytes: (low-speed switch, drive mode 0 DC / 1 PWM).
if [ "$first" -ge 1400 ]; then words=0x0001; else words=0x0100; fi
tv set "SYS Fan Low Speed Control Switch" 0 --words $words | grep -q ": sent (the item reports no value to check it by)$" || fail "fan switch"
wait $w || fail "watch"
python3 - "$tmp/watch.csv" "$first" <<'PY'
import csv, sys
rows = list(csv.reader(open(sys.argv[1])))[1:]
rpm = [int(r[3]) for r in rows]
first = int(sys.argv[2])
assert len(rpm) == 12, rpm
assert rpm[0] == rpm[1] == first, rpm  # steady before the change
assert abs(rpm[-1] - first) > 150, rpm  # moving to the other mode's speed after it
assert all(200 <= r <= 1500 for r in rpm), rpm
PY
grep -q "on its virtual clock" <<<"$("$bin/vboard" status "$VBOARD_STATE")" && fail "VBOARD_CLOCK=real started a virtual clock"
export VBOARD_CLOCK=virtual

echo "-- boards that cannot be reached fail within a second, never OK"
unreachable() {
  local what=$1 dir=$2 out err t0 t1
  t0=$(now_ms)
  out=$(VBOARD_STATE=$dir tv get "CPU Cache Ratio" 2>"$tmp/err") && fail "$what: torvik get succeeded"
  t1=$(now_ms)
  err=$(cat "$tmp/err")
  [ $((t1 - t0)) -lt 1000 ] || fail "$what: took $((t1 - t0)) ms"
  grep -q "(OK" <<<"$out" && fail "$what: an item answered OK: $out"
  [ "$(wc -l <<<"$err")" -eq 1 ] || fail "$what: not one line: $err"
  grep -q "^torvik: the board does not answer (.*): KALO: virtual board unavailable: " <<<"$err" || fail "$what: $err"
  grep -q "$3" <<<"$err" || fail "$what: $err"
}
mkdir -p "$tmp/broken-profile" && echo "{ nope" >"$tmp/broken-profile/profile.json"
unreachable "profile not JSON" "$tmp/broken-profile" "profile.json: not valid JSON"
mkdir -p "$tmp/broken-variables" && echo '{"format": 1, "variables": [{"name": 5}]}' >"$tmp/broken-variables/variables.json"
unreachable "variables malformed" "$tmp/broken-variables" "variables.json"
echo "a file" >"$tmp/not-a-dir"
err=$(VBOARD_STATE=$tmp/not-a-dir tv get "CPU Cache Ratio" 2>&1 >/dev/null) && fail "state is a file: torvik get succeeded"
grep -q "^torvik: VBOARD_STATE $tmp/not-a-dir: not a directory" <<<"$err" || fail "state is a file: $err"
export VBOARD_STATE=$tmp/refused
mkboard "$VBOARD_STATE"
tv get "CPU Cache Ratio" >/dev/null
# Another token, written over the file in place (a new file would be taken
# for the board's directory going away).
good=$(cat "$VBOARD_STATE/board.endpoint")
tampered=$(sed 's/^token ./token -/' <<<"$good")
printf '%s\n' "$tampered" >"$VBOARD_STATE/board.endpoint"
unreachable "wrong token" "$VBOARD_STATE" "refused this program: wrong token"
printf '%s\n' "$good" >"$VBOARD_STATE/board.endpoint"
tv get -v "CPU Cache Ratio" | grep -q "(raw 0x2A, " || fail "the board's own token no longer works"

echo "-- a hostile profile file is one line naming the file and the field, and makes no board"
python3 -c "print('{\"cpu\": ' + '[' * 100000 + ']' * 100000 + '}')" >"$tmp/deep.json"
echo '{"power": {"pl2Watts": 1e400}}' >"$tmp/huge-number.json"
for f in deep huge-number; do
  err=$("$bin/vboard" init "$tmp/from-$f" --profile "$tmp/$f.json" 2>&1) && fail "vboard init took $f.json"
  [ "$(wc -l <<<"$err")" -eq 1 ] || fail "$f.json: $err"
  grep -q "^vboard: $tmp/$f.json: not JSON: " <<<"$err" || fail "$f.json: $err"
  [ ! -e "$tmp/from-$f" ] || fail "$f.json made a board"
done

echo "-- a board killed outright is replaced by a cold one"
export VBOARD_STATE=$tmp/killed
mkboard "$VBOARD_STATE"
tv set "CPU Cache Ratio" raw:36 >/dev/null
kill -9 "$(sed -n 's/^pid //p' "$VBOARD_STATE/board.endpoint")"
tv get -v "CPU Cache Ratio" | grep -q "(raw 0x2A, " || fail "the next program did not get a cold board"
echo "ok"
