#!/usr/bin/env bash
# The flash window under Wine, in both widths: KALO.dll maps the part's
# flash.bin read-only (MapViewOfFile), so a write through the window is an
# access violation and changes nothing; a Windows program, a native one and
# flash.bin read the same bytes; and fenwick.exe's update pass, 32- and
# 64-bit, makes the same SMIs and port writes as the native fenwick's on a
# copy of the same board and leaves the same flash.bin.
set -eu -o pipefail
root=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
native=${NATIVE_BIN:-$root/build/linux64/bin}
fail() { echo "FAIL: $*"; exit 1; }
winpath() { echo "Z:${1//\//\\}"; }
probe_exe() { wine "$1/board_tools_probe.exe" "${@:2}" | tr -d '\r'; }
byte_of() { printf '0x%s' "$(od -An -tx1 -j "$(($2))" -N1 "$1" | tr -d ' ' | tr a-f A-F)"; }

dir=$E2E_TMP/window
mkboard "$dir"  # its flash.bin made: the part is that file
export VBOARD_STATE=$dir
offset=0x1000040  # in FV_MAIN, programmed by the factory image
want=$(byte_of "$dir/flash.bin" $offset)
[ "$want" != 0xFF ] || fail "the probed byte is erased"
cp "$dir/flash.bin" "$E2E_TMP/before.bin"
native_read=$("$native/board_tools_probe" flash $offset) || fail "native read: $native_read"
[ "$native_read" = "flash $offset $want" ] || fail "natively: $native_read, flash.bin holds $want"

for bin in "$WIN32_BIN" "$WIN64_BIN"; do
  bits=32; [ "$bin" = "$WIN64_BIN" ] && bits=64
  read=$(probe_exe "$bin" flash $offset) || fail "$bits-bit read: $read"
  [ "$read" = "flash $offset $want" ] || fail "$bits-bit read: $read, flash.bin holds $want"
  rc=0
  out=$(probe_exe "$bin" flash $offset 0x00) || rc=$?
  [ "$rc" = 3 ] || fail "$bits-bit write through the window: status $rc ($out)"
  echo "$out" | grep -qx "write faulted" || fail "$bits-bit write through the window: $out"
  cmp -s "$dir/flash.bin" "$E2E_TMP/before.bin" || fail "a $bits-bit write through the window changed flash.bin"
  again=$("$native/board_tools_probe" flash $offset)
  [ "$again" = "flash $offset $want" ] || fail "after the $bits-bit write a native client reads: $again"
  echo "$bits-bit: the window reads flash.bin and refuses writes"
done

# The update pass from three sides on copies of one board. What the pass
# does shows in the board's trace: its SMIs with their registers and the
# port writes, in order (times and mappings, whose handles differ, left out).
"$native/vboard" stop "$dir" >/dev/null
"$native/vboard-flash" key init "$E2E_TMP/template" --key "$E2E_TMP/key.pem" >/dev/null
"$native/vboard-flash" capsule make "$E2E_TMP/key.pem" "$E2E_TMP/new.cap" --version 0x0820 --board-seed 0 \
    --change FV_MAIN --change FV_BB --change FV_US_MAIN
passes() { grep -E '^[0-9]+ (smi|out) ' "$1" | cut -d' ' -f2-; }
for side in native 32 64; do
  board=$E2E_TMP/update-$side
  cp -r "$E2E_TMP/template" "$board"
  if [ "$side" = native ]; then
    VBOARD_STATE=$board VBOARD_TRACE=$E2E_TMP/trace-$side "$native/fenwick" update --yes "$E2E_TMP/new.cap" \
        >"$E2E_TMP/out-$side" 2>&1 || fail "native update: $(cat "$E2E_TMP/out-$side")"
  else
    bin=$WIN32_BIN; [ "$side" = 64 ] && bin=$WIN64_BIN
    VBOARD_STATE=$(winpath "$board") VBOARD_TRACE=$(winpath "$E2E_TMP/trace-$side") \
        wine "$bin/fenwick.exe" update --yes "$(winpath "$E2E_TMP/new.cap")" >"$E2E_TMP/out-$side" 2>&1 ||
      fail "$side-bit update: $(tr -d '\r' <"$E2E_TMP/out-$side")"
  fi
  "$native/vboard" stop "$board" >/dev/null
  passes "$E2E_TMP/trace-$side" >"$E2E_TMP/passes-$side"
done
[ "$(grep -c '^smi ' "$E2E_TMP/passes-native" || true)" -gt 0 ] || fail "the native pass made no SMI: $(head "$E2E_TMP/trace-native")"
grep -q "^smi code=0x23 " "$E2E_TMP/passes-native" || fail "the native pass wrote no flash"
for side in 32 64; do
  cmp -s "$E2E_TMP/passes-native" "$E2E_TMP/passes-$side" ||
    fail "the $side-bit pass differs from the native one: $(diff "$E2E_TMP/passes-native" "$E2E_TMP/passes-$side" | head -5)"
  cmp -s "$E2E_TMP/update-native/flash.bin" "$E2E_TMP/update-$side/flash.bin" ||
    fail "the $side-bit update left another flash than the native one"
  echo "$side-bit: the update pass and its flash are the native one's"
done
