# The real TORVIK32.dll, loaded by torvik.exe under Wine, lists the six
# group 0x00 items with their values, and refuses bad input.
set -euo pipefail
export VBOARD_STATE=$E2E_TMP/torvik-list-state
mkboard "$VBOARD_STATE"
out=$E2E_TMP/list.json
wine "$WIN32_BIN/torvik.exe" list --json > "$out"
python3 - "$out" <<'PY'
import json, sys
items = json.load(open(sys.argv[1]))
want = [(0x000600A0, None, 0, 0, 0), (0x00060001, "Item flag", 0x40, 0, 0),
        (0x00060008, "Item capability", 0, 0, 0), (0x00060009, "Item control", 0, 0, 0),
        (0x00070005, "New CPU Installed", 0, 1, 2), (0x0006000C, None, 0, 0, 0)]
assert len(items) >= 6, len(items)
for item, (iid, label, value, step, count) in zip(items, want):
    assert item["id"] == iid, item
    assert item["label"] == label, item
    assert item["value"] == value and item["status"] == 1, item
    assert item["flags"] == 0x40000000 and item["step"] == step and item["count"] == count, item
    assert item["flagNames"] == ["disabled"], item
print("ok:", len(items), "items")
PY
wine "$WIN32_BIN/torvik.exe" get -v "Item flag" | grep -q "value      64  (raw 0x40, OK)"
# The plug-in's debug lines reach the host.
wine "$WIN32_BIN/torvik.exe" --debug get 00060001 2> "$E2E_TMP/debug.txt" >/dev/null
grep -q "debug: to initialize item 000600A0" "$E2E_TMP/debug.txt"
grep -q "debug: register item 000600A0" "$E2E_TMP/debug.txt"
# Bad input: one-line error and a non-zero exit.
for args in "get NoSuchItem" "set 00060001 12z" "get"; do
  if wine "$WIN32_BIN/torvik.exe" $args > "$E2E_TMP/bad.txt" 2>&1; then
    echo "torvik $args succeeded"; exit 1
  fi
done
if wine "$WIN32_BIN/torvik.exe" --plugin "C:\\nowhere\\TORVIK32.dll" list 2> "$E2E_TMP/bad.txt"; then
  echo "missing plug-in not reported"; exit 1
fi
grep -q "cannot load plug-in" "$E2E_TMP/bad.txt"
