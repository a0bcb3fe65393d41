#!/usr/bin/env bash
# The three front ends speak alike: -h/--help and -V/--version on every tool
# and every subcommand (stdout, exit 0, nothing on stderr), every subcommand
# listed in its tool's help; vboard takes the board as DIR, --state DIR or
# VBOARD_STATE and prints JSON with --json; the bash completion scripts
# complete commands, item labels and options; the install step puts the
# programs, their man pages and completion scripts in place.
#   front_ends.sh BIN_DIR BUILD_DIR
set -euo pipefail
bin=$1 build=$2
tmp=$(mktemp -d)
cleanup() {
  "$bin/vboard" stop "$tmp/board" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
export NO_COLOR=1

echo "-- help and version on every tool and subcommand"
# The subcommands a help text lists.
subcommands() { sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p'; }
walk() {
  local tool=$1 version=$2; shift 2
  local help short out err
  help=$("$bin/$tool" "$@" --help 2>"$tmp/err") || fail "$tool $* --help: exit $?"
  [ ! -s "$tmp/err" ] || fail "$tool $* --help wrote on stderr: $(cat "$tmp/err")"
  grep -q "^Usage: $tool " <<<"$help" || fail "$tool $* --help: $help"
  short=$("$bin/$tool" "$@" -h) || fail "$tool $* -h"
  [ "$help" = "$short" ] || fail "$tool $* -h is not --help"
  for flag in --version -V; do
    out=$("$bin/$tool" "$@" $flag 2>"$tmp/err") || fail "$tool $* $flag: exit $?"
    [ "$out" = "$version" ] || fail "$tool $* $flag: \"$out\", expected \"$version\""
    [ ! -s "$tmp/err" ] || fail "$tool $* $flag wrote on stderr"
  done
  local sub
  for sub in $(subcommands <<<"$help"); do walk "$tool" "$version" "$@" "$sub"; done
}
count=0
for tool in torvik fenwick vboard vboard-flash; do
  version=$("$bin/$tool" --version)
  [ -n "$version" ] || fail "$tool has no version"
  walk "$tool" "$version"
done
vboard_help=$("$bin/vboard" --help)
for sub in init show var trace run stop status reboot power-cycle fault key flash capsule; do
  grep -q "^  $sub " <<<"$vboard_help" || fail "vboard --help does not list $sub"
done
"$bin/vboard-flash" flash image --help | grep -q -- "--change" || fail "vboard-flash: the image options"

echo "-- vboard: DIR, --state DIR, VBOARD_STATE; --json"
board=$tmp/board
"$bin/vboard" init "$board" >/dev/null
a=$("$bin/vboard" var get "$board" Setup EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 2 1)
b=$("$bin/vboard" --state "$board" var get Setup EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 2 1)
c=$(VBOARD_STATE=$board "$bin/vboard" var get Setup EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 2 1)
[ "$a" = 0x00 ] && [ "$b" = "$a" ] && [ "$c" = "$a" ] || fail "var get: $a / $b / $c"
[ "$(VBOARD_STATE=$board "$bin/vboard" status)" = "$("$bin/vboard" status "$board")" ] || fail "status via VBOARD_STATE"
if "$bin/vboard" status 2>"$tmp/err" </dev/null; then fail "status without a board"; fi
grep -qx "vboard: status: which board? give DIR, --state DIR or VBOARD_STATE" "$tmp/err" || fail "$(cat "$tmp/err")"
json() { python3 -c 'import json, sys; d = json.load(sys.stdin); exec(sys.argv[1])' "$1"; }
"$bin/vboard" show --state "$board" --json | json 'assert d["board"] and d["running"] is False and d["flash"]["needsRecovery"] is False, d'
"$bin/vboard" status "$board" --json | json 'assert d["state"] == "stopped", d'
VBOARD_STATE=$board "$bin/vboard" fault fan-stall chassisFan2 --json |
  json 'assert d["fault"] == "fan-stall" and d["stalledFans"] == ["chassisFan2"], d'
VBOARD_STATE=$board "$bin/vboard" fault clear --json | json 'assert d["stalledFans"] == [], d'
VBOARD_TRACE=$tmp/trace "$bin/torvik" --state "$board" get "Fast Boot" >/dev/null
"$bin/vboard" trace "$tmp/trace" --kind smi --json >"$tmp/trace.jsonl"
head -1 "$tmp/trace.jsonl" | json 'assert d["kind"] == "smi" and "timeMs" in d, d'
"$bin/vboard" status "$board" --json | json 'assert d["state"] == "running" and d["pid"] > 0, d'
"$bin/vboard" stop "$board" >/dev/null

echo "-- bash completion: commands, item labels, options"
complete_words() {
  local script=$1; shift
  bash -c 'source "$1"; shift; fn=$1; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "$fn"
           printf "%s\n" "${COMPREPLY[@]}"' _ "$script" "$@"
}
comp=$build/completion
# Boards of the default profile, built in each torvik process.
for b in in-memory installed; do mkdir -p "$tmp/$b" && echo '{}' >"$tmp/$b/profile.json"; done
[ "$(complete_words "$comp/torvik" _torvik "$bin/torvik" "")" = "$(printf 'list\nget\nset\nwatch\nsave\nload\nhistory\nserve')" ] ||
  fail "torvik commands"
[ "$(complete_words "$comp/torvik" _torvik "$bin/torvik" set --ap)" = "--apply" ] || fail "torvik set options"
got=$(VBOARD_IN_PROCESS=1 VBOARD_STATE=$tmp/in-memory complete_words "$comp/torvik" _torvik "$bin/torvik" get "fast b")
[ "$got" = 'Fast\ Boot' ] || fail "an item label: $got"
got=$(VBOARD_IN_PROCESS=1 VBOARD_STATE=$tmp/in-memory complete_words "$comp/torvik" _torvik "$bin/torvik" watch "chassis fan")
[ "$(wc -l <<<"$got")" -eq 3 ] || fail "sensor labels: $got"
[ "$(complete_words "$comp/fenwick" _fenwick "$bin/fenwick" update -)" != "" ] || fail "fenwick options"
complete_words "$comp/fenwick" _fenwick "$bin/fenwick" update - | grep -qx -- "-y" || fail "fenwick -y"
got=$(complete_words "$comp/vboard" _vboard "$bin/vboard" fault "$tmp/board" "")
for kind in power-cut fan-stall flash-program flash-erase clear; do
  grep -qx "$kind" <<<"$got" || fail "vboard fault $kind: $got"
done
complete_words "$comp/vboard" _vboard "$bin/vboard" show "$tmp/bo" | grep -qx "$tmp/board" || fail "vboard show DIR"
grep -q "^complete -F _vboard vboard vboard-flash$" "$comp/vboard" || fail "vboard-flash completes as vboard"

echo "-- the install step"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in bin/torvik bin/fenwick bin/vboard bin/vboard-flash share/man/man1/torvik.1 share/man/man1/fenwick.1 \
         share/man/man1/vboard.1 share/bash-completion/completions/torvik share/bash-completion/completions/vboard-flash; do
  [ -e "$tmp/prefix/$f" ] || fail "not installed: $f"
done
[ "$("$tmp/prefix/bin/torvik" --version)" = "$("$bin/torvik" --version)" ] || fail "the installed torvik"
VBOARD_IN_PROCESS=1 VBOARD_STATE=$tmp/installed "$tmp/prefix/bin/torvik" get "Fast Boot" | grep -q "^  value      Disabled$" ||
  fail "the installed torvik finds its plug-in"
for page in torvik fenwick vboard; do
  text=$(MANWIDTH=100 man -l "$tmp/prefix/share/man/man1/$page.1" 2>"$tmp/err")
  [ ! -s "$tmp/err" ] || fail "man $page: $(cat "$tmp/err")"
  grep -q "^COMMANDS" <<<"$text" || fail "man $page has no COMMANDS section"
done
man -l "$tmp/prefix/share/man/man1/vboard.1" 2>/dev/null | grep -q "vboard fault fan-stall" || fail "man vboard: fault fan-stall"
echo ok
