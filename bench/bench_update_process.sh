#!/usr/bin/env bash
# Times the whole native `fenwick update` process (load, check pass with
# upload and signature check, update pass, state written) for an identical
# capsule, 1% of blocks changed (FV_MAIN only) and a new version changing
# every updatable region. usage: bench_update_process.sh BIN_DIR
# The updates are confirmed with --yes (the identical capsule is a reinstall)
# and keep their recovery file in the run's own state directory.
set -eu
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_STATE_HOME=$tmp/user-state
"$bin/vboard-flash" key init "$tmp/template" --key "$tmp/key.pem" >/dev/null
"$bin/vboard-flash" capsule make "$tmp/key.pem" "$tmp/identical.cap"
"$bin/vboard-flash" capsule make "$tmp/key.pem" "$tmp/some.cap" --version 0x0811 --change FV_US_MR_ROM --change FV_FSP_T
"$bin/vboard-flash" capsule make "$tmp/key.pem" "$tmp/all.cap" --version 0x0820 --board-seed 0
for c in identical some all; do
  rm -rf "$tmp/board" && cp -r "$tmp/template" "$tmp/board"
  start=$(date +%s.%N)
  VBOARD_STATE=$tmp/board "$bin/fenwick" update --yes --allow-reinstall "$tmp/$c.cap" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "fenwick update ($c): $(echo "$end - $start" | bc) s"
done
