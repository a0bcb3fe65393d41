# torvik.exe serve through the real TORVIK32.dll under Wine answers the same
# page and API as the native build: the page with its token and embedded
# assets, the sensors with readings, a set with the token (refused
# without), /metrics that promtool accepts. The server is stopped by its
# pid at the end, whatever happened.
set -euo pipefail
export VBOARD_STATE=$E2E_TMP/torvik-serve-state
mkboard "$VBOARD_STATE"
out=$E2E_TMP/serve.out
wine "$WIN32_BIN/torvik.exe" serve --listen 127.0.0.1:0 --interval 250 > "$out" 2> "$E2E_TMP/serve.err" &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 300); do grep -q "http://" "$out" && break; sleep 0.1; done
url=$(grep -o 'http://[0-9.:]*/' "$out" | head -1)
[ -n "$url" ] || { echo "torvik.exe serve did not start:"; cat "$out" "$E2E_TMP/serve.err"; exit 1; }
python3 - "$url" <<'PY'
import json, subprocess, sys, time, urllib.error, urllib.request
url = sys.argv[1]
def get(path, data=None, headers=None):
    req = urllib.request.Request(url.rstrip("/") + path, data=data, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
status, page = get("/")
assert status == 200 and "<title>torvik serve</title>" in page, page[:200]
token = page.split('name="torvik-token" content="')[1].split('"')[0]
assert len(token) == 32, token
for asset in ("app.js", "style.css", "uPlot.iife.min.js", "uPlot.min.css"):
    status, body = get("/assets/" + asset)
    assert status == 200 and len(body) > 500, (asset, status)
# Two polls, then every sensor with a reading.
for _ in range(100):
    sensors = json.loads(get("/api/sensors")[1])
    if sensors["poll"] >= 2: break
    time.sleep(0.1)
assert sensors["poll"] >= 2, sensors
labels = {s["label"]: s for s in sensors["sensors"]}
assert len(labels) == 13 and all(s["available"] for s in labels.values()), labels
assert labels["CPU Fan"]["unit"] == "RPM" and labels["CPU"]["unit"] == "\u00b0C", labels["CPU"]
body = json.dumps({"item": "Fast Boot", "value": "Auto", "to": "stored"}).encode()
status, refused = get("/api/set", body, {"Content-Type": "application/json"})
assert status == 403, (status, refused)
status, answer = get("/api/set", body, {"Content-Type": "application/json", "X-Torvik-Token": token})
assert status == 200, (status, answer)
answer = json.loads(answer)
assert answer["ok"] and answer["after"]["stored"]["text"] == "Auto", answer
settings = {s["label"]: s for s in json.loads(get("/api/settings")[1])["settings"]}
assert settings["Fast Boot"]["state"]["stored"]["text"] == "Auto", settings["Fast Boot"]
changes = json.loads(get("/api/changes")[1])["changes"]
assert changes[-1]["label"] == "Fast Boot" and changes[-1]["new"] == "Auto", changes
assert changes[-1]["program"] == "torvik serve" and changes[-1]["stored"], changes
status, metrics = get("/metrics")
assert status == 200 and 'torvik_sensor_rpm{id="06040013",label="CPU Fan"}' in metrics, metrics[:400]
if subprocess.run(["which", "promtool"], capture_output=True).returncode == 0:
    check = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
print("ok")
PY
# The command line on the same board reads what the page set.
got=$(wine "$WIN32_BIN/torvik.exe" get "Fast Boot" | tr -d '\r')
grep -q "Auto" <<<"$got" || { echo "torvik get after the page's set: $got"; exit 1; }
