#!/usr/bin/env bash
# Runs a fuzz target once over every input kept in the given directories (its
# seed corpus and its regression inputs): no fuzzing, the same inputs every
# time. A crash, an invariant broken or an input running past the timeout
# fails the run. README.md files beside the inputs are not inputs.
set -euo pipefail
target=$1
shift
inputs=()
for dir in "$@"; do
  [ -d "$dir" ] || continue
  while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$dir" -type f ! -name README.md -print0 | sort -z)
done
if [ ${#inputs[@]} -eq 0 ]; then
  echo "$(basename "$target"): no inputs in $*" >&2
  exit 1
fi
echo "$(basename "$target"): ${#inputs[@]} inputs"
# One line per input is enough on success; libFuzzer prints the details of a failure.
set +e +o pipefail
"$target" -timeout=60 -rss_limit_mb=4096 "${inputs[@]}" 2>&1 | grep -v -E '^(Running|Executed) '
rc=${PIPESTATUS[0]}
exit "$rc"
