# One board, one record, whichever width or side reaches it: a load left
# unfinished by torvik.exe is rolled back by the native torvik before its
# set (and the other way round), and nothing undoes that set later; another
# program's session refuses torvik.exe at once; a state directory whose path
# is not ASCII is refused before anything starts; without one, torvik.exe
# and the native torvik share the user's one default board.
set -euo pipefail
root=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
native=${NATIVE_BIN:-$root/build/linux64/bin}
native32=${NATIVE32_BIN:-$root/build/linux32/bin}
tmp=$E2E_TMP/records
rm -rf "$tmp" && mkdir -p "$tmp"
fail() { echo "FAIL: $*"; exit 1; }
tve() { wine "$WIN32_BIN/torvik.exe" "$@" 2>"$tmp/err.raw" | tr -d '\r'; }
tvn() { "$native32/torvik" "$@" 2>"$tmp/err.raw"; }
err() { tr -d '\r' <"$tmp/err.raw"; }
records() { echo "$VBOARD_STATE/records/$("$native/board_tools_probe" identity | cut -d' ' -f2)"; }

# A journal left as by a load killed after its set: the undo file of a load
# that held, renamed. $1 and $2 leave it and take it up.
left_by() {
  local leave=$1 take=$2
  $leave set "Fast Boot" Auto --apply >/dev/null
  $leave save "$tmp/auto.json" >/dev/null
  $leave set "Fast Boot" Disabled --apply >/dev/null
  $leave load "$tmp/auto.json" >/dev/null || fail "$leave load: $(err)"
  local dir; dir=$(records)
  mv "$dir/undo.json" "$dir/load-journal.json"
  out=$($take set "Boot mode afer G3" "Fast Boot" --apply) || fail "$take set: $(err)"
  err | grep -q "was rolled back: 1 item(s) set back" || fail "$take did not roll back $leave's load first: $(err)"
  [ ! -e "$dir/load-journal.json" ] || fail "the journal is left"
  out=$($leave get "Boot mode afer G3")
  [ -z "$(err)" ] || fail "$leave rolled back again: $(err)"
  grep -q "^  value      Fast Boot$" <<<"$out" || fail "the set made by $take was undone: $out"
  $leave get "Fast Boot" | grep -q "^  value      Disabled$" || fail "the rollback did not hold"
  $leave set "Boot mode afer G3" "Normal Boot" --apply >/dev/null
}
echo "-- a load left by torvik.exe, rolled back by the native torvik, and the other way round"
export VBOARD_STATE=$tmp/board
mkboard "$VBOARD_STATE"
left_by tve tvn
left_by tvn tve

echo "-- another program's session refuses torvik.exe at once"
mkfifo "$tmp/hold-in"
"$native/board_tools_probe" hold "fenwick update (pid 4242)" <"$tmp/hold-in" >"$tmp/hold-out" &
holder=$!
exec 3>"$tmp/hold-in"
for _ in $(seq 1 500); do grep -q granted "$tmp/hold-out" && break; sleep 0.01; done
if tve load "$tmp/auto.json" >/dev/null; then fail "a load during another's session succeeded"; fi
err | grep -Eq "^torvik: the board is busy: fenwick update \(pid 4242\) since [0-9]{2}:[0-9]{2}:[0-9]{2}; nothing was changed" ||
  fail "the refusal: $(err)"
exec 3>&-
wait $holder

echo "-- a state directory outside ASCII is refused before anything starts"
odd=$tmp/bo$'\xc3\xa4'rd
mkboard "$odd"
for exe in "$WIN32_BIN/torvik.exe list" "$WIN32_BIN/fenwick.exe info"; do
  if wine $exe --state "$odd" >/dev/null 2>"$tmp/err.raw"; then fail "$exe --state $odd succeeded"; fi
  err | LC_ALL=C grep -q "a path with characters outside ASCII cannot reach the board from a Windows program" || fail "$exe: $(err)"
  if VBOARD_STATE=$odd wine $exe >/dev/null 2>"$tmp/err.raw"; then fail "$exe with VBOARD_STATE=$odd succeeded"; fi
  err | LC_ALL=C grep -q "VBOARD_STATE.*outside ASCII" || fail "$exe: $(err)"
done
[ ! -e "$odd/board.endpoint" ] || fail "a board was started for $odd"

echo "-- without a state directory: one default board for torvik.exe and the native torvik"
unset VBOARD_STATE
export XDG_STATE_HOME=$tmp/user-state
default=$XDG_STATE_HOME/vboard/default
tve set "Fast Boot" Auto --apply >/dev/null || fail "torvik.exe on the default board: $(err)"
err | grep -q "^note: made the default board " || fail "no note of the default board: $(err)"
[ -e "$default/profile.json" ] || fail "the default board is not $default"
tvn get "Fast Boot" | grep -q "^  value      Auto$" || fail "the native torvik reads another board"
"$native/vboard" stop "$default" >/dev/null
echo ok
