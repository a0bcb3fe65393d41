# torvik watch through the real TORVIK32.dll under Wine: JSON lines and CSV
# rows of the hardware-monitor sensors, polls an interval apart on the
# board's (real-time) clock, readings pinned by the board profile shown as
# the items scale them.
set -euo pipefail
export VBOARD_STATE=$E2E_TMP/torvik-watch-state
mkdir -p "$VBOARD_STATE"
cat > "$VBOARD_STATE/profile.json" <<'JSON'
{ "superio": { "pinned": { "cpu": { "pin": true, "raw": 45 },
                           "motherboard": { "pin": true, "raw": "0xC1" },
                           "cpuFan": { "pin": true, "raw": "0x05DC" },
                           "12v": { "pin": true, "raw": "0x7D" } } } }
JSON
out=$E2E_TMP/watch.jsonl
wine "$WIN32_BIN/torvik.exe" watch --count 3 --interval 200 --json > "$out"
python3 - "$out" <<'PY'
import json, sys
polls = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
assert [p["poll"] for p in polls] == [1, 2, 3], polls
times = [p["boardTimeMs"] for p in polls]
assert times[0] == 0 and all(b - a >= 150 for a, b in zip(times, times[1:])), times
r = {x["label"]: x for x in polls[-1]["readings"]}
assert len(polls[-1]["readings"]) == 13, r.keys()
assert r["CPU"]["value"] == 45.0 and r["CPU"]["unit"] == "\u00b0C", r["CPU"]
assert r["CPU"]["id"] == 0x06030012 and r["CPU"]["idHex"] == "06030012", r["CPU"]
assert r["Motherboard"]["value"] == -300.0, r["Motherboard"]  # the channel's fault code
assert r["Motherboard"]["alarm"] and not r["CPU"]["alarm"], r["Motherboard"]
assert r["CPU Fan"]["value"] == 1500 and r["CPU Fan"]["unit"] == "RPM", r["CPU Fan"]
assert r["+12V"]["value"] == 12.0 and r["+12V"]["limits"] == {"lower": 10.8, "upper": 13.2}, r["+12V"]
assert all(x["available"] and x["status"] == "OK" for x in r.values()), r
print("ok")
PY
csv=$(wine "$WIN32_BIN/torvik.exe" watch -n 2 -i 100 --csv CPU "CPU Fan" 06020080 | tr -d '\r')
expected_header='poll,time,time_ms,"CPU (°C)","CPU Fan (RPM)","+12V (V)"'
[ "$(sed -n 1p <<<"$csv")" = "$expected_header" ] || { echo "CSV header: $csv"; exit 1; }
grep -E '^2,[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z,[0-9]+,45\.0,1500,12\.000$' <<<"$csv" >/dev/null || { echo "CSV rows: $csv"; exit 1; }
[ "$(wc -l <<<"$csv")" -eq 3 ] || { echo "CSV lines: $csv"; exit 1; }
