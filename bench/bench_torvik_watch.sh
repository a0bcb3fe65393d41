#!/usr/bin/env bash
# What one poll of `torvik.exe watch` costs under Wine, by where its output
# goes: a file, /dev/null and a terminal (a pseudo-terminal through
# script(1)). Each is timed for 5 and for 505 polls 1 ms apart; the
# difference over 500 polls is the cost of a poll, without the program's
# start. usage: bench_torvik_watch.sh WIN32_BIN_DIR
set -eu
bin=$1
tmp=$(mktemp -d)
export VBOARD_STATE=$tmp/board WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
trap 'rm -rf "$tmp"' EXIT
wine "$bin/torvik.exe" list >/dev/null  # the board's first start, outside the timing
seconds() {  # polls, where
  local start end
  start=$(date +%s.%N)
  case $2 in
    file) wine "$bin/torvik.exe" watch -n "$1" -i 1 >"$tmp/out.txt" ;;
    null) wine "$bin/torvik.exe" watch -n "$1" -i 1 >/dev/null ;;
    terminal) script -qc "wine '$bin/torvik.exe' watch -n $1 -i 1" /dev/null >/dev/null ;;
  esac
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
for where in file null terminal; do
  few=$(seconds 5 $where)
  many=$(seconds 505 $where)
  echo "torvik.exe watch into $where: $(echo "($many - $few) * 1000 / 500" | bc -l | xargs printf '%.1f') ms a poll"
done
"${NATIVE_BIN:-$(dirname "$bin")/../../linux64/bin}/vboard" stop "$VBOARD_STATE" >/dev/null 2>&1 || true
