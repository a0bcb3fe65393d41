# Package power through the real TORVIK32.dll under Wine: the measured power
# and the limit in watts, and the power-saving mode kept in the firmware's
# variables so that the next process's load pins both limits to the optimize
# wattage (70 W for the default board's 8 + 16 cores, unlocked).
set -euo pipefail
export VBOARD_STATE=$E2E_TMP/torvik-power-state
mkboard "$VBOARD_STATE"
out=$E2E_TMP/power.json
wine "$WIN32_BIN/torvik.exe" list --json > "$out"
python3 - "$out" <<'PY'
import json, sys
items = {i["id"]: i for i in json.load(open(sys.argv[1]))}
value, limit = items[0x0B060082], items[0x0B060081]
assert value["label"] == "PPT Value[W]" and value["status"] == 1, value
# The default load, 65 W, measured over one second of real time (Windows
# builds run the board on the wall clock, so the interval is not exact).
watts = value["display"]["value"]
assert value["display"]["unit"] == "W" and abs(watts - 65.0) <= 2 and value["value"] == round(watts * 10), value
assert limit["display"] == {"text": "253 W", "value": 253, "unit": "W"} and limit["value"] == 253, limit
assert items[0x0B060080]["value"] == 0, items[0x0B060080]
print("ok")
PY
# torvik's output is read whole before it is matched (grep -q would close
# the pipe under a still-writing torvik).
expect() {
  local pattern=$1; shift
  local text
  text=$(wine "$WIN32_BIN/torvik.exe" "$@")
  grep -F -- "$pattern" <<<"$text" >/dev/null || { echo "torvik $*: no \"$pattern\" in: $text"; exit 1; }
}
power=$(wine "$WIN32_BIN/torvik.exe" get "PPT Value[W]")
grep -E " 6[3-7]\.[0-9] W" <<<"$power" >/dev/null || { echo "PPT Value[W] not about 65 W: $power"; exit 1; }
expect "OK" set "PPT Ctrl" 1 --apply
expect "(raw 0x1, OK)" get -v "PPT Ctrl"
expect "70 W" get "PPT Limit[W]"
expect "(raw 0x1, OK)" get -v "PPT PS Flag"
# torvik watch polls the measured power like a sensor.
watch=$E2E_TMP/power-watch.jsonl
wine "$WIN32_BIN/torvik.exe" watch -n 3 -i 300 --json "PPT Value[W]" > "$watch"
python3 - "$watch" <<'PY'
import json, sys
polls = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
assert [p["poll"] for p in polls] == [1, 2, 3], polls
for p in polls:
    (r,) = p["readings"]
    assert r["label"] == "PPT Value[W]" and r["unit"] == "W" and r["available"], r
    # PL1 and PL2 are pinned to 70 W now; the default load of 65 W is below.
    assert abs(r["value"] - 65.0) <= 3, r
print("ok")
PY
