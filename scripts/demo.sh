#!/usr/bin/env bash
# The main job on the virtual board: the real TORVIK32.dll, loaded by the
# host front end under Wine, lists every item the board offers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/win32/bin
export WINEPREFIX=${WINEPREFIX:-$root/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export VBOARD_STATE=${VBOARD_STATE:-$root/vboard-state}

if [ -x "$bin/vboard.exe" ] && [ ! -d "$VBOARD_STATE" ]; then
  wine "$bin/vboard.exe" init "$VBOARD_STATE"
fi
echo "== torvik list (board state: $VBOARD_STATE)"
wine "$bin/torvik.exe" list
