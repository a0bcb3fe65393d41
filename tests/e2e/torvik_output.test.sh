# torvik.exe's output under Wine, as a Unix user sees it: in a pipe the
# golden files byte for byte (UTF-8, LF line endings, no CR anywhere), and on
# a terminal (a tmux pane 100 columns wide, whose screen is Wine's console
# rendered) the same text as natively: the degree sign, the arrow and the
# sparkline's bars as they are, lines fitted to the terminal. The golden
# commands and files are tests/tools/golden/cli/ (the native test compares
# them too).
set -euo pipefail
root=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
golden=$root/tests/tools/golden/cli
tmp=$E2E_TMP/torvik-output
rm -rf "$tmp" && mkdir -p "$tmp"
fail() { echo "FAIL: $*"; exit 1; }
export NO_COLOR=1

commands() { grep -v '^#' "$golden/commands.tsv"; }

echo "-- in a pipe"
export VBOARD_STATE=$tmp/pipe-board
mkboard "$VBOARD_STATE"
while IFS=$'\t' read -r -a line; do
  name=${line[0]} want=${line[1]}
  status=0
  wine "$WIN32_BIN/torvik.exe" "${line[@]:2}" >"$tmp/$name.out" 2>"$tmp/$name.err" || status=$?
  [ "$status" -eq "$want" ] || fail "$name: exit $status, expected $want: $(cat "$tmp/$name.err")"
  [ ! -s "$tmp/$name.err" ] || fail "$name: stderr: $(cat "$tmp/$name.err")"
  cmp -s "$golden/$name.txt" "$tmp/$name.out" || { diff "$golden/$name.txt" "$tmp/$name.out" | head -20; fail "$name in a pipe"; }
done < <(commands)

echo "-- on a terminal (tmux)"
export VBOARD_STATE=$tmp/terminal-board
mkboard "$VBOARD_STATE"
socket=torvik-output-$$
trap 'tmux -L "$socket" kill-server 2>/dev/null || true' EXIT
tmux -L "$socket" -f /dev/null new-session -d -x 100 -y 120 -s out "sleep 600"
while IFS=$'\t' read -r -a line; do
  name=${line[0]}
  printf -v run '%q ' wine "$WIN32_BIN/torvik.exe" "${line[@]:2}"
  # The pane's screen once the command ended: cleared first, its exit status
  # after it.
  tmux -L "$socket" respawn-pane -k -t out \
    "clear; $run; echo \"[exit \$?]\"; tmux -L $socket wait-for -S $name; sleep 600"
  timeout 120 tmux -L "$socket" wait-for "$name" || fail "$name: no end on the terminal"
  tmux -L "$socket" capture-pane -p -t out >"$tmp/$name.screen"
  # The screen's lines up to the exit line, trailing blanks as the pane keeps them.
  sed -n '/^\[exit [0-9]*\]$/q;p' "$tmp/$name.screen" >"$tmp/$name.tty"
  grep -qx "\[exit ${line[1]}\]" "$tmp/$name.screen" || fail "$name: $(cat "$tmp/$name.screen")"
  want=$golden/$name.txt
  [ -e "$golden/$name.tty.txt" ] && want=$golden/$name.tty.txt
  cmp -s "$want" "$tmp/$name.tty" || { diff "$want" "$tmp/$name.tty" | head -20; fail "$name on a terminal"; }
done < <(commands)

echo "-- the sparkline's bars on a terminal, UTF-8 in a pipe"
tmux -L "$socket" respawn-pane -k -t out \
  "wine $WIN32_BIN/torvik.exe watch -n 3 -i 100 CPU 'CPU Fan'; tmux -L $socket wait-for -S watch; sleep 600"
timeout 120 tmux -L "$socket" wait-for watch || fail "watch: no end on the terminal"
tmux -L "$socket" capture-pane -p -t out >"$tmp/watch.screen"
grep -q "^06030012 CPU .* [0-9.]* °C .*[▁▂▃▄▅▆▇█]\{3\}$" "$tmp/watch.screen" || fail "watch on a terminal: $(cat "$tmp/watch.screen")"
wine "$WIN32_BIN/torvik.exe" watch -n 2 -i 100 CPU >"$tmp/watch.pipe"
grep -q " CPU [0-9.]* °C$" "$tmp/watch.pipe" || fail "watch in a pipe: $(od -c "$tmp/watch.pipe" | head)"
if grep -q $'\r' "$tmp/watch.pipe"; then fail "CR in a pipe"; fi
echo ok
