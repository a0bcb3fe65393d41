# A setting written through a storage item in one host process is kept by
# the board's firmware and read back by the next process, and the board
# tool sees the same variable byte ("Fast Boot": "Setup" offset 2).
set -euo pipefail
root=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
native=${NATIVE_BIN:-$root/build/linux64/bin}
export VBOARD_STATE=$E2E_TMP/torvik-state
rm -rf "$VBOARD_STATE"
mkboard "$VBOARD_STATE"
setup_guid=EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9
tv() { wine "$WIN32_BIN/torvik.exe" "$@" | tr -d '\r'; }

tv get -v "Fast Boot" | grep -q "(raw 0x0, " || { echo "Fast Boot not 0 on a new board"; exit 1; }
# Without OPERATION_APPLY nothing reaches the firmware: not kept, exit 1.
if tv set "Fast Boot" Auto > "$E2E_TMP/unapplied.txt"; then echo "an unapplied set exited 0"; exit 1; fi
grep -qx "Fast Boot (10080003): not kept: the board holds Disabled" "$E2E_TMP/unapplied.txt"
grep -qx "  add --apply to store it for the next boot" "$E2E_TMP/unapplied.txt"
tv get -v "Fast Boot" | grep -q "(raw 0x0, " || { echo "an unapplied set was stored"; exit 1; }
tv set "Fast Boot" Auto --apply | grep -qx "Fast Boot (10080003): stored (applied at the next boot)"
tv get -v "Fast Boot" | grep -q "(raw 0x1, " || { echo "the next process does not read 1"; exit 1; }
[ "$("$native/vboard" var get "$VBOARD_STATE" Setup $setup_guid 2 1)" = "0x01" ] || { echo "variable byte not 1"; exit 1; }
# The board tool's write is what the next host process reads.
"$native/vboard" var set "$VBOARD_STATE" Setup $setup_guid 2 1 0
tv get -v "Fast Boot" | grep -q "(raw 0x0, " || { echo "vboard's write not seen"; exit 1; }
