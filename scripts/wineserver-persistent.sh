#!/usr/bin/env bash
# Starts one wineserver for $WINEPREFIX that stays up until `wineserver -k`,
# creating the prefix first when it does not exist.
#
# Scripts that start many short Wine processes (some beside native ones)
# need it: a server that exits whenever no Wine process runs can race the
# next process that is just connecting, which then dies with
# "wine client error:0: recvmsg: Connection reset by peer". `wineserver -p`
# does nothing while another server holds the prefix (it exits 2), and
# wineboot leaves such a server running for a few seconds, so the running
# one is stopped first.
set -u
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix}"
if [ ! -d "$WINEPREFIX" ]; then
  echo "creating Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
fi
wineserver -k >/dev/null 2>&1 || true
for _ in $(seq 1 50); do
  wineserver -p >/dev/null 2>&1 && exit 0
  sleep 0.1
done
echo "cannot start a persistent wineserver for $WINEPREFIX" >&2
exit 1
