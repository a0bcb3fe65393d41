#!/usr/bin/env bash
# usage: build-preset.sh PRESET [JOBS]
# Configures and builds PRESET; the output goes to build/PRESET.log, and on
# failure its errors and end are shown. Without JOBS the build takes its
# jobs from the calling make's job server.
set -u
preset=$1
jobs=${2:-}
log=build/$preset.log
cmake --preset "$preset" >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build --preset "$preset" ${jobs:+-j "$jobs"} >>"$log" 2>&1 ||
  { grep -E "error|Error" "$log" | head -40; tail -40 "$log"; exit 1; }
echo "built $preset"
