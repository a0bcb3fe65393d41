#!/usr/bin/env bash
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
winpath() { echo "Z:${1//\//\\}"; }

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
  # Windows programs end lines with CR LF.
  runon() { local d=$1; shift; VBOARD_STATE=$(winpath "$d") wine "$bin/fenwick.exe" "$@" | tr -d '\r'; }
  run() { runon "$dir" "$@"; }

  # A backup is refused while signed update is in force.
  out=$(run backup "$(winpath "$tmp/backup$bits.bin")") && fail "backup under signed update succeeded"
  echo "$out" | grep -qx "BIOS backup is not supported due to security policy." || fail "backup message: $out"

  # A tampered capsule is refused and leaves the flash as it was.
  "$vb" flash read "$dir" "$tmp/before$bits.bin"
  out=$(run update "$(winpath "$tmp/tampered$bits.cap")") && fail "tampered capsule accepted"
  echo "$out" | grep -q "UPDATE_STATUS_SECURITY" || fail "tampered: $out"
  echo "$out" | grep -qx "Security verification failed." || fail "tampered message: $out"
  "$vb" flash read "$dir" "$tmp/after-tampered$bits.bin"
  cmp -s "$tmp/before$bits.bin" "$tmp/after-tampered$bits.bin" || fail "tampered capsule changed the flash"

  # Check and update of the newer capsule.
  out=$(run --json update "$(winpath "$tmp/new$bits.cap")") || fail "update ($bits): $out"
  echo "$out" | grep -q '"statusName": "UPDATE_STATUS_OK"' || fail "update status: $out"
  echo "$out" | grep -q '"message": "BIOS update successfully completed. "' || fail "update message: $out"
  "$vb" flash read "$dir" "$tmp/after$bits.bin"
  python3 "$root/tests/e2e/fenwick_expect.py" "$tmp/before$bits.bin" "$tmp/new$bits.cap" "$tmp/after$bits.bin"
  "$vb" flash show "$dir" | grep -q "version 08.20" || fail "running version after update"
  echo "FENWICK$bits: signed update, tampered capsule and refused backup ok"

  # Without signed update: a backup returns the whole flash, a check is refused.
  plain=$tmp/plain$bits; mkdir -p "$plain"
  echo '{"flash": {"signedUpdate": false}}' > "$plain/profile.json"
  "$vb" flash read "$plain" "$tmp/plain-flash$bits.bin"
  out=$(runon "$plain" backup "$(winpath "$tmp/plain-backup$bits.bin")") \
      || fail "backup without signed update: $out"
  cmp -s "$tmp/plain-flash$bits.bin" "$tmp/plain-backup$bits.bin" || fail "backup differs from the flash"
  [ "$(stat -c %s "$tmp/plain-backup$bits.bin")" = 25165824 ] || fail "backup size"
  out=$(runon "$plain" check "$(winpath "$tmp/new$bits.cap")") \
      && fail "check without signed update succeeded"
  echo "$out" | grep -q "UPDATE_STATUS_SECURITY" || fail "check without signed update: $out"
  echo "FENWICK$bits: board without signed update ok"
done
echo "fenwick e2e: 2 passed, 0 failed"
