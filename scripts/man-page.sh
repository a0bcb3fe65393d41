#!/usr/bin/env bash
# A man page for one of the front ends, from its own --help and --version
# (help2man), with each subcommand's --help (and its subcommands') as a
# COMMANDS section.
#   man-page.sh PROGRAM NAME DESCRIPTION OUT
set -euo pipefail
program=$1 name=$2 description=$3 out=$4
mkdir -p "$(dirname "$out")"
include=$(mktemp)
trap 'rm -f "$include"' EXIT
# The subcommands a help text lists: the first word of each line under "Subcommands:".
subcommands() { "$program" "$@" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p'; }
# Help text as roff: backslashes doubled, a line starting with a dot escaped.
roff() { sed -e 's/\\/\\\\/g' -e 's/^\./\\\&./'; }
{
  echo "[COMMANDS]"
  for sub in $(subcommands); do
    echo ".SS $name $sub"
    echo ".nf"
    "$program" "$sub" --help | roff
    echo ".fi"
    for inner in $(subcommands "$sub"); do
      echo ".SS $name $sub $inner"
      echo ".nf"
      "$program" "$sub" "$inner" --help | roff
      echo ".fi"
    done
  done
} >"$include"
# The footer's version: the number in the program's --version line.
version=$("$program" --version | sed -n '1s/[^0-9]*\([0-9][0-9]*\.[0-9][0-9]*\).*/\1/p')
help2man --no-info --name="$description" --version-string="$version" --include="$include" --output="$out" "$program"
