# torvik.exe serve under Wine over a board that is stopped and started again
# (it is shown stopped, then read anew through a fresh instance of the
# plug-in), and a reboot from the API (`vboard reboot` run in the board
# process through KALO.dll): the native suite's script, with torvik.exe.
set -euo pipefail
TMPDIR=$E2E_TMP TORVIK_RUNNER=wine TORVIK=$WIN32_BIN/torvik.exe VBOARD=$NATIVE_BIN/vboard \
  /usr/bin/python3 "$ROOT/tests/tools/serve/board_test.py"
