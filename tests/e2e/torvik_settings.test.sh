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
value_of() { tv get -v "$1" | sed -n 's/^  value .*(raw \(0x[0-9A-F]*\), .*/\1/p'; }
expect_value() { [ "$(value_of "$1")" = "$2" ] || fail "$1 reads $(value_of "$1"), expected $2"; }

saved=$tmp/saved.json
tv save "$(winpath "$saved")" > "$tmp/save.txt"
grep -Eq '^saved [0-9]+ settings to ' "$tmp/save.txt" || fail "save: $(cat "$tmp/save.txt")"
python3 - "$saved" <<'PY'
import json, sys
f = json.load(open(sys.argv[1]))
assert f["format"] == "torvik-settings-3", f["format"]
assert f["board"] == {"model": "KORAL-X100-EDGE-M2", "firmwareVersion": "08.10"}, f["board"]
assert f["savedAt"].endswith("Z") and f["savedAt"][4] == "-", f["savedAt"]
assert f["plugin"] == {"000600A0": 0, "00060001": 64, "00060008": 0, "00060009": 0, "00070005": 0, "0006000C": 0}, f["plugin"]
items = {i["id"]: i for i in f["items"]}
ids = [i["id"] for i in f["items"]]
assert "000600A0" not in items and not any("role" in i for i in f["items"]), ids[:3]
# Settings only, each in units with its raw index; no reading, nothing unreadable.
for iid, value, raw in [("0B070060", "on", 1), ("10080003", "Disabled", 0), ("13060040", "1", 1),
                        ("0302001B", "1.200 V", 40), ("030600FD", "50x", 42)]:
    assert (items[iid]["value"], items[iid]["raw"]) == (value, raw), items[iid]
for iid in ["06030012", "0B060082", "10070002"]:
    assert iid not in items, items[iid]
assert items["030D0012"]["value"] == "offset=0mV target=none mode=0", items["030D0012"]
assert [s["subIndex"] for s in items["030D0012"]["subValues"]] == [0, 1, 2], items["030D0012"]
print("saved:", len(ids), "items")
PY

# Three settings kept in firmware variables, each changed by its own process.
tv set "Intel(R) SpeedStep(tm)" 0 --apply > /dev/null
tv set "Fast Boot" Auto --apply > /dev/null
tv set "RGB LED S0 Switch" 0 > /dev/null

tv load "$(winpath "$saved")" --dry-run > "$tmp/dry.txt" || fail "dry run: $(cat "$tmp/dry.txt")"
diff -u - "$tmp/dry.txt" <<'TXT' || fail "dry run output"
would change Intel(R) SpeedStep(tm) (0B070060): stored off → on
would change Fast Boot (10080003): stored Auto → Disabled
would change RGB LED S0 Switch (13060040): stored 0 → 1
dry run: 3 item(s) would change; nothing was set
TXT
expect_value "Fast Boot" 0x1

tv load "$(winpath "$saved")" > "$tmp/load.txt" || fail "load: $(cat "$tmp/load.txt")"
grep -qx "loaded: 3 item(s) changed" "$tmp/load.txt" || fail "load: $(cat "$tmp/load.txt")"
tail -n 1 "$tmp/load.txt" | grep -qx "to undo: torvik load --undo" || fail "load: $(cat "$tmp/load.txt")"
expect_value "Intel(R) SpeedStep(tm)" 0x1
expect_value "Fast Boot" 0x0
expect_value "RGB LED S0 Switch" 0x1
tv load "$(winpath "$saved")" | grep -qx "the board already holds the file's settings, live and stored" || fail "second load"

# Files that must be refused before anything is set.
tv set "Fast Boot" Auto --apply > /dev/null
for case in identity unknown range; do
  python3 - "$saved" "$tmp/$case.json" "$case" <<'PY'
import json, sys
f = json.load(open(sys.argv[1]))
case = sys.argv[3]
if case == "identity":
    f["plugin"]["00060001"] = 65
elif case == "unknown":
    f["items"].append({"id": "0B0600FF", "label": "No such item", "value": "1"})
else:
    entry = next(i for i in f["items"] if i["id"] == "10080004")  # "Boot mode afer G3" has two options
    del entry["value"]
    entry["raw"] = 2
json.dump(f, open(sys.argv[2], "w"))
PY
  if tv load "$(winpath "$tmp/$case.json")" > "$tmp/$case.txt"; then fail "$case: load succeeded"; fi
  grep -q '^refused: .*; nothing was set$' "$tmp/$case.txt" || fail "$case: $(cat "$tmp/$case.txt")"
  expect_value "Fast Boot" 0x1
done
grep -q "item 00060001 is 0x40 here, 0x41 in the file" "$tmp/identity.txt"
grep -q 'unknown item 0B0600FF "No such item"' "$tmp/unknown.txt"
grep -q "Boot mode afer G3 (10080004) has no option 2; options: Normal Boot, Fast Boot (raw 0..1)" "$tmp/range.txt"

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
change Intel(R) SpeedStep(tm) (0B070060): stored off → on
change PPT Limit[W] (0B060081): live 253 W → 200 W
failed: PPT Limit[W] (0B060081): set to 200 W but reads back 253 W
set back Intel(R) SpeedStep(tm) (0B070060) to off
the board is as it was before the load
TXT
expect_value "Intel(R) SpeedStep(tm)" 0x0

# "Enter Bios Setting": bit 0 of OsIndications, which the board tool reads as
# a request to boot into firmware setup.
export VBOARD_STATE=$tmp/board
mkboard "$VBOARD_STATE"
tv set "Enter Bios Setting" on > /dev/null
python3 - "$VBOARD_STATE/variables.json" <<'PY'
import json, sys
v = next(v for v in json.load(open(sys.argv[1]))["variables"] if v["name"] == "OsIndications")
assert int(v["data"][0:2], 16) & 1, v
PY
if [ -x "$native/vboard" ]; then
  "$native/vboard" show "$VBOARD_STATE" | grep -q "^next boot  into firmware setup" || fail "vboard show"
fi
echo ok
