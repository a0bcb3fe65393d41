#!/usr/bin/env bash
# What one poll of `torvik.exe watch` costs under Wine, by where its output
# goes: a file, /dev/null and a terminal (a pseudo-terminal through
# script(1)). Each is timed for 5 and for 505 polls 1 ms apart; the
# difference over 500 polls is the cost of a poll, without the program's
# start. Beside each, the reference: the native torvik (linux32) polling the
# same board the same way. Both reach one board process, started before the
# timing and stopped at the end.
# usage: bench_torvik_watch.sh WIN32_BIN_DIR   (e.g. build/win32/bin)
set -eu
bin=$(cd "$1" && pwd)
build=$(dirname "$bin")/..
native=${NATIVE_BIN:-$build/linux64/bin}
reference=${REFERENCE_BIN:-$build/linux32/bin}
[ -x "$bin/torvik.exe" ] || { echo "bench_torvik_watch: no $bin/torvik.exe (build win32 first)" >&2; exit 1; }
[ -x "$native/vboard" ] || { echo "bench_torvik_watch: no $native/vboard (build linux64 first)" >&2; exit 1; }
[ -x "$reference/torvik" ] || { echo "bench_torvik_watch: no $reference/torvik (build linux32 first)" >&2; exit 1; }
tmp=$(mktemp -d)
export VBOARD_STATE=$tmp/board WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
stop() {
  "$native/vboard" stop "$VBOARD_STATE" >/dev/null || { echo "bench_torvik_watch: cannot stop the board of $VBOARD_STATE" >&2; rm -rf "$tmp"; return 1; }
  rm -rf "$tmp"
}
trap stop EXIT
"$native/vboard" init "$VBOARD_STATE" >/dev/null
"$native/vboard" run "$VBOARD_STATE" --detach >/dev/null
wine "$bin/torvik.exe" list >/dev/null  # Wine's first start, outside the timing

milliseconds() {  # command, polls, where
  local start end
  start=$(date +%s%N)
  case $3 in
    file) bash -c "$1 watch -n $2 -i 1" >"$tmp/out.txt" ;;
    null) bash -c "$1 watch -n $2 -i 1" >/dev/null ;;
    terminal) script -qc "$1 watch -n $2 -i 1" /dev/null >/dev/null ;;
  esac
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
per_poll() {  # command, where: ms a poll, in hundredths
  local few many
  few=$(milliseconds "$1" 5 "$2")
  many=$(milliseconds "$1" 505 "$2")
  echo $(((many - few) * 100 / 500))
}
show() { printf '%d.%02d' $(($1 / 100)) $(($1 % 100)); }
for where in file null terminal; do
  wine_ms=$(per_poll "wine '$bin/torvik.exe'" "$where")
  native_ms=$(per_poll "'$reference/torvik'" "$where")
  echo "torvik.exe watch into $where: $(show "$wine_ms") ms a poll (native torvik: $(show "$native_ms") ms)"
done
