#!/usr/bin/env bash
# make fuzz: runs each fuzz target for FUZZ_SECONDS (default 60) from its
# seed corpus and regression inputs, with its dictionary when it has one.
# New corpus entries and crashes go to one directory per run, named at the
# end; nothing under fuzz/ is changed. FUZZ_TARGETS picks targets (default:
# all), FUZZ_FLAGS passes more libFuzzer flags (e.g. -jobs=4 -workers=4).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/build/linux32-fuzz/bin
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-$(cd "$root/fuzz/corpus" && ls)}
out=$root/build/fuzz-runs/$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"

status=0
for t in $targets; do
  dir=$out/$t
  mkdir -p "$dir/corpus" "$dir/crashes"
  flags=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1
         -artifact_prefix="$dir/crashes/")
  [ -f "$root/fuzz/dict/$t.dict" ] && flags+=(-dict="$root/fuzz/dict/$t.dict")
  seeds=("$root/fuzz/corpus/$t")
  [ -d "$root/fuzz/regressions/$t" ] && seeds+=("$root/fuzz/regressions/$t")
  # shellcheck disable=SC2086
  "$bin/fuzz_$t" "${flags[@]}" ${FUZZ_FLAGS:-} "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  found=$(find "$dir/corpus" -type f | wc -l)
  crashes=$(find "$dir/crashes" -type f | wc -l)
  printf '%-14s %6s exec/s  %5d new corpus entries  %d crashes\n' "$t" "${rate:-?}" "$found" "$crashes"
  [ "$crashes" -eq 0 ] || status=1
done
echo "new corpus entries, crashes and logs: $out"
exit $status
