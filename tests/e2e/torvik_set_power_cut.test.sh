# torvik.exe set under Wine on a board whose power is cut at one of the set's
# SMIs (armed in the running board by `vboard fault DIR power-cut
# --after-port-writes N --port 0xB2`): exit 1, the value unknown, nothing
# reported OK, one JSON document under --json; the board powered on anew
# holds the old value after the earlier cut and the new one after the later.
set -euo pipefail
export VBOARD_STATE=$E2E_TMP/power-cut
mkboard "$VBOARD_STATE"
tv() { wine "$WIN32_BIN/torvik.exe" "$@" | tr -d '\r'; }
fail() { echo "FAIL: $*"; exit 1; }
# The SMIs of the plug-in's load and one read of the item: the set's own come next.
VBOARD_TRACE=$E2E_TMP/get.trace tv get "Fast Boot" >/dev/null
before_set=$(grep -c ' smi code=' "$E2E_TMP/get.trace")
[ "$before_set" -gt 0 ] || fail "no SMI traced"
cut_set() {  # N, then torvik's arguments
  local n=$1; shift
  tv set "Fast Boot" Disabled --apply >/dev/null || fail "set back to Disabled"
  "$NATIVE_BIN/vboard" fault "$VBOARD_STATE" power-cut --after-port-writes "$n" --port 0xB2 >/dev/null
  local rc=0
  out=$(tv "$@" 2>"$E2E_TMP/err") || rc=$?
  [ "$rc" -eq 1 ] || fail "cut at SMI $n: exit $rc: $out $(cat "$E2E_TMP/err")"
  grep -q "powered off (power cut at a port write)" "$VBOARD_STATE/board.log" || fail "the board did not lose its power"
  held=$(tv --json get "Fast Boot" | python3 -c 'import json,sys; print(json.load(sys.stdin)["display"]["text"])')
}
cut_set "$before_set" set "Fast Boot" Auto --apply
grep -q "Fast Boot (10080003): Disabled before; now unknown" <<<"$out" || fail "text: $out"
grep -q "OK\|stored (applied" <<<"$out" && fail "reported OK: $out"
[ "$held" = Disabled ] || fail "the earlier cut: the board holds $held"
cut_set "$((before_set + 4))" --json set "Fast Boot" Auto --apply
python3 - "$out" <<'PY' || fail "--json: $out"
import json, sys
answer = json.loads(sys.argv[1])  # one document
assert answer["ok"] is False and answer["board"]["text"] == "unknown" and answer["readBack"]["text"] == "unknown", answer
PY
[ "$held" = Auto ] || fail "the later cut: the board holds $held"
echo ok
