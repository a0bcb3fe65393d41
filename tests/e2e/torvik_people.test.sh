# e2e-lane: user-state (torvik's undo file in the Wine prefix's %LOCALAPPDATA%)
# torvik.exe under Wine as a person and a script use it: the JSON shapes of
# list, get, watch, save and load (IDs as numbers with idHex beside them,
# ItemInfo fields as the plug-in gave them, a null option entry as null,
# `display` in units), errors as JSON objects, list in 80 columns, a board
# that cannot be reached, Unix paths and --state, and load --undo there and
# back again.
set -euo pipefail
tmp=$E2E_TMP/torvik-people
rm -rf "$tmp" && mkdir -p "$tmp"
export VBOARD_STATE=$tmp/board
mkboard "$VBOARD_STATE"
tv() { wine "$WIN32_BIN/torvik.exe" "$@" | tr -d '\r'; }
fail() { echo "FAIL: $*"; exit 1; }

tv list --json > "$tmp/list.json"
tv get "Performance Core Ratio" --cores 0 --json > "$tmp/get.json"
tv watch -n 2 -i 100 --json CPU Motherboard "CPU Fan" > "$tmp/watch.jsonl"
tv --json save "$tmp/saved.json" > "$tmp/save.json"
tv set "Fast Boot" Auto --apply > /dev/null
tv --json load --dry-run "$tmp/saved.json" > "$tmp/dry.json"
tv --json get NoSuchItem > "$tmp/error.json" && fail "an unknown item was found"
python3 - "$tmp" <<'PY'
import json, re, sys
d = sys.argv[1]
items = json.load(open(d + "/list.json"))
fields = ["id", "label", "flags", "defaultValue", "minimum", "step", "count", "options", "lowerLimit", "upperLimit"]
for i in items:
    assert list(i)[:10] == fields, list(i)
    assert isinstance(i["id"], int) and i["idHex"] == "%08X" % i["id"], i
    disp = i["display"]
    assert set(disp) == {"text", "value", "unit"} and isinstance(disp["text"], str), i
    assert disp["value"] is None or isinstance(disp["value"], (int, float)), i
    assert disp["unit"] is None or isinstance(disp["unit"], str), i
    if disp["unit"] is not None:
        assert disp["value"] is not None, i
    if "words" in i:
        assert len(i["words"]) <= 22, (i["idHex"], len(i["words"]))  # no 256 x 0xFFFFFFFF
by = {i["idHex"]: i for i in items}
# A null option entry is null, not "".
assert by["09080000"]["options"] == ["Auto", "Manual", None, "Profile", None, "Memory EPP"], by["09080000"]["options"]
assert by["10080003"]["display"] == {"text": "Disabled", "value": None, "unit": None}, by["10080003"]
assert by["0302001B"]["display"] == {"text": "1.200 V", "value": 1.2, "unit": "V"}, by["0302001B"]
assert by["06030012"]["display"]["unit"] == "\u00b0C" and by["06030012"]["alarm"] is False, by["06030012"]
assert [s["display"]["unit"] for s in by["030D0012"]["subValues"]] == ["mV", None, None], by["030D0012"]
assert by["030D0012"]["words"][21] == 0xFFFFFFFF and len(by["030D0012"]["words"]) == 22, by["030D0012"]
got = json.load(open(d + "/get.json"))
assert got["display"] == {"text": "58x (5.80 GHz)", "value": 58, "unit": "x"}, got["display"]
assert got["id"] == 0x03060013 and got["idHex"] == "03060013" and got["value"] == 28, got
# The range, the default and the state in units beside the raw fields.
assert got["range"] == {"first": 30, "last": 85, "step": 1, "unit": "x", "text": "30x..85x"}, got["range"]
assert got["state"]["live"]["text"] == "58x (5.80 GHz)" and got["state"]["live"]["raw"] == 28, got["state"]
assert got["state"]["pending"] is False, got["state"]
cpu = by["06030012"]
assert cpu["limits"]["text"] == "35.0..130.0 \u00b0C" and cpu["accepts"] == "nothing (read-only)", cpu
polls = [json.loads(l) for l in open(d + "/watch.jsonl") if l.strip()]
assert [p["poll"] for p in polls] == [1, 2], polls
for p in polls:
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", p["time"]), p["time"]
    assert isinstance(p["boardTimeMs"], int), p
    for r in p["readings"]:
        assert {"id", "idHex", "value", "unit", "limits", "alarm"} <= set(r), r
        assert isinstance(r["id"], int) and r["limits"].keys() == {"lower", "upper"}, r
saved = json.load(open(d + "/save.json"))
assert saved["settings"] > 40 and saved["board"]["model"] == "KORAL-X100-EDGE-M2", saved
dry = json.load(open(d + "/dry.json"))
assert dry["outcome"] == "would change" and dry["dryRun"] is True, dry
assert dry["changes"] == [{"id": 0x10080003, "idHex": "10080003", "label": "Fast Boot", "old": "Auto", "new": "Disabled",
                           "places": {"stored": {"old": "Auto", "new": "Disabled"}}}], dry
err = json.load(open(d + "/error.json"))
assert err["error"].startswith('no item "NoSuchItem"'), err
print("json ok")
PY

# list in a pipe cuts nothing (the degree sign is one character).
tv list > "$tmp/list.txt"
python3 - "$tmp/list.txt" <<'PY'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) > 80 and not any("\u2026" in l for l in lines), [l for l in lines if "\u2026" in l]
assert any(l.endswith("Level 1|Level 2|Level 3|Level 4|Level 5|Level 6|Level 7") for l in lines)
assert any(l.startswith("-- 06 hardware monitor --") for l in lines), lines[:3]
assert any(l.startswith("03060013 Performance Core Ratio ") and "58x (5.80 GHz)" in l for l in lines)
PY
# Piped, watch writes one line per poll.
[ "$(tv watch -n 3 -i 50 CPU | wc -l)" -eq 3 ] || fail "watch lines"

# An unreachable board (its variable store cannot be read): torvik's one
# line (after the driver library's own under Wine), a non-zero exit, no
# values. A state directory that is a file is refused before anything runs.
mkdir -p "$tmp/broken/variables.json" && echo '{}' > "$tmp/broken/profile.json"
echo x > "$tmp/afile"
for args in "list" "get CPU" "watch -n 2" "set Fast\ Boot Auto --apply"; do
  if eval VBOARD_STATE=$tmp/broken timeout 60 wine "$WIN32_BIN/torvik.exe" $args > "$tmp/out.txt" 2> "$tmp/err.txt"; then
    fail "torvik $args on an unreachable board succeeded"
  fi
  [ ! -s "$tmp/out.txt" ] || fail "torvik $args printed values: $(cat "$tmp/out.txt")"
  tr -d '\r' < "$tmp/err.txt" > "$tmp/err-lines.txt"
  # (the board program KALO.dll started may say why it could not start, too)
  [ "$(grep -vEc "^(KALO: virtual board unavailable|vboard): " "$tmp/err-lines.txt")" -eq 1 ] || fail "torvik $args: $(cat "$tmp/err.txt")"
  grep -q "^torvik: the board does not answer" "$tmp/err-lines.txt" || fail "torvik $args: $(cat "$tmp/err.txt")"
  if eval VBOARD_STATE=$tmp/afile timeout 60 wine "$WIN32_BIN/torvik.exe" $args > "$tmp/out.txt" 2> "$tmp/err.txt"; then
    fail "torvik $args on a file for a state directory succeeded"
  fi
  [ "$(tr -d '\r' < "$tmp/err.txt")" = "torvik: VBOARD_STATE $tmp/afile: not a directory (a board state directory is expected)" ] ||
    fail "torvik $args: $(cat "$tmp/err.txt")"
done

# Unix paths for files, --state for the board.
other=$tmp/other-board
mkboard "$other"
tv --state "$other" set "Fast Boot" Auto --apply > /dev/null
tv --state "$other" save "$tmp/other.json" > /dev/null
python3 -c 'import json,sys; f=json.load(open(sys.argv[1])); assert [(i["value"], i["raw"]) for i in f["items"] if i["id"]=="10080003"]==[("Auto", 1)]' "$tmp/other.json"
tv get "Fast Boot" | grep -q "^  value      Auto$" || fail "--state changed VBOARD_STATE's board"

# load --undo: there and back again, all or nothing like any load.
tv set "Fast Boot" Disabled --apply > /dev/null
tv set "Intel(R) SpeedStep(tm)" off --apply > /dev/null
tv save "$tmp/changed.json" > /dev/null
tv load "$tmp/saved.json" > "$tmp/load.txt" || fail "load: $(cat "$tmp/load.txt")"
grep -qx "loaded: 1 item(s) changed" "$tmp/load.txt" || fail "load: $(cat "$tmp/load.txt")"
tv get -v "Intel(R) SpeedStep(tm)" | grep -q "(raw 0x1, " || fail "load did not set SpeedStep"
tv load --undo > "$tmp/undo.txt" || fail "undo: $(cat "$tmp/undo.txt")"
grep -qx "change Intel(R) SpeedStep(tm) (0B070060): stored on → off" "$tmp/undo.txt" || fail "undo: $(cat "$tmp/undo.txt")"
grep -q "^undone: the board is as it was before the load of " "$tmp/undo.txt" || fail "undo: $(cat "$tmp/undo.txt")"
tv get -v "Intel(R) SpeedStep(tm)" | grep -q "(raw 0x0, " || fail "undo did not set SpeedStep back"
tv load --undo --dry-run | grep -q "would change Intel(R) SpeedStep(tm) (0B070060): stored off → on" || fail "undo of the undo"
tv load "$tmp/changed.json" | grep -qx "the board already holds the file's settings, live and stored" ||
  fail "undo left the board elsewhere"
echo ok
