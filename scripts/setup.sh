#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Idempotent: does nothing when every package is already there.
set -euo pipefail
packages=(cmake make g++ libasio-dev libsimdjson-dev libsqlite3-dev sqlite3 uuid-dev libutf8proc-dev
          libgtest-dev libbenchmark-dev socat tzdata clang libclang-rt-dev
          libcli11-dev libcsv-dev libpugixml-dev libofx-dev libfmt-dev libsystemd-dev pkg-config postgresql libpq-dev libssl-dev faketime
          tmux zsh man-db groff-base)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
