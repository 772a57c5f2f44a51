#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the client and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh
exec "${BUILD_DIR:-build}/fenwyr" "$@"
