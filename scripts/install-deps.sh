#!/usr/bin/env bash
# Installs the toolchains the builds and tests need. Idempotent: does nothing
# when everything is already there.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

pkgs=(cmake make g++ g++-multilib googletest libbenchmark-dev
      g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
      wine wine64 wine32:i386 clang libclang-rt-14-dev nlohmann-json3-dev libcli11-dev
      libssl-dev openssl python3 libbenchmark-dev:i386 libssl-dev:i386 help2man tmux
      libboost-dev nodejs npm chromium chromium-driver python3-selenium prometheus)
# Node.js from another source than Debian's (nodesource's nodejs carries
# npm) counts as installed.
for p in "${pkgs[@]}"; do
  case $p in nodejs|npm) command -v "$p" >/dev/null && continue ;; esac
  have "$p" || need+=("$p")
done
root=$(cd "$(dirname "$0")/.." && pwd)
# The dashboard page's npm packages, from the committed lock file.
page_packages() {
  local dir=$root/tools/torvik/serve
  [ -e "$dir/node_modules/.package-lock.json" ] && cmp -s "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.src" && return 0
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) && cp "$dir/package-lock.json" "$dir/node_modules/.package-lock.json.src"
}
if [ ${#need[@]} -eq 0 ]; then page_packages; exit $?; fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
page_packages
