#!/usr/bin/env bash
# Times the whole native `fenwick update` process on a running board (the
# library loaded, the check pass with upload and signature check, the update
# pass, the state written) for the capsules of bench_update: identical to
# the flash, 1 % of the 4 KiB blocks changed (byte 100 of every hundredth
# block) and every block changed, all at the board's own version (so each
# is a reinstall, confirmed with --yes --allow-reinstall). Beside each, the
# reference: one memcpy plus one memcmp of 24 MiB, bench_update's row from
# the same build (or the linux64 one). Every board process it starts is
# stopped again; the recovery file stays in the run's own state directory.
# usage: bench_update_process.sh BIN_DIR   (a native build's bin, e.g. build/linux64/bin)
set -eu
bin=$(cd "$1" && pwd)
name=bench_update_process
. "$(dirname "$0")/update_boards.sh"
python3 - "$tmp" <<'EOF'
import sys
tmp = sys.argv[1]
image = bytearray(open(f"{tmp}/own.bin", "rb").read())
for name, every in (("some", 100), ("all", 1)):
    changed = bytearray(image)
    for block in range(len(changed) // 4096):
        if block % every == (7 if every == 100 else 0):
            changed[block * 4096 + 100] ^= 0x5A
    open(f"{tmp}/{name}.bin", "wb").write(changed)
EOF
"$bin/vboard-flash" capsule make "$tmp/key.pem" "$tmp/some.cap" --from "$tmp/some.bin"
"$bin/vboard-flash" capsule make "$tmp/key.pem" "$tmp/all.cap" --from "$tmp/all.bin"

reference_ms=$(reference_ms)
echo "reference: memcpy + memcmp of 24 MiB: $reference_ms ms"

for c in identical some all; do
  fresh_board
  start=$(date +%s%N)
  VBOARD_STATE=$board "$bin/fenwick" update --yes --allow-reinstall "$tmp/$c.cap" >"$tmp/out" 2>&1 ||
    { echo "bench_update_process: fenwick update ($c) failed:" >&2; cat "$tmp/out" >&2; exit 1; }
  end=$(date +%s%N)
  label=$c; [ "$c" = some ] && label="1 % of the blocks"; [ "$c" = all ] && label="every block"
  awk -v ns=$((end - start)) -v ref="$reference_ms" -v what="$label" \
    'BEGIN { ms = ns / 1e6; printf "fenwick update (%s): %.1f ms, %.1fx the reference\n", what, ms, ms / ref }'
done
