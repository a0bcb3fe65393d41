# e2e-lane: user-state (torvik's undo file in the Wine prefix's %LOCALAPPDATA%)
# torvik save / load through the real TORVIK32.dll under Wine. Each torvik
# run is a new host process on a board that kept only its firmware variables,
# so the settings followed across processes are the ones kept there: a save,
# three settings changed, a dry run that sets nothing, a load that brings
# them back, refused files that set nothing, and a load that a board with
# locked power limits cannot finish, undone. Also the enter-setup request as
# the board tool sees it.
set -euo pipefail
root=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
native=${NATIVE_BIN:-$root/build/linux64/bin}
tmp=$E2E_TMP/torvik-settings
rm -rf "$tmp" && mkdir -p "$tmp"
export VBOARD_STATE=$tmp/board
mkboard "$VBOARD_STATE"
winpath() { echo "Z:${1//\//\\}"; }
tv() { wine "$WIN32_BIN/torvik.exe" "$@" | tr -d '\r'; }
fail() { echo "FAIL: $*"; exit 1; }
value_of() { tv get "$1" | sed -n 's/^  value .*(raw \(0x[0-9A-F]*\), .*/\1/p'; }
expect_value() { [ "$(value_of "$1")" = "$2" ] || fail "$1 reads $(value_of "$1"), expected $2"; }

saved=$tmp/saved.json
tv save "$(winpath "$saved")" > "$tmp/save.txt"
grep -Eq '^saved [0-9]+ items \([0-9]+ settings\) to ' "$tmp/save.txt" || fail "save: $(cat "$tmp/save.txt")"
python3 - "$saved" <<'PY'
import json, sys
f = json.load(open(sys.argv[1]))
assert f["format"] == "torvik-settings-2", f["format"]
assert f["board"] == {"model": "KORAL-X100-EDGE-M2", "firmwareVersion": "08.10"}, f["board"]
assert f["savedAt"].endswith("Z") and f["savedAt"][4] == "-", f["savedAt"]
assert f["plugin"] == {"000600A0": 0, "00060001": 64, "00060008": 0, "00060009": 0, "00070005": 0, "0006000C": 0}, f["plugin"]
items = {i["idHex"]: i for i in f["items"]}
assert all(i["id"] == int(i["idHex"], 16) for i in f["items"]), f["items"][0]
ids = [i["idHex"] for i in f["items"]]
assert ids == sorted(ids, key=ids.index) and "000600A0" not in items, ids[:3]
for iid, role, value in [("0B070060", "setting", 1), ("10080003", "setting", 0), ("13060040", "setting", 1),
                         ("06030012", "reading", None), ("0B060082", "reading", None), ("10070002", "unreadable", None)]:
    assert items[iid]["role"] == role, items[iid]
    if value is not None:
        assert items[iid]["value"] == value, items[iid]
assert [s["subIndex"] for s in items["030D0012"]["subValues"]] == [0, 1, 2], items["030D0012"]
assert items["10070002"]["status"] == "UNSUPPORTED"
print("saved:", len(ids), "items")
PY

# Three settings kept in firmware variables, each changed by its own process.
tv set "Intel(R) SpeedStep(tm)" 0 --apply > /dev/null
tv set "Fast Boot" 1 --apply > /dev/null
tv set "RGB LED S0 Switch" 0 > /dev/null

tv load "$(winpath "$saved")" --dry-run > "$tmp/dry.txt" || fail "dry run: $(cat "$tmp/dry.txt")"
diff -u - "$tmp/dry.txt" <<'TXT' || fail "dry run output"
would change Intel(R) SpeedStep(tm) (0B070060): 0 → 1
would change Fast Boot (10080003): Auto → Disabled
would change RGB LED S0 Switch (13060040): 0 → 1
dry run: 3 item(s) would change; nothing was set
TXT
expect_value "Fast Boot" 0x1

tv load "$(winpath "$saved")" > "$tmp/load.txt" || fail "load: $(cat "$tmp/load.txt")"
grep -qx "loaded: 3 item(s) changed" "$tmp/load.txt" || fail "load: $(cat "$tmp/load.txt")"
tail -n 1 "$tmp/load.txt" | grep -qx "to undo: torvik load --undo" || fail "load: $(cat "$tmp/load.txt")"
expect_value "Intel(R) SpeedStep(tm)" 0x1
expect_value "Fast Boot" 0x0
expect_value "RGB LED S0 Switch" 0x1
tv load "$(winpath "$saved")" | grep -qx "the board already holds the file's settings" || fail "second load"

# Files that must be refused before anything is set.
tv set "Fast Boot" 1 --apply > /dev/null
for case in identity unknown range; do
  python3 - "$saved" "$tmp/$case.json" "$case" <<'PY'
import json, sys
f = json.load(open(sys.argv[1]))
case = sys.argv[3]
if case == "identity":
    f["plugin"]["00060001"] = 65
elif case == "unknown":
    f["items"].append({"id": "0B0600FF", "label": "No such item", "role": "setting", "value": 1})
else:
    next(i for i in f["items"] if i["idHex"] == "10080004")["value"] = 2  # "Boot mode afer G3" has two options
json.dump(f, open(sys.argv[2], "w"))
PY
  if tv load "$(winpath "$tmp/$case.json")" > "$tmp/$case.txt"; then fail "$case: load succeeded"; fi
  grep -q '^refused: .*; nothing was set$' "$tmp/$case.txt" || fail "$case: $(cat "$tmp/$case.txt")"
  expect_value "Fast Boot" 0x1
done
grep -q "item 00060001 is 0x40 here, 0x41 in the file" "$tmp/identity.txt"
grep -q 'unknown item 0B0600FF "No such item"' "$tmp/unknown.txt"
grep -q "Boot mode afer G3 (10080004) has no option 2; options: Normal Boot (0), Fast Boot (1)" "$tmp/range.txt"

# A file from a board with PL2 at 200 W, loaded on a board whose power
# limits are locked: SpeedStep is set, PPT Limit[W] reads back unchanged,
# and SpeedStep is set back.
export VBOARD_STATE=$tmp/board-pl2
mkdir -p "$VBOARD_STATE"
echo '{ "power": { "pl2Watts": 200 } }' > "$VBOARD_STATE/profile.json"
tv save "$(winpath "$tmp/pl2.json")" > /dev/null
export VBOARD_STATE=$tmp/board-locked
mkdir -p "$VBOARD_STATE"
echo '{ "power": { "limitsLocked": true }, "variables": { "CpuSetup": { "bytes": { "0xA": 0 } } } }' > "$VBOARD_STATE/profile.json"
if tv load "$(winpath "$tmp/pl2.json")" > "$tmp/locked.txt"; then fail "locked load succeeded"; fi
diff -u - "$tmp/locked.txt" <<'TXT' || fail "locked load output"
change Intel(R) SpeedStep(tm) (0B070060): 0 → 1
change PPT Limit[W] (0B060081): 253 W → 200 W
failed: PPT Limit[W] (0B060081): set to 200 W but reads back 253 W
set back Intel(R) SpeedStep(tm) (0B070060) to 0
the board is as it was before the load
TXT
expect_value "Intel(R) SpeedStep(tm)" 0x0

# "Enter Bios Setting": bit 0 of OsIndications, which the board tool reads as
# a request to boot into firmware setup.
export VBOARD_STATE=$tmp/board
mkboard "$VBOARD_STATE"
tv set "Enter Bios Setting" 1 > /dev/null
python3 - "$VBOARD_STATE/variables.json" <<'PY'
import json, sys
v = next(v for v in json.load(open(sys.argv[1]))["variables"] if v["name"] == "OsIndications")
assert int(v["data"][0:2], 16) & 1, v
PY
if [ -x "$native/vboard" ]; then
  "$native/vboard" show "$VBOARD_STATE" | grep -q "^next boot  into firmware setup" || fail "vboard show"
fi
echo ok
