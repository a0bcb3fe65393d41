# The overclocking items through the real TORVIK32.dll under Wine: the ratio
# descriptors the default (unlocked) processor gives, the internal voltages'
# sub-values, and sets that go through the overclocking mailbox.
set -euo pipefail
export VBOARD_STATE=$E2E_TMP/torvik-overclocking-state
mkboard "$VBOARD_STATE"
out=$E2E_TMP/overclocking.json
wine "$WIN32_BIN/torvik.exe" list --json > "$out"
python3 - "$out" <<'PY'
import json, sys
items = {i["id"]: i for i in json.load(open(sys.argv[1]))}
p, e, cache = items[0x03060013], items[0x03060015], items[0x030600FD]
assert (p["minimum"], p["count"]) == (30, 56), p      # non-turbo 30 up to the mailbox's 85
assert (e["minimum"], e["count"]) == (8, 78), e
assert (cache["minimum"], cache["count"]) == (8, 73), cache
assert items[0x03010060]["defaultValue"] == 32, items[0x03010060]
core = items[0x030D0012]
assert [s["name"] for s in core["subValues"]] == ["offset", "target", "mode"], core
assert core["words"][21] == 0xFFFFFFFF, core
print("ok")
PY
text=$(wine "$WIN32_BIN/torvik.exe" --debug set "Global Core SVID Voltage" offset=-50 mode=1 2>&1)
for want in ": live (not stored; lost at the next restart)" "pairs 0:949 2:1" "mode 1, the plug-in answered OK" "*ptr  : 0x0, *(ptr + 1)  : 0x3B5" "*ptr  : 0x2, *(ptr + 1)  : 0x1" \
            "VfItem.VfSettings.VoltageOffset  = 0xFFFFFFCE"; do
  grep -F -- "$want" <<<"$text" >/dev/null || { echo "no \"$want\" in: $text"; exit 1; }
done
# A bare number is the ratio, raw: the index: 40 and raw:32 are both 40x.
for value in 40 raw:32; do
  text=$(wine "$WIN32_BIN/torvik.exe" set "CPU Cache Ratio" $value)
  grep -F "→ 40x (4.00 GHz)" <<<"$text" >/dev/null || { echo "cache ratio $value: $text"; exit 1; }
done
text=$(wine "$WIN32_BIN/torvik.exe" set "CPU Cache Ratio" 42x)
grep -F "→ 42x (4.20 GHz), the plug-in answered OK" <<<"$text" >/dev/null || { echo "cache ratio 42x: $text"; exit 1; }
# The host refuses what the item does not take, before the plug-in sees it.
if text=$(wine "$WIN32_BIN/torvik.exe" set "CPU Cache Ratio" 81x 2>&1); then echo "81x accepted: $text"; exit 1; fi
grep -F "81x is outside CPU Cache Ratio's 8x..80x" <<<"$text" >/dev/null || { echo "cache ratio 81x: $text"; exit 1; }
echo ok
