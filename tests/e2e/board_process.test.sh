# The board process under Wine: torvik.exe processes and native torvik
# processes on one board (a register one sets is what the other reads; two
# writers, under Wine and mixed, lose no write); a host that loads, uses,
# unloads and reloads the plug-in in one process; boards that cannot be
# reached fail fast, never OK.
set -euo pipefail
root=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
native=${NATIVE_BIN:-$root/build/linux64/bin}
native32=${NATIVE32_BIN:-$root/build/linux32/bin}
tv() { wine "$WIN32_BIN/torvik.exe" "$@" | tr -d '\r'; }
fail() { echo "FAIL: $*"; exit 1; }
now_ms() { date +%s%3N; }

echo "-- a volatile setting crosses between Wine and native programs"
export VBOARD_STATE=$E2E_TMP/process-shared
mkboard "$VBOARD_STATE"
tv set "CPU Cache Ratio" raw:33 | grep -q ": live (not stored; lost at the next restart)$" || fail "set under Wine"
"$native32/torvik" get -v "CPU Cache Ratio" | grep -q "(raw 0x21, " || fail "the native program does not read Wine's set"
"$native32/torvik" set "CPU Cache Ratio" raw:35 | grep -q ": live (not stored; lost at the next restart)$" || fail "native set"
tv get -v "CPU Cache Ratio" | grep -q "(raw 0x23, " || fail "torvik.exe does not read the native set"
"$native/vboard" stop "$VBOARD_STATE" >/dev/null
tv get -v "CPU Cache Ratio" | grep -q "(raw 0x2A, " || fail "a power-off kept the ratio"

echo "-- a board on a virtual clock: Wine programs move it by their real time, native ones by their waits"
export VBOARD_STATE=$E2E_TMP/process-virtual
mkboard "$VBOARD_STATE"
up_ms() { "$native/vboard" status --json "$VBOARD_STATE" | sed -n 's/^ *"upMs": \([0-9]*\),\?$/\1/p'; }
VBOARD_CLOCK=virtual tv set "CPU Cache Ratio" raw:33 | grep -q ": live (not stored; lost at the next restart)$" ||
  fail "set under Wine on a virtual clock"
"$native/vboard" status --json "$VBOARD_STATE" | grep -q '"clock": "virtual"' || fail "torvik.exe did not start a virtual clock"
up1=$(up_ms)
tv get -v "CPU Cache Ratio" | grep -q "(raw 0x21, " || fail "torvik.exe on the virtual clock"
up2=$(up_ms)
"$native32/torvik" get -v "CPU Cache Ratio" | grep -q "(raw 0x21, " || fail "the native program on the virtual clock"
up3=$(up_ms)
[ "$up1" -lt "$up2" ] && [ "$up2" -lt "$up3" ] || fail "the virtual clock did not move with its programs: $up1 $up2 $up3"
"$native/vboard" stop "$VBOARD_STATE" >/dev/null

echo "-- two writers of different firmware-stored items: under Wine, then Wine and native"
rounds=${BOARD_ROUNDS:-20}
writer() {
  local how=$1 item=$2 r v
  for r in $(seq 1 "$rounds"); do
    v=$((r % 2))
    $how set "$item" raw:$v --apply | tr -d '\r' | grep -q ": stored (applied at the next boot)$" ||
      { echo "round $r: set $item $v failed"; return 1; }
    $how get -v "$item" | tr -d '\r' | grep -q "(raw 0x$v, " || { echo "round $r: $item lost the write of $v"; return 1; }
  done
}
wine_torvik() { wine "$WIN32_BIN/torvik.exe" "$@"; }
native_torvik() { "$native32/torvik" "$@"; }
for pair in "wine_torvik wine_torvik" "wine_torvik native_torvik"; do
  set -- $pair
  writer "$1" "Fast Boot" >"$E2E_TMP/writer-a.log" 2>&1 &
  a=$!
  writer "$2" "Intel(R) SpeedStep(tm)" >"$E2E_TMP/writer-b.log" 2>&1 &
  b=$!
  wait $a || fail "$pair: $(cat "$E2E_TMP/writer-a.log")"
  wait $b || fail "$pair: $(cat "$E2E_TMP/writer-b.log")"
done

echo "-- load, use, unload and reload the plug-in in one host process"
export VBOARD_STATE=$E2E_TMP/process-reload
mkboard "$VBOARD_STATE"
out=$(wine "$WIN32_BIN/plugin_reload.exe" 030600FD 30 3 | tr -d '\r') || fail "plugin_reload: $out"
for r in 0 1 2; do
  grep -q "^round $r: plug-in unloaded, KALO.dll unloaded$" <<<"$out" || fail "round $r: $out"
done
grep -q "^round 1: read 0x1E (status 1)$" <<<"$out" || fail "the reloaded plug-in did not find the board as it left it: $out"
grep -q "^round 2: read 0x1F (status 1)$" <<<"$out" || fail "round 2: $out"

echo "-- boards that cannot be reached fail fast, never OK"
unreachable() {
  local what=$1 dir=$2 expected=$3 out err t0 t1
  t0=$(now_ms)
  out=$(VBOARD_STATE=$dir wine "$WIN32_BIN/torvik.exe" get "CPU Cache Ratio" 2>"$E2E_TMP/err" | tr -d '\r') &&
    fail "$what: torvik.exe get succeeded"
  t1=$(now_ms)
  err=$(tr -d '\r' <"$E2E_TMP/err")
  echo "$what: $((t1 - t0)) ms for the whole Wine process"
  # The bound covers Wine's own start (a few hundred ms) as well.
  [ $((t1 - t0)) -lt 3000 ] || fail "$what: took $((t1 - t0)) ms"
  grep -q "(OK" <<<"$out" && fail "$what: an item answered OK: $out"
  [ "$(grep -c "^KALO: virtual board unavailable: " <<<"$err")" -eq 1 ] || fail "$what: not one KALO line: $err"
  grep -q "$expected" <<<"$err" || fail "$what: $err"
}
mkdir -p "$E2E_TMP/broken-profile" && echo "{ nope" >"$E2E_TMP/broken-profile/profile.json"
unreachable "profile not JSON" "$E2E_TMP/broken-profile" "profile.json: not valid JSON"
mkdir -p "$E2E_TMP/broken-variables/variables.json" && echo '{}' >"$E2E_TMP/broken-variables/profile.json"
unreachable "variables unreadable" "$E2E_TMP/broken-variables" "variables.json"
export VBOARD_STATE=$E2E_TMP/process-refused
mkboard "$VBOARD_STATE"
tv get "CPU Cache Ratio" >/dev/null
good=$(cat "$VBOARD_STATE/board.endpoint")
tampered=$(sed 's/^token ./token -/' <<<"$good")
printf '%s\n' "$tampered" >"$VBOARD_STATE/board.endpoint"  # in place: the board stays up
unreachable "wrong token" "$VBOARD_STATE" "refused this program: wrong token"
printf '%s\n' "$good" >"$VBOARD_STATE/board.endpoint"

echo "-- one identity and one session for Wine and native programs"
export VBOARD_STATE=$E2E_TMP/process-identity
mkboard "$VBOARD_STATE"
probe_exe() { wine "$WIN32_BIN/board_tools_probe.exe" "$@" | tr -d '\r'; }
wine_id=$(probe_exe identity) || fail "identity under Wine: $wine_id"
native_id=$("$native/board_tools_probe" identity) || fail "identity natively: $native_id"
grep -Eq "^identity [0-9a-f]{32}$" <<<"$wine_id" || fail "identity under Wine: $wine_id"
[ "$wine_id" = "$native_id" ] || fail "Wine sees $wine_id, native $native_id"
# A native holder (its input a FIFO this script keeps open) refuses Wine,
# and the other way round once it has let go.
mkfifo "$E2E_TMP/hold-in"
"$native/board_tools_probe" hold "fenwick update (pid 4242)" <"$E2E_TMP/hold-in" >"$E2E_TMP/hold-out" &
holder=$!
exec 3>"$E2E_TMP/hold-in"
for _ in $(seq 1 500); do grep -q granted "$E2E_TMP/hold-out" && break; sleep 0.01; done
grep -q "^granted$" "$E2E_TMP/hold-out" || fail "the native holder: $(cat "$E2E_TMP/hold-out")"
out=$(probe_exe begin "torvik load (pid 7)" 0) && fail "Wine was granted a held session: $out"
grep -Eq "^busy: fenwick update \(pid 4242\) since [0-9]{2}:[0-9]{2}:[0-9]{2}$" <<<"$out" || fail "Wine's refusal: $out"
exec 3>&-
wait $holder || fail "the native holder did not give the session back"
out=$(probe_exe begin "torvik load (pid 7)" 2000) || fail "Wine after the holder let go: $out"
[ "$out" = granted ] || fail "Wine after the holder let go: $out"

echo "-- a host whose board powered off never goes on with the next one, even after reloading KALO.dll"
export VBOARD_STATE=$E2E_TMP/process-again
mkboard "$VBOARD_STATE"
mkfifo "$E2E_TMP/again-in"
wine "$WIN32_BIN/board_tools_probe.exe" again <"$E2E_TMP/again-in" >"$E2E_TMP/again-out" 2>&1 &
again=$!
exec 4>"$E2E_TMP/again-in"
for _ in $(seq 1 1000); do grep -q "^identity" "$E2E_TMP/again-out" && break; sleep 0.01; done
grep -q "^identity" "$E2E_TMP/again-out" || fail "the host did not reach its board: $(cat "$E2E_TMP/again-out")"
"$native/vboard" stop "$VBOARD_STATE" >/dev/null
"$native/board_tools_probe" identity >/dev/null || fail "a new board did not power on"
echo next >&4
exec 4>&-
wait $again && fail "the host went on with the new board: $(tr -d '\r' <"$E2E_TMP/again-out")"
grep -q "^unreachable" "$E2E_TMP/again-out" || fail "the host's second call: $(tr -d '\r' <"$E2E_TMP/again-out")"

echo "-- a host that asks reaches the board started anew; a board-tool command runs in the board process"
export VBOARD_STATE=$E2E_TMP/process-anew
mkboard "$VBOARD_STATE"
mkfifo "$E2E_TMP/anew-in"
wine "$WIN32_BIN/board_tools_probe.exe" host <"$E2E_TMP/anew-in" >"$E2E_TMP/anew-out" 2>&1 &
anew=$!
exec 5>"$E2E_TMP/anew-in"
said() { for _ in $(seq 1 1000); do [ "$(tr -d '\r' <"$E2E_TMP/anew-out" | wc -l)" -ge "$1" ] && break; sleep 0.01; done
         tr -d '\r' <"$E2E_TMP/anew-out" | sed -n "$1p"; }
echo read >&5; [ "$(said 1)" = "read ok" ] || fail "the host's first read: $(said 1)"
"$native/vboard" stop "$VBOARD_STATE" >/dev/null
echo read >&5; [ "$(said 2)" = "read failed" ] || fail "a read of a stopped board: $(said 2)"
echo anew >&5; [ "$(said 3)" = "anew 1" ] || fail "reaching a stopped board anew: $(said 3)"
grep -q "^state stopped" "$VBOARD_STATE/board.endpoint" || fail "reaching the board anew powered one on"
"$native/vboard" run "$VBOARD_STATE" --detach >/dev/null
echo read >&5; [ "$(said 4)" = "read failed" ] || fail "the host went on with a new power-on unasked: $(said 4)"
echo anew >&5; [ "$(said 5)" = "anew 0" ] || fail "reaching the started board anew: $(said 5)"
echo read >&5; [ "$(said 6)" = "read ok" ] || fail "a read after reaching the board anew: $(said 6)"
exec 5>&-
wait $anew || fail "the host: $(tr -d '\r' <"$E2E_TMP/anew-out")"
out=$(probe_exe tool reboot .) || fail "vboard reboot through KALO.dll: $out"
grep -q "^last boot  reboot" <<<"$out" || fail "vboard reboot through KALO.dll: $out"
"$native/vboard" status "$VBOARD_STATE" | grep -q "last reset  reboot" || fail "the live board did not reboot"
echo "ok"
