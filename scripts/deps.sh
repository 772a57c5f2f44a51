#!/usr/bin/env bash
# Installs everything the build, the client and the tests need on Debian 12.
# A no-op when all of it is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev sqlite3
  libprotobuf-dev libprotoc-dev protobuf-compiler
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev openssl
  nlohmann-json3-dev libre2-dev libzstd-dev zstd zlib1g-dev libexpected-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libxss-dev
  libatspi2.0-dev at-spi2-core dbus-daemon
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 lld libclang-rt-16-dev
  xvfb xauth xdotool curl chromium fonts-noto-cjk fonts-noto-color-emoji
  xdg-utils ripgrep procps
  umockdev inxi neofetch libsystemd-dev python3-dbusmock dconf-cli
  faketime
  clang-tidy-15 clang-format-16
  nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm projects: install from their lockfiles when node_modules is missing or older than the lock.
# The installs run side by side: each waits on the network and the disk most of its time.
pids=()
for dir in frontend tests/peer tests/mcp-peer; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      echo "deps: npm ci in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) &
      pids+=($!)
    fi
  fi
done
for pid in "${pids[@]}"; do
  wait "$pid"
done
