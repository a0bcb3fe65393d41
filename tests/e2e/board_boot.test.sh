# Boots of the live board that the real plug-in drives under Wine: an
# applied core ratio and DRAM voltage stay stored while the hardware keeps
# its values, and are in force after `vboard reboot`; a value the processor
# would refuse is reported; "Enter Bios Setting" stops one boot in setup; a
# power cycle boots in full.
set -euo pipefail
root=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
native=${NATIVE_BIN:-$root/build/linux64/bin}
export VBOARD_STATE=$E2E_TMP/board-boot
rm -rf "$VBOARD_STATE"
"$native/vboard" init "$VBOARD_STATE" >/dev/null
trap '"$native/vboard" stop "$VBOARD_STATE" >/dev/null 2>&1 || true' EXIT
ocmr_guid=A3A3B874-7636-4182-BA1E-F52C584494E3
os_guid=8BE4DF61-93CA-11D2-AA0D-00E098032B8C
tv() { wine "$WIN32_BIN/torvik.exe" "$@" | tr -d '\r'; }
fail() { echo "$*"; exit 1; }

# Group 0's ratio 64 (index 34 above the minimum 30), stored for the next boot.
tv get -v "Performance Core Ratio" --cores 0 | grep -q "(raw 0x1C, " || fail "group 0 not at 58 on a new board"
tv set "Performance Core Ratio" 64 --cores 0 --apply |
  grep -q ": stored (applied at the next boot; the board runs 58x (5.80 GHz) until then)$" || fail "ratio set"
tv get -v "Performance Core Ratio" --cores 0 | grep -q "(raw 0x1C, " || fail "the stored ratio is live before the boot"
tv get "Performance Core Ratio" --cores 0 | grep -q "^  state      live 58x (5.80 GHz), stored 64x (6.40 GHz) (pending at the next boot)" ||
  fail "the pending ratio"
# Index 50 of DRAM Voltage: 1.250 V.
tv set 0302001B 1.25 --apply | grep -q ": stored (applied at the next boot; the board runs 1.200 V until then)$" ||
  fail "DRAM Voltage set"
tv set "Enter Bios Setting" on | grep -q ": sent (the item reports no value to check it by)$" || fail "Enter Bios Setting set"
# An E-core ratio the processor would refuse, stored by the firmware's own tool.
"$native/vboard" var set "$VBOARD_STATE" VARSTORE_OCMR_SETTINGS_NAME $ocmr_guid 72 1 2
"$native/vboard" var set "$VBOARD_STATE" VARSTORE_OCMR_SETTINGS_NAME $ocmr_guid 73 1 90

out=$("$native/vboard" reboot "$VBOARD_STATE")
echo "$out"
grep -q "^last boot  reboot at .*: full POST in 7.6 s, codes 10 2B 60 61 70 90 92 99 9A A0$" <<<"$out" || fail "POST codes"
grep -q "^           stopped in firmware setup" <<<"$out" || fail "setup stop"
grep -q "^  applied  P-core ratio limits (MSR 0x1AD): 0x3737373737373A40$" <<<"$out" || fail "ratio not applied"
grep -q "^  applied  DRAM Voltage: index 50$" <<<"$out" || fail "DRAM voltage not applied"
grep -q "^  refused  E-core group 0 ratio: 90: above the processor's maximum 85 (not applied)$" <<<"$out" || fail "ratio not refused"
tv get -v "Performance Core Ratio" --cores 0 | grep -q "(raw 0x22, " || fail "the stored ratio is not live after the boot"
tv get -v 0302001B | grep -q "(raw 0x32, " || fail "the DRAM voltage is not live after the boot"
tv get 0302001B | grep -q "^  state      live and stored$" || fail "nothing pending after the boot"
[ "$("$native/vboard" var get "$VBOARD_STATE" OsIndications $os_guid 0 1)" = "0x00" ] || fail "OsIndications bit 0 not cleared"
"$native/vboard" show "$VBOARD_STATE" | grep -q "^last boot  reboot" || fail "vboard show has no last boot"
"$native/vboard" status "$VBOARD_STATE" | grep -q "^last reset  reboot$" || fail "vboard status"

out=$("$native/vboard" power-cycle "$VBOARD_STATE")
grep -q "^last boot  power-cycle at .*codes 10 2B 60 61 70 90 92 99 9A AD$" <<<"$out" || fail "power cycle"
if "$native/vboard" reboot "$VBOARD_STATE/nothing" 2>"$E2E_TMP/boot-err"; then fail "a missing directory rebooted"; fi
grep -q "^vboard: .*nothing: no such directory$" "$E2E_TMP/boot-err" || fail "bad directory message"
