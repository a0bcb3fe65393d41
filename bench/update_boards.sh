# Sourced by the benchmarks that run `fenwick update` on running boards, with
# $name (the script's name, for its messages) and $bin (a native build's bin)
# set. Checks the tools; finds bench_update for the reference (this build's
# or linux64's); makes, in $tmp, a board template with its signing key
# (key.pem), the board's own image (own.bin) and a capsule of it
# (identical.cap). fresh_board starts a running copy of the template; every
# board it started is stopped at exit. reference_ms prints the median of one
# memcpy plus one memcmp of 24 MiB (bench_update's row), in ms.
for tool in fenwick vboard vboard-flash; do
  [ -x "$bin/$tool" ] || { echo "$name: no $bin/$tool (build the native preset first)" >&2; exit 1; }
done
reference_bench=$bin/bench_update
[ -x "$reference_bench" ] || reference_bench=$bin/../../linux64/bin/bench_update
[ -x "$reference_bench" ] || { echo "$name: no bench_update for the reference (build linux64)" >&2; exit 1; }

tmp=$(mktemp -d)
boards=()
cleanup() {
  local rc=0
  for b in "${boards[@]}"; do "$bin/vboard" stop "$b" >/dev/null || { echo "$name: cannot stop the board of $b" >&2; rc=1; }; done
  rm -rf "$tmp"
  return $rc
}
trap cleanup EXIT
export XDG_STATE_HOME=$tmp/user-state

"$bin/vboard-flash" key init "$tmp/template" --key "$tmp/key.pem" >/dev/null
"$bin/vboard-flash" flash read "$tmp/template" "$tmp/own.bin" >/dev/null
"$bin/vboard-flash" capsule make "$tmp/key.pem" "$tmp/identical.cap" --from "$tmp/own.bin"

n=0
fresh_board() {  # its path in $board
  n=$((n + 1))
  board=$tmp/board-$n
  cp -r "$tmp/template" "$board"
  "$bin/vboard" run "$board" --detach >/dev/null
  boards+=("$board")
}

reference_ms() {
  local ms
  ms=$("$reference_bench" --benchmark_filter=BM_MemcpyMemcmp24MiB --benchmark_repetitions=5 \
      --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 ~ /median/ { printf "%.3f", $3 }')
  [ -n "$ms" ] || { echo "$name: the reference did not run" >&2; return 1; }
  echo "$ms"
}
