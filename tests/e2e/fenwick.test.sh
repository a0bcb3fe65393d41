#!/usr/bin/env bash
# e2e-lane: user-state (its recovery file in the Wine prefix's %LOCALAPPDATA%)
# End to end: FENWICK32.dll and FENWICK64.dll through fenwick.exe under Wine,
# on boards whose state the native board tool (vboard-flash) sets up and
# reads back. Default profile: signed update in force.
set -eu -o pipefail
root=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
win32=${WIN32_BIN:-$root/build/win32/bin}
win64=${WIN64_BIN:-$root/build/win64/bin}
native=${NATIVE_BIN:-$root/build/linux64/bin}
tmp=${E2E_TMP:-$(mktemp -d)}/fenwick
rm -rf "$tmp" && mkdir -p "$tmp"
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
vb="$native/vboard-flash"
vboard="$native/vboard"
winpath() { echo "Z:${1//\//\\}"; }
# fenwick keeps a board's recovery file among the board's records, in its
# state directory under its identity, whichever width or side wrote it.
recovery_files() { find "$1/records" -name fenwick-recovery.json 2>/dev/null; }

python3 "$root/tests/e2e/fenwick_binary_check.py" "$win32/FENWICK32.dll" 32
python3 "$root/tests/e2e/fenwick_binary_check.py" "$win64/FENWICK64.dll" 64

fail() { echo "FAIL: $*"; exit 1; }

for bits in 32 64; do
  bin=$win32; [ "$bits" = 64 ] && bin=$win64
  dir=$tmp/board$bits; mkdir -p "$dir"
  "$vb" key init "$dir" --key "$tmp/key$bits.pem" >/dev/null
  "$vb" capsule make "$tmp/key$bits.pem" "$tmp/new$bits.cap" --version 0x0820 --board-seed 0 \
      --change FV_MAIN --change FV_BB --change FV_US_MAIN --change NVRAM
  "$vb" capsule make "$tmp/key$bits.pem" "$tmp/tampered$bits.cap" --version 0x0820 --board-seed 0 \
      --change FV_MAIN --broken tampered
  cp -r "$dir" "$tmp/cut$bits"  # the same board, for the power cut below
  cp -r "$dir" "$tmp/flaky$bits"  # and for the failing flash sector
  # Windows programs end lines with CR LF.
  runon() { local d=$1; shift; VBOARD_STATE=$(winpath "$d") wine "$bin/fenwick.exe" "$@" | tr -d '\r'; }
  run() { runon "$dir" "$@"; }
  # stdout and stderr apart, in $tmp/out and $tmp/err; the exit status kept.
  runio() {
    local d=$1; shift; local rc=0
    VBOARD_STATE=$(winpath "$d") wine "$bin/fenwick.exe" "$@" >"$tmp/out.raw" 2>"$tmp/err.raw" || rc=$?
    tr -d '\r' <"$tmp/out.raw" >"$tmp/out"; tr -d '\r' <"$tmp/err.raw" | grep -v '^wine: ' >"$tmp/err" || true
    return $rc
  }

  # Files that are no capsule of this board's size never reach the library:
  # one line, exit 1, the flash as it was.
  "$vb" flash read "$dir" "$tmp/hostile-before$bits.bin"
  mkdir -p "$tmp/a-directory"
  for n in 0 1 29 4096 65536 25169919 25169921; do
    head -c "$n" /dev/zero >"$tmp/size$n.cap"
    [ "$n" = 25169921 ] && head -c "$n" "$tmp/new$bits.cap" >"$tmp/size$n.cap" && printf '\0' >>"$tmp/size$n.cap"
    for cmd in check "update --yes"; do
      runio "$dir" $cmd "$(winpath "$tmp/size$n.cap")" && fail "$cmd of a $n-byte file succeeded"
      [ -s "$tmp/out" ] && fail "$cmd of a $n-byte file printed: $(cat "$tmp/out")"
      [ "$(wc -l <"$tmp/err")" = 1 ] || fail "$cmd of a $n-byte file: $(cat "$tmp/err")"
      grep -q "size$n.cap: $n bytes; a capsule for this board is 25169920 bytes (0x1801000)" "$tmp/err" \
          || fail "$cmd of a $n-byte file: $(cat "$tmp/err")"
    done
  done
  runio "$dir" check "$(winpath "$tmp/a-directory")" && fail "check of a directory succeeded"
  grep -q "a-directory: a directory, not a capsule file" "$tmp/err" || fail "directory: $(cat "$tmp/err")"
  runio "$dir" --json check "$(winpath "$tmp/none.cap")" && fail "check of a missing file succeeded"
  python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); assert "none.cap" in j["error"] and isinstance(j["status"], int), j' \
      "$tmp/out" || fail "missing file under --json: $(cat "$tmp/out")"
  "$vb" flash read "$dir" "$tmp/hostile-after$bits.bin"
  cmp -s "$tmp/hostile-before$bits.bin" "$tmp/hostile-after$bits.bin" || fail "a hostile file changed the flash"
  echo "FENWICK$bits: hostile capsule files refused"

  # A backup is refused while signed update is in force.
  out=$(run backup "$(winpath "$tmp/backup$bits.bin")") && fail "backup under signed update succeeded"
  echo "$out" | grep -qx "BIOS backup is not supported due to security policy." || fail "backup message: $out"

  # A tampered capsule is refused and leaves the flash as it was.
  "$vb" flash read "$dir" "$tmp/before$bits.bin"
  out=$(run update --yes "$(winpath "$tmp/tampered$bits.cap")") && fail "tampered capsule accepted"
  echo "$out" | grep -q "UPDATE_STATUS_SECURITY" || fail "tampered: $out"
  echo "$out" | grep -qx "Security verification failed." || fail "tampered message: $out"
  "$vb" flash read "$dir" "$tmp/after-tampered$bits.bin"
  cmp -s "$tmp/before$bits.bin" "$tmp/after-tampered$bits.bin" || fail "tampered capsule changed the flash"

  # Check and update of the newer capsule.
  out=$(run --json update --yes "$(winpath "$tmp/new$bits.cap")") || fail "update ($bits): $out"
  echo "$out" | grep -q '"statusName": "UPDATE_STATUS_OK"' || fail "update status: $out"
  echo "$out" | grep -q '"message": "BIOS update successfully completed. "' || fail "update message: $out"
  "$vb" flash read "$dir" "$tmp/after$bits.bin"
  python3 "$root/tests/e2e/fenwick_expect.py" "$tmp/before$bits.bin" "$tmp/new$bits.cap" "$tmp/after$bits.bin"
  "$vb" flash show "$dir" | grep -q "version 08.20" || fail "running version after update"
  echo "FENWICK$bits: signed update, tampered capsule and refused backup ok"

  # A power cut from the board's fault plan in the middle of the write: the
  # next command names the interrupted update, and the same capsule
  # completes it as an uninterrupted update would have. fenwick.exe's cut
  # is completed by the native fenwick and the native one's by fenwick.exe
  # (the 32-bit pass cuts under Wine, the 64-bit one natively).
  cut=$tmp/cut$bits
  "$vb" flash read "$cut" "$tmp/cut-before$bits.bin"
  "$vboard" fault "$cut" power-cut --after-flash-ops 1000 >/dev/null
  native_fenwick() { VBOARD_STATE=$cut "$native/fenwick" "$@" >"$tmp/out" 2>"$tmp/err"; }
  if [ "$bits" = 32 ]; then
    runio "$cut" update --yes "$(winpath "$tmp/new$bits.cap")" && fail "update through a power cut succeeded"
  else
    native_fenwick update --yes "$tmp/new$bits.cap" && fail "native update through a power cut succeeded"
  fi
  grep -q "the update did not complete" "$tmp/err" || fail "cut update: $(cat "$tmp/err")"
  [ -n "$(recovery_files "$cut")" ] || fail "no recovery file after the cut"
  # Another board (the one the cut board was copied from) hears nothing of it.
  runio "$dir" info || fail "info on another board: $(cat "$tmp/err")"
  [ ! -s "$tmp/err" ] || fail "another board was told of this board's cut: $(cat "$tmp/err")"
  runio "$cut" info || fail "info after the cut: $(cat "$tmp/err")"
  grep -qx 'fenwick: the last update was interrupted: run `fenwick update` again with the same capsule, or restore with `vboard flash write`' \
      "$tmp/err" || fail "no interrupted-update notice: $(cat "$tmp/err")"
  runio "$cut" --json info || fail "json info after the cut"
  grep -q '"interruptedUpdate": true' "$tmp/out" || fail "json info: $(cat "$tmp/out")"
  if [ "$bits" = 32 ]; then
    native_fenwick update --yes "$tmp/new$bits.cap" || fail "completing natively: $(cat "$tmp/err")"
  else
    runio "$cut" update --yes "$(winpath "$tmp/new$bits.cap")" || fail "completing under Wine: $(cat "$tmp/err")"
  fi
  grep -q "the interrupted update is complete" "$tmp/err" || fail "completing update: $(cat "$tmp/err")"
  "$vb" flash read "$cut" "$tmp/cut-after$bits.bin"
  python3 "$root/tests/e2e/fenwick_expect.py" "$tmp/cut-before$bits.bin" "$tmp/new$bits.cap" "$tmp/cut-after$bits.bin"
  [ -z "$(recovery_files "$cut")" ] || fail "recovery file left after the completed update"
  echo "FENWICK$bits: power cut named and completed"

  # A flash sector that fails its first two programs: the retries program
  # it and the update completes as it would without the fault.
  flaky=$tmp/flaky$bits
  "$vb" flash read "$flaky" "$tmp/flaky-before$bits.bin"
  "$vboard" fault "$flaky" flash-program --at 0xB00000 --times 2 >/dev/null
  runio "$flaky" update --yes "$(winpath "$tmp/new$bits.cap")" || fail "update over a flaky sector: $(cat "$tmp/err")"
  [ ! -e "$flaky/faults.json" ] || fail "the sector's failures were not all taken: $(cat "$flaky/faults.json")"
  "$vb" flash read "$flaky" "$tmp/flaky-after$bits.bin"
  python3 "$root/tests/e2e/fenwick_expect.py" "$tmp/flaky-before$bits.bin" "$tmp/new$bits.cap" "$tmp/flaky-after$bits.bin"
  echo "FENWICK$bits: retried flash writes completed"

  # Without signed update: a backup returns the whole flash, a check is refused.
  plain=$tmp/plain$bits; mkdir -p "$plain"
  echo '{"flash": {"signedUpdate": false}}' > "$plain/profile.json"
  "$vb" flash read "$plain" "$tmp/plain-flash$bits.bin"
  out=$(runon "$plain" backup "$(winpath "$tmp/plain-backup$bits.bin")") \
      || fail "backup without signed update: $out"
  cmp -s "$tmp/plain-flash$bits.bin" "$tmp/plain-backup$bits.bin" || fail "backup differs from the flash"
  [ "$(stat -c %s "$tmp/plain-backup$bits.bin")" = 25165824 ] || fail "backup size"
  # The digest it prints (taken by the Windows hash provider) is the file's.
  digest=$(sha256sum "$tmp/plain-backup$bits.bin" | cut -d' ' -f1)
  echo "$out" | grep -q "bytes, SHA-256 $digest$" || fail "backup digest, $digest wanted: $out"
  out=$(runon "$plain" check "$(winpath "$tmp/new$bits.cap")") \
      && fail "check without signed update succeeded"
  echo "$out" | grep -q "UPDATE_STATUS_SECURITY" || fail "check without signed update: $out"
  echo "FENWICK$bits: board without signed update ok"
done
echo "fenwick e2e: 2 passed, 0 failed"
